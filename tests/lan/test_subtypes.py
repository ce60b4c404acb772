#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Subtypes (RFC 6763 section 7.1) on the LAN: a service lanpeek publishes under subtypes is
found by subtype browses of avahi-browse and of python-zeroconf on peers (and by a browse of its
type), not by a browse of another subtype; a lanpeek subtype browse finds avahi's subtype and
leaves its plain service out, and a browse of the type with its protocol in upper case finds
them all. Through the device's daemon in the plain build, by the embedded responder in the
daemonless one."""

import signal
import subprocess
import unittest

from avahipeer import AvahiPeer
from lantest import LANPEEK, discover_json, main
from lanharness import DEFAULT_TYPE, Lan, Lines

SUB1 = f"_sub1._sub.{DEFAULT_TYPE}"
SUB2 = f"_sub2._sub.{DEFAULT_TYPE}"


class SubtypeTest(unittest.TestCase):
    def test_subtypes_published_and_browsed_across_implementations(self):
        with Lan(peers=1) as lan:
            zc = lan.peers[0]
            avahi = AvahiPeer(lan)
            proc = lan.popen([LANPEEK, "advertise", "sub-cam", "--port", "8080",
                              "--subtype", "_sub1", "-t", SUB2, "--txt", "k=v"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            out = Lines(proc.stdout)
            try:
                out.wait_for(lambda l: "confirmed as sub-cam" in l, 20, "the registration")
                for sub in (SUB1, SUB2):
                    view = avahi.wait_sees(sub, lambda v: "sub-cam" in v,
                                           what=f"avahi-browse {sub}")
                    self.assertEqual(int(view["sub-cam"][0]["port"]), 8080)
                seen = zc.wait_seen(lambda s: any(e["port"] == 8080 for e in s.values()),
                                    type_=SUB1, what="zeroconf's subtype browse")
                self.assertEqual([e["txt"] for e in seen.values()], [{"k": "v"}])
                # The subtype is not a type of its own: the plain type still finds it.
                avahi.wait_sees(DEFAULT_TYPE, lambda v: "sub-cam" in v)
                # A subtype nobody published finds nothing.
                self.assertNotIn("sub-cam", avahi.browse(f"_other._sub.{DEFAULT_TYPE}"))

                # avahi-publish takes --subtype among its arguments (getopt permutes them).
                avahi.publish("avahi-sub", DEFAULT_TYPE, 9090, [f"--subtype={SUB1}"])
                avahi.publish("avahi-plain", DEFAULT_TYPE, 9091)
                found = discover_json(lan, "--all", "-t", SUB1, "--timeout", "10")
                self.assertIn("avahi-sub", found)
                self.assertNotIn("avahi-plain", found)
                self.assertEqual(found["avahi-sub"]["port"], 9090)
                # DNS names compare without letter case: so does a type's protocol label.
                found = discover_json(lan, "--all", "-t", DEFAULT_TYPE.replace("_tcp", "_TCP"),
                                      "--timeout", "10")
                self.assertLessEqual({"avahi-sub", "avahi-plain", "sub-cam"}, set(found))
            finally:
                self.assertEqual(lan.stop_process(proc, signal.SIGINT, timeout=15), 0)
            self.assertEqual(proc.stderr.read(), "")


if __name__ == "__main__":
    main()
