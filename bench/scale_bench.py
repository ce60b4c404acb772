#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Time to the full peer set on a LAN, for lanpeek and the tools beside it, with the D-Bus traffic
each causes; and the time until a registration is confirmed and seen."""

import json
import os
import re
import statistics
import subprocess
import threading
import time

from benchlan import (HostProgram, PY, SCALE_TYPE, log, now, run_daemon_scale, run_embedded_scale,
                      run_lanpeek_scale, spawn_overhead)  # noqa: E402
import lanharness  # noqa: E402


def run_raw_query(lan, build_dir, expect, timeout, qu):
    """One query, then listening (the floor): alone on UDP 5353 in the device."""
    lan.stop_daemon()
    try:
        argv = [os.path.join(build_dir, "bin", "lanpeek_bench_raw_query"), SCALE_TYPE,
                str(expect), str(timeout)] + (["--qu"] if qu else [])
        p = lan.popen(argv, stdout=subprocess.PIPE, text=True)
        try:
            out, _ = p.communicate(timeout=timeout + 10)
        except subprocess.TimeoutExpired:
            out = ""
        lan.stop(p)
    finally:
        lan.start_daemon()
    events = []
    for line in out.splitlines():
        try:
            events.append(json.loads(line))
        except ValueError:
            pass
    series = [(e["t"], e["found"]) for e in events if e.get("event") == "progress"]
    if not events or events[-1].get("event") not in ("full", "timeout"):
        return {"ok": False, "found": 0, "series": series}
    ev = events[-1]
    return {"ok": ev["event"] == "full", "seconds": ev["elapsed_s"], "found": ev["found"],
            "series": series}


def run_avahi_browse(lan, expect, timeout, overhead):
    lan.restart_daemon()
    t0 = now()
    p = lan.popen(["avahi-browse", "-rpt", SCALE_TYPE], stdout=subprocess.PIPE,
                  stderr=subprocess.DEVNULL, text=True)
    resolved = set()
    series = []
    t_full = None
    timer = threading.Timer(timeout, p.kill)
    timer.start()
    for line in p.stdout:
        f = line.rstrip("\n").split(";")
        # =;iface;IPv4;name;type;domain;host;address;port;txt
        if len(f) >= 8 and f[0] == "=" and f[2] == "IPv4" and f[7]:
            if f[3] not in resolved:
                resolved.add(f[3])
                series.append((round(now() - t0 - overhead, 4), len(resolved)))
            if len(resolved) >= expect:
                t_full = now()
                break
    timer.cancel()
    lan.stop(p)
    if t_full is None:
        return {"ok": False, "found": len(resolved), "series": series}
    return {"ok": True, "seconds": t_full - t0 - overhead, "found": len(resolved),
            "series": series}


def run_zeroconf_browse(lan, expect, timeout):
    obs = lan.observer
    p = lan.lan.popen_in(obs.ns, [PY, __file__, "zc-browse",
                                  json.dumps({"type": SCALE_TYPE, "expect": expect,
                                              "timeout": timeout, "address": obs.addr})],
                         env=None, stdout=subprocess.PIPE, text=True)
    try:
        out, _ = p.communicate(timeout=timeout + 30)
    except subprocess.TimeoutExpired:
        out = ""
    lan.stop(p)
    try:
        r = json.loads(out.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {"ok": False, "found": 0}
    return r


def dbus_messages(pcap_path, names):
    """Messages and bytes in a dbus-monitor --pcap capture sent by or to one of names."""
    import struct
    with open(pcap_path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return 0, 0
    end = "<" if data[:4] == b"\xd4\xc3\xb2\xa1" else ">"
    pos, count, size = 24, 0, 0
    while pos + 16 <= len(data):
        incl = struct.unpack_from(end + "I", data, pos + 8)[0]
        msg = data[pos + 16:pos + 16 + incl]
        pos += 16 + incl
        if len(msg) < 16:
            continue
        e = "<" if msg[0:1] == b"l" else ">"
        fields_len = struct.unpack_from(e + "I", msg, 12)[0]
        p, stop, who = 16, min(16 + fields_len, len(msg)), []
        try:
            while p < stop:
                p = (p + 7) & ~7
                code, siglen = msg[p], msg[p + 1]
                sig = msg[p + 2:p + 2 + siglen]
                p += 3 + siglen
                if sig in (b"s", b"o"):
                    p = (p + 3) & ~3
                    n = struct.unpack_from(e + "I", msg, p)[0]
                    if code in (6, 7):
                        who.append(msg[p + 4:p + 4 + n].decode(errors="replace"))
                    p += 5 + n
                elif sig == b"g":
                    p += 2 + msg[p]
                elif sig == b"u":
                    p = ((p + 3) & ~3) + 4
                else:
                    break
        except (IndexError, struct.error):
            pass
        if any(w in names for w in who):
            count += 1
            size += len(msg)
    return count, size


def dbus_traffic(lan, start_tool, expect):
    """D-Bus messages and bytes per peer of one run of a tool until it has every peer.
    start_tool() returns (pid-of-the-client, wait-until-full, stop)."""
    pcap = os.path.join(lan.lan.tmpdir, "bus.pcap")
    with open(pcap, "wb") as out:
        mon = subprocess.Popen(["dbus-monitor", "--address", lan.lan.bus_address, "--pcap"],
                               stdout=out, stderr=subprocess.DEVNULL)
    time.sleep(0.3)  # the monitor is in place before the first call
    lan.restart_daemon()
    pid, wait_full, stop_tool = start_tool()
    names, halt = set(), threading.Event()

    def collect():
        while not halt.is_set():
            listing = lan.bus_call("ListNames") or ""
            for name in re.findall(r'string "(:[0-9.]+)"', listing):
                if name in names:
                    continue
                reply = lan.bus_call("GetConnectionUnixProcessID", f"string:{name}")
                m = re.search(r"uint32 (\d+)", reply or "")
                if m and int(m.group(1)) == pid:
                    names.add(name)
            halt.wait(0.05)

    th = threading.Thread(target=collect)
    th.start()
    full = wait_full()
    halt.set()
    th.join()
    stop_tool()
    time.sleep(0.3)
    mon.terminate()
    mon.wait(10)
    if not full or not names:
        return None
    count, size = dbus_messages(pcap, names)
    return {"messages_per_peer": round(count / expect, 2), "bytes_per_peer": round(size / expect)}


def dbus_figures(lan, build_dir, expect, timeout=60):
    def lanpeek():
        prog = HostProgram(lan, build_dir, "scale", SCALE_TYPE, expect, timeout)
        wait = lambda: (prog.wait_event({"full", "timeout", "error", "exit"}, timeout + 10) or {}).get("event") == "full"
        return prog.pid(), wait, prog.quit

    def avahi_browse():
        p = lan.popen(["avahi-browse", "-rpt", SCALE_TYPE], stdout=subprocess.PIPE,
                      stderr=subprocess.DEVNULL, text=True)

        def wait():
            seen = set()
            deadline = now() + timeout
            for line in p.stdout:
                f = line.rstrip("\n").split(";")
                if len(f) >= 8 and f[0] == "=" and f[2] == "IPv4" and f[7]:
                    seen.add(f[3])
                if len(seen) >= expect:
                    return True
                if now() > deadline:
                    break
            return False
        # ip netns exec and env exec in place: the popen's pid is avahi-browse's own.
        return p.pid, wait, lambda: lan.stop(p)

    return {"lanpeek": dbus_traffic(lan, lanpeek, expect),
            "avahi-browse": dbus_traffic(lan, avahi_browse, expect)}


def median_run(runs):
    ok = sorted((x for x in runs if x.get("ok")), key=lambda x: x["seconds"])
    return ok[(len(ok) - 1) // 2] if ok else None


def bench_scale(lan, build_dir, rounds, expect, embedded_dir=None, dbus=True, base_dir=None,
                tools_wanted=None):
    """base_dir: another daemonless build (an earlier commit's), measured beside in the same
    rounds as "embedded-base"; tools_wanted: only those of the tools."""
    timeout = 60
    overhead = spawn_overhead(lan)
    tools = {"lanpeek": lambda: run_lanpeek_scale(lan, build_dir, expect, timeout),
             "lanpeek-daemon": lambda: run_daemon_scale(lan, build_dir, expect, timeout),
             "avahi-browse": lambda: run_avahi_browse(lan, expect, timeout, overhead),
             "zeroconf": lambda: run_zeroconf_browse(lan, expect, timeout)}
    if embedded_dir:
        tools["embedded"] = lambda: run_embedded_scale(lan, embedded_dir, expect, timeout)
        if base_dir:
            tools["embedded-base"] = lambda: run_embedded_scale(lan, base_dir, expect, timeout)
        tools["raw"] = lambda: run_raw_query(lan, build_dir, expect, 10, False)
        tools["raw-qu"] = lambda: run_raw_query(lan, build_dir, expect, 10, True)
    if tools_wanted:
        tools = {k: v for k, v in tools.items() if k in tools_wanted}
    order = list(tools)
    runs = {k: [] for k in tools}
    for r in range(rounds):
        seq = order if r % 2 == 0 else list(reversed(order))
        for name in seq:
            # Responders multicast a record at most once a second: a run that follows another
            # within that second finds its first queries unanswered. Each run meets rested peers.
            time.sleep(2)
            try:
                res = tools[name]()
            except (TimeoutError, RuntimeError) as e:
                # A daemon that does not come up under a flooded LAN fails this run, not the
                # figures of every run before it.
                res = {"ok": False, "found": 0, "error": str(e)}
            runs[name].append(res)
            log(f"scale round {r + 1}/{rounds} {name}: "
                f"{ {k: v for k, v in res.items() if k != 'series'} }")
    out = {"peers": expect, "rounds": rounds, "spawn_overhead_s": round(overhead, 4), "runs": runs}
    for name in tools:
        ok = [x["seconds"] for x in runs[name] if x.get("ok")]
        out[f"{name}_complete"] = len(ok)
        out[f"{name}_median_s"] = statistics.median(ok) if ok else None
    # One ADDED event a peer: the host program's CPU time per 1,000 of them, for each mode.
    for name in ("lanpeek", "lanpeek-daemon", "embedded", "embedded-base"):
        ok = [x for x in runs.get(name, []) if x.get("ok")]
        if ok:
            out[f"{name}_cpu_ms_per_1000_events"] = (
                statistics.median(x["cpu_s"] for x in ok) * 1e6 / expect)
        sent = [x for x in runs.get(name, []) if "tx_packets" in x]
        if sent and not name.startswith("lanpeek"):  # beside a daemon, its packets count too
            out[f"{name}_tx_packets_median"] = statistics.median(x["tx_packets"] for x in sent)
            out[f"{name}_tx_bytes_median"] = statistics.median(x["tx_bytes"] for x in sent)
    lp = [x for x in runs.get("lanpeek", []) if x.get("ok")]
    if lp:
        out["peak_threads"] = max(x["peak_threads"] for x in lp)
        out["dbus_connections"] = max(x["dbus_connections"] for x in lp)
        out["peak_rss_kb"] = max(x["peak_rss_kb"] for x in lp)
        out["cpu_median_s"] = statistics.median(x["cpu_s"] for x in lp)
        out["cpu_per_1000_peers_s"] = out["cpu_median_s"] * 1000 / expect
        # Where that time goes: each thread's share in the round of the median CPU time.
        mid = sorted(lp, key=lambda x: x["cpu_s"])[(len(lp) - 1) // 2]
        out["cpu_by_thread_s"] = mid.get("cpu_by_thread", {})
        out["refused"] = sum(x["refused"] for x in runs["lanpeek"] if "refused" in x)
    out["median_series"] = {name: (median_run(runs[name]) or {}).get("series") for name in tools}
    for r in runs.values():
        for x in r:
            x.pop("series", None)
    if dbus and "lanpeek" in tools and "avahi-browse" in tools:
        out["dbus"] = dbus_figures(lan, build_dir, expect)
        log(f"scale D-Bus traffic: {out['dbus']}")
    for other in ("avahi-browse", "zeroconf", "lanpeek-daemon"):
        a, b = out.get("lanpeek_median_s"), out.get(f"{other}_median_s")
        out[f"ratio_vs_{other}"] = a / b if a and b else None
    if embedded_dir:
        em = [x for x in runs.get("embedded", []) if x.get("ok")]
        if em:
            out["embedded_peak_threads"] = max(x["peak_threads"] for x in em)
            out["embedded_peak_rss_kb"] = max(x["peak_rss_kb"] for x in em)
            out["embedded_cpu_median_s"] = statistics.median(x["cpu_s"] for x in em)
            out["embedded_cpu_per_1000_peers_s"] = out["embedded_cpu_median_s"] * 1000 / expect
        for other in ("raw", "raw-qu", "zeroconf", "lanpeek", "embedded-base"):
            a, b = out.get("embedded_median_s"), out.get(f"{other}_median_s")
            out[f"embedded_ratio_vs_{other}"] = a / b if a and b else None
    return out


REGISTER_TYPE = "_kelo-reg._tcp"


def bench_register(lan, builds, rounds):
    """Seconds from DNSServiceRegister to its confirmation, until a python-zeroconf peer has
    resolved the service and until avahi-browse on an avahi-daemon in another peer namespace
    has, for each build's DNS-SD library (dnssd_probe), alternating; the embedded one runs with
    no avahi-daemon in the device."""
    import dnssd_probe
    from avahi_peer import AvahiPeer
    peer = lan.lan.peers[0]
    peer.browse(REGISTER_TYPE)
    avahi = AvahiPeer(lan.lan)
    avahi.start()
    avahi.watch(REGISTER_TYPE)
    runs = {kind: [] for kind in builds}
    try:
        for r in range(rounds):
            order = list(builds) if r % 2 == 0 else list(reversed(builds))
            for kind in order:
                if kind == "embedded":
                    lan.stop_daemon()
                try:
                    dnssd_probe.PROBE = os.path.join(builds[kind], "dnssd", "tests", "dnssd_probe")
                    probe = dnssd_probe.Probe(lan.lan)
                    name = f"reg-{kind}-{r}"
                    t0 = now()
                    probe.call(f"register g {name} {REGISTER_TYPE} 80")
                    probe.wait(lambda ev: probe.replies("g"), timeout=30, what="the confirmation")
                    t_confirmed = now()
                    lanharness.wait_until(lambda: name in peer.seen(REGISTER_TYPE), 30,
                                          "the peer to resolve it", interval=0.01)
                    t_seen = now()
                    t_avahi = avahi.wait_seen(name, 30)
                    probe.close()
                    ok = probe.replies("g")[0]["err"] == 0 and t_avahi is not None
                    runs[kind].append({"ok": ok, "confirmed_s": round(t_confirmed - t0, 4),
                                       "seen_s": round(t_seen - t0, 4),
                                       "avahi_seen_s": round(t_avahi - t0, 4) if t_avahi else None})
                finally:
                    if kind == "embedded":
                        lan.start_daemon()
                log(f"register round {r + 1}/{rounds} {kind}: {runs[kind][-1]}")
                time.sleep(1)
    finally:
        avahi.stop()
    out = {"rounds": rounds, "runs": runs}
    for kind, rs in runs.items():
        ok = [x for x in rs if x["ok"]]
        for key in ("confirmed", "seen", "avahi_seen"):
            out[f"{kind}_{key}_median_s"] = (statistics.median(x[f"{key}_s"] for x in ok)
                                             if ok else None)
    return out
