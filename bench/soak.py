# SPDX-License-Identifier: MIT
"""The soak sections of the benchmark driver (bench/lanbench.py).

soak-sim: thirty simulated days of a churning LAN on the doubles and the manual clock
(bench/soak_sim.cc); the figures are the maxima and the slope per day, over the last days, of
the library's live DNS-SD objects, timers, cached peers, outstanding requests and heap bytes.
"""

import json
import os
import subprocess


def bench_soak_sim(build_dir, days, tail_days):
    exe = os.path.join(build_dir, "bin", "lanpeek_bench_soak")
    r = subprocess.run([exe, f"--days={days}", f"--tail-days={tail_days}"],
                       stdout=subprocess.PIPE, text=True, check=True, timeout=1800)
    lines = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
    summary = next(x for x in lines if x.get("summary"))
    summary["samples"] = [x for x in lines if not x.get("summary")]
    return summary


def soak_rows(res, fmt):
    s = res.get("soak-sim")
    if not s:
        return []
    tag = f"soak-sim {s['days']} days"
    keys = ("refs", "timers", "peers", "requests", "heap_bytes")
    return [(f"{tag}: most live peers on the LAN / address changes / daemon restarts",
             f"{s['most_live_peers']} / {s['address_changes']} / {s['daemon_restarts']}", ""),
            (f"{tag}: max DNS-SD refs / timers / cached peers / requests / heap bytes",
             " / ".join(fmt(s["max"][k], "{:.0f}") for k in keys), ""),
            (f"{tag}: slope per day over the last {s['tail_days']} days (target ~0)",
             " / ".join(fmt(s["slope_per_day"][k], "{:.2f}") for k in keys), ""),
            (f"{tag}: warnings logged", str(s["warnings"]), "")]
