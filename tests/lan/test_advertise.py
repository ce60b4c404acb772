#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Advertisement on a real daemon, checked by an independent mDNS browser on a peer: MAC
normalisation and caller TXT, re-registration, withdrawal; the command's report of a rename;
a service published for another host with that host's address."""

import signal
import subprocess
import unittest

from lantest import LANPEEK, LIBRARY, main
from lanharness import DEFAULT_TYPE, Lan, Lines, wait_until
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


if __name__ == "__main__":
    main()
