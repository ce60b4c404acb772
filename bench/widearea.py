# SPDX-License-Identifier: MIT
"""The wide-area part of the benchmarks: the unicast engine against BIND 9 on the far subnet of
the namespace LAN (tests/lan/dnsharness.py).

Two zones' worth of DNS-SD data on one server: N instances of one type in site.example, and
S sub-domains subNN.site.example with N/S instances each. Every instance has a host of its own
with an A and an AAAA record. For each layout: seconds from the engine's start until every
instance is reported with its addresses (the driver's clock, median of the rounds), and the
queries the server counted for that run (its statistics channel), next to the engine's own
count.
"""

import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lan"))

from lanharness import Lan, Lines, wait_until  # noqa: E402
from dnsharness import DnsSite, zone_label  # noqa: E402

TYPE = "_kelo-video._tcp"
DOMAIN = "site.example"


def _zone_lines(flat, subdomains, per_sub):
    lines = []
    n = 0

    def instance(owner_domain, label):
        nonlocal n
        n += 1
        host = f"h{n}"
        rel = f"{zone_label(label)}.{TYPE}{owner_domain}"
        return [f"{TYPE}{owner_domain} PTR {rel}", f"{rel} SRV 0 0 80 {host}",
                f'{rel} TXT "macaddress=02aa{n:08x}" "product=Vela"',
                f"{host} A 198.19.{130 + n // 250}.{1 + n % 250}",
                f"{host} AAAA 2001:db8:130::{n:x}"]

    for i in range(flat):
        lines += instance("", f"Camera {i:04d}")
    for s in range(subdomains):
        for i in range(per_sub):
            lines += instance(f".sub{s:02d}", f"Camera {s:02d}-{i:02d}")
    return lines


def _run(lan, site, build_dir, domains, expect, timeout=60):
    before = site.stats()
    driver = os.path.join(build_dir, "bin", "unicast_driver")
    args = [driver, "browse", "-t", TYPE]
    for d in domains:
        args += ["-d", d]
    proc = lan.popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, text=True)
    out = Lines(proc.stdout)
    seen = {}

    def full():
        for line in out.snapshot()[len(seen.get("_lines", [])):]:
            e = json.loads(line)
            if e.get("event") == "+" and e["ipv4"] and e["ipv6"]:
                seen[(e["domain"], e["instance"])] = e["t"]
        seen["_lines"] = out.snapshot()
        return len(seen) - 1 >= expect

    ok = True
    try:
        wait_until(full, timeout, f"all {expect} instances", interval=0.02)
    except Exception:
        ok = False
    proc.stdin.close()
    proc.wait(timeout=10)
    lan.stop_process(proc)
    queries = None
    for line in out.snapshot():
        e = json.loads(line)
        if "queries" in e:
            queries = e["queries"]
    after = site.stats()
    times = [t for k, t in seen.items() if k != "_lines"]
    return {"ok": ok, "found": len(times), "seconds": max(times) if ok else None,
            "server_queries": after["queries"] - before["queries"],
            "server_tcp": after["tcp"] - before["tcp"], "engine_queries": queries}


def bench_widearea(build_dir, flat, subdomains, per_sub, rounds):
    res = {"flat": flat, "subdomains": subdomains, "per_sub": per_sub, "rounds": rounds}
    with Lan(peers=0, avahi=False) as lan, DnsSite(lan, DOMAIN, ttl=60) as site:
        site.extra = _zone_lines(flat, subdomains, per_sub)
        site.start()
        layouts = {"flat": ([DOMAIN], flat),
                   "split": ([f"sub{s:02d}.{DOMAIN}" for s in range(subdomains)],
                             subdomains * per_sub)}
        for name, (domains, expect) in layouts.items():
            runs = [_run(lan, site, build_dir, domains, expect) for _ in range(rounds)]
            good = [r for r in runs if r["ok"]]
            res[name] = {
                "instances": expect, "browses": len(domains),
                "complete": len(good),
                "median_s": statistics.median(r["seconds"] for r in good) if good else None,
                "server_queries": statistics.median(r["server_queries"] for r in runs),
                "server_tcp": statistics.median(r["server_tcp"] for r in runs),
                "engine_queries": statistics.median((r["engine_queries"] or 0) for r in runs),
            }
    return res


def rows(w, fmt):
    out = []
    for name, label in (("flat", f"{w['flat']} instances in one domain"),
                        ("split", f"{w['subdomains']} sub-domains x {w['per_sub']}")):
        r = w.get(name)
        if not r:
            continue
        done = f" ({r['complete']}/{w['rounds']} complete)" if r["complete"] < w["rounds"] else ""
        out += [(f"wide-area {label}: all reported, median of {w['rounds']}{done}",
                 fmt(r["median_s"]), "s"),
                (f"wide-area {label}: queries the server saw (TCP) / the engine sent",
                 f"{r['server_queries']:.0f} ({r['server_tcp']:.0f}) / {r['engine_queries']:.0f}",
                 "")]
    return out
