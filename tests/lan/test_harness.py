#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The harness itself: a LAN comes up, its peers are seen by the device's daemon and by each
other with exact TXT, goodbyes and daemon restarts work, and nothing is left behind."""

import os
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

    def test_a_sweep_removes_only_namespaces_whose_owner_is_provably_gone(self):
        # A live run elsewhere (its own process, so its own lock), a run that died without its
        # guard (a lock file nobody holds) and a namespace no run of ours owns.
        proc = subprocess.Popen([PYTHON, lanharness.__file__, "up", "--peers", "1"],
                                stdout=subprocess.PIPE, text=True)
        tag = os.urandom(3).hex()
        dead = f"{lanharness.NS_PREFIX}0x{tag}-1-"
        unowned = f"{lanharness.NS_PREFIX}0x{tag}-2-sw"
        try:
            line = proc.stdout.readline()
            self.assertIn("device namespace", line)
            live = line.split()[2][:-len("dev")]
            subprocess.run(["ip", "netns", "add", dead + "sw"], check=True)
            subprocess.run(["ip", "netns", "add", unowned], check=True)
            os.close(os.open(os.path.join(lanharness.OWNER_DIR, dead + "lock"),
                             os.O_CREAT | os.O_WRONLY, 0o600))

            lanharness.sweep_stale()
            names = _netns_list()
            self.assertTrue(any(ns.startswith(live) for ns in names), "a live run's namespace")
            self.assertIn(unowned, names, "a namespace that no lock file claims")
            self.assertNotIn(dead + "sw", names, "a dead run's namespace")
            self.assertFalse(os.path.exists(os.path.join(lanharness.OWNER_DIR, dead + "lock")))
        finally:
            subprocess.run(["ip", "netns", "del", unowned], check=False)
            subprocess.run(["ip", "netns", "del", dead + "sw"], check=False,
                           stderr=subprocess.DEVNULL)
            # Killed outright: the guard, which holds the run's lock too, must still sweep.
            proc.kill()
            proc.wait()
            proc.stdout.close()
        wait_until(lambda: not any(ns.startswith(live) for ns in _netns_list()), 15,
                   "the guard to remove the namespaces")
        wait_until(lambda: not os.path.exists(os.path.join(lanharness.OWNER_DIR, live + "lock")),
                   15, "the guard to give up the run's lock file")


if __name__ == "__main__":
    main()
