#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""`lanpeek discover --domain` on the namespace LAN: far-subnet devices from a real DNS server
with host, port, TXT and both address families; a dynamic update seen by --watch within the
refresh delay; --domain auto reporting an mDNS device and a far one together; a one-shot on a
slow zone waits for every instance rather than for two seconds of quiet."""

import os
import time
import unittest

from lantest import LANPEEK, Watch, discover_json, main
from lanharness import Lan
from dnsharness import DnsSite, HostileDns, far_address

TYPE = "_kelo-video._tcp"
TTL = 2
# The browser's unicast refresh floor: a record set is asked again at its TTL, never sooner.
REFRESH_S = 5


def far_site(lan):
    site = DnsSite(lan, "site.example", ttl=TTL)
    site.add_instance("Far Cam 1", host="far-1", port=80,
                      txt=["macaddress=021a2b3c4d01", "product=Vela"],
                      ipv4="198.19.129.1", ipv6="2001:db8:129::1")
    site.add_instance("Far Cam 2", host="far-2", port=8080, txt=["product=Vela"],
                      ipv4="198.19.129.2")
    return site


class UnicastCliTest(unittest.TestCase):
    def test_far_devices_listed_and_watched(self):
        with Lan(peers=0, avahi=False) as lan, far_site(lan) as site:
            site.start()
            peers = discover_json(lan, "--domain", "site.example", "--all", "-t", TYPE)
            self.assertEqual(set(peers), {"Far Cam 1", "Far Cam 2"})
            p = peers["Far Cam 1"]
            self.assertEqual((p["host"], p["port"]), ("far-1.site.example.", 80))
            self.assertEqual(p["txt"], {"macaddress": "021a2b3c4d01", "product": "Vela"})
            self.assertEqual((p["mac"], p["product"]), ("021A2B3C4D01", "Vela"))
            self.assertEqual((p["ipv4"], p["ipv6"]), (["198.19.129.1"], ["2001:db8:129::1"]))
            self.assertEqual((peers["Far Cam 2"]["ipv4"], peers["Far Cam 2"]["ipv6"]),
                             (["198.19.129.2"], []))
            self.assertEqual(p["domain"], "site.example.")  # JSON has it always

            w = Watch(lan, "--domain", "site.example", "-t", TYPE)
            w.wait_names({"Far Cam 1", "Far Cam 2"}, 15)
            t = time.monotonic()
            site.update_add("Far Cam 3", host="far-3", port=81, txt=["product=Vela"],
                            ipv4="198.19.129.3")
            w.wait_names({"Far Cam 1", "Far Cam 2", "Far Cam 3"}, REFRESH_S + 3)
            added = time.monotonic() - t
            self.assertEqual(w.state()["Far Cam 3"]["ipv4"], ["198.19.129.3"])
            t = time.monotonic()
            site.update_delete("Far Cam 1")
            w.wait_names({"Far Cam 2", "Far Cam 3"}, REFRESH_S + 3)
            removed = time.monotonic() - t
            print(f"lanpeek --watch, TTL {TTL} s: addition after {added:.2f} s, "
                  f"deletion after {removed:.2f} s")
            self.assertEqual(w.stop(), 0)

    def test_auto_reports_mdns_and_far_devices_together(self):
        with Lan(peers=1) as lan, far_site(lan) as site:
            site.start()
            lan.peers[0].publish("Near Cam", TYPE, port=90, txt={"product": "Vela"})
            r = lan.run([LANPEEK, "discover", "--domain", "auto", "-t", TYPE], timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = r.stdout.splitlines()
            self.assertEqual(lines[0].split()[:3], ["NAME", "DOMAIN", "HOST"])
            rows = {line.split("  ")[0]: line for line in lines[1:]}
            self.assertEqual(set(rows), {"Near Cam", "Far Cam 1", "Far Cam 2"}, r.stdout)
            self.assertIn(" local. ", rows["Near Cam"])
            self.assertIn(" site.example. ", rows["Far Cam 1"])
            self.assertIn("198.19.129.1", rows["Far Cam 1"])

    def test_one_shot_waits_for_a_slow_zone(self):
        # 600 instances on 60 hosts from a server that takes 150 ms over every answer: with 64
        # queries out at a time the first instance is complete only after some 3 s, longer
        # than the quiet that used to end a one-shot.
        n, delay_ms = 600, 150
        ptr = f"{TYPE}.site.example"
        table = {f"{ptr}|PTR": {"answer": [[ptr, "PTR", 300, f"c{i:03d}.{ptr}"]
                                           for i in range(n)], "delay_ms": delay_ms}}
        for i in range(n):
            fq, host = f"c{i:03d}.{ptr}", f"h{i % 60:02d}.site.example"
            table[f"{fq}|SRV"] = {"answer": [[fq, "SRV", 300, f"0 0 80 {host}"]],
                                  "delay_ms": delay_ms}
            table[f"{fq}|TXT"] = {"answer": [[fq, "TXT", 300, [f"macaddress=0a00{i:08x}"]]],
                                  "delay_ms": delay_ms}
        for i in range(60):
            host = f"h{i:02d}.site.example"
            table[f"{host}|A"] = {"answer": [[host, "A", 300, far_address(i)]],
                                  "delay_ms": delay_ms}
            table[f"{host}|AAAA"] = {"authority": [["site.example", "SOA", 300, 300]],
                                     "delay_ms": delay_ms}
        with Lan(peers=0, avahi=False) as lan, DnsSite(lan, "site.example") as site:
            site.start()
            slow = HostileDns(site, table)
            with open(os.path.join(site.netns_etc, "resolv.conf"), "w") as f:
                f.write(f"nameserver {slow.server}\n")
            t = time.monotonic()
            peers = discover_json(lan, "--domain", "site.example", "-t", TYPE, "--timeout", "60",
                                  timeout=90)
            took = time.monotonic() - t
            print(f"one-shot on {n} instances, {delay_ms} ms a reply: {len(peers)} listed "
                  f"after {took:.1f} s")
            self.assertEqual(len(peers), n)
            self.assertEqual(peers["c007"]["ipv4"], [far_address(7)])

if __name__ == "__main__":
    main()
