#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The benchmark driver: runs every benchmark, prints a table and writes the figures as JSON.
The benchmarks live beside it by concern: benchlan.py (the LAN and the host program),
scale_bench.py, lifecycle_bench.py, doubles_bench.py, events_bench.py, soak.py, widearea.py, and
bench_report.py (the table and the picture).

    lanbench.py --build-dir DIR [--quick] [--rounds N] [--out FILE] [--only PART,...]

Sections: snapshot, memory, size, soak-sim (on the doubles and the builds); scale, recovery,
idle, events, soak (on the LAN); lossy (on a LAN with loss and delay).

The LAN is the project's namespace harness (tests/lan/lanharness.py): a device namespace with a
private dbus-daemon, avahi-daemon and the host program under test, peer namespaces with a
python-zeroconf responder each (one a host, or ten one-service hosts to a responder; see
BenchLan), and one more peer namespace, its responder stopped, for the python-zeroconf browser. Addresses come from 198.18.0.0/15 only; the harness
stops everything and removes every namespace on every exit.

LANPEEK_BENCH_WRAP, when set, is a command line the host program runs under, for a profile of
where its time goes: LANPEEK_BENCH_WRAP="perf record -F 4000 -o build/prof.data --".

Also run as "lanbench.py zc-browse REQUEST": the python-zeroconf browser of the scale benchmark.
"""

import argparse
import json
import os
import signal
import sys
import time

from benchlan import BenchLan, HostProgram, LARGE_LAN_AVAHI, log, now  # noqa: E402
from lifecycle_bench import bench_idle, bench_lossy, bench_recovery  # noqa: E402
from doubles_bench import bench_memory, bench_size, bench_snapshot  # noqa: E402
from scale_bench import bench_register, bench_scale  # noqa: E402
from bench_report import plot_scale, table  # noqa: E402
import events_bench  # noqa: E402
import lanharness  # noqa: E402
import soak  # noqa: E402


# --------------------------------------------------------------------------- subcommands


def cmd_zc_browse(request):
    import asyncio
    from zeroconf import IPVersion, ServiceStateChange
    from zeroconf.asyncio import AsyncServiceBrowser, AsyncServiceInfo, AsyncZeroconf

    request = json.loads(request)
    type_ = request["type"] + ".local."

    async def main():
        t0 = now()
        aiozc = AsyncZeroconf(interfaces=[request["address"]], ip_version=IPVersion.V4Only)
        done, started = set(), set()
        series = []
        full = asyncio.Event()
        t_full = [None]
        tasks = set()

        async def resolve(name):
            for _ in range(5):
                info = AsyncServiceInfo(type_, name)
                if await info.async_request(aiozc.zeroconf, 3000) and info.parsed_addresses(IPVersion.V4Only):
                    if name not in done:
                        done.add(name)
                        series.append((round(now() - t0, 4), len(done)))
                    if len(done) >= request["expect"] and not full.is_set():
                        t_full[0] = now()
                        full.set()
                    return

        def on_change(zeroconf, service_type, name, state_change):
            if state_change is ServiceStateChange.Added and name not in started:
                started.add(name)
                t = asyncio.ensure_future(resolve(name))
                tasks.add(t)
                t.add_done_callback(tasks.discard)

        browser = AsyncServiceBrowser(aiozc.zeroconf, [type_], handlers=[on_change])
        try:
            await asyncio.wait_for(full.wait(), request["timeout"])
        except asyncio.TimeoutError:
            pass
        ok = t_full[0] is not None
        print(json.dumps({"ok": ok, "seconds": (t_full[0] - t0) if ok else None,
                          "found": len(done), "series": series}), flush=True)
        await browser.async_cancel()
        for t in list(tasks):
            t.cancel()
        await aiozc.async_close()

    asyncio.run(main())


# --------------------------------------------------------------------------- main


def pick_layouts(names, defaults, big):
    """The LANs named by --lans, in its order. One of the default set keeps its daemon
    limits; any other LAN of more than 1,000 services gets the raised ones, as the default
    set's large LANs do (the daemon's own limits do not hold that many resolves)."""
    known = {(d["hosts"], d["services"]): d for d in defaults}
    out = []
    for item in names.split(","):
        try:
            hosts, services = (int(x) for x in item.strip().lower().split("x"))
        except ValueError:
            sys.exit(f"lanbench: --lans: {item!r} is not HOSTSxSERVICES")
        if hosts < 1 or services < 1:
            sys.exit(f"lanbench: --lans: {item!r} needs at least one host and one service")
        d = known.get((hosts, services))
        if d is None:
            d = dict(big if hosts * services > 1000 else {}, hosts=hosts, services=services)
        out.append(d)
    return out


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "zc-browse":
        return cmd_zc_browse(sys.argv[2])

    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--embedded-build-dir",
                    help="the daemonless build (LANPEEK_DNSSD=embedded): scale gains its line")
    ap.add_argument("--base-embedded-build-dir",
                    help="another daemonless build (an earlier commit's): scale measures it in "
                    "the same rounds as \"embedded-base\", for before/after figures")
    ap.add_argument("--tools", help="only these of scale's tools (lanpeek, avahi-browse, "
                    "zeroconf, embedded, embedded-base, raw, raw-qu), comma-separated")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int, help="rounds of the LAN benchmarks (default 5, 1 with --quick)")
    ap.add_argument("--out")
    ap.add_argument("--only", default="snapshot,memory,size,soak-sim,scale,register,recovery,idle,events,soak,lossy,wide-area,wide-area-register")
    ap.add_argument("--lans", help="the LANs to build, HOSTSxSERVICES[,...] (e.g. 3000x1,100x10) "
                    "instead of the default set; the first also serves register, recovery, idle "
                    "and soak")
    a = ap.parse_args()
    a.build_dir = os.path.abspath(a.build_dir)
    parts = set(a.only.split(","))
    q = a.quick
    # The scale layouts, hosts x services and one host per peer, at 100, 1,000, 3,000 and
    # 10,000 peers (100 and 300 in --quick, one host per peer only at 100). Twenty services a host
    # make python-zeroconf split its answer in two packets, and avahi-daemon drops the second,
    # which costs every avahi client about a second on half the peers; ten a host fit one
    # packet. The largest LANs run on a daemon whose limits are raised as the README's tuning
    # for large LANs says.
    big = {"avahi_server": LARGE_LAN_AVAHI}
    if q:
        layouts = [{"hosts": 5, "services": 20}, {"hosts": 10, "services": 10},
                   dict(big, hosts=15, services=20), {"hosts": 100, "services": 1}]
    else:
        layouts = [{"hosts": 50, "services": 20}, {"hosts": 10, "services": 10},
                   {"hosts": 100, "services": 10}, dict(big, hosts=150, services=20),
                   {"hosts": 100, "services": 1}, {"hosts": 1000, "services": 1},
                   dict(big, hosts=3000, services=1), dict(big, hosts=10000, services=1)]
    if a.lans:
        layouts = pick_layouts(a.lans, layouts, big)
    cfg = {"hosts": 5 if q else 50, "services": 20, "rounds": a.rounds or (1 if q else 5),
           "layouts": layouts,
           "idle_peers": 10 if q else 100, "idle_window": 6 if q else 60,
           "restarts": 2 if q else 20, "advertised": 1 if q else 10,
           "snapshot_sizes": [1, 100, 1000] if q else [10, 1000, 10000],
           "memory_sizes": [0, 100, 1000] if q else [0, 1000, 10000],
           "min_time": 0.05 if q else 0.2, "repetitions": 1 if q else 5,
           "event_rounds": 2 if q else 20, "event_batch": 10,
           "soak_days": 3 if q else 30, "soak_tail_days": 2 if q else 20,
           "soak_minutes": 1 if q else 15, "soak_stable": 3 if q else 10,
           "soak_churn": 7 if q else 40,
           "lossy_hosts": 4 if q else 20, "lossy_services": 10, "lossy_rounds": 1 if q else 3,
           "lossy_losses": [0, 10, 30]}
    peers = cfg["hosts"] * cfg["services"]
    res = {"quick": q, "config": cfg, "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
    t_start = now()

    if "snapshot" in parts:
        log("snapshot cost on the doubles")
        res["snapshot"] = bench_snapshot(a.build_dir, cfg["snapshot_sizes"], cfg["min_time"],
                                         cfg["repetitions"])
    if "size" in parts:
        log("stripped library sizes")
        res["size"] = bench_size(a.build_dir)
    if "memory" in parts:
        log("memory per cached peer on the doubles")
        res["memory"] = bench_memory(a.build_dir, cfg["memory_sizes"])
    if "soak-sim" in parts:
        log(f"soak on the doubles: {cfg['soak_days']} simulated days")
        res["soak-sim"] = soak.bench_soak_sim(a.build_dir, cfg["soak_days"], cfg["soak_tail_days"])

    if parts & {"scale", "register", "recovery", "idle", "soak"}:
        if os.geteuid() != 0:
            sys.exit("lanbench: the LAN benchmarks need root (network namespaces)")

        def on_signal(signum, frame):
            raise SystemExit(128 + signum)

        signal.signal(signal.SIGTERM, on_signal)
        signal.signal(signal.SIGINT, on_signal)
        # The first layout's LAN also serves recovery and idle; the others only scale.
        for i, layout in enumerate(layouts):
            if i > 0 and "scale" not in parts:
                break
            n = layout["hosts"] * layout["services"]
            lan = BenchLan(layout["hosts"], layout["services"], cfg["idle_peers"] if i == 0 else 0,
                           layout.get("avahi_server", ""))
            try:
                log(f"LAN: {layout['hosts']} hosts x {layout['services']} services")
                lan.start()
                if "scale" in parts:
                    # --quick counts the D-Bus traffic on the first LAN only.
                    r = bench_scale(lan, a.build_dir, cfg["rounds"], n,
                                    a.embedded_build_dir and os.path.abspath(a.embedded_build_dir),
                                    dbus=not q or i == 0,
                                    base_dir=a.base_embedded_build_dir and
                                    os.path.abspath(a.base_embedded_build_dir),
                                    tools_wanted=a.tools and set(a.tools.split(",")))
                    r["layout"] = f"{layout['hosts']} x {layout['services']}"
                    r["raised_limits"] = bool(layout.get("avahi_server"))
                    res.setdefault("scale_layouts", []).append(r)
                    if i == 0:
                        res["scale"] = r
                if i == 0 and "register" in parts:
                    builds = {"avahi": a.build_dir}
                    if a.embedded_build_dir:
                        builds["embedded"] = os.path.abspath(a.embedded_build_dir)
                    res["register"] = bench_register(lan, builds, cfg["rounds"])
                if i == 0 and "recovery" in parts:
                    lan.restart_daemon()
                    res["recovery"] = bench_recovery(lan, a.build_dir, n, cfg["advertised"],
                                                     cfg["restarts"])
                if i == 0 and "idle" in parts:
                    res["idle"] = bench_idle(lan, a.build_dir, cfg["idle_peers"], cfg["idle_window"])
                if i == 0 and "soak" in parts:
                    res["soak"] = soak.bench_soak_lan(lan, a.build_dir, cfg["soak_minutes"],
                                                      cfg["soak_stable"], cfg["soak_churn"], 5, log,
                                                      HostProgram, now)
            finally:
                lan.close()
        if res.get("scale_layouts"):
            png = os.path.join(a.build_dir, "scale.png")
            if plot_scale(res["scale_layouts"], png):
                print(f"picture written to {png}")
    if "lossy" in parts:
        if os.geteuid() != 0:
            sys.exit("lanbench: the LAN benchmarks need root (network namespaces)")
        log(f"lossy LAN: {cfg['lossy_hosts']} hosts x {cfg['lossy_services']} services")
        res["lossy"] = bench_lossy(a.build_dir, cfg["lossy_hosts"], cfg["lossy_services"],
                                   cfg["lossy_rounds"], cfg["lossy_losses"])

    if "events" in parts:
        if os.geteuid() != 0:
            sys.exit("lanbench: the LAN benchmarks need root (network namespaces)")
        log(f"events: {cfg['event_rounds']} rounds of {cfg['event_batch']} services")
        res["events"] = events_bench.run(lanharness, a.build_dir, cfg["event_rounds"],
                                         cfg["event_batch"], log)
    if "wide-area" in parts:
        from widearea import bench_widearea
        log("wide-area: the unicast engine against BIND 9 on a far subnet")
        res["wide-area"] = bench_widearea(a.build_dir, 100 if q else 1000, 5 if q else 50, 20,
                                          1 if q else 3)

    if "wide-area-register" in parts:
        from widearea_register import bench_register as bench_wide_register
        log("wide-area-register: devices registering at once by signed update into one zone")
        res["wide-area-register"] = bench_wide_register(a.build_dir, 20 if q else 100,
                                                        1 if q else 3)

    res["wall_s"] = round(now() - t_start, 1)
    print(table(res))
    print(f"wall time {res['wall_s']} s")
    out = a.out or os.path.join(a.build_dir, "bench-results.json")
    with open(out, "w") as f:
        json.dump(res, f, indent=2)
    print(f"figures written to {out}")


if __name__ == "__main__":
    main()
