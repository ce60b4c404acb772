#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A daemon's restart under load, idle wake-ups, and discovery on a lossy LAN."""

import os
import statistics
import subprocess
import threading
import time

from benchlan import (BenchLan, HostProgram, IDLE_TYPE, SCALE_TYPE, log, now, run_lanpeek_scale,
                      spawn_overhead)  # noqa: E402
from scale_bench import run_avahi_browse, run_zeroconf_browse  # noqa: E402


# malloc's bytes in use count the chunks each thread's tcache keeps for reuse, and GSlice keeps
# slabs and per-thread magazines of its own: both fill up over the first restarts and level off,
# which reads as a leak of several KiB per restart. Without them the figure is live bytes alone.
LIVE_HEAP_ENV = {"GLIBC_TUNABLES": "glibc.malloc.tcache_count=0", "G_SLICE": "always-malloc"}


class BesideBrowse:
    """avahi-browse -rpf started while the daemon is down: it waits for the daemon, and the time
    at which it has every peer resolved is the daemon's own floor for the same restart."""

    def __init__(self, lan, expect):
        self.p = lan.popen(["avahi-browse", "-rpf", SCALE_TYPE], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
        self.lan, self.expect, self.t_full = lan, expect, None
        self.done = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        resolved = set()
        for line in self.p.stdout:
            f = line.rstrip("\n").split(";")
            if len(f) >= 8 and f[0] == "=" and f[2] == "IPv4" and f[7]:
                resolved.add(f[3])
                if len(resolved) >= self.expect and self.t_full is None:
                    self.t_full = now()
                    self.done.set()
        self.done.set()

    def wait(self, timeout):
        self.done.wait(timeout)
        self.lan.stop(self.p)
        return self.t_full


def bench_recovery(lan, build_dir, expect, services, restarts, cycle_timeout=20):
    prog = HostProgram(lan, build_dir, "recover", SCALE_TYPE, expect, services, 120,
                       env=LIVE_HEAP_ENV)
    ready = prog.wait_event({"ready", "timeout", "error", "exit"}, 150)
    if ready is None or ready["event"] != "ready":
        prog.quit()
        return {"ok": False, "why": f"no initial full set: {ready}"}
    cycles = []
    # After the restarts of lanpeek alone, half as many more with avahi-browse beside it: most
    # of a restart's time is the daemon's own (probing its host name, then browsing from an
    # empty cache), which avahi-browse waits for as much as we do.
    floors = max(1, restarts // 2)
    for i in range(restarts + floors):
        t_kill = lan.stop_daemon()
        beside = BesideBrowse(lan, expect) if i >= restarts else None
        t_back = lan.start_daemon()
        # Discovery that reads the LAN itself (the default build) never loses the set: it
        # is back at once, and the restart costs only the services' confirmation.
        direct = prog.wait_event({"peers_lost"}, 0.5, after=t_kill) is None
        peers = None if direct else prog.wait_event({"peers_full"}, cycle_timeout, after=t_kill)
        svc = prog.wait_event({"services_confirmed"},
                              5 if peers is None and not direct else cycle_timeout, after=t_kill)
        lost = prog.wait_event({"peers_lost"}, 0, after=t_kill)
        if direct and lost is None:
            # The process's figures from a status of its own, as the edge would carry them.
            t = now()
            prog.ask("status")
            st = prog.wait_event({"status"}, 5, after=t) or {}
            peers = {"t": t_back, **{k: st.get(k) for k in ("threads", "rss_kb", "heap_kb", "fds")}}
        c = {"down_s": round(t_back - t_kill, 3),
             "peers_s": round(peers["t"] - t_back, 3) if peers else None,
             "services_s": round(svc["t"] - t_back, 3) if svc else None,
             "peers_were_lost": lost is not None}
        for k in ("threads", "rss_kb", "heap_kb", "fds"):
            c[k] = peers.get(k) if peers else None
        if beside is not None:
            t_full = beside.wait(cycle_timeout)
            c["avahi_browse_s"] = round(t_full - t_back, 3) if t_full else None
        if peers is None or svc is None:
            t = now()
            prog.ask("status")
            st = prog.wait_event({"status"}, 5, after=t)
            c["stuck_at"] = st
        cycles.append(c)
        log(f"restart {i + 1}/{restarts}: {c}")
    prog.quit()
    done = prog.wait_event({"done"}, 0)
    crashed = prog.proc.returncode not in (0, None)
    alone = cycles[:restarts]
    ok = [c for c in alone if c["peers_s"] is not None and c["services_s"] is not None]
    out = {"peers": expect, "services": services, "restarts": restarts,
           "completed": len(ok), "crashed": crashed, "cycles": cycles}
    both = [c for c in cycles[restarts:] if c["peers_s"] is not None and c.get("avahi_browse_s")]
    if both:
        out["beside"] = {"cycles": len(both),
                         "lanpeek_median_s": statistics.median(c["peers_s"] for c in both),
                         "avahi_browse_median_s": statistics.median(c["avahi_browse_s"]
                                                                    for c in both),
                         "difference_median_s": statistics.median(c["peers_s"] - c["avahi_browse_s"]
                                                                  for c in both)}
    if ok:
        out["start"] = {k: ok[0][k] for k in ("threads", "fds", "rss_kb", "heap_kb")}
        out["peers_median_s"] = statistics.median(c["peers_s"] for c in ok)
        out["peers_max_s"] = max(c["peers_s"] for c in ok)
        out["services_median_s"] = statistics.median(c["services_s"] for c in ok)
        out["services_max_s"] = max(c["services_s"] for c in ok)
        out["end"] = {k: ok[-1][k] for k in ("threads", "fds", "rss_kb", "heap_kb")}
    if done:
        out["peak_threads"] = done.get("peak_threads")
    return out


def task_switches(pid):
    out = {}
    base = f"/proc/{pid}/task"
    for tid in os.listdir(base):
        try:
            with open(f"{base}/{tid}/comm") as f:
                comm = f.read().strip()
            vol = nonvol = 0
            with open(f"{base}/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        vol = int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        nonvol = int(line.split()[1])
            out[int(tid)] = (comm, vol + nonvol)
        except OSError:
            continue
    return out


def bench_idle(lan, build_dir, expect, window):
    lan.restart_daemon()
    prog = HostProgram(lan, build_dir, "idle", IDLE_TYPE, expect, 120)
    ready = prog.wait_event({"ready", "timeout", "error", "exit"}, 150)
    if ready is None or ready["event"] != "ready":
        prog.quit()
        return {"ok": False, "why": f"peers not found: {ready}"}
    t_full = ready["t"]
    time.sleep(1.0)  # let the last address batches end
    before, t0 = task_switches(prog.pid()), now()
    time.sleep(window)
    after, t1 = task_switches(prog.pid()), now()
    prog.quit()
    threads = {}
    for tid, (comm, n) in after.items():
        delta = n - before.get(tid, (comm, 0))[1]
        key = f"{comm}"
        threads[key] = threads.get(key, 0) + delta
    # The timers the design asks for while idle: one address refresh per peer every TTL
    # (120 s) and the browse idle restart every 600 s, counted from when the peers were found.
    def due(period, count):
        return count * sum(1 for k in range(1, 100) if t0 <= t_full + k * period <= t1)
    expected = due(120, expect) + due(600, 1)
    return {"ok": True, "peers": expect, "window_s": round(t1 - t0, 2),
            "wakeups": sum(threads.values()), "timer_fires_expected": expected,
            "by_thread": threads}


def bench_lossy(build_dir, hosts, services, rounds, losses, timeout=90):
    """Time to the full set on a LAN whose peer links are delayed by 50 +- 20 ms and whose switch
    drops a share of the multicast frames, for each loss rate, the three tools side by side."""
    lan = BenchLan(hosts, services, 0)
    try:
        lan.start()
        for peer in lan.lan.peers[:hosts]:
            lan.lan.delay_link(peer, 50, 20)
        expect = hosts * services
        overhead = spawn_overhead(lan)
        tools = {"lanpeek": lambda: run_lanpeek_scale(lan, build_dir, expect, timeout),
                 "avahi-browse": lambda: run_avahi_browse(lan, expect, timeout, overhead),
                 "zeroconf": lambda: run_zeroconf_browse(lan, expect, timeout)}
        out = {"peers": expect, "hosts": hosts, "rounds": rounds, "delay_ms": "50+-20",
               "timeout_s": timeout, "by_loss": {}}
        for loss in losses:
            lan.lan.set_multicast_loss(loss)
            runs = {k: [] for k in tools}
            for r in range(rounds):
                seq = list(tools) if r % 2 == 0 else list(reversed(list(tools)))
                for name in seq:
                    time.sleep(2)  # rested responders, as in the scale benchmark
                    res = tools[name]()
                    runs[name].append(res)
                    log(f"lossy {loss} % round {r + 1}/{rounds} {name}: {res}")
            fig = {"runs": runs}
            for name in tools:
                ok = [x["seconds"] for x in runs[name] if x.get("ok")]
                fig[f"{name}_complete"] = len(ok)
                fig[f"{name}_median_s"] = statistics.median(ok) if ok else None
            for other in ("avahi-browse", "zeroconf"):
                a, b = fig["lanpeek_median_s"], fig[f"{other}_median_s"]
                fig[f"ratio_vs_{other}"] = a / b if a and b else None
            out["by_loss"][str(loss)] = fig
        lan.lan.set_multicast_loss(0)
        return out
    finally:
        lan.close()
