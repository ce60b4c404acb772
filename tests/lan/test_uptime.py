#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Peers that would wear a long-running host program down: hundreds of services
whose hosts have no IPv4 address, a burst of short-lived names, and a host without an A record
that comes and goes. A legitimate peer is still found within seconds, and the host program's
descriptors stay bounded."""

import os
import threading
import time
import unittest

from lantest import LIBRARY, main
from lanharness import Lan, wait_until
from libdriver import LibDriver

# The run's limit of outstanding DNS-SD requests; each holds one descriptor in the host program.
REQUEST_LIMIT = 256
# A responder announces its services one after another; ten hostile hosts publish in parallel.
HOSTILE_HOSTS = 10
UNADDRESSED = 30        # per hostile host: services whose SRV target has no A record
BURST = 40              # per hostile host and round: short-lived names
ROUNDS = 2
GOOD = {"name": "cam-good", "mac": "02408C5A5A01"}


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class FdPeak:
    """Samples a process's descriptor count in the background; peak holds the largest seen."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, fds(pid), threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.05):
            try:
                self.peak = max(self.peak, fds(self.pid))
            except OSError:
                return

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


def no_address_services(peer, prefix, count):
    tag = f"{prefix}-{peer.index}"
    return [peer.service(f"{tag}-{i}", host=f"{tag}-{i}", addresses=[],
                         txt={"macaddress": "0A%04X%06X" % (peer.index, i)}) for i in range(count)]


def settle_fds(pid, quiet=2.0, timeout=45):
    """Waits until the descriptor count has not changed for `quiet` seconds; returns it."""
    box = {"n": fds(pid), "since": time.monotonic()}

    def steady():
        n = fds(pid)
        if n != box["n"]:
            box["n"], box["since"] = n, time.monotonic()
        return time.monotonic() - box["since"] >= quiet
    wait_until(steady, timeout, "the host program's descriptors to settle", interval=0.1)
    return box["n"]


class UptimeLanTest(unittest.TestCase):
    def setUp(self):
        self.lan = Lan(peers=HOSTILE_HOSTS + 1).__enter__()
        self.addCleanup(self.lan.__exit__, None, None, None)
        self.good, self.hostile = self.lan.peers[0], self.lan.peers[1:]
        self.driver = LibDriver(self.lan, LIBRARY)
        self.addCleanup(self.driver.close)
        self.assertEqual(self.driver.init(), 0)
        self.assertEqual(self.driver.peers(), {})
        self.pid = self.driver.proc.pid
        self.baseline = settle_fds(self.pid)

    def found_good_within(self, seconds):
        t0 = time.monotonic()
        request_id = self.good.send("register", services=[
            self.good.service(GOOD["name"], txt={"macaddress": GOOD["mac"].lower()})])
        wait_until(lambda: GOOD["name"] in self.driver.peers(), seconds,
                   "the legitimate peer in a snapshot", interval=0.05)
        elapsed = time.monotonic() - t0
        self.good.wait(request_id)
        print(f"legitimate peer found {elapsed:.2f} s after it was published", flush=True)
        self.assertEqual(set(self.driver.peers()), {GOOD["name"]})

    def assert_bounded(self, peak, what):
        print(f"{what}: descriptors {self.baseline} at the start, peak {peak}", flush=True)
        self.assertLessEqual(peak - self.baseline, REQUEST_LIMIT, what)

    def test_services_without_addresses_leave_room_for_a_real_peer(self):
        sampler = FdPeak(self.pid)
        self.lan.publish({h: no_address_services(h, "void", UNADDRESSED) for h in self.hostile},
                         timeout=120)
        settle_fds(self.pid)
        self.found_good_within(10)
        self.assert_bounded(sampler.stop(),
                            f"{HOSTILE_HOSTS * UNADDRESSED} services without addresses")

    def test_burst_of_short_lived_names_leaves_room_for_a_real_peer(self):
        sampler = FdPeak(self.pid)
        for r in range(ROUNDS):
            self.lan.publish({h: no_address_services(h, f"blip{r}", BURST) for h in self.hostile},
                             timeout=120)
            pending = [(h, h.send("unregister_all")) for h in self.hostile]
            for h, request_id in pending:
                h.wait(request_id)
        self.found_good_within(10)
        self.assert_bounded(sampler.stop(), f"{HOSTILE_HOSTS * BURST * ROUNDS} short-lived names")
        # Every withdrawn name took its requests with it.
        self.assertLessEqual(settle_fds(self.pid) - self.baseline, 8)

    def test_host_without_ipv4_address_holds_no_more_as_it_comes_and_goes(self):
        self.good.publish(GOOD["name"], txt={"macaddress": GOOD["mac"]})
        wait_until(lambda: GOOD["name"] in self.driver.peers(), 20, "the legitimate peer")
        host = self.hostile[0]
        counts = []
        for _ in range(3):
            host.publish_many(no_address_services(host, "v6only", 1))
            counts.append(settle_fds(self.pid))
            self.assertEqual(set(self.driver.peers()), {GOOD["name"]},
                             "a peer without an IPv4 address is never handed out")
            host.unpublish_all()
        print(f"descriptors with the host announced, three times: {counts}", flush=True)
        self.assertLessEqual(max(counts) - min(counts), 1)


if __name__ == "__main__":
    main()
