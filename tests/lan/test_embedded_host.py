#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Three processes of the daemonless build on one device (two advertising, one browsing) share
one engine: the first owns UDP 5353, the others attach to it. Every legacy unicast query is
answered (the kernel has one socket of the port to give it to), one host name is on the wire,
and each process finds the LAN's services. The owner killed with SIGKILL: another process takes
over with the names it held, a zeroconf observer loses none of the survivors' services and
hears no goodbye for them, and the survivors browse and answer again. The times are printed,
not asserted."""

import json
import os
import signal
import subprocess
import time
import unittest

from dnssd_probe import FLAG_ADD, Probe
from lantest import EMBEDDED, main
from lanharness import DEFAULT_TYPE, PYTHON, Lan, Lines, wait_until

only_embedded = unittest.skipUnless(EMBEDDED, "needs a -DLANPEEK_DNSSD=embedded build")
HERE = os.path.dirname(os.path.abspath(__file__))
PEERS, PER_PEER = 10, 20
SRV = 33
# Holds the host engine's socket name and answers every process with a welcome of protocol
# version 9, not taking it.
OTHER_VERSION = """
import socket, struct
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(b"\\0lanpeek-mdns-host")
s.listen(8)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    c.recv(64)
    body = b"\\x02" + struct.pack(">HBI", 9, 0, 0)
    c.sendall(struct.pack(">I", len(body)) + body)
    c.close()
"""


@only_embedded
class SharedEngineTest(unittest.TestCase):
    def test_three_processes_one_engine_and_a_takeover_after_sigkill(self):
        with Lan(peers=PEERS, avahi=False) as lan:
            lan.publish({peer: [peer.service(f"svc-{i}-{j}") for j in range(PER_PEER)]
                         for i, peer in enumerate(lan.peers)}, timeout=120)
            observer = lan.peers[0]
            quiet = lan.add_peer(agent=False)
            cap = lan.popen_in(quiet.ns, [PYTHON, os.path.join(HERE, "mdns_capture.py"),
                                          lan.dev_addr], env=None, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
            lines = Lines(cap.stdout)
            lines.wait_for(lambda line: "ready" in line, 10, "the capture")

            def legacy(name, count=None, until=None):
                args = [lan.dev_addr, f"{name}.{DEFAULT_TYPE}.local", str(SRV)]
                args = ["--until", str(until)] + args if until else args + [str(count)]
                r = subprocess.run(["ip", "netns", "exec", quiet.ns, PYTHON,
                                    os.path.join(HERE, "legacy_query.py"), *args],
                                   capture_output=True, text=True, timeout=120, check=True)
                return json.loads(r.stdout)

            def registered(probe, ref):
                return probe.wait(lambda ev: next((e for e in probe.replies(ref)
                                                   if e["flags"] & FLAG_ADD), None),
                                  timeout=15, what=f"{ref} registered")

            def browse_all(probe, ref, label, want=PEERS * PER_PEER):
                start = time.monotonic()
                self.assertEqual(probe.call(f"browse {ref} {DEFAULT_TYPE}"), 0)
                names = lambda: {e["name"] for e in probe.replies(ref) if e["flags"] & FLAG_ADD}
                probe.wait(lambda ev: len(names() - {"owner-svc", "second-svc"}) >= want,
                           timeout=20, what=f"{want} services in {label}'s browse")
                print(f"{label}: {want} services in {time.monotonic() - start:.3f} s")
                return names()

            def port_holders():
                out = subprocess.run(["ip", "netns", "exec", lan.dev_ns, "ss", "-Huanp",
                                      "sport = :5353"], capture_output=True, text=True,
                                     check=True).stdout
                return {part.split(",")[0] for part in out.split("pid=")[1:]}

            def packets(since=0.0):
                return [p for p in map(json.loads, lines.snapshot())
                        if p.get("response") is not None and p["t"] > since]

            # A peer multicasts a record at most once a second (RFC 6762 §6): their
            # announcements are just out.
            time.sleep(1.2)
            # The first process owns the engine: its browse starts from an empty cache.
            owner = Probe(lan)
            browse_all(owner, "b", "owner (empty cache)")
            self.assertEqual(owner.call(f"register o owner-svc {DEFAULT_TYPE} 80"), 0)
            second = Probe(lan)
            self.assertEqual(second.call(f"register s second-svc {DEFAULT_TYPE} 81"), 0)
            browser = Probe(lan)
            for probe, ref in ((owner, "o"), (second, "s")):
                self.assertEqual(registered(probe, ref)["err"], 0)
            for probe, label in ((second, "second"), (browser, "browser")):
                seen = browse_all(probe, "b", label)
                self.assertTrue({"owner-svc", "second-svc"} <= seen, seen)
            self.assertEqual(port_holders(), {str(owner.proc.pid)})

            # Every legacy unicast query reaches the one socket, whichever process registered.
            for name in ("owner-svc", "second-svc"):
                self.assertEqual(legacy(name, count=100), {"sent": 100, "answered": 100})
            host_names = lambda since=0.0: {a[1] for p in packets(since) if p["response"]
                                            for a in p["answers"] if a[0] == 1}
            self.assertEqual(len(host_names()), 1, host_names())

            seen = observer.wait_seen(lambda s: {"owner-svc", "second-svc"} <= set(s),
                                      what="the observer to resolve both")
            self.assertEqual(seen["second-svc"]["port"], 81)
            killed = time.monotonic()
            lan.stop_process(owner.proc, signal.SIGKILL)

            after = legacy("second-svc", until=10)["answered_after"]
            self.assertIsNotNone(after, "nobody answers for second-svc after the takeover")
            print(f"SIGKILL -> second-svc answered again: {after:.3f} s (query loop start "
                  f"{time.monotonic() - killed - after:.3f} s after the kill)")
            start = time.monotonic()
            self.assertEqual(browser.call(f"browse b2 {DEFAULT_TYPE}"), 0)
            browser.wait(lambda ev: any(e["flags"] & FLAG_ADD for e in browser.replies("b2")),
                         timeout=10, what="a browse answered after the takeover")
            print(f"SIGKILL -> a new browse answered {time.monotonic() - start:.3f} s after "
                  f"it began, {time.monotonic() - killed:.3f} s after the kill")
            # The survivors keep their names: no rename, and no probe again for a name held.
            self.assertEqual([e["name"] for e in second.replies("s")], ["second-svc"])
            probes = [p for p in packets(killed) if not p["response"] and p["counts"][2] > 0]
            self.assertEqual(probes, [])
            self.assertEqual(host_names(killed), host_names())
            holders = port_holders()
            self.assertEqual(len(holders), 1, holders)
            self.assertIn(holders.pop(), {str(second.proc.pid), str(browser.proc.pid)})

            # The observer keeps the survivors' service throughout; nobody says goodbye for it.
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                self.assertIn("second-svc", observer.seen())
                time.sleep(0.1)
            goodbyes = [a for p in packets(killed) if p["response"] for a in p["answers"]
                        if a[0] == 12 and a[2] == 0 and a[3].startswith("second-svc")]
            self.assertEqual(goodbyes, [])
            self.assertEqual(observer.seen()["second-svc"]["port"], 81)
            second.close()
            browser.close()

    def test_a_process_refused_by_the_hosts_engine_runs_alone_and_says_why_once(self):
        with Lan(peers=1, avahi=False) as lan:
            lan.peers[0].publish("cam-1")
            # Something holds the host's socket and speaks another version of the protocol.
            other = lan.popen([PYTHON, "-c", OTHER_VERSION], env=None, stdout=subprocess.PIPE,
                              text=True)
            Lines(other.stdout).wait_for(lambda line: "ready" in line, 10, "the other engine")
            probe = Probe(lan, stderr=subprocess.PIPE)
            for ref in ("b1", "b2"):
                self.assertEqual(probe.call(f"browse {ref} {DEFAULT_TYPE}"), 0)
                probe.wait(lambda ev: any(e["name"] == "cam-1" for e in probe.replies(ref)),
                           what=f"the peer's service in {ref}, from an engine of its own")
            probe.close()
            log = probe.proc.stderr.read().decode(errors="replace")
            self.assertEqual(log.count("running an engine of this process's own"), 1, log)
            self.assertIn("another version", log)
            lan.stop_process(other)


if __name__ == "__main__":
    main()
