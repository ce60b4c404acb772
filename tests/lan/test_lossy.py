#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Discovery on a lossy, slow LAN: every peer link delayed by 50 +- 20 ms, and the switch dropping
10 % and then 30 % of the multicast frames it forwards. Every peer must still be found, with its
own address, through a daemon that starts with an empty cache; at 30 % the daemon itself may not
learn of a host within minutes (its queries back off exponentially), and then the library must
hold every peer the daemon has learnt of.

LANPEEK_LOSSY_HOSTS=N sets the number of peer hosts (default 20, ten services each: 200 peers).
"""

import os
import time
import unittest

from lantest import LIBRARY, main
from lanharness import DEFAULT_TYPE, PYTHON, Lan, _unescape_avahi, wait_until
from libdriver import LibDriver

HOSTS = int(os.environ.get("LANPEEK_LOSSY_HOSTS", "20"))
SERVICES = 10


def browsed(lan):
    """The instances in the daemon's cache, as a browse without resolving lists them."""
    r = lan.run(["avahi-browse", "-pt", DEFAULT_TYPE], timeout=30)
    return {_unescape_avahi(f[3]) for f in (line.split(";") for line in r.stdout.splitlines())
            if len(f) > 3 and f[0] == "+"}


class LossyLanTest(unittest.TestCase):
    @staticmethod
    def wait_set(found, expected, timeout, subset=False):
        """Polls found() until it equals expected (or holds it, with subset); False on timeout."""
        deadline = time.monotonic() + timeout
        while True:
            got = found()
            if (all(got.get(n) == v for n, v in expected.items()) if subset else got == expected):
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.5)

    def test_all_peers_found_through_loss_and_delay(self):
        with Lan(peers=HOSTS) as lan:
            expected = {}
            per_peer = {}
            for h, peer in enumerate(lan.peers):
                lan.delay_link(peer, 50, 20)
                per_peer[peer] = []
                for s in range(SERVICES):
                    name = f"cam-{h:02d}-{s:02d}"
                    expected[name] = (f"0A10{h:04X}{s:04X}", peer.addr)
                    per_peer[peer].append(peer.service(name, txt={"macaddress": expected[name][0]}))
            lan.publish(per_peer, timeout=120)

            for loss in (10, 30):
                with self.subTest(loss=loss):
                    lan.set_multicast_loss(loss)
                    # A fresh daemon: nothing of the LAN in its cache, all of it over the loss.
                    lan.restart_avahi()
                    d = LibDriver(lan, LIBRARY)
                    try:
                        self.assertEqual(d.init(), 0)
                        t0 = time.monotonic()
                        box = {}

                        def found():
                            box["p"] = {n: (p["mac"], p["ip"]) for n, p in d.peers().items()}
                            return box["p"]
                        complete = self.wait_set(found, expected, 150)
                        if not complete:
                            # The daemon's own querier backs off exponentially: at 30 % loss
                            # both ways a host can miss every query of a few minutes (about one
                            # run in ten with 20 hosts). The library must then hold everything
                            # the daemon has learnt of, and nearly all of the LAN.
                            daemon = browsed(lan)
                            known = {n: v for n, v in expected.items() if n in daemon}
                            self.assertTrue(self.wait_set(found, known, 30, subset=True),
                                            f"the library lacks peers the daemon has: "
                                            f"{sorted(set(known) - set(box['p']))[:5]}")
                            self.assertGreaterEqual(len(known), len(expected) * 9 // 10)
                            print(f"the daemon never learnt {sorted(set(expected) - daemon)}")
                        print(f"{len(box['p'])} of {len(expected)} peers at {loss} % loss: "
                              f"{time.monotonic() - t0:.1f} s", flush=True)
                        if loss == 10:
                            self.assertTrue(complete, "all peers at 10 % loss")
                        d.destroy()
                    finally:
                        self.assertEqual(d.close(), 0, d.log_text()[-3000:])
            lan.set_multicast_loss(0)

    def test_resolve_that_meets_no_answer_at_first(self):
        # An instance the daemon knows (its PTR) while no answer to the resolve comes for longer
        # than Avahi's resolver waits, as on a lossy link; the answer arrives later. The browse
        # reports the instance once only, so a resolve that gave up would lose the peer for good.
        with Lan(peers=2) as lan:
            mute, late = lan.peers
            mute.stop()  # its namespace sends only the bare PTR below
            d = LibDriver(lan, LIBRARY)
            try:
                self.assertEqual(d.init(), 0)
                self.assertEqual(d.peers(), {})
                sender = lan.popen_in(mute.ns, [PYTHON, "-c", SEND_PTR_ONLY, mute.addr, "ghost"],
                                      env=None)
                self.assertEqual(sender.wait(20), 0)
                lan.stop_process(sender)
                wait_until(lambda: "ghost" in browsed(lan), 10, "the daemon to cache the PTR")
                time.sleep(8)  # past Avahi's resolver timeout
                late.publish("ghost", txt={"macaddress": "0A2000000001"}, claim=True)
                wait_until(lambda: "ghost" in d.peers(), 30, "the library to list the peer")
                self.assertEqual(d.peers()["ghost"]["ip"], late.addr)
                self.assertNotIn("Error during service resolve", d.log_text())
                d.destroy()
            finally:
                self.assertEqual(d.close(), 0, d.log_text()[-3000:])


# Multicasts one mDNS response holding only the PTR of INSTANCE, from ADDR port 5353.
SEND_PTR_ONLY = r"""
import socket, struct, sys, time
addr, instance = sys.argv[1], sys.argv[2]
def name(*labels):
    return b"".join(bytes([len(l)]) + l for l in labels) + b"\0"
service = (b"_kelo-video", b"_tcp", b"local")
rdata = name(instance.encode(), *service)
packet = (struct.pack("!6H", 0, 0x8400, 0, 1, 0, 0) + name(*service) +
          struct.pack("!HHIH", 12, 1, 4500, len(rdata)) + rdata)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(addr))
s.bind((addr, 5353))
for _ in range(3):
    s.sendto(packet, ("224.0.0.251", 5353))
    time.sleep(0.2)
"""

if __name__ == "__main__":
    main()
