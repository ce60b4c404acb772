#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Presence a caller can trust: a camera-like peer cut off without a goodbye (its link taken
down) is removed within 2 s of a reconfirm, and within three intervals and a second with
presence checks, with the reason in the event, the binding's JSON and the command's; a live
peer beside it is never removed; the cut peer that comes back is added again; and a goodbye
says it was one (where the backend tells: the daemon does not)."""

import json
import os
import subprocess
import time
import unittest

from lantest import Watch, main
from lanharness import Lan, wait_until
from test_handles import Binding, since

TYPE = "_kelo-video._tcp"
# The daemon tells no cause for what it withdraws; the daemonless engine does.
DAEMONLESS = os.environ.get("LANPEEK_LAN_AVAHI", "1") == "0"
# Discovery on our own querier: the daemonless build, and the default build beside the daemon
# unless discovery is routed through the daemon.
DIRECT = DAEMONLESS or os.environ.get("LANPEEK_DNSSD_ROUTE", "") != "daemon"


def added(name):
    return lambda e: e.get("event") == "added" and e["name"] == name


def removed(name):
    return lambda e: e.get("event") == "removed" and e["name"] == name


class PresenceTest(unittest.TestCase):
    def two_cameras(self, lan):
        cut, live = lan.peers
        cut.publish("cam-cut", TYPE, port=554, txt={"macaddress": "0A0000000001"})
        live.publish("cam-live", TYPE, port=554, txt={"macaddress": "0A0000000002"})
        return cut, live

    def test_reconfirm_removes_a_silent_peer_only(self):
        with Lan(peers=2) as lan:
            watch = Binding(lan, "watch", "-t", TYPE, stdin=subprocess.PIPE)
            cut, _ = self.two_cameras(lan)
            for name in ("cam-cut", "cam-live"):
                watch.wait(added(name), f"ADDED {name}")
            lan.set_link(cut.ns, "eth0", False)
            sent = time.time()
            watch.proc.stdin.write("reconfirm cam-cut\nreconfirm cam-live\n")
            watch.proc.stdin.flush()
            _, gone = watch.wait(removed("cam-cut"), "REMOVED cam-cut", timeout=5)
            print(f"reconfirm -> REMOVED: {since(gone, sent):.3f} s")
            self.assertLess(since(gone, sent), 2.0)
            self.assertEqual(gone["reason"], "reconfirm")
            # The live peer's verdict is due 1.5 s after its reconfirm: it answered.
            time.sleep(2)
            self.assertFalse([e for e in watch.lines() if removed("cam-live")(e)])
            # A reconfirm of a peer the browser no longer has is refused, not a hang.
            watch.proc.stdin.write("reconfirm cam-cut\n")
            watch.proc.stdin.flush()
            wait_until(lambda: "no peer 'cam-cut'" in "".join(watch.err.snapshot()), 5,
                       "the refusal of a reconfirm of a removed peer")

    def test_presence_checks_remove_a_silent_peer_and_add_it_back(self):
        interval = 1.0
        with Lan(peers=2) as lan:
            binding = Binding(lan, "watch", "-t", TYPE, "--presence-interval", str(interval),
                              "--presence-misses", "3")
            cli = Watch(lan, "--all", "-t", TYPE, "--presence-interval", str(int(interval * 1000)))
            cut, live = self.two_cameras(lan)
            for name in ("cam-cut", "cam-live"):
                binding.wait(added(name), f"ADDED {name}")
            cli.wait_names(["cam-cut", "cam-live"])
            # Checks answered for a while: nobody removed.
            time.sleep(3 * interval)
            lan.set_link(cut.ns, "eth0", False)
            sent = time.time()
            i, gone = binding.wait(removed("cam-cut"), "REMOVED cam-cut", timeout=10)
            wait_until(lambda: any(removed("cam-cut")(c) for c in cli.changes()), 10,
                       "the command's REMOVED cam-cut")
            cli_gone = next(c for c in cli.changes() if removed("cam-cut")(c))
            for who, event in (("binding", gone), ("command", cli_gone)):
                print(f"presence checks at {interval} s -> REMOVED ({who}): "
                      f"{since(event, sent):.3f} s")
                self.assertLess(since(event, sent), 3 * interval + 1)
                self.assertEqual(event["reason"], "presence-check")
            # Back on the LAN: it answers the checks again and is added again.
            lan.set_link(cut.ns, "eth0", True)
            binding.wait(added("cam-cut"), "ADDED cam-cut again", timeout=20, start=i + 1)
            self.assertFalse([e for e in binding.lines() if removed("cam-live")(e)])
            # A service withdrawn on a host that still answers goes all the same: the checks
            # ask for the service's own record, not only the host's.
            sent = time.time()
            live.unpublish("cam-live", TYPE)
            _, gone = binding.wait(removed("cam-live"), "REMOVED cam-live", timeout=10)
            print(f"goodbye with presence checks -> REMOVED: {since(gone, sent):.3f} s")
            self.assertLess(since(gone, sent), 4)
            # Our own querier hears the goodbye; with checks running, one may find the record
            # gone first and take it as its own reconfirm's answer. The daemon says no cause.
            self.assertIn(gone["reason"], ("goodbye", "reconfirm") if DIRECT else ("unknown",))
            self.assertEqual(cli.stop(), 0)

    def test_goodbye_is_told_as_one(self):
        with Lan(peers=1) as lan:
            watch = Watch(lan, "--all", "-t", TYPE)
            lan.peers[0].publish("cam-1", TYPE, port=554)
            watch.wait_names(["cam-1"])
            lan.peers[0].unpublish("cam-1", TYPE)
            watch.wait_names([])
            gone = [c for c in watch.changes() if c["change"] == "-"]
            self.assertEqual(len(gone), 1)
            self.assertEqual(gone[0]["reason"], "goodbye" if DIRECT else "unknown")
            self.assertEqual(watch.stop(), 0)


if __name__ == "__main__":
    main()
