#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The benchmarks' LAN and host program: a LAN of python-zeroconf responders around the device
(BenchLan, on the project's namespace harness), and lanpeek_bench_lan in the device namespace
(HostProgram), with the clock and waits every benchmark uses."""

import json
import os
import re
import statistics
import subprocess
import sys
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
sys.path.insert(0, HERE)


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


def device_tx(lan):
    """Packets and bytes the device namespace has sent on eth0 so far (its link counters)."""
    base = "/sys/class/net/eth0/statistics/"
    r = subprocess.run(["ip", "netns", "exec", lan.lan.dev_ns, "cat", base + "tx_packets",
                        base + "tx_bytes"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       text=True, timeout=10)
    try:
        packets, size = map(int, r.stdout.split())
    except ValueError:
        return None
    return packets, size


def host_scale_run(lan, build_dir, expect, timeout, bus, env=None):
    """One scale run of the host program; bus: sample its D-Bus connections meanwhile."""
    tx0 = device_tx(lan)
    prog = HostProgram(lan, build_dir, "scale", SCALE_TYPE, expect, timeout, env=env)
    stop, peak = threading.Event(), [0]
    sampler = threading.Thread(target=sample_bus, args=(lan, prog.pid(), stop, peak))
    if bus:
        sampler.start()
    ev = prog.wait_event({"full", "timeout", "error", "exit"}, timeout + 10)
    stop.set()
    if bus:
        sampler.join()
    tx1 = device_tx(lan)
    prog.quit()
    with prog.cond:
        events = list(prog.events)
    # Until the full set (or the time-out): with no daemon in the device, all of it is ours.
    sent = {"tx_packets": tx1[0] - tx0[0], "tx_bytes": tx1[1] - tx0[1]} if tx0 and tx1 else {}
    start = next((e["t"] for e in events if e["event"] == "start"), None)
    series = [(round(e["t"] - start, 4), int(e["found"])) for e in events
              if e["event"] == "progress" and start is not None]
    if ev is None or ev["event"] != "full":
        return dict(sent, ok=False, found=(ev or {}).get("found", 0), series=series)
    out = {**sent, "ok": True, "seconds": ev["elapsed_s"], "found": int(ev["found"]),
           "peak_threads": int(ev["peak_threads"]), "peak_rss_kb": int(ev["peak_rss_kb"]),
           "refused": int(ev["warnings"]) + int(ev["criticals"]), "cpu_s": ev["cpu_s"],
           "cpu_by_thread": ev.get("cpu_by_thread", {}), "series": series}
    if bus:
        out["dbus_connections"] = peak[0]
    return out


def run_lanpeek_scale(lan, build_dir, expect, timeout):
    lan.restart_daemon()
    return host_scale_run(lan, build_dir, expect, timeout, True)


def run_daemon_scale(lan, build_dir, expect, timeout):
    """The default build with every DNS-SD call through avahi-daemon, as before it read the
    LAN itself."""
    lan.restart_daemon()
    return host_scale_run(lan, build_dir, expect, timeout, True,
                          env={"LANPEEK_DNSSD_ROUTE": "daemon"})


def run_embedded_scale(lan, build_dir, expect, timeout):
    """The same host program on the daemonless build, with no avahi-daemon in the device."""
    lan.stop_daemon()
    try:
        return host_scale_run(lan, build_dir, expect, timeout, False)
    finally:
        lan.start_daemon()
