#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The daemonless build with TXT records bigger than one packet: a 60-item record of 100-byte
items registers and an avahi-daemon peer and a python-zeroconf peer read it exactly; a record
too big for any multicast DNS packet is refused with its error and a log line."""

import time
import unittest

from avahipeer import AvahiPeer
from dnssd_probe import Probe, txt_wire
from lantest import EMBEDDED, LANPEEK, main
from lanharness import DEFAULT_TYPE, Lan

only_embedded = unittest.skipUnless(EMBEDDED, "needs a -DLANPEEK_DNSSD=embedded build")


def items(n):
    """n TXT items of 100 bytes each, each one different."""
    return [f"k{i:02}=".ljust(100, "abcdefghij"[i % 10]) for i in range(n)]


@only_embedded
class LargeRecordTest(unittest.TestCase):
    def test_a_record_of_60_items_is_read_exactly_by_avahi_and_zeroconf(self):
        with Lan(peers=1, avahi=False) as lan:
            zc = lan.peers[0]
            avahi = AvahiPeer(lan)
            want = items(60)
            probe = Probe(lan)
            sent = time.monotonic()
            wire = txt_wire([(k, v) for k, v in (i.split("=", 1) for i in want)])
            self.assertEqual(len(wire), 60 * 101)
            self.assertEqual(probe.call(f"register g mydev {DEFAULT_TYPE} 80 {wire.hex()}"), 0)
            reply = probe.wait(lambda ev: next(iter(probe.replies("g")), None), timeout=10,
                               what="the registration reply")
            self.assertEqual((reply["err"], reply["name"]), (0, "mydev"))
            print(f"6,060-byte TXT record confirmed: {time.monotonic() - sent:.2f} s")

            seen = zc.wait_seen(lambda s: "mydev" in s, what="zeroconf to resolve mydev")
            self.assertEqual(seen["mydev"]["txt_items"], want)
            self.assertEqual(seen["mydev"]["port"], 80)
            print(f"read by zeroconf: {time.monotonic() - sent:.2f} s")

            view = avahi.wait_sees(DEFAULT_TYPE, lambda v: "mydev" in v,
                                   what="avahi-browse to resolve mydev")
            for entry in view["mydev"]:
                # avahi-browse lists TXT items last first.
                self.assertEqual(sorted(entry["txt"]), want)
                self.assertEqual((entry["port"], entry["address"]), (80, lan.dev_addr))
            print(f"read by avahi-browse: {time.monotonic() - sent:.2f} s")
            probe.close()

    def test_a_record_too_big_for_any_packet_is_refused(self):
        with Lan(peers=1, avahi=False) as lan:
            # 90 items of 100 bytes: over 9,000 bytes before any header.
            args = [arg for item in items(90) for arg in ("--txt", item)]
            r = lan.run([LANPEEK, "-v", "advertise", "big", *args], timeout=20)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("does not fit a packet of 9000 bytes", r.stderr)
            self.assertIn("could not register big._kelo-video._tcp: a bad parameter", r.stderr)
            # Nothing of it reached the LAN, and a record that fits still registers.
            probe = Probe(lan)
            self.assertEqual(probe.call(f"register g mydev {DEFAULT_TYPE} 80"), 0)
            probe.wait(lambda ev: next(iter(probe.replies("g")), None), what="the registration")
            seen = lan.peers[0].wait_seen(lambda s: "mydev" in s)
            self.assertNotIn("big", seen)
            probe.close()


if __name__ == "__main__":
    main()
