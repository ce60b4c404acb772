#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Figures for liblanpeek-dnssd on a LAN of many services (root; network namespaces).

    bench/dnssd_scale.py [--peers 50] [--per-peer 20]

Publishes peers x per-peer services from zeroconf peers, then on the same daemon in the same run
times avahi-browse -rpt and dnssd_probe's browse -> resolve -> address pipeline until every
service is resolved with an address, and prints the probe's threads and D-Bus connections."""

import argparse
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lan"))
os.environ.setdefault("LANPEEK_BUILD_DIR", os.path.join(HERE, "..", "build", "plain"))

from lanharness import DEFAULT_TYPE, Lan  # noqa: E402
from dnssd_probe import Probe  # noqa: E402


def avahi_browse_seconds(lan, total):
    start = time.monotonic()
    r = lan.run(["avahi-browse", "-rpt", DEFAULT_TYPE], timeout=300)
    took = time.monotonic() - start
    names = {line.split(";")[3] for line in r.stdout.splitlines()
             if line.startswith("=") and line.split(";")[7]}
    return took, len(names)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--peers", type=int, default=50)
    ap.add_argument("--per-peer", type=int, default=20)
    args = ap.parse_args()
    total = args.peers * args.per_peer
    with Lan(peers=args.peers) as lan:
        def publish(i, peer):
            peer.publish_many([peer.service(f"svc-{i}-{j}", txt={"macaddress": f"{i:06x}{j:06x}"})
                               for j in range(args.per_peer)], timeout=300)
        threads = [threading.Thread(target=publish, args=(i, p)) for i, p in enumerate(lan.peers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        lan.wait_avahi_sees(DEFAULT_TYPE, [f"svc-{args.peers - 1}-{args.per_peer - 1}"], 120)

        first = avahi_browse_seconds(lan, total)
        probe = Probe(lan)
        start = time.monotonic()
        probe.send(f"pipeline {DEFAULT_TYPE}")
        probe.wait(lambda ev: sum(e.get("event") == "resolved" for e in ev) >= total or
                   any(e.get("event") == "failed" for e in ev), timeout=300,
                   what=f"{total} services resolved")
        took = time.monotonic() - start
        failed = [e for e in probe.events if e.get("event") == "failed"]
        resolved = sum(e.get("event") == "resolved" for e in probe.events)
        probe.send("stats")
        stats = probe.wait(lambda ev: next((e for e in ev if e.get("event") == "stats"), None))
        probe.close()
        second = avahi_browse_seconds(lan, total)

        print(f"services published:            {total} ({args.peers} peers x {args.per_peer})")
        print(f"liblanpeek-dnssd pipeline:     {resolved}/{total} resolved with an address in "
              f"{took:.2f} s, {len(failed)} refused or failed")
        print(f"  threads of the process:      {stats['threads']} (main + poll thread)")
        print(f"  D-Bus connections:           {stats['sockets']}")
        print(f"avahi-browse -rpt (before):    {first[1]}/{total} with an address in {first[0]:.2f} s")
        print(f"avahi-browse -rpt (after):     {second[1]}/{total} with an address in {second[0]:.2f} s")


if __name__ == "__main__":
    main()
