#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The benchmark driver: runs every benchmark, prints a table and writes the figures as JSON.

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
import glob
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PY = "/usr/bin/python3"  # Debian's, which has zeroconf
HERE = os.path.dirname(os.path.abspath(__file__))
SCALE_TYPE = "_kelo-video._tcp"
IDLE_TYPE = "_kelo-idle._tcp"


# Daemon limits for LANs of thousands of services (see the README's tuning notes): the cache
# holds every record of every service, and each resolver and record browser of a client is an
# object of its own.
LARGE_LAN_AVAHI = "cache-entries-max=16384\nobjects-per-client-max=8192"
# Services a responder process answers for (ten fit one answer packet), and the most
# responder processes a LAN has (each holds about 30 MB): see BenchLan.
AGENT_SERVICES = 10
MAX_AGENTS = 150


def now():
    return time.monotonic()  # CLOCK_MONOTONIC, the clock the host program prints


def log(msg):
    print(f"[lanbench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def wait_for(pred, timeout, interval=0.01, what="condition"):
    deadline = now() + timeout
    while now() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(interval)
    v = pred()
    if not v:
        raise TimeoutError(f"timed out after {timeout:.0f} s waiting for {what}")
    return v


# --------------------------------------------------------------------------- the LAN

sys.path.insert(0, os.path.join(HERE, "..", "tests", "lan"))
import lanharness  # noqa: E402
import events_bench  # noqa: E402
sys.path.insert(0, HERE)
import soak  # noqa: E402


class BenchLan:
    """The project's namespace LAN with the benchmark's peer population on it, and the few
    measurements the harness has no call for (daemon start times, bus connections)."""

    def __init__(self, hosts, services, idle_services, avahi_server=""):
        self.hosts = hosts
        self.services = services
        self.idle_services = idle_services
        # A host of fewer than ten services shares its responder (and its answer packet) with
        # others, ten services a responder, and twenty when that would take more than
        # MAX_AGENTS processes (3000 one-service hosts: two answer packets a responder), so
        # that the LAN fits on one machine; every host still has a name and an address of its
        # own.
        self.hosts_per_agent = max(1, AGENT_SERVICES // services, -(-hosts // MAX_AGENTS))
        self.agents = -(-hosts // self.hosts_per_agent)
        self.lan = lanharness.Lan(peers=0, avahi_server=avahi_server)
        self.observer = None

    def host_of(self, h):
        """Host name and address of virtual host h (a responder's own when it has one host)."""
        if self.hosts_per_agent == 1:
            return None, None
        return f"kcam{h:04d}", f"198.19.{h // 250}.{1 + h % 250}"

    def start(self):
        self.lan.start()
        for a in range(self.agents):
            hosts = range(a * self.hosts_per_agent, min(self.hosts, (a + 1) * self.hosts_per_agent))
            extra = [self.host_of(h)[1] for h in hosts if self.host_of(h)[1]]
            self.lan.add_peer(start=False, extra_addrs=extra)
        for p in self.lan.peers:
            p.wait_ready()
        # The observer's namespace is for the python-zeroconf browser alone: a second mDNS
        # socket there would take the unicast answers meant for the browser.
        self.observer = self.lan.add_peer()
        self.observer.stop()
        errors = []

        def publish(i, peer):
            try:
                peer.publish_many(self.population(i, peer), timeout=120)
            except Exception as e:  # reported below, on the main thread
                errors.append(e)

        t = now()
        threads = [threading.Thread(target=publish, args=(i, p))
                   for i, p in enumerate(self.lan.peers[:self.agents])]
        for th in threads:
            th.start()
        for th in threads:
            th.join(180)
        if errors or any(th.is_alive() for th in threads):
            raise RuntimeError(f"publishing failed: {errors[:1]}")
        log(f"published {self.hosts * self.services} + {self.idle_services} services on "
            f"{self.hosts} hosts in {now() - t:.1f} s")

    def population(self, a, peer):
        out = []
        for h in range(a * self.hosts_per_agent,
                       min(self.hosts, (a + 1) * self.hosts_per_agent)):
            host, addr = self.host_of(h)
            where = {"host": host, "addresses": [addr]} if host else {}
            idle = max(0, min(self.services, self.idle_services - h * self.services))
            for type_, count, tag in ((SCALE_TYPE, self.services, 0), (IDLE_TYPE, idle, 1)):
                for s in range(count):
                    out.append(peer.service(f"Cam {h:02d}-{s:02d}", type_,
                                            txt={"macaddress": f"02be{h:04x}{s:02x}{tag:02x}",
                                                 "product": "KX-4100", "fw": "4.2.17"}, **where))
        return out

    def in_dev(self, *argv):
        return ["ip", "netns", "exec", self.lan.dev_ns, "env",
                f"DBUS_SYSTEM_BUS_ADDRESS={self.lan.bus_address}", *argv]

    def popen(self, argv, **kw):
        return self.lan.popen(argv, **kw)

    def stop(self, proc):
        return self.lan.stop_process(proc)

    def _startups(self):
        return self.lan.avahi_log().count("Server startup complete")

    def stop_daemon(self):
        t = now()
        self.lan.stop_avahi()
        return t

    def start_daemon(self):
        """Starts avahi-daemon (cold cache); returns when it logged its startup as complete."""
        before = self._startups()
        self.lan.start_avahi()
        wait_for(lambda: self._startups() > before or self.lan.avahi_proc.poll() is not None,
                 20, interval=0.002, what="avahi-daemon startup")
        t = now()
        if self.lan.avahi_proc.poll() is not None:
            raise RuntimeError("avahi-daemon exited: " + self.lan.avahi_log()[-500:])
        return t

    def restart_daemon(self):
        self.stop_daemon()
        return self.start_daemon()

    def bus_call(self, method, *args):
        r = subprocess.run(["dbus-send", f"--bus={self.lan.bus_address}", "--print-reply",
                            "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            f"org.freedesktop.DBus.{method}", *args],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                           timeout=10)
        return r.stdout if r.returncode == 0 else None

    def bus_connections(self, pid):
        """Connections on the private bus owned by pid (None when the bus cannot tell)."""
        names = self.bus_call("ListNames")
        if names is None:
            return None
        n = 0
        for name in re.findall(r'string "(:[0-9.]+)"', names):
            reply = self.bus_call("GetConnectionUnixProcessID", f"string:{name}")
            m = re.search(r"uint32 (\d+)", reply or "")
            if m and int(m.group(1)) == pid:
                n += 1
        return n

    def close(self):
        self.lan.close()


# --------------------------------------------------------------------------- measurements


def spawn_overhead(lan):
    """What starting a program in the device namespace costs, to take off avahi-browse's time."""
    times = []
    for _ in range(5):
        t = now()
        p = lan.popen(["true"])
        p.wait(10)
        times.append(now() - t)
        lan.stop(p)
    return statistics.median(times)


class HostProgram:
    """lanpeek_bench_lan in the device namespace; events are its JSON lines."""

    def __init__(self, lan, build_dir, *args, env=None):
        wrap = os.environ.get("LANPEEK_BENCH_WRAP", "").split()
        self.proc = lan.popen(wrap + [os.path.join(build_dir, "bin", "lanpeek_bench_lan"),
                               *map(str, args)],
                              env=lan.lan.dev_env(env),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lan = lan
        self.events = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            with self.cond:
                self.events.append(ev)
                self.cond.notify_all()
        with self.cond:
            self.events.append({"event": "exit", "t": now()})
            self.cond.notify_all()

    def pid(self):
        """The host program's own pid (ip netns exec and env exec it in place)."""
        return self.proc.pid

    def wait_event(self, names, timeout, after=0.0):
        deadline = now() + timeout
        with self.cond:
            while True:
                for ev in self.events:
                    if ev["event"] in names and ev["t"] >= after:
                        return ev
                left = deadline - now()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def ask(self, line):
        try:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def quit(self):
        self.ask("quit")
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            pass
        return self.lan.stop(self.proc)


def sample_bus(lan, pid, stop, peak):
    while not stop.is_set():
        n = lan.bus_connections(pid)
        if n is not None:
            peak[0] = max(peak[0], n)
        stop.wait(0.1)


def host_scale_run(lan, build_dir, expect, timeout, bus):
    """One scale run of the host program; bus: sample its D-Bus connections meanwhile."""
    prog = HostProgram(lan, build_dir, "scale", SCALE_TYPE, expect, timeout)
    stop, peak = threading.Event(), [0]
    sampler = threading.Thread(target=sample_bus, args=(lan, prog.pid(), stop, peak))
    if bus:
        sampler.start()
    ev = prog.wait_event({"full", "timeout", "error", "exit"}, timeout + 10)
    stop.set()
    if bus:
        sampler.join()
    prog.quit()
    with prog.cond:
        events = list(prog.events)
    start = next((e["t"] for e in events if e["event"] == "start"), None)
    series = [(round(e["t"] - start, 4), int(e["found"])) for e in events
              if e["event"] == "progress" and start is not None]
    if ev is None or ev["event"] != "full":
        return {"ok": False, "found": (ev or {}).get("found", 0), "series": series}
    out = {"ok": True, "seconds": ev["elapsed_s"], "found": int(ev["found"]),
           "peak_threads": int(ev["peak_threads"]), "peak_rss_kb": int(ev["peak_rss_kb"]),
           "refused": int(ev["warnings"]) + int(ev["criticals"]), "cpu_s": ev["cpu_s"],
           "cpu_by_thread": ev.get("cpu_by_thread", {}), "series": series}
    if bus:
        out["dbus_connections"] = peak[0]
    return out


def run_lanpeek_scale(lan, build_dir, expect, timeout):
    lan.restart_daemon()
    return host_scale_run(lan, build_dir, expect, timeout, True)


def run_embedded_scale(lan, build_dir, expect, timeout):
    """The same host program on the daemonless build, with no avahi-daemon in the device."""
    lan.stop_daemon()
    try:
        return host_scale_run(lan, build_dir, expect, timeout, False)
    finally:
        lan.start_daemon()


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


def bench_scale(lan, build_dir, rounds, expect, embedded_dir=None, dbus=True):
    timeout = 60
    overhead = spawn_overhead(lan)
    tools = {"lanpeek": lambda: run_lanpeek_scale(lan, build_dir, expect, timeout),
             "avahi-browse": lambda: run_avahi_browse(lan, expect, timeout, overhead),
             "zeroconf": lambda: run_zeroconf_browse(lan, expect, timeout)}
    if embedded_dir:
        tools["embedded"] = lambda: run_embedded_scale(lan, embedded_dir, expect, timeout)
        tools["raw"] = lambda: run_raw_query(lan, build_dir, expect, 10, False)
        tools["raw-qu"] = lambda: run_raw_query(lan, build_dir, expect, 10, True)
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
    lp = [x for x in runs["lanpeek"] if x.get("ok")]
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
    if dbus:
        out["dbus"] = dbus_figures(lan, build_dir, expect)
        log(f"scale D-Bus traffic: {out['dbus']}")
    for other in ("avahi-browse", "zeroconf"):
        a, b = out["lanpeek_median_s"], out[f"{other}_median_s"]
        out[f"ratio_vs_{other}"] = a / b if a and b else None
    if embedded_dir:
        em = [x for x in runs["embedded"] if x.get("ok")]
        if em:
            out["embedded_peak_threads"] = max(x["peak_threads"] for x in em)
            out["embedded_peak_rss_kb"] = max(x["peak_rss_kb"] for x in em)
            out["embedded_cpu_median_s"] = statistics.median(x["cpu_s"] for x in em)
            out["embedded_cpu_per_1000_peers_s"] = out["embedded_cpu_median_s"] * 1000 / expect
        for other in ("raw", "raw-qu", "zeroconf", "lanpeek"):
            a, b = out["embedded_median_s"], out[f"{other}_median_s"]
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
        peers = prog.wait_event({"peers_full"}, cycle_timeout, after=t_kill)
        svc = prog.wait_event({"services_confirmed"}, 5 if peers is None else cycle_timeout,
                              after=t_kill)
        lost = prog.wait_event({"peers_lost"}, 0, after=t_kill)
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


# --------------------------------------------------------------------------- report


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


PLOT_TOOLS = {"lanpeek": ("lanpeek on avahi-daemon", "-"),
              "avahi-browse": ("avahi-browse -rpt", "-"),
              "zeroconf": ("python-zeroconf", "-"),
              "embedded": ("lanpeek (embedded), no daemon", "-"),
              "raw": ("raw one-query querier (floor)", "--"),
              "raw-qu": ("raw querier, QU", ":")}


def plot_scale(layouts, path):
    """Peers in the set over time, one line a tool (each tool's median round), a panel a
    layout; and time to the full set against the size of the LAN, a line a tool and layout
    family (services a host)."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        log("python3-matplotlib is not installed: no picture")
        return False
    colors = {t: f"C{i}" for i, t in enumerate(PLOT_TOOLS)}
    cols = min(4, len(layouts) + 1)
    rows = -(-(len(layouts) + 1) // cols)
    fig = plt.figure(figsize=(4.6 * cols, 4.0 * rows))
    grid = fig.add_gridspec(rows, cols)
    for i, s in enumerate(layouts):
        ax = fig.add_subplot(grid[i // cols, i % cols])
        for t, (label, style) in PLOT_TOOLS.items():
            series = (s.get("median_series") or {}).get(t)
            if series:
                xs, ys = zip(*([(0.0, 0)] + [tuple(p) for p in series]))
                ax.step(xs, ys, where="post", label=label, color=colors[t], linestyle=style)
        title = f"{s['peers']} peers ({s.get('layout', '')})"
        ax.set_title(title + (", raised daemon limits" if s.get("raised_limits") else ""),
                     fontsize=9)
        ax.set_xlabel("seconds since start")
        ax.set_ylabel("peers in the set")
        ax.grid(alpha=0.3)
    # The last panel takes what is left of the last row.
    n = len(layouts)
    ax = fig.add_subplot(grid[n // cols, n % cols:])
    families = {}
    for s in layouts:
        families.setdefault(s.get("layout", " x ?").split(" x ")[-1], []).append(s)
    markers = {}
    for k, (per_host, group) in enumerate(sorted(families.items(), key=lambda f: -len(f[1]))):
        markers[per_host] = "osD^"[k % 4]
        for t, (label, style) in PLOT_TOOLS.items():
            pts = sorted((s["peers"], s[f"{t}_median_s"]) for s in group if s.get(f"{t}_median_s"))
            if pts:
                ax.plot(*zip(*pts), marker=markers[per_host], color=colors[t],
                        linestyle=style if len(pts) > 1 else "none")
    for per_host, m in markers.items():
        ax.plot([], [], marker=m, color="grey", linestyle="none",
                label=f"{per_host} service{'s' if per_host != '1' else ''} a host")
    ax.set_title("time to the full set (median) against LAN size", fontsize=9)
    ax.set_xlabel("peers on the LAN")
    ax.set_ylabel("seconds")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.grid(alpha=0.3, which="both")
    ax.legend(fontsize=8, loc="upper left")
    handles = [plt.Line2D([], [], color=colors[t], linestyle=style) for t, (_, style) in PLOT_TOOLS.items()]
    fig.legend(handles, [label for label, _ in PLOT_TOOLS.values()], loc="lower center",
               ncol=len(PLOT_TOOLS), fontsize=8)
    fig.tight_layout(rect=(0, 0.05, 1, 1))
    fig.savefig(path, dpi=80)
    plt.close(fig)
    return True


def fmt(v, pattern="{:.3f}"):
    return "-" if v is None else pattern.format(v)


def table(res):
    rows = []
    for s in res.get("scale_layouts") or ([res["scale"]] if res.get("scale") else []):
        n = f"{s['peers']} peers ({s.get('layout', '')}{', raised limits' if s.get('raised_limits') else ''})"
        def tool(label, key):
            done = f" ({s[key + '_complete']}/{s['rounds']} complete)" if s[key + "_complete"] < s["rounds"] else ""
            return (f"LAN {n}: {label}, median of {s['rounds']}{done}", fmt(s[key + "_median_s"]), "s")
        per_host = s.get("layout", "").split(" x ")[-1]
        target = "" if s.get("raised_limits") else {"10": " (target <= 0.5)", "20": " (target <= 0.9)"}.get(per_host, "")
        rows += [tool("lanpeek", "lanpeek"), tool("avahi-browse -rpt", "avahi-browse"),
                 tool("python-zeroconf", "zeroconf"),
                 (f"ratio lanpeek / avahi-browse{target}", fmt(s["ratio_vs_avahi-browse"], "{:.2f}"), ""),
                 ("ratio lanpeek / python-zeroconf", fmt(s["ratio_vs_zeroconf"], "{:.2f}"), ""),
                 ("peak threads", fmt(s.get("peak_threads"), "{}"), ""),
                 ("D-Bus connections (target 1)", fmt(s.get("dbus_connections"), "{}"), ""),
                 ("peak RSS", fmt(s.get("peak_rss_kb"), "{}"), "KiB"),
                 ("CPU time of the host program until all found, median", fmt(s.get("cpu_median_s")), "s"),
                 ("CPU time per 1000 peers", fmt(s.get("cpu_per_1000_peers_s")), "s"),
                 ("CPU time by thread, that round",
                  ", ".join(f"{k} {v:.3f}" for k, v in sorted(s.get("cpu_by_thread_s", {}).items(),
                                                              key=lambda kv: -kv[1])), "s"),
                 ("refused operations (target 0)", fmt(s.get("refused"), "{}"), "")]
        if "embedded_median_s" in s:
            rows += [tool("lanpeek (embedded), no daemon", "embedded"),
                     tool("raw one-query querier (the floor)", "raw"),
                     tool("raw one-query querier, QU", "raw-qu"),
                     ("ratio embedded / raw querier (target <= 3)",
                      fmt(s.get("embedded_ratio_vs_raw"), "{:.2f}"), ""),
                     ("ratio embedded / raw querier with QU",
                      fmt(s.get("embedded_ratio_vs_raw-qu"), "{:.2f}"), ""),
                     ("ratio embedded / python-zeroconf (target <= 0.3)",
                      fmt(s.get("embedded_ratio_vs_zeroconf"), "{:.2f}"), ""),
                     ("ratio embedded / lanpeek on avahi-daemon",
                      fmt(s.get("embedded_ratio_vs_lanpeek"), "{:.2f}"), ""),
                     ("embedded: peak threads / peak RSS KiB / CPU s per 1000 peers",
                      f"{fmt(s.get('embedded_peak_threads'), '{}')} / "
                      f"{fmt(s.get('embedded_peak_rss_kb'), '{}')} / "
                      f"{fmt(s.get('embedded_cpu_per_1000_peers_s'))}", "")]
            if s["peers"] >= 3000:
                em = s.get("embedded_median_s")
                rows.append(("embedded: full set within 1 s (target at 3000 peers)",
                             "-" if em is None else ("yes" if em <= 1.0 else "no"), ""))
        for tool_name, d in (s.get("dbus") or {}).items():
            if d:
                rows.append((f"D-Bus traffic per peer: {tool_name}",
                             f"{d['messages_per_peer']} messages, {d['bytes_per_peer']}", "bytes"))
    lo = res.get("lossy")
    if lo:
        for loss, f in lo["by_loss"].items():
            def part(key):
                done = "" if f[key + "_complete"] == lo["rounds"] else f" ({f[key + '_complete']}/{lo['rounds']})"
                return fmt(f[key + "_median_s"]) + done
            rows += [(f"lossy {lo['peers']} peers, {loss} % loss, 50+-20 ms: lanpeek / avahi-browse / python-zeroconf",
                      " / ".join(part(k) for k in ("lanpeek", "avahi-browse", "zeroconf")), "s"),
                     (f"lossy {loss} %: ratio lanpeek / avahi-browse, / python-zeroconf",
                      f"{fmt(f['ratio_vs_avahi-browse'], '{:.2f}')} / {fmt(f['ratio_vs_zeroconf'], '{:.2f}')}", "")]
    rg = res.get("register")
    if rg:
        for kind, label in (("avahi", "on avahi-daemon"), ("embedded", "embedded, no daemon")):
            if f"{kind}_confirmed_median_s" in rg:
                rows.append((f"registration ({label}): to confirmed / seen by a zeroconf peer / "
                             f"by avahi-browse on a peer's avahi-daemon, median of {rg['rounds']}",
                             f"{fmt(rg[f'{kind}_confirmed_median_s'])} / "
                             f"{fmt(rg[f'{kind}_seen_median_s'])} / "
                             f"{fmt(rg.get(f'{kind}_avahi_seen_median_s'))}", "s"))
    sn = res.get("snapshot")
    if sn:
        for n, r in sn.items():
            rows += [(f"snapshot {n}: discover / bare list", f"{r['discover_ns_per_peer']:.0f} / {r['bare_list_ns_per_peer']:.0f}", "ns/peer"),
                     (f"snapshot {n}: ratio list (target <= 2.0)", fmt(r["discover_ratio"], "{:.2f}"), ""),
                     (f"snapshot {n}: discover_hash / bare hash", f"{r['discover_hash_ns_per_peer']:.0f} / {r['bare_hash_ns_per_peer']:.0f}", "ns/peer"),
                     (f"snapshot {n}: ratio hash vs bare list / bare hash",
                      f"{r['discover_hash_ratio_vs_list']:.2f} / {r['discover_hash_ratio_vs_hash']:.2f}", "")]
    rc = res.get("recovery")
    if rc:
        tag = f"{rc['peers']} peers, {rc['services']} services"
        rows += [(f"recovery ({tag}): restarts fully recovered within 20 s",
                  f"{rc['completed']}/{rc['restarts']}", ""),
                 ("recovery: peer set back, median / max (target <= 1)",
                  f"{fmt(rc.get('peers_median_s'))} / {fmt(rc.get('peers_max_s'))}", "s"),
                 ("recovery: services confirmed, median / max (target <= 1)",
                  f"{fmt(rc.get('services_median_s'))} / {fmt(rc.get('services_max_s'))}", "s"),
                 ("recovery: crashed", str(rc.get("crashed")), "")]
        bs = rc.get("beside")
        if bs:
            rows.append((f"recovery beside avahi-browse -rpf ({bs['cycles']} restarts): lanpeek / "
                         "avahi-browse / lanpeek minus avahi-browse, medians",
                         f"{fmt(bs['lanpeek_median_s'])} / {fmt(bs['avahi_browse_median_s'])} / "
                         f"{fmt(bs['difference_median_s'])}", "s"))
        if "end" in rc:
            st, en = rc["start"], rc["end"]
            rows.append(("recovery: threads / fds / RSS KiB / heap KiB, first -> last restart",
                         "/".join(str(st[k]) for k in ("threads", "fds", "rss_kb", "heap_kb")) + " -> "
                         + "/".join(str(en[k]) for k in ("threads", "fds", "rss_kb", "heap_kb")), ""))
    idle = res.get("idle")
    if idle and idle.get("ok"):
        rows += [(f"idle {idle['peers']} peers, {idle['window_s']:.0f} s: wake-ups", str(idle["wakeups"]), ""),
                 ("idle: timer fires the design accounts for", str(idle["timer_fires_expected"]), ""),
                 ("idle: wake-ups by thread", " ".join(f"{k}={v}" for k, v in sorted(idle["by_thread"].items())), "")]
    sz = res.get("size")
    if sz:
        for arch, r in sz.items():
            rows += [(f"size {arch}: liblanpeek (with its DNS-SD client and libnet), stripped", str(r["ours_bytes"]), "bytes"),
                     (f"size {arch}: avahi-common + libdbus, stripped", str(r["avahi_common_dbus_bytes"]), "bytes"),
                     (f"size {arch}: ratio (target < 1.0)", fmt(r["ratio"], "{:.2f}"), "")]
    m = res.get("memory")
    if m:
        rows += [("memory per cached peer (RSS slope)", f"{m['rss_bytes_per_peer']:.0f}", "bytes"),
                 ("memory per cached peer (malloc in use)", f"{m['heap_bytes_per_peer']:.0f}", "bytes")]
    rows += soak.soak_rows(res, fmt) + soak.soak_lan_rows(res, fmt)
    if res.get("events"):
        rows += events_bench.rows(res["events"], fmt)
    if res.get("wide-area"):
        from widearea import rows as widearea_rows
        rows += widearea_rows(res["wide-area"], fmt)
    if res.get("wide-area-register"):
        from widearea_register import rows as register_rows
        rows += register_rows(res["wide-area-register"], fmt)
    w = max(len(r[0]) for r in rows) if rows else 0
    lines = [f"{a:<{w}}  {b} {c}".rstrip() for a, b, c in rows]
    return "\n".join(lines)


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
    # The scale layouts, hosts x services and one host per peer, at 100, 1,000 and 3,000
    # peers (100 and 300 in --quick, one host per peer only at 100). Twenty services a host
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
                   dict(big, hosts=3000, services=1)]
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
                                    dbus=not q or i == 0)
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
