#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Discovery on a lossy, slow LAN: every peer link delayed by 50 +- 20 ms, and the switch dropping
10 % and then 30 % of the multicast frames it forwards. Every peer must still be found, with its
own address, by a daemon that starts with an empty cache.

LANPEEK_LOSSY_HOSTS=N sets the number of peer hosts (default 20, ten services each: 200 peers).
"""

import os
import time
import unittest

from lantest import LIBRARY, main
from lanharness import Lan, wait_until
from libdriver import LibDriver

HOSTS = int(os.environ.get("LANPEEK_LOSSY_HOSTS", "20"))
SERVICES = 10


class LossyLanTest(unittest.TestCase):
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

                        def complete():
                            box["p"] = {n: (p["mac"], p["ip"]) for n, p in d.peers().items()}
                            return box["p"] == expected
                        try:
                            wait_until(complete, 180, f"all {len(expected)} peers at {loss} % loss",
                                       interval=0.5)
                        except Exception as e:
                            got = box.get("p", {})
                            wrong = {n: got.get(n) for n in expected if got.get(n) != expected[n]}
                            raise AssertionError(f"{e}: {len(wrong)} missing or wrong, e.g. "
                                                 f"{dict(list(wrong.items())[:5])}") from e
                        print(f"{len(expected)} peers at {loss} % loss: "
                              f"{time.monotonic() - t0:.1f} s", flush=True)
                        d.destroy()
                    finally:
                        self.assertEqual(d.close(), 0, d.log_text()[-3000:])
            lan.set_multicast_loss(0)


if __name__ == "__main__":
    main()
