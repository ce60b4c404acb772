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


# soak: the namespace LAN under real churn for minutes, with the host program (bench/lan_driver.cc,
# "recover" mode) taking snapshots every 10 ms and advertising services. Stable hosts keep their
# services throughout; churning hosts publish and withdraw services, and some are killed without a
# goodbye and replaced; the daemon restarts twice and the device's address changes once.
SOAK_TYPE = "_kelo-soak._tcp"


def bench_soak_lan(bench_lan, build_dir, minutes, stable_hosts, churn_hosts, advertised, log,
                   host_program, now):
    import random
    import signal as _signal
    import time as _time
    lan = bench_lan.lan
    rnd = random.Random(20261224)
    serial = [0]

    def service(peer):
        serial[0] += 1
        return peer.service(f"Soak {peer.index:02d}-{serial[0]:05d}", SOAK_TYPE,
                            txt={"macaddress": "02%04x%06x" % (peer.index, serial[0]),
                                 "product": "KX-4100"})

    stable = [lan.add_peer() for _ in range(stable_hosts)]
    churn = [lan.add_peer() for _ in range(churn_hosts)]
    published = {p: [] for p in churn}
    lan.publish({p: [service(p), service(p)] for p in stable})
    per_churn = {p: [service(p), service(p)] for p in churn}
    lan.publish(per_churn)
    for p, services in per_churn.items():
        published[p] = [s["name"] for s in services]
    expect = 2 * stable_hosts
    prog = host_program(bench_lan, build_dir, "recover", SOAK_TYPE, expect, advertised, 120)
    ready = prog.wait_event({"ready", "timeout", "error", "exit"}, 150)
    if ready is None or ready["event"] != "ready":
        prog.quit()
        return {"ok": False, "why": f"no initial full set: {ready}"}

    def status():
        t = now()
        prog.ask("status")
        return prog.wait_event({"status"}, 10, after=t)

    start = status()
    counts = {"published": 0, "withdrawn": 0, "killed": 0, "daemon_restarts": 0,
              "address_changes": 0}
    t0 = now()
    duration = minutes * 60
    events = {duration / 3: "restart", duration / 2: "address", 2 * duration / 3: "restart"}
    last_disruption = t0
    last_kill = t0
    while now() - t0 < duration:
        elapsed = now() - t0
        for at in sorted(events):
            if elapsed >= at:
                what = events.pop(at)
                last_disruption = now()
                if what == "restart":
                    bench_lan.restart_daemon()
                    counts["daemon_restarts"] += 1
                else:
                    lan.add_device_address("198.18.0.2")
                    counts["address_changes"] += 1
                log(f"soak: {what} at {elapsed:.0f} s")
        live = [p for p in churn if p.proc and p.proc.poll() is None]
        peer = rnd.choice(live) if live else None
        roll = rnd.random()
        try:
            if peer is None:
                pass
            elif roll < 0.45:
                s = service(peer)
                peer.publish_many([s])
                published[peer].append(s["name"])
                counts["published"] += 1
            elif roll < 0.85 and published[peer]:
                name = published[peer].pop(rnd.randrange(len(published[peer])))
                peer.unpublish(name, SOAK_TYPE)
                counts["withdrawn"] += 1
            elif roll >= 0.85 and now() - last_kill >= 10:
                # Gone without a goodbye; a new host takes its place (at most one in 10 s, so
                # that the LAN does not fill with dead namespaces).
                last_kill = now()
                peer.proc.send_signal(_signal.SIGKILL)
                peer.proc.wait(10)
                churn.remove(peer)
                fresh = lan.add_peer()
                churn.append(fresh)
                published[fresh] = []
                counts["killed"] += 1
        except Exception as e:  # a slow responder is churn too; the host program is measured
            log(f"soak: churn step failed: {e}")
        _time.sleep(0.5)

    peers = prog.wait_event({"peers_full"}, 30, after=last_disruption)
    confirmed = prog.wait_event({"services_confirmed"}, 30, after=last_disruption)
    end = status()
    prog.quit()
    done = prog.wait_event({"done"}, 0)
    keys = ("threads", "fds", "rss_kb", "heap_kb", "warnings")
    out = {"ok": True, "minutes": minutes, "hosts": stable_hosts + churn_hosts,
           "advertised": advertised, "churn": counts,
           "start": {k: (start or {}).get(k) for k in keys},
           "end": {k: (end or {}).get(k) for k in keys},
           "end_found": (end or {}).get("found"), "expect": expect,
           "end_confirmed": (end or {}).get("confirmed"),
           "peers_back_after_last_disruption": peers is not None,
           "services_confirmed_after_last_disruption": confirmed is not None,
           "failed_calls": sum(1 for e in prog.events if e["event"] == "error"),
           "crashed": prog.proc.returncode not in (0, None),
           "peak_threads": (done or {}).get("peak_threads"),
           "warnings_by_message": (end or {}).get("warnings_by_message")}
    return out


def soak_lan_rows(res, fmt):
    s = res.get("soak")
    if not s:
        return []
    if not s.get("ok"):
        return [("soak (LAN)", f"failed: {s.get('why')}", "")]
    st, en = s["start"], s["end"]
    keys = ("threads", "fds", "rss_kb", "heap_kb")
    c = s["churn"]
    return [(f"soak LAN {s['minutes']} min, {s['hosts']} hosts: published / withdrawn / killed",
             f"{c['published']} / {c['withdrawn']} / {c['killed']}", ""),
            ("soak LAN: threads / fds / RSS KiB / heap KiB, start -> end",
             "/".join(str(st[k]) for k in keys) + " -> " + "/".join(str(en[k]) for k in keys), ""),
            ("soak LAN: peers found at the end / stable peers expected",
             f"{s['end_found']} / {s['expect']}", ""),
            ("soak LAN: advertised services confirmed at the end",
             f"{s['end_confirmed']} / {s['advertised']}", ""),
            ("soak LAN: failed calls / crashed (target 0 / False)",
             f"{s['failed_calls']} / {s['crashed']}", "")]
