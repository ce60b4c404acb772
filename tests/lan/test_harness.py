#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The harness itself: a LAN comes up, its peers are seen by the device's daemon and by each
other with exact TXT, goodbyes and daemon restarts work, and nothing is left behind."""

import signal
import subprocess
import sys
import time
import unittest

from lantest import main
from lanharness import DEFAULT_TYPE, PYTHON, Lan, wait_until, _netns_list

import lanharness


class HarnessTest(unittest.TestCase):
    def test_device_daemon_and_peer_browser_see_peers(self):
        with Lan(peers=2) as lan:
            lan.peers[0].publish("cam-a", txt=[("macaddress", "021a2b3c4d5e"), ("product", "P1")])
            lan.peers[1].publish("cam;b", txt=[("macaddress", "AABBCCDDEEFF"), ("flag", None)])
            entries = lan.wait_avahi_sees(DEFAULT_TYPE, ["cam-a", "cam;b"])
            by_name = {e["name"]: e for e in entries}
            self.assertEqual(by_name["cam-a"]["address"], "198.18.1.1")
            self.assertEqual(by_name["cam;b"]["host"], "peer1.local")
            self.assertEqual(sorted(by_name["cam;b"]["txt"]), ["flag", "macaddress=AABBCCDDEEFF"])

            seen = lan.peers[1].wait_seen(lambda s: {"cam-a", "cam;b"} <= set(s))
            self.assertEqual(seen["cam-a"]["txt_items"], ["macaddress=021a2b3c4d5e", "product=P1"])
            self.assertEqual(seen["cam;b"]["txt"], {"macaddress": "AABBCCDDEEFF", "flag": None})

            lan.peers[0].unpublish("cam-a")
            wait_until(lambda: "cam-a" not in {e["name"] for e in lan.avahi_browse()}, 10,
                       "the goodbye to reach the daemon")
            lan.peers[1].wait_seen(lambda s: "cam-a" not in s)

            lan.restart_avahi(signal.SIGKILL)
            lan.wait_avahi_sees(DEFAULT_TYPE, ["cam;b"])

    def test_nothing_left_when_the_harness_process_is_killed(self):
        # The guard must sweep namespaces and daemons even when no cleanup code of ours runs.
        proc = subprocess.Popen([PYTHON, lanharness.__file__, "up", "--peers", "1"],
                                stdout=subprocess.PIPE, text=True)
        try:
            self.assertIn("device namespace", proc.stdout.readline())
            prefix = f"{lanharness.NS_PREFIX}{proc.pid}-"
            self.assertTrue(any(ns.startswith(prefix) for ns in _netns_list()))
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
        wait_until(lambda: not any(ns.startswith(prefix) for ns in _netns_list()), 15,
                   "the guard to remove the namespaces")


if __name__ == "__main__":
    main()
