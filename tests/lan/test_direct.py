#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The default build's two sides: discovery by our own mDNS querier whether avahi-daemon runs
or not, registration through the daemon when it runs (one responder on the host) and by our
own responder when it does not; the choice logged once."""

import json
import os
import subprocess
import time
import unittest

from lantest import LANPEEK, ROUTED, discover_json, main
from lanharness import PYTHON, SUBNET_DEVICE_ADDR, Lan, Lines

CAPTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mdns_capture.py")

CHOICE = "DNS-SD: discovery"


def choice_lines(lines):
    return [line for line in lines if CHOICE in line]


@unittest.skipUnless(ROUTED, "only the build with both backends routes")
class DirectReadTest(unittest.TestCase):
    def check(self, lan):
        peer = lan.peers[0]
        peer.publish("cam-a", txt={"macaddress": "02408C0000A1"})
        peer.browse()
        found = discover_json(lan, "--all", timeout=30)
        self.assertEqual(found["cam-a"]["ip"], peer.addr)

        adv = lan.popen([LANPEEK, "-v", "advertise", "dev-d", "-m", "02408c0000d1"],
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                        text=True)
        out = Lines(adv.stdout)
        try:
            out.wait_for(lambda s: s.endswith(" confirmed"), 20, "the confirmation")
            seen = peer.wait_seen(lambda s: "dev-d" in s, what="the peer to resolve dev-d")
            self.assertIn(lan.dev_addr, seen["dev-d"]["addresses"])
        finally:
            lan.stop_process(adv, timeout=15)
        lines = choice_lines(out.snapshot())
        self.assertEqual(len(lines), 1, out.snapshot())
        return lines[0]

    def test_without_the_daemon_our_engine_registers(self):
        with Lan(peers=1, avahi=False) as lan:
            line = self.check(lan)
            self.assertIn("avahi-daemon is not running", line)

    def test_with_the_daemon_registration_goes_through_it(self):
        with Lan(peers=1) as lan:
            line = self.check(lan)
            self.assertIn("registration through it", line)

    def test_nothing_is_sent_where_the_daemon_is_told_not_to_speak(self):
        """eth1 left out of the daemon's interfaces, by a deny list or by an allow list
        without it: our querier finds what is on eth0 and sends nothing on eth1. Forced onto
        our own engine alone (the control), it does send there."""
        cases = [
            ("deny-interfaces", dict(avahi_all_interfaces=True,
                                     avahi_server="deny-interfaces=eth1"), None, False),
            ("allow-interfaces", {}, None, False),
            ("engine alone", {}, {"LANPEEK_DNSSD_ROUTE": "engine"}, True),
        ]
        for what, config, env, sends in cases:
            with self.subTest(what), Lan(peers=1, **config) as lan:
                bridge = lan.add_subnet()
                far = lan.add_peer(bridge=bridge, agent=False)
                lan.plug_device("eth1", bridge)
                lan.peers[0].publish("cam-a", txt={"macaddress": "02408C0000A1"})
                cap = lan.popen_in(far.ns, [PYTHON, CAPTURE, SUBNET_DEVICE_ADDR], env=None,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                captured = Lines(cap.stdout)
                captured.wait_for(lambda line: "ready" in line, 10, "the capture")
                r = lan.run([LANPEEK, "discover", "--all", "--json", "--timeout", "3"],
                            env=env, timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                names = {json.loads(line)["name"] for line in r.stdout.splitlines()}
                self.assertIn("cam-a", names)
                time.sleep(0.5)  # the last packet's way to the capture
                packets = [line for line in captured.snapshot() if "ready" not in line]
                lan.stop_process(cap)
                if sends:
                    self.assertTrue(packets, "the control saw nothing: the capture is blind")
                else:
                    self.assertEqual(packets, [], "packets of ours on eth1")


if __name__ == "__main__":
    main()
