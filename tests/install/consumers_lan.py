#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The installed tree's consumers on the namespace LAN: the examples, built through
find_package, and a host program that defines net_init, DNSServiceBrowse and TXTRecordCreate
of its own. Run by install_test.sh:  consumers_lan.py BIN_DIR SOURCE_DIR"""

import os
import subprocess
import sys
import unittest

BIN = os.path.abspath(sys.argv.pop(1))
sys.path.insert(0, os.path.join(sys.argv.pop(1), "tests", "lan"))

from lanharness import DEFAULT_TYPE, Lan, Lines  # noqa: E402
from lantest import main  # noqa: E402

CAM = {"macaddress": "02408C5A6B7C", "product": "Demo Cam"}


class ConsumersOnTheLan(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = Lan(peers=1)
        cls.lan.start()
        cls.lan.peers[0].publish("cam-1", txt=CAM)
        cls.lan.wait_avahi_sees(DEFAULT_TYPE, ["cam-1"])

    @classmethod
    def tearDownClass(cls):
        cls.lan.close()

    def run_bin(self, *argv, timeout=60):
        return self.lan.run([os.path.join(BIN, argv[0]), *argv[1:]], timeout=timeout)

    def test_discover_example_finds_the_peer(self):
        r = self.run_bin("discover", DEFAULT_TYPE, "20")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("cam-1  02408C5A6B7C  198.18.1.1  Demo Cam", r.stdout)

    def test_advertise_example_is_seen_by_a_peer(self):
        # Confirmed, announced for 8 seconds, withdrawn: exit status 0.
        p = self.lan.popen([os.path.join(BIN, "advertise"), "example-box", DEFAULT_TYPE, "8"],
                           stdout=subprocess.DEVNULL)
        try:
            self.lan.peers[0].wait_seen(lambda s: "example-box" in s)
            self.assertEqual(p.wait(timeout=30), 0)
        finally:
            self.lan.stop_process(p)

    def test_watch_addresses_example_sees_a_new_address(self):
        p = self.lan.popen([os.path.join(BIN, "watch_addresses"), "20"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        out = Lines(p.stdout)
        out.wait_for(lambda l: "watching" in l, 10, "the subscription")
        self.lan.add_device_address("198.18.0.9")
        try:
            self.assertEqual(p.wait(timeout=25), 0)
        finally:
            self.lan.stop_process(p)
            self.lan.del_device_address("198.18.0.9")
        self.assertTrue(any("address event" in l for l in out.snapshot()), out.snapshot())

    def test_browse_example_reports_the_peer_as_an_event(self):
        r = self.run_bin("browse", DEFAULT_TYPE, "6")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("added cam-1  ", r.stdout)
        self.assertIn("198.18.1.1  Demo Cam", r.stdout)
        self.assertIn("browse: 1 peer(s) known", r.stdout)

    def test_service_example_renames_and_updates_its_txt_in_place(self):
        # cam-1 is the peer's: the example takes "cam-1 (2)", and its TXT counts up.
        p = self.lan.popen([os.path.join(BIN, "service"), "cam-1", "8081", "30"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        out = Lines(p.stdout)
        try:
            out.wait_for(lambda l: "renamed to cam-1 (2)" in l, 20, "the rename")
            seen = self.lan.peers[0].wait_seen(
                lambda s: int((s.get("cam-1 (2)") or {}).get("txt", {}).get("seq") or 0) >= 2)
            self.assertEqual(seen["cam-1 (2)"]["port"], 8081)
        finally:
            self.lan.stop_process(p)

    def test_host_program_cannot_replace_the_private_libraries(self):
        r = self.run_bin("interpose", "cam-1", "20")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("own functions called 0 times", r.stdout)


if __name__ == "__main__":
    main()
