#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Presence checks on a lossy LAN: N live peers (one camera-like service each), the switch
dropping a share of the multicast frames, and a browser with presence checks watching them
for M minutes. Every peer stays alive throughout, so every REMOVED is a false one. Prints one
JSON line: peers, minutes, loss, interval, misses, the peers seen, the false REMOVED (and
their reasons), and how long the LAN took to come up.

    presence_soak.py [--peers 50] [--minutes 10] [--loss 30] [--interval 5] [--misses 3]

Root only (network namespaces, through tests/lan/lanharness.py). The build is LANPEEK_BUILD_DIR
(default build/plain); for the daemonless build set it to build/embedded and
LANPEEK_LAN_AVAHI=0. The default run is the full one; `--peers 50 --minutes 2` is the short one.
"""

import argparse
import collections
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lan"))

from lantest import LIBRARY  # noqa: E402
from lanharness import Lan  # noqa: E402
from test_handles import Binding  # noqa: E402

TYPE = "_kelo-video._tcp"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--peers", type=int, default=50)
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--loss", type=int, default=30)
    ap.add_argument("--interval", type=float, default=5)
    ap.add_argument("--misses", type=int, default=3)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("presence_soak needs root (network namespaces)", file=sys.stderr)
        return 77
    started = time.monotonic()
    with Lan(peers=args.peers) as lan:
        watch = Binding(lan, "watch", "-t", TYPE, "--presence-interval", str(args.interval),
                        "--presence-misses", str(args.misses))
        ids = [p.send("register", services=[p.service(
            f"cam-{p.index:03d}", TYPE, port=554,
            txt={"macaddress": f"0A00000{p.index:05X}"})]) for p in lan.peers]
        for p, i in zip(lan.peers, ids):
            p.wait(i, timeout=120)
        names = {f"cam-{p.index:03d}" for p in lan.peers}

        def seen():
            return {e["name"] for e in watch.lines() if e.get("event") == "added"}
        deadline = time.monotonic() + 120
        while seen() != names and time.monotonic() < deadline:
            time.sleep(0.5)
        up = time.monotonic() - started
        mark = len(watch.lines())
        lan.set_multicast_loss(args.loss)
        time.sleep(args.minutes * 60)
        lan.set_multicast_loss(0)
        after = watch.lines()[mark:]
        removed = [e for e in after if e.get("event") == "removed"]
        print(json.dumps({
            "library": LIBRARY, "peers": args.peers, "minutes": args.minutes,
            "loss_percent": args.loss, "interval_s": args.interval, "misses": args.misses,
            "peers_seen": len(seen() & names), "lan_up_s": round(up, 1),
            "false_removed": len(removed),
            "removed_reasons": dict(collections.Counter(e.get("reason") for e in removed)),
            "readded": sum(1 for e in after if e.get("event") == "added")}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
