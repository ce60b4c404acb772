#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The unicast engine on the namespace LAN against a real DNS server on a far subnet: devices
found with host, port, TXT and both address families; dynamic updates seen within one TTL; a
server outage reported and recovered from; the site's browse domains."""

import json
import os
import subprocess
import time
import unittest

from lantest import BUILD_DIR, main
from lanharness import Lan, Lines, wait_until
from dnsharness import DnsSite

DRIVER = os.path.join(BUILD_DIR, "bin", "unicast_driver")
TTL = 2
TYPE = "_kelo-video._tcp"


class Driver:
    """unicast_driver in the device namespace; its JSON lines, folded into a peer set."""

    def __init__(self, lan, *args):
        self.lan = lan
        self.proc = lan.popen([DRIVER, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
        self.out = Lines(self.proc.stdout)

    def lines(self):
        return [json.loads(x) for x in self.out.snapshot()]

    def peers(self):
        peers = {}
        for e in self.lines():
            if e.get("event") == "-":
                peers.pop(e["instance"], None)
            elif "event" in e:
                peers[e["instance"]] = e
        return peers

    def wait(self, predicate, timeout, what):
        return self.out.wait_for(lambda line: predicate(json.loads(line)), timeout, what)

    def wait_peers(self, names, timeout, what):
        wait_until(lambda: set(self.peers()) == set(names), timeout, what, interval=0.02)

    def logs(self, fragment):
        return [e for e in self.lines() if "log" in e and fragment in e["message"]]

    def stop(self):
        """Closes its input, as a parent going away would; its exit code."""
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        return self.lan.stop_process(self.proc, timeout=5)


def site_with_devices(lan):
    site = DnsSite(lan, "site.example", ttl=TTL)
    site.add_instance("Far Cam 1", host="far-1", port=80,
                      txt=["macaddress=021a2b3c4d01", "product=Vela"],
                      ipv4="198.19.129.1", ipv6="2001:db8:129::1")
    site.add_instance("far.cam\\2", host="far-2", port=8080, txt=["product=Vela"],
                      ipv4="198.19.129.2")
    return site


class UnicastLanTest(unittest.TestCase):
    def test_far_devices_and_dynamic_updates(self):
        with Lan(peers=0, avahi=False) as lan, site_with_devices(lan) as site:
            site.start()
            # No server given: the device's own resolv.conf (its /etc/netns file) names it.
            d = Driver(lan, "browse", "-t", TYPE, "-d", "site.example",
                       "--min-refresh-ms", "500")
            d.wait_peers({"Far Cam 1", "far.cam\\2"}, 15, "both far devices")
            p = d.peers()
            self.assertEqual(p["Far Cam 1"]["host"], "far-1.site.example.")
            self.assertEqual(p["Far Cam 1"]["port"], 80)
            self.assertEqual(p["Far Cam 1"]["txt"], ["macaddress=021a2b3c4d01", "product=Vela"])
            self.assertEqual(p["Far Cam 1"]["ipv4"], ["198.19.129.1"])
            self.assertEqual(p["Far Cam 1"]["ipv6"], ["2001:db8:129::1"])
            self.assertEqual(p["Far Cam 1"]["domain"], "site.example.")
            self.assertEqual((p["far.cam\\2"]["port"], p["far.cam\\2"]["ipv6"]), (8080, []))

            t = time.monotonic()
            site.update_add("Far Cam 3", host="far-3", port=81, txt=["product=Vela"],
                            ipv4="198.19.129.3")
            d.wait_peers({"Far Cam 1", "far.cam\\2", "Far Cam 3"}, TTL + 3, "the added device")
            added = time.monotonic() - t
            self.assertEqual(d.peers()["Far Cam 3"]["ipv4"], ["198.19.129.3"])
            t = time.monotonic()
            site.update_delete("Far Cam 1")
            d.wait_peers({"far.cam\\2", "Far Cam 3"}, TTL + 3, "the deleted device to go")
            removed = time.monotonic() - t
            print(f"TTL {TTL} s: added seen after {added:.2f} s, deletion after {removed:.2f} s")
            self.assertEqual(d.stop(), 0)

    def test_server_outage_is_reported_and_recovered(self):
        with Lan(peers=0, avahi=False) as lan, site_with_devices(lan) as site:
            site.start()
            d = Driver(lan, "browse", "-t", TYPE, "-d", "site.example",
                       "--min-refresh-ms", "500", "--timeout-ms", "300")
            d.wait_peers({"Far Cam 1", "far.cam\\2"}, 15, "both far devices")
            site.stop_server()
            d.wait(lambda e: "DNS server failed" in e.get("message", ""), TTL + 10,
                   "the outage to be reported")
            self.assertEqual(set(d.peers()), {"Far Cam 1", "far.cam\\2"})  # kept meanwhile
            site.start_server()
            d.wait(lambda e: "DNS server answering again" in e.get("message", ""), 15,
                   "the recovery to be reported")
            site.update_delete("far.cam\\2")
            d.wait_peers({"Far Cam 1"}, TTL + 3, "a change after the outage")
            # Once per record set that saw the outage begin (a busy machine can let a second
            # set's refresh fall into it), never once per refresh.
            self.assertLessEqual(len(d.logs("DNS server failed")), 2)
            self.assertEqual(d.stop(), 0)

    def test_bad_zone_data_has_a_defined_outcome(self):
        with Lan(peers=0, avahi=False) as lan, DnsSite(lan, "site.example") as site:
            site.add_instance("good", host="far-1", port=80, txt=["a=1"], ipv4="198.19.129.1")
            site.add_instance("no-host", host="ghost", port=81, txt=["a=1"])
            site.add_instance("looping", host="loop-a", port=82, txt=["a=1"])
            site.extra = [f"{TYPE} PTR no-srv.{TYPE}",
                          f"{TYPE} PTR other._other._tcp",
                          "loop-a CNAME loop-b", "loop-b CNAME loop-a"]
            site.start()
            d = Driver(lan, "browse", "-t", TYPE, "-d", "site.example")
            d.wait_peers({"good", "no-host", "looping"}, 15, "the usable instances")
            p = d.peers()
            self.assertEqual(p["good"]["ipv4"], ["198.19.129.1"])
            self.assertEqual((p["no-host"]["ipv4"], p["no-host"]["ipv6"]), ([], []))
            self.assertEqual((p["looping"]["ipv4"], p["looping"]["ipv6"]), ([], []))
            # BIND answers a CNAME loop with SERVFAIL.
            for warning in ("ghost.site.example of", "SERVFAIL for loop-a.site.example A",
                            "no-srv._kelo-video._tcp.site.example has no usable SRV",
                            "not instances of"):
                wait_until(lambda: d.logs(warning), 5, f"a warning about {warning}")
            self.assertEqual(d.stop(), 0)

    def test_browse_domains_from_the_search_list(self):
        with Lan(peers=0, avahi=False) as lan, site_with_devices(lan) as site:
            site.start()
            r = lan.run([DRIVER, "domains"], timeout=20, stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 0, r.stderr)
            found = [json.loads(x) for x in r.stdout.splitlines() if '"browse"' in x]
            self.assertEqual(found, [{"browse": ["site.example."], "legacy": ["site.example."]}])
            # "auto": the devices of every announced domain, without naming one.
            d = Driver(lan, "browse", "-t", TYPE, "-d", "auto")
            d.wait_peers({"Far Cam 1", "far.cam\\2"}, 15, "the far devices through auto")
            self.assertEqual({p["domain"] for p in d.peers().values()}, {"site.example."})
            self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    main()
