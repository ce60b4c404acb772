# SPDX-License-Identifier: MIT
"""What the probe sees on either DNS-SD backend (avahi-daemon's client or the embedded engine)
of a peer's service and of a registration, for the tests of both."""

from lanharness import DEFAULT_TYPE
from dnssd_probe import FLAG_ADD, txt_wire


def browse_and_resolve(test, probe, txt):
    """Browses DEFAULT_TYPE ("b") and resolves ("r") cam-a, which peer0 publishes on port 8080
    with txt: one Add, then its host, port and exact TXT record."""
    test.assertEqual(probe.call(f"browse b {DEFAULT_TYPE}"), 0)
    add = probe.wait(lambda ev: next(iter(probe.replies("b")), None), what="the browse Add")
    test.assertEqual((add["flags"] & FLAG_ADD, add["err"], add["name"], add["type"],
                      add["domain"]), (FLAG_ADD, 0, "cam-a", DEFAULT_TYPE + ".", "local."))

    test.assertEqual(probe.call(f"resolve r cam-a {DEFAULT_TYPE}"), 0)
    res = probe.wait(lambda ev: next(iter(probe.replies("r")), None), what="the resolve")
    test.assertEqual((res["err"], res["fullname"], res["host"], res["port"]),
                     (0, f"cam-a.{DEFAULT_TYPE}.local.", "peer0.local.", 8080))
    test.assertEqual(bytes.fromhex(res["txt"]), txt_wire(txt))


def browse_removal(test, probe, peer):
    """peer withdraws cam-a: the browse "b" reports its removal."""
    peer.unpublish("cam-a")
    probe.wait(lambda ev: len(probe.replies("b")) == 2, what="the browse removal")
    gone = probe.replies("b")[1]
    test.assertEqual((gone["flags"] & FLAG_ADD, gone["name"]), (0, "cam-a"))


def register_seen_by(test, probe, peer, items):
    """Registers mydev ("g") on port 80 with the TXT items: the reply, and the peer's view of
    it with the exact items and port. Returns the peer's view of mydev."""
    test.assertEqual(
        probe.call(f"register g mydev {DEFAULT_TYPE} 80 {txt_wire(items).hex()}"), 0)
    reply = probe.wait(lambda ev: next(iter(probe.replies("g")), None),
                       what="the registration reply")
    test.assertEqual((reply["err"], reply["name"], reply["type"], reply["domain"]),
                     (0, "mydev", DEFAULT_TYPE + ".", "local."))
    seen = peer.wait_seen(lambda s: "mydev" in s)["mydev"]
    test.assertEqual(seen["txt_items"],
                     [k if v is None else f"{k}={v}" for k, v in items])
    test.assertEqual(seen["port"], 80)
    return seen
