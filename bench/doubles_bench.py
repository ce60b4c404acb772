#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Figures from the builds and the doubles: snapshot cost, memory per cached peer, stripped sizes."""

import glob
import json
import os
import shutil
import subprocess
import tempfile


def bench_snapshot(build_dir, sizes, min_time, repetitions):
    exe = os.path.join(build_dir, "bin", "lanpeek_bench_doubles")
    r = subprocess.run([exe, f"--sizes={','.join(map(str, sizes))}",
                        f"--benchmark_min_time={min_time}",
                        f"--benchmark_repetitions={repetitions}",
                        "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
                       stdout=subprocess.PIPE, text=True, check=True, timeout=600)
    data = json.loads(r.stdout)
    unit = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    rows = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name, n = b["run_name"].split("/")
        rows.setdefault(int(n), {})[name] = {"ns": b["real_time"] * unit[b["time_unit"]],
                                             "ns_per_peer": b["ns_per_peer"]}
    out = {}
    for n, r in sorted(rows.items()):
        out[str(n)] = {
            "discover_ns_per_peer": r["discover"]["ns_per_peer"],
            "discover_hash_ns_per_peer": r["discover_hash"]["ns_per_peer"],
            "bare_list_ns_per_peer": r["bare_list"]["ns_per_peer"],
            "bare_hash_ns_per_peer": r["bare_hash"]["ns_per_peer"],
            "discover_ratio": r["discover"]["ns"] / r["bare_list"]["ns"],
            "discover_hash_ratio_vs_list": r["discover_hash"]["ns"] / r["bare_list"]["ns"],
            "discover_hash_ratio_vs_hash": r["discover_hash"]["ns"] / r["bare_hash"]["ns"],
        }
    return out


def bench_memory(build_dir, sizes):
    exe = os.path.join(build_dir, "bin", "lanpeek_bench_doubles")
    r = subprocess.run([exe, f"--memory={','.join(map(str, sizes))}"], stdout=subprocess.PIPE,
                       text=True, check=True, timeout=600)
    points = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
    first, last = points[0], points[-1]
    span = last["peers"] - first["peers"]
    return {"points": points,
            "rss_bytes_per_peer": (last["rss_kb"] - first["rss_kb"]) * 1024 / span,
            "heap_bytes_per_peer": (last["heap_bytes"] - first["heap_bytes"]) / span}




def stripped_size(path, strip="strip"):
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "lib")
        shutil.copyfile(path, copy)
        subprocess.run([strip, "--strip-unneeded", copy], check=True)
        return os.path.getsize(copy)


def bench_size(build_dir):
    """Stripped sizes of our libraries per target (the host's from this build, the others from
    the sizes.json that scripts/cross writes), next to avahi-common + libdbus, the libraries the
    daemon-backed build links beside it."""
    # Our DNS-SD client and libnet are linked into liblanpeek.so.1; the copies in lib/lanpeek/
    # exist only for the tests.
    ours = ["liblanpeek.so.1"]
    theirs = ["libavahi-common.so.3", "libdbus-1.so.3"]
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    triplet = subprocess.run(["gcc", "-print-multiarch"], capture_output=True, text=True).stdout.strip()
    host = {"arch": arch}
    for name in ours:
        p = os.path.join(build_dir, "lib", name)
        if os.path.exists(p):
            host[name] = stripped_size(p)
    for name in theirs:
        for d in (f"/usr/lib/{triplet}", f"/lib/{triplet}"):
            p = os.path.join(d, name)
            if os.path.exists(p):
                host[name] = stripped_size(p)
                break
    targets = [host]
    root = os.path.dirname(build_dir)
    for d in sorted(glob.glob(os.path.join(root, "cross-*", "sizes.json"))):
        with open(d) as f:
            targets.append(json.load(f))
    out = {}
    for t in targets:
        mine = sum(t.get(n, 0) for n in ours)
        other = sum(t.get(n, 0) for n in theirs)
        out[t["arch"]] = {"sizes": {k: v for k, v in t.items() if k != "arch"}, "ours_bytes": mine,
                          "avahi_common_dbus_bytes": other,
                          "ratio": round(mine / other, 2) if other else None}
    return out
