#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Advertisement through liblanpeek.so.1 on a real avahi-daemon: a zeroconf peer sees the
service with its TXT record, the service is confirmed again after the daemon is killed and comes
back, a stop withdraws it, and a name a peer already owns is renamed as dns_sd.h does."""

import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lan"))

from lantest import BUILD_DIR, main  # noqa: E402
from lanharness import Lan, Lines, wait_until  # noqa: E402

PROBE = os.path.join(BUILD_DIR, "tests", "dns_register", "dns_register_probe")
TYPE = "_kelo-http._tcp"
USER_LEVEL = 256
WARNING_LEVEL = 16


class Advertiser:
    """dns_register_probe in the device namespace."""

    def __init__(self, lan):
        self.proc = lan.popen([PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.out = Lines(self.proc.stdout)

    def call(self, line):
        start = len(self.out.snapshot())
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        command, name = line.split()[:2]
        i = self.out.wait_for(lambda l: l.startswith(f"{command} {name} "), 30, line, start)
        return int(self.out.snapshot()[i].split()[-1])

    def wait_done(self, name, want, timeout):
        wait_until(lambda: self.call(f"done {name} {TYPE}") == want, timeout,
                   f"dns_register_service_done({name}) == {want}", interval=0.05)

    def logs(self, level, prefix):
        return [l for l in self.out.snapshot() if l.startswith(f"log {level} {prefix}")]

    def wait_log(self, level, prefix, count=1, timeout=20):
        wait_until(lambda: len(self.logs(level, prefix)) >= count, timeout,
                   f"{count} log line(s) '{prefix}' at level {level}")


class AdvertiseLanTest(unittest.TestCase):
    def test_seen_by_peer_survives_daemon_restart_and_stop_withdraws(self):
        with Lan(peers=1) as lan:
            peer = lan.peers[0]
            adv = Advertiser(lan)
            self.assertEqual(
                adv.call(f"register dev {TYPE} 02:1a:2b:3c:4d:5e kelo-cam bare extra=1"), 0)
            adv.wait_done("dev", 1, 15)
            seen = peer.wait_seen(lambda s: "dev" in s, type_=TYPE)["dev"]
            self.assertEqual(seen["port"], 80)
            self.assertEqual(seen["txt"], {"bare": None, "extra": "1",
                                           "macaddress": "021A2B3C4D5E", "product": "kelo-cam"})

            lan.stop_avahi(signal.SIGKILL)
            adv.wait_done("dev", 0, 15)
            # While the daemon is away every retry fails and says so.
            adv.wait_log(WARNING_LEVEL, f"Failed to register service dev.{TYPE}, error ", 2)
            self.assertTrue(adv.logs(USER_LEVEL, ""), adv.out.snapshot())

            lan.start_avahi()
            lan.wait_avahi_ready()
            back = time.monotonic()
            adv.wait_done("dev", 1, 15)
            print(f"confirmed again {time.monotonic() - back:.2f} s after the daemon was back",
                  file=sys.stderr)

            self.assertEqual(adv.call(f"stop dev {TYPE}"), 0)
            peer.wait_seen(lambda s: "dev" not in s, type_=TYPE, what="the goodbye of dev")
            self.assertEqual(adv.call(f"stop dev {TYPE}"), -1)

    def test_name_owned_by_peer_is_renamed(self):
        with Lan(peers=1) as lan:
            peer = lan.peers[0]
            peer.publish("taken", type_=TYPE)
            adv = Advertiser(lan)
            self.assertEqual(adv.call(f"register taken {TYPE} - - "), 0)
            # Confirmed under the caller's name, published under the next one.
            adv.wait_done("taken", 1, 15)
            start = len(adv.out.snapshot())
            adv.proc.stdin.write(f"name taken {TYPE}\n")
            adv.proc.stdin.flush()
            i = adv.out.wait_for(lambda l: l.startswith("name taken "), 30, "the name", start)
            self.assertEqual(adv.out.snapshot()[i], "name taken taken (2)")
            peer.wait_seen(lambda s: "taken (2)" in s, type_=TYPE, what="the renamed service")
            self.assertEqual(adv.logs(USER_LEVEL, "register call for taken "), [])
            self.assertEqual(adv.call(f"stop taken {TYPE}"), 0)
            peer.wait_seen(lambda s: "taken (2)" not in s, type_=TYPE, what="its goodbye")


if __name__ == "__main__":
    main()
