#!/usr/bin/python3
"""The lanpeek command's failures: one line on stderr and the documented exit status."""

import unittest

from lantest import LANPEEK, main
from lanharness import Lan


class CliFailureTest(unittest.TestCase):
    def test_exit_status_and_message(self):
        # No avahi-daemon on this LAN's bus: the library cannot reach a DNS-SD daemon.
        with Lan(peers=0, avahi=False) as lan:
            no_bus = {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + lan.tmpdir + "/none"}
            cases = [
                (["discover"], None, 1, "not reachable"),
                (["discover"], no_bus, 1, "not reachable"),
                (["advertise", "dev"], None, 1, "not reachable"),
                (["discover", "-i", "nosuch0"], None, 1, "unknown interface: nosuch0"),
                (["advertise", "dev", "-m", "02-1a-2b-3c-4d-5e"], None, 1, "bad MAC address"),
                (["advertise", "dev", "-m", "021a2b3c4d5e6f"], None, 1, "bad MAC address"),
                (["advertise", "dev", "--txt", "k=" + "v" * 254], None, 1, "longer than 255"),
                (["discover", "--by-mac", "--by-ip"], None, 2, "exclude each other"),
                (["discover", "--timeout", "0"], None, 2, "--timeout"),
                (["discover", "--bogus"], None, 2, "--bogus"),
                (["advertise"], None, 2, "one NAME"),
                (["advertise", "a", "b"], None, 2, "one NAME"),
                (["frobnicate"], None, 2, "unknown command"),
                ([], None, 2, "Usage"),
            ]
            for args, env, status, text in cases:
                with self.subTest(args=args, env=env):
                    r = lan.run([LANPEEK] + args, env=env, timeout=20)
                    self.assertEqual(r.returncode, status, r.stderr)
                    self.assertIn(text, r.stderr)
                    self.assertEqual(r.stdout, "")
                    if status == 1:
                        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)

            # -v adds the library's own lines, through the tool's writer.
            r = lan.run([LANPEEK, "discover", "-v"], timeout=20)
            self.assertEqual(r.returncode, 1)
            lines = r.stderr.splitlines()
            self.assertTrue(any("lanpeek[info]: Starting mdns discovery" in l for l in lines), lines)
            self.assertTrue(any("lanpeek[warning]: Failed to start mdns discovery" in l
                                for l in lines), lines)
            self.assertIn(True, [l.startswith("lanpeek: ") and "not reachable" in l for l in lines])

            r = lan.run([LANPEEK, "discover", "--help"])
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertIn("--by-mac", r.stdout)


if __name__ == "__main__":
    main()
