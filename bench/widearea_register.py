# SPDX-License-Identifier: MIT
"""Registration in a unicast domain at scale: D devices (namespaces of their own on the LAN,
each with a host name of its own) start `lanpeek advertise NAME --domain site.example` at the
same moment, each signing its update with the site's TSIG key, into one zone on BIND 9 behind
the router of the namespace LAN (tests/lan/dnsharness.py). Figures per round: seconds from the
start of the processes until each printed its confirmation (the last one, and the median),
until the zone's PTR set lists all D instances, and until one `lanpeek discover --domain`
started then reports all D with their addresses; and the updates the server counted. The
median over the rounds, then every device withdrawn and the zone checked empty.

    sudo python3 bench/widearea_register.py --build-dir build/plain [--devices 100] [--rounds 3]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lan"))

from lanharness import Lan, Lines, sh, wait_until  # noqa: E402
from dnsharness import DnsSite, SERVER_ADDR, FAR_SUBNET, ROUTER_LAN_ADDR  # noqa: E402

TYPE = "_kelo-video._tcp"
DOMAIN = "site.example"


def _ptr_count(lan):
    r = sh(["ip", "netns", "exec", lan.dev_ns, "dig", "+short", "+time=2", "+tries=1",
            f"@{SERVER_ADDR}", "PTR", f"{TYPE}.{DOMAIN}."], check=False)
    return len(r.stdout.split())


def _updates(site):
    r = sh(["ip", "netns", "exec", site.server_ns, "python3", "-c",
            "import urllib.request,sys;sys.stdout.write(urllib.request.urlopen("
            f"'http://{SERVER_ADDR}:8053/json/v1/server', timeout=5).read().decode())"])
    return json.loads(r.stdout).get("opcodes", {}).get("UPDATE", 0)


def _round(lan, site, lanpeek, devices):
    key = os.path.join(site.dir, "key")
    before = _updates(site)
    t0 = time.monotonic()
    procs = []
    for i, peer in enumerate(devices):
        argv = ["unshare", "--uts", "sh", "-c", f'hostname dev-{i:03d} && exec "$@"', "sh",
                lanpeek, "advertise", f"Cam {i:03d}", "--domain", DOMAIN, "-t", TYPE,
                "--key", key, "--server", SERVER_ADDR,
                "-m", f"02:00:5e:00:{i // 256:02x}:{i % 256:02x}"]
        p = lan.popen_in(peer.ns, argv, env=None, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
        procs.append((p, Lines(p.stdout)))
    confirmed = {}

    def all_confirmed():
        for i, (_, out) in enumerate(procs):
            if i not in confirmed and any("confirmed as" in line for line in out.snapshot()):
                confirmed[i] = time.monotonic() - t0
        return len(confirmed) == len(procs)

    wait_until(all_confirmed, 120, "every device confirmed", interval=0.01)
    wait_until(lambda: _ptr_count(lan) >= len(procs), 30, "the zone to list every device",
               interval=0.05)
    t_zone = time.monotonic() - t0
    t1 = time.monotonic()
    browse = lan.popen([lanpeek, "discover", "--watch", "--json", "--domain", DOMAIN, "-t", TYPE],
                       env=None, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    bout = Lines(browse.stdout)

    def all_found():
        names = {json.loads(line)["name"] for line in bout.snapshot()
                 if json.loads(line).get("ipv4")}
        return len(names) >= len(procs)

    wait_until(all_found, 60, "discover to report every device", interval=0.02)
    t_browse = time.monotonic() - t1
    lan.stop_process(browse)
    updates = _updates(site) - before
    t_stop = time.monotonic()
    for p, _ in procs:
        p.terminate()
    for p, _ in procs:
        lan.stop_process(p)
    stop_s = time.monotonic() - t_stop
    wait_until(lambda: _ptr_count(lan) == 0, 30, "the zone to be empty again", interval=0.05)
    times = sorted(confirmed.values())
    return {"confirmed_last_s": times[-1], "confirmed_median_s": statistics.median(times),
            "zone_s": t_zone, "browse_s": t_browse, "updates": updates, "stop_all_s": stop_s}


def bench_register(build_dir, devices, rounds):
    lanpeek = os.path.join(build_dir, "bin", "lanpeek")
    with Lan(peers=0, avahi=False) as lan, DnsSite(lan, DOMAIN, ttl=60) as site:
        site.start()
        peers = [lan.add_peer(agent=False) for _ in range(devices)]
        for p in peers:
            sh(["ip", "-n", p.ns, "route", "add", FAR_SUBNET, "via", ROUTER_LAN_ADDR])
        runs = [_round(lan, site, lanpeek, peers) for _ in range(rounds)]
    res = {"devices": devices, "rounds": rounds}
    for k in runs[0]:
        res[k] = statistics.median(r[k] for r in runs)
    return res


def rows(r, fmt):
    d = r["devices"]
    return [(f"wide-area registration, {d} devices at once: last / median confirmed, "
             f"median of {r['rounds']}",
             f"{fmt(r['confirmed_last_s'])} / {fmt(r['confirmed_median_s'])}", "s"),
            (f"wide-area registration, {d} devices: all in the zone / a new discover reports all",
             f"{fmt(r['zone_s'])} / {fmt(r['browse_s'])}", "s"),
            (f"wide-area registration, {d} devices: updates the server received",
             f"{r['updates']:.0f}", ""),
            (f"wide-area registration, {d} devices: all withdrawn (SIGTERM to exit)",
             fmt(r["stop_all_s"]), "s")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--devices", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    r = bench_register(os.path.abspath(a.build_dir), a.devices, a.rounds)
    for label, value, unit in rows(r, lambda v: f"{v:.3f}"):
        print(f"{label}: {value} {unit}")
    print(json.dumps(r))


if __name__ == "__main__":
    main()
