# SPDX-License-Identifier: MIT
"""The events benchmark: latency from a peer's announcement to the browser's ADDED event and
from its goodbye to REMOVED, next to avahi-browse's line for the same event, and the host
program's CPU time per 1,000 events.

Both watchers run at once in the device namespace on the same daemon: `lanpeek discover --all
--watch --json` (the browser handle) and `avahi-browse -rpk`. Every line is stamped when this
process reads it, the same way for both, so the comparison carries no clock of either tool. A
round publishes a batch of services on one zeroconf peer (the clock starts when the publish
call is made, so probing counts for both alike) and withdraws them with goodbyes.
"""

import json
import os
import statistics
import subprocess
import threading
import time

TYPE = "_lpbench-ev._tcp"


class Stamped:
    """The lines of a process's stdout, each with the time it was read."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            t = time.monotonic()
            with self.cond:
                self.lines.append((t, line.rstrip("\n")))
                self.cond.notify_all()

    def first(self, match, timeout):
        """The time of the first line for which match(line) holds (waiting up to timeout)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, line in self.lines:
                    if match(line):
                        return t
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def lanpeek_line(name, change):
    def match(line):
        try:
            o = json.loads(line)
        except ValueError:
            return False
        return o.get("change") == change and o.get("name") == name
    return match


def avahi_line(name, kind):
    # =;eth0;IPv4;name;type;local;host;address;port;txt   and   -;eth0;IPv4;name;type;local
    def match(line):
        f = line.split(";")
        return len(f) >= 4 and f[0] == kind and f[2] == "IPv4" and f[3] == name
    return match


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def summary(values):
    if not values:
        return None
    return {"median_s": statistics.median(values), "p99_s": percentile(values, 99),
            "n": len(values)}


def run(lanharness, build_dir, rounds, batch, log):
    added = {"lanpeek": [], "avahi-browse": []}
    removed = {"lanpeek": [], "avahi-browse": []}
    missed = 0
    with lanharness.Lan(peers=1) as lan:
        peer = lan.peers[0]
        ours = lan.popen([os.path.join(build_dir, "bin", "lanpeek"), "discover", "-t", TYPE,
                          "--all", "--watch", "--json"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        theirs = lan.popen(["stdbuf", "-oL", "avahi-browse", "-rpk", TYPE], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
        ours_lines, theirs_lines = Stamped(ours.stdout), Stamped(theirs.stdout)
        time.sleep(1.0)  # both browses are up before the first announcement
        # stdbuf execs avahi-browse in place, so the pid is the browser's own.
        cpu0 = {"lanpeek": cpu_seconds(ours.pid), "avahi-browse": cpu_seconds(theirs.pid)}
        for r in range(rounds):
            names = [f"ev-{r:03d}-{i:02d}" for i in range(batch)]  # no character avahi-browse escapes
            t0 = time.monotonic()
            peer.publish_many([peer.service(n, TYPE, port=9000 + i, txt={"round": str(r)})
                               for i, n in enumerate(names)])
            for n in names:
                a = ours_lines.first(lanpeek_line(n, "+"), 10)
                b = theirs_lines.first(avahi_line(n, "="), 10)
                if a is None or b is None:
                    missed += 1
                    continue
                added["lanpeek"].append(a - t0)
                added["avahi-browse"].append(b - t0)
            t1 = time.monotonic()
            peer.call("unregister", services=[{"name": n, "type": TYPE} for n in names])
            for n in names:
                a = ours_lines.first(lanpeek_line(n, "-"), 10)
                b = theirs_lines.first(avahi_line(n, "-"), 10)
                if a is None or b is None:
                    missed += 1
                    continue
                removed["lanpeek"].append(a - t1)
                removed["avahi-browse"].append(b - t1)
        cpu = {"lanpeek": cpu_seconds(ours.pid) - cpu0["lanpeek"],
               "avahi-browse": cpu_seconds(theirs.pid) - cpu0["avahi-browse"]}
        lan.stop_process(ours)
        lan.stop_process(theirs)
    events = len(added["lanpeek"]) + len(removed["lanpeek"])
    out = {"events": events, "missed": missed, "rounds": rounds, "batch": batch}
    for label, table in (("added", added), ("removed", removed)):
        for tool, values in table.items():
            out[f"{label}_{tool}"] = summary(values)
        a, b = out[f"{label}_lanpeek"], out[f"{label}_avahi-browse"]
        out[f"{label}_ratio"] = (a["median_s"] / b["median_s"]) if a and b and b["median_s"] else None
    for tool, seconds in cpu.items():
        out[f"cpu_ms_per_1000_events_{tool}"] = 1e6 * seconds / events if events else None
    log(f"events: {events} measured, {missed} missed")
    return out


def rows(e, fmt):
    out = []
    for label, what in (("added", "announcement -> ADDED"), ("removed", "goodbye -> REMOVED")):
        for tool in ("lanpeek", "avahi-browse"):
            s = e.get(f"{label}_{tool}")
            out.append((f"events: {what}, {tool} (median / p99 of {s['n'] if s else 0})",
                        f"{fmt(s and s['median_s'])} / {fmt(s and s['p99_s'])}", "s"))
    out.append(("events: ADDED ratio lanpeek / avahi-browse (target <= 1.1)",
                fmt(e.get("added_ratio"), "{:.2f}"), ""))
    out.append(("events: REMOVED median (target <= 1 s)",
                fmt((e.get("removed_lanpeek") or {}).get("median_s")), "s"))
    out.append(("events: CPU per 1000 events, lanpeek / avahi-browse",
                f"{fmt(e.get('cpu_ms_per_1000_events_lanpeek'), '{:.0f}')} / "
                f"{fmt(e.get('cpu_ms_per_1000_events_avahi-browse'), '{:.0f}')}", "ms"))
    out.append(("events: missed", str(e.get("missed")), ""))
    return out
