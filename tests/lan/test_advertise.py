#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Advertisement on a real daemon, checked by an independent mDNS browser on a peer: MAC
normalisation and caller TXT, re-registration, withdrawal; the command's report of a rename;
a service published for another host with that host's address."""

import json
import os
import signal
import subprocess
import unittest

from lantest import EMBEDDED, LANPEEK, LIBRARY, main
from avahipeer import AvahiPeer
from lanharness import DEFAULT_TYPE, IFACE, PREFIX_LEN, PYTHON, Lan, Lines, parse_avahi_browse, sh, wait_until
from libdriver import LibDriver


class AdvertiseTest(unittest.TestCase):
    def test_register_reregister_stop(self):
        with Lan(peers=1) as lan:
            peer = lan.peers[0]
            peer.browse()
            d = LibDriver(lan, LIBRARY)
            try:
                self.assertEqual(d.register("dev-1", DEFAULT_TYPE, "02-1a-2b-3c-4d-5e", "P"), -1)
                self.assertEqual(d.register("dev-1", DEFAULT_TYPE, "02:1a:2B:3c:4D:5e", "KV-Rec",
                                            {"loc": "lab", "flag": None}), 0)
                wait_until(lambda: d.done("dev-1", DEFAULT_TYPE) == 1, 20, "the confirmation")
                seen = peer.wait_seen(lambda s: "dev-1" in s, what="the peer to resolve dev-1")
                self.assertEqual(seen["dev-1"]["txt"], {"macaddress": "021A2B3C4D5E",
                                                        "product": "KV-Rec", "loc": "lab",
                                                        "flag": None})
                self.assertEqual(seen["dev-1"]["port"], 80)
                self.assertIn(lan.dev_addr, seen["dev-1"]["addresses"])

                # Same name and type: the old registration goes, the new one carries the new TXT
                # under the same name (no "dev-1 #2").
                self.assertEqual(d.register("dev-1", DEFAULT_TYPE, "021a2b3c4d5f", None,
                                            {"loc": "hall"}), 0)
                wait_until(lambda: d.done("dev-1", DEFAULT_TYPE) == 1, 20, "the re-confirmation")
                seen = peer.wait_seen(
                    lambda s: s.get("dev-1", {}).get("txt", {}).get("loc") == "hall",
                    what="the peer to see the new TXT")
                self.assertEqual(set(seen), {"dev-1"})
                self.assertEqual(seen["dev-1"]["txt"], {"macaddress": "021A2B3C4D5F",
                                                        "loc": "hall"})

                self.assertEqual(d.stop("dev-1", DEFAULT_TYPE), 0)
                self.assertEqual(d.done("dev-1", DEFAULT_TYPE), 0)
                peer.wait_seen(lambda s: "dev-1" not in s, what="the withdrawal")
                self.assertEqual(d.stop("dev-1", DEFAULT_TYPE), -1)
            finally:
                self.assertEqual(d.close(), 0, d.log_text())

    def test_command_prints_the_name_taken_after_a_conflict(self):
        with Lan(peers=1) as lan:
            lan.peers[0].publish("taken")
            proc = lan.popen([LANPEEK, "advertise", "taken", "-m", "021a2b3c4d5e"],
                             stdout=subprocess.PIPE, text=True)
            out = Lines(proc.stdout)
            try:
                out.wait_for(lambda l: l == f"advertise: taken.{DEFAULT_TYPE} confirmed as taken (2)",
                             20, "the rename reported")
                lan.peers[0].wait_seen(lambda s: "taken (2)" in s, what="the renamed service")
            finally:
                self.assertEqual(lan.stop_process(proc, signal.SIGINT, timeout=15), 0)


class PublishingTest(unittest.TestCase):
    """Another host's address and a TTL of the service's own, on the backend that publishes
    each; the other refuses it."""

    @unittest.skipIf(EMBEDDED, "the embedded responder answers for this host's addresses alone")
    def test_service_of_another_host_carries_its_address(self):
        # Not an address of any namespace here: only published, never sent to.
        other = "198.18.1.77"
        with Lan(peers=1) as lan:
            peer = lan.peers[0]
            proc = lan.popen([LANPEEK, "advertise", "relay-cam", "--port", "8080",
                              "--host", "sensor-7", "--address", other],
                             stdout=subprocess.PIPE, text=True)
            out = Lines(proc.stdout)
            try:
                out.wait_for(lambda l: l.endswith("confirmed as relay-cam"), 20, "the confirmation")
                seen = peer.wait_seen(lambda s: s.get("relay-cam", {}).get("addresses"),
                                      what="the peer to resolve relay-cam with an address")
                self.assertEqual(seen["relay-cam"]["host"].rstrip("."), "sensor-7.local")
                self.assertEqual(seen["relay-cam"]["addresses"], [other])
                self.assertEqual(seen["relay-cam"]["port"], 8080)
                entries = lan.wait_avahi_sees(DEFAULT_TYPE, ["relay-cam"])
                self.assertEqual({(e["host"], e["address"]) for e in entries},
                                 {("sensor-7.local", other)})
            finally:
                self.assertEqual(lan.stop_process(proc, signal.SIGINT, timeout=15), 0)
            peer.wait_seen(lambda s: "relay-cam" not in s, what="the withdrawal")

    def test_what_the_backend_cannot_publish_is_refused(self):
        refused = (["--host", "sensor-7", "--address", "198.18.1.77"] if EMBEDDED
                   else ["--ttl", "90"])
        with Lan(peers=0) as lan:
            r = lan.run([LANPEEK, "advertise", "refused-cam", *refused], timeout=20)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("cannot publish", r.stderr)

    @unittest.skipUnless(EMBEDDED, "avahi-daemon sets its records' TTLs itself")
    def test_records_carry_the_ttl_asked_for(self):
        with Lan(peers=0, avahi=False) as lan:
            observer = lan.add_peer(agent=False)
            capture = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mdns_capture.py")
            cap = lan.popen_in(observer.ns, [PYTHON, capture, lan.dev_addr], env=None,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            lines = Lines(cap.stdout)
            lines.wait_for(lambda line: "ready" in line, 10, "the capture")
            proc = lan.popen([LANPEEK, "advertise", "ttl-cam", "--ttl", "90", "--port", "8080"],
                             stdout=subprocess.PIPE, text=True)
            instance = f"ttl-cam.{DEFAULT_TYPE}.local"

            def announced():
                """{(type, name): ttl} of what the device has multicast in responses."""
                seen = {}
                for p in map(json.loads, lines.snapshot()):
                    if p.get("response") and not p["unicast"]:
                        for rtype, name, ttl, _ in p["answers"]:
                            seen.setdefault((rtype, name), ttl)
                return seen
            try:
                wait_until(lambda: (33, instance) in announced() and (16, instance) in announced(),
                           15, "the announcement")
                seen = announced()
                self.assertEqual(seen[(33, instance)], 90)  # SRV
                self.assertEqual(seen[(16, instance)], 90)  # TXT
                self.assertEqual(seen[(12, f"{DEFAULT_TYPE}.local")], 90)  # PTR
                # The host's own address records stay at RFC 6762's.
                self.assertTrue(all(ttl == 120 for (rtype, _), ttl in seen.items() if rtype == 1),
                                seen)
            finally:
                self.assertEqual(lan.stop_process(proc, signal.SIGINT, timeout=15), 0)
                cap.stdin.close()
                lan.stop_process(cap)
                proc.stdout.close()
                cap.stdout.close()

    @unittest.skipUnless(EMBEDDED, "the embedded responder's own host records")
    def test_an_ipv6_only_host_is_found_by_its_aaaa_records(self):
        with Lan(peers=0, avahi=False, device_ipv6=True) as lan:
            # The device keeps its link-local IPv6 address alone.
            sh(["ip", "-n", lan.dev_ns, "-4", "addr", "flush", "dev", IFACE])
            peer = AvahiPeer(lan, ipv6=True, ipv4=False)
            proc = lan.popen([LANPEEK, "advertise", "v6-cam", "--port", "8080"],
                             stdout=subprocess.PIPE, text=True)
            try:
                Lines(proc.stdout).wait_for(lambda l: l.endswith("confirmed as v6-cam"), 20,
                                            "the confirmation")
                box = {}

                def resolved():
                    # The peer's daemon speaks IPv6 alone (Debian's avahi-browse has no -6).
                    r = peer.run(["avahi-browse", "-rptk", DEFAULT_TYPE])
                    box["e"] = [e for e in parse_avahi_browse(r.stdout) if e["name"] == "v6-cam"]
                    return box["e"]
                wait_until(resolved, 20, "avahi-browse over IPv6 to resolve v6-cam", interval=0.3)
                entry = box["e"][0]
                self.assertEqual((entry["protocol"], entry["port"]), ("IPv6", 8080))
                self.assertTrue(entry["address"].startswith("fe80:"), entry)
            finally:
                self.assertEqual(lan.stop_process(proc, signal.SIGINT, timeout=15), 0)
                proc.stdout.close()

    @unittest.skipUnless(EMBEDDED, "the embedded responder's probing")
    def test_a_service_waits_for_an_address_before_it_probes(self):
        with Lan(peers=1, avahi=False) as lan:
            peer = lan.peers[0]
            peer.browse()
            sh(["ip", "-n", lan.dev_ns, "-4", "addr", "flush", "dev", IFACE])
            proc = lan.popen([LANPEEK, "advertise", "-v", "wait-cam"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
            out = Lines(proc.stdout)
            try:
                out.wait_for(lambda l: "no address on the interfaces of wait-cam" in l, 10,
                             "the log line of the wait")
                # Nothing was probed: the name is not taken unchecked.
                self.assertFalse([l for l in out.snapshot() if "confirmed" in l])
                sh(["ip", "-n", lan.dev_ns, "addr", "add", f"{lan.dev_addr}/{PREFIX_LEN}", "dev",
                    IFACE])
                out.wait_for(lambda l: l.endswith("confirmed"), 20, "the confirmation")
                seen = peer.wait_seen(lambda s: "wait-cam" in s, what="the peer to resolve it")
                self.assertEqual(seen["wait-cam"]["addresses"], [lan.dev_addr])
            finally:
                self.assertEqual(lan.stop_process(proc, signal.SIGINT, timeout=15), 0)
                proc.stdout.close()


if __name__ == "__main__":
    main()
