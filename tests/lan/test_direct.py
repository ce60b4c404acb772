#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The default build's two sides: discovery by our own mDNS querier whether avahi-daemon runs
or not, registration through the daemon when it runs (one responder on the host) and by our
own responder when it does not; the choice logged once."""

import subprocess
import unittest

from lantest import LANPEEK, ROUTED, discover_json, main
from lanharness import Lan, Lines

CHOICE = "DNS-SD: "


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


if __name__ == "__main__":
    main()
