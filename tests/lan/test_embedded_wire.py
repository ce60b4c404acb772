#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The daemonless build on the wire: a TXT record of 60 items of 100 bytes registers and an
avahi-daemon peer and a python-zeroconf peer read it exactly; a record too big for any
multicast DNS packet is refused with its error and a log line; responses sent to the group
from outside the device's subnets with a multicast TTL of 1 are heard (RFC 6762 §11), unicast
ones from there only with IP TTL 255."""

import subprocess
import time
import unittest

from avahipeer import AvahiPeer
from dnssd_probe import Probe, txt_wire
from lantest import EMBEDDED, LANPEEK, main
from lanharness import DEFAULT_TYPE, IFACE, PYTHON, Lan, sh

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


# sender.py TYPE SOURCE NAME:DEST:TTL...: from UDP 5353 of SOURCE, one response per NAME:DEST:TTL,
# a PTR of TYPE to NAME, to DEST (the group, or a unicast address) with that IP TTL, each three
# times 0.3 s apart.
SENDER = r"""
import socket, struct, sys, time
def name(text):
    return b"".join(bytes([len(l)]) + l.encode() for l in text.split(".")) + b"\0"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[2]))
for _ in range(3):
    for arg in sys.argv[3:]:
        label, dest, ttl = arg.split(":")
        target = name(label + "." + sys.argv[1])
        ptr = (name(sys.argv[1]) + struct.pack(">HHIH", 12, 1, 4500, len(target)) + target)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, int(ttl))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, int(ttl))
        s.sendto(struct.pack(">6H", 0, 0x8400, 0, 1, 0, 0) + ptr, (dest, 5353))
    time.sleep(0.3)
"""


@only_embedded
class SourceTest(unittest.TestCase):
    def test_the_group_is_the_link_whatever_the_source(self):
        with Lan(peers=0, avahi=False) as lan:
            # A host of another logical subnet on the same link: 169.254.0.0/16, which the
            # device has no address in.
            peer = lan.add_peer(link_local=True, agent=False)
            sh(["ip", "-n", peer.ns, "route", "add", f"{lan.dev_addr}/32", "dev", IFACE])
            probe = Probe(lan)
            self.assertEqual(probe.call(f"browse b {DEFAULT_TYPE}"), 0)
            sender = lan.popen_in(peer.ns, [
                PYTHON, "-c", SENDER, f"{DEFAULT_TYPE}.local", peer.addr,
                "group-ttl1:224.0.0.251:1", f"unicast-ttl255:{lan.dev_addr}:255",
                f"unicast-ttl64:{lan.dev_addr}:64"], stdout=subprocess.DEVNULL)
            self.assertEqual(sender.wait(timeout=10), 0)
            names = lambda: {e["name"] for e in probe.replies("b")}
            probe.wait(lambda ev: {"group-ttl1", "unicast-ttl255"} <= names(), timeout=5,
                       what="the responses from another subnet of the link")
            probe.settle(0.5)
            self.assertNotIn("unicast-ttl64", names())
            probe.close()


if __name__ == "__main__":
    main()
