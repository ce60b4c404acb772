# SPDX-License-Identifier: MIT
"""The wide-area part of the benchmarks: the unicast engine against BIND 9 on the far subnet of
the namespace LAN (tests/lan/dnsharness.py).

Two zones' worth of DNS-SD data on one server: N instances of one type in site.example, and
S sub-domains subNN.site.example with N/S instances each. Every instance has a host of its own
with an A and an AAAA record. For each layout: seconds from the engine's start until every
instance is reported with its addresses (the driver's clock, median of the rounds), and the
queries the server counted for that run (its statistics channel), next to the engine's own
count; and the same for avahi-daemon's wide-area mode on the same server (one `avahi-browse
-rpt -d DOMAIN` per domain, all at once), started with wide-area on for this part only; and
the same through the library's browser handle, as `lanpeek discover --watch --json --domain D...`
(its clock: from the command's start, process start-up included, to its last ADDED line).
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lan"))

import lanharness  # noqa: E402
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


def _run_cli(lan, site, build_dir, domains, expect, timeout=60):
    before = site.stats()
    args = [os.path.join(build_dir, "bin", "lanpeek"), "discover", "--watch", "--json",
            "-t", TYPE]
    for d in domains:
        args += ["--domain", d]
    t0 = time.monotonic()
    proc = lan.popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out = Lines(proc.stdout)
    seen = {}
    done = [0]

    def full():
        lines = out.snapshot()
        for line in lines[done[0]:]:
            e = json.loads(line)
            if e.get("change") == "+" and e["ipv4"] and e["ipv6"]:
                seen[(e.get("domain"), e["name"])] = time.monotonic() - t0
        done[0] = len(lines)
        return len(seen) >= expect

    ok = True
    try:
        wait_until(full, timeout, f"all {expect} instances through lanpeek", interval=0.02)
    except Exception:
        ok = False
    lan.stop_process(proc, signal.SIGINT, timeout=10)
    after = site.stats()
    return {"ok": ok, "found": len(seen), "seconds": max(seen.values()) if ok else None,
            "server_queries": after["queries"] - before["queries"],
            "server_tcp": after["tcp"] - before["tcp"], "engine_queries": None}


def _run_avahi(lan, site, domains, expect, timeout=30):
    # A fresh daemon each time, as the scale benchmark does: its cache would answer for it.
    lan.stop_avahi()
    _start_wide_area_avahi(lan)
    before = site.stats()
    t0 = time.monotonic()
    procs = [lan.popen(["avahi-browse", "-rpt", "-d", d, TYPE], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True, errors="replace") for d in domains]
    outs = [Lines(p.stdout) for p in procs]
    t_full = None
    deadline = t0 + timeout
    while time.monotonic() < deadline:
        found = set()
        for o in outs:
            for line in o.snapshot():
                f = line.split(";")
                if f[0] == "=" and len(f) > 7 and f[7]:
                    found.add((f[5], f[3]))
        if len(found) >= expect and t_full is None:
            t_full = time.monotonic() - t0
        if t_full is not None or all(p.poll() is not None for p in procs):
            break
        time.sleep(0.02)
    t_done = time.monotonic() - t0
    for p in procs:
        lan.stop_process(p, timeout=3)
    after = site.stats()
    return {"ok": t_full is not None, "found": len(found), "seconds": t_full,
            "seconds_done": t_done, "server_queries": after["queries"] - before["queries"],
            "server_tcp": after["tcp"] - before["tcp"], "engine_queries": None}


def _start_wide_area_avahi(lan):
    # The harness's daemon has wide-area off; this part alone turns it on. It takes its DNS
    # server from the device's resolv.conf, which the site has written by now.
    saved = lanharness.AVAHI_CONFIG
    lanharness.AVAHI_CONFIG = saved.replace("enable-wide-area=no", "enable-wide-area=yes")
    try:
        lan.start_avahi()
        lan.wait_avahi_ready()
    finally:
        lanharness.AVAHI_CONFIG = saved


def _summary(runs, expect, browses):
    good = [r for r in runs if r["ok"]]
    return {"instances": expect, "browses": browses, "complete": len(good),
            "done_median_s": statistics.median(r.get("seconds_done", r["seconds"] or 0)
                                               for r in runs),
            "median_s": statistics.median(r["seconds"] for r in good) if good else None,
            "found_median": statistics.median(r["found"] for r in runs),
            "server_queries": statistics.median(r["server_queries"] for r in runs),
            "server_tcp": statistics.median(r["server_tcp"] for r in runs),
            "engine_queries": statistics.median((r["engine_queries"] or 0) for r in runs)}


def bench_widearea(build_dir, flat, subdomains, per_sub, rounds):
    res = {"flat_instances": flat, "subdomains": subdomains, "per_sub": per_sub,
           "rounds": rounds}
    with Lan(peers=0, avahi=False) as lan, DnsSite(lan, DOMAIN, ttl=60) as site:
        site.extra = _zone_lines(flat, subdomains, per_sub)
        site.start()
        layouts = {"flat": ([DOMAIN], flat),
                   "split": ([f"sub{s:02d}.{DOMAIN}" for s in range(subdomains)],
                             subdomains * per_sub)}
        for name, (domains, expect) in layouts.items():
            ours, theirs, cli = [], [], []
            for i in range(rounds):  # alternating order
                trio = [lambda: ours.append(_run(lan, site, build_dir, domains, expect)),
                        lambda: theirs.append(_run_avahi(lan, site, domains, expect)),
                        lambda: cli.append(_run_cli(lan, site, build_dir, domains, expect))]
                for f in (trio if i % 2 == 0 else reversed(trio)):
                    f()
            res[name] = _summary(ours, expect, len(domains))
            res[name + "_avahi"] = _summary(theirs, expect, len(domains))
            res[name + "_cli"] = _summary(cli, expect, len(domains))
            a, b = res[name], res[name + "_avahi"]
            res[name]["time_ratio_vs_avahi"] = (a["median_s"] / b["median_s"]
                                                if a["median_s"] and b["median_s"] else None)
            res[name]["query_ratio_vs_avahi"] = (a["server_queries"] / b["server_queries"]
                                                 if b["server_queries"] else None)
    return res


def rows(w, fmt):
    out = []
    for name, label in (("flat", f"{w['flat_instances']} instances in one domain"),
                        ("split", f"{w['subdomains']} sub-domains x {w['per_sub']}")):
        for tool, key in (("engine", name), ("lanpeek CLI", name + "_cli"),
                          ("avahi", name + "_avahi")):
            r = w.get(key)
            if not r:
                continue
            if r["complete"] < w["rounds"]:
                out.append((f"wide-area {label}, {tool}: only {r['complete']}/{w['rounds']} runs "
                            f"complete; found (median) after its browsers ended",
                            f"{r['found_median']:.0f} after {r['done_median_s']:.3f}", "s"))
            out += [(f"wide-area {label}, {tool}: all reported, median of {w['rounds']}",
                     fmt(r["median_s"]), "s"),
                    (f"wide-area {label}, {tool}: queries the server saw (over TCP)",
                      f"{r['server_queries']:.0f} ({r['server_tcp']:.0f})", "")]
        r, a = w.get(name), w.get(name + "_avahi")
        if r and a:
            complete = a["complete"] == w["rounds"]
            note = "" if complete else " (avahi incomplete: -)"
            out += [(f"wide-area {label}: ratio time engine / avahi (target <= 0.5 split){note}",
                     fmt(r.get("time_ratio_vs_avahi") if complete else None, "{:.2f}"), ""),
                    (f"wide-area {label}: ratio queries engine / avahi (target <= 0.6 split){note}",
                     fmt(r.get("query_ratio_vs_avahi") if complete else None, "{:.2f}"), ""),
                    (f"wide-area {label}: server queries per instance found, engine / avahi",
                     f"{r['server_queries'] / max(1, r['found_median']):.2f} / "
                     f"{a['server_queries'] / max(1, a['found_median']):.2f}", "")]
    return out
