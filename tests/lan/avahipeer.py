# SPDX-License-Identifier: MIT
"""An avahi-daemon as a peer on a Lan: a namespace of its own on the switch, with its own
system bus, runtime directory and configuration, publishing with avahi-publish and browsing
with avahi-browse there.

    peer = AvahiPeer(lan)                        # 198.18.1.x, host name avahipeerN.local
    svc = peer.publish("cam", "_kelo-video._tcp", 90, ["product=A1"])
    peer.wait_sees("_kelo-video._tcp", lambda e: "mydev" in e)
    peer.unpublish(svc)                          # avahi-publish ends: the daemon says goodbye

With ipv6=True the namespace keeps IPv6 (link-local, plus ADDR6 when given) and the daemon
speaks and publishes both families; ipv4=False leaves it IPv6 alone (its namespace keeps its
IPv4 address, unused). With subnet=BRIDGE it has a second interface, eth1, on that bridge
(.addr2, its 198.19.1.x), and its daemon speaks on both: one device on two subnets; with
bridge=BRIDGE its one interface is on that bridge instead of the first.
Everything it starts goes with the Lan."""

import os
import re
import select
import signal
import subprocess
import time

from lanharness import AVAHI_CONFIG, IFACE, HarnessError, parse_avahi_browse, sh, wait_until


class AvahiPeer:
    def __init__(self, lan, ipv6=False, addr6=None, ipv4=True, subnet=None, bridge="br0"):
        self.lan = lan
        self.peer = lan.add_peer(agent=False, ipv6=ipv6, bridge=bridge)
        self.ns, self.addr, self.index = self.peer.ns, self.peer.addr, self.peer.index
        self.addr2 = lan.plug_peer(self.peer, "eth1", subnet) if subnet else None
        self.host = f"avahipeer{self.index}"
        self.addr6 = addr6
        if addr6:
            sh(["ip", "-n", self.ns, "addr", "add", addr6, "dev", IFACE, "nodad"])
        bus = os.path.join(lan.tmpdir, f"bus-avahi{self.index}.socket")
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={bus}")
        self.bus = lan.start_bus_in(self.ns, bus, f"bus-avahi{self.index}")
        config = AVAHI_CONFIG.format(host=self.host, iface=IFACE + (",eth1" if subnet else ""),
                                     server_extra="")
        if ipv6:
            config = (config.replace("use-ipv6=no", "use-ipv6=yes")
                      .replace("publish-aaaa-on-ipv4=no", "publish-aaaa-on-ipv4=yes"))
        if not ipv4:
            config = config.replace("use-ipv4=yes", "use-ipv4=no")
        self.tag = f"avahi{self.index}"
        self.daemon = lan.start_avahi_in(self.ns, config, self.tag, self.env)
        wait_until(self._running, 20, f"avahi-daemon in {self.ns}", interval=0.1)

    def _running(self):
        if self.daemon.poll() is not None:
            raise HarnessError(f"avahi-daemon in {self.ns} exited: {self.log()[-2000:]}")
        r = self.run(["dbus-send", "--system", "--print-reply", "--reply-timeout=2000",
                      "--dest=org.freedesktop.Avahi", "/",
                      "org.freedesktop.Avahi.Server.GetState"], timeout=10)
        return r.returncode == 0 and "int32 2" in r.stdout

    def log(self):
        with open(os.path.join(self.lan.tmpdir, f"{self.tag}.log"), errors="replace") as f:
            return f.read()

    def popen(self, argv, **kw):
        return self.lan.popen_in(self.ns, argv, env=self.env, **kw)

    def run(self, argv, timeout=30):
        p = self.popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       errors="replace")
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.lan.stop_process(p, signal.SIGKILL)
            raise HarnessError(f"{argv} did not finish within {timeout}s")
        self.lan.stop_process(p)
        return subprocess.CompletedProcess(argv, p.returncode, out, err)

    def publish(self, name, type_, port, txt=(), timeout=20):
        """avahi-publish -s, returned once the daemon has established the name (after its
        probes); the name it got is in .published_name."""
        p = self.popen(["avahi-publish", "-s", name, type_, str(port), *txt],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline, buf = time.monotonic() + timeout, b""
        while True:
            m = re.search(rb"Established under name '(.*)'", buf)
            if m:
                p.published_name = m.group(1).decode()
                return p
            left = deadline - time.monotonic()
            if left <= 0 or p.poll() is not None:
                raise HarnessError(f"avahi-publish {name}: {buf.decode(errors='replace')}")
            if select.select([p.stderr], [], [], left)[0]:
                buf += os.read(p.stderr.fileno(), 4096)

    def unpublish(self, proc):
        self.lan.stop_process(proc)

    def browse(self, type_, timeout=30):
        """What avahi-browse -rpt resolves in this namespace: {name: [entries]}, an entry per
        interface, protocol and address (see lanharness.parse_avahi_browse)."""
        r = self.run(["avahi-browse", "-rptk", type_], timeout=timeout)
        out = {}
        for e in parse_avahi_browse(r.stdout):
            out.setdefault(e["name"], []).append(e)
        return out

    def wait_sees(self, type_, predicate, timeout=20, what="avahi-browse's view"):
        box = {}

        def check():
            box["v"] = self.browse(type_)
            return predicate(box["v"])
        wait_until(check, timeout, what, interval=0.2)
        return box["v"]
