#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A LAN in network namespaces: one device with a private D-Bus and avahi-daemon, N mDNS peers.

    with Lan(peers=2) as lan:
        lan.peers[0].publish("cam-1", txt={"macaddress": "021a2b3c4d5e"})
        lan.wait_avahi_sees("_kelo-video._tcp", ["cam-1"])
        out = lan.run([lanpeek, "discover", "--json"])

Topology: a switch namespace holding a bridge, a device namespace and one namespace per peer, each
joined to the bridge by a veth pair whose inner end is called "eth0". Addresses come from
198.18.0.0/15 (the device is 198.18.0.1, peer i is 198.18.1.(i+1)) and 169.254.0.0/16 for
link-local peers. A multi-homed device: add_subnet() makes a second bridge for 198.19.0.0/17
(the device 198.19.0.1, its peers 198.19.1.x by add_peer(bridge=...)), plug_device() gives the
device an interface there at start or mid-run, unplug() and set_link() take links away.
Namespace names start with "<prefix><pid>x<token>-<n>-", where the prefix is
"lph" or LANPEEK_NS_PREFIX and the token is random, so that parallel runs never collide, not even
runs in other PID namespaces.

Peers are python3-zeroconf processes (lanagent.py) driven over JSON lines on their
stdin; they publish, withdraw with a goodbye, and browse, reporting the exact TXT they see.

Everything started here is torn down by close(), which the context manager, atexit and the
SIGTERM/SIGHUP handler call. A guard process in a session of its own does the same sweep when this
process dies without running any of those (SIGKILL from a test runner's timeout), and every new
Lan first sweeps what dead runs left behind. A run owns its namespaces through a lock file in
/run/lanpeek-netns that it (and its guard) holds locked while the run lives; a sweep removes only
namespaces whose owner's lock can be taken, so it never touches another live run's namespaces,
nor namespaces that no run of this harness owns.

Run as a program:
    lanharness.py up [--peers N]        bring a LAN up and keep it until Ctrl-C (for poking at it)
    lanharness.py run [--peers N] -- CMD run CMD in the device namespace, print nothing else
"""

import atexit
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

from lanbase import (DEFAULT_TYPE, DEVICE_ADDR, HERE, IFACE, PREFIX_LEN, PYTHON,  # noqa: F401
                     SUBNET_DEVICE_ADDR, SUBNET_PREFIX_LEN, HarnessError, JsonLineChannel,
                     Lines, _prefix_len, _stop, link_local_address, peer_address, sh,
                     subnet_peer_address, wait_until)
from lanowner import (NETNS_ETC, NS_PREFIX, OWNER_DIR, RUN_TOKEN, _netns_list,  # noqa: F401
                      claim, release, sweep, sweep_stale)


_live_lans = []
_handlers_installed = False


def _close_all():
    for lan in list(_live_lans):
        lan.close()


def _on_signal(signum, _frame):
    # Unwinding through the with-blocks would also clean up, but a SIGTERM can arrive outside one.
    signal.signal(signum, signal.SIG_IGN)
    _close_all()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def _install_handlers():
    global _handlers_installed
    if _handlers_installed:
        return
    _handlers_installed = True
    atexit.register(_close_all)
    if threading.current_thread() is not threading.main_thread():
        return
    for s in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(s) in (signal.SIG_DFL, None):
            signal.signal(s, _on_signal)


class Peer:
    """A zeroconf responder and browser in a namespace of its own."""

    def __init__(self, lan, index, ns, addr, host, extra_addrs=()):
        self.lan = lan
        self.index = index
        self.ns = ns
        self.addr = addr
        self.host = host
        self.extra_addrs = list(extra_addrs)
        self.proc = None
        self.channel = None
        self.port = None  # its veth end on the switch

    def start(self):
        log = open(os.path.join(self.lan.tmpdir, f"peer{self.index}.log"), "wb")
        self.proc = self.lan.popen_in(self.ns, [PYTHON, os.path.join(HERE, "lanagent.py"),
                                                self.addr], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=log, env=None)
        log.close()
        self.channel = JsonLineChannel(
            self.proc, f"peer {self.host}",
            lambda: f"see {self.lan.tmpdir}/peer{self.index}.log")

    def wait_ready(self, timeout=15):
        self.channel.wait(-1, timeout)

    def send(self, op, **args):
        """Sends a request without waiting; returns its id for wait()."""
        return self.channel.send(op, **args)

    def wait(self, request_id, timeout=30):
        return self.channel.wait(request_id, timeout)

    def call(self, op, timeout=30, **args):
        return self.channel.call(op, timeout, **args)

    def service(self, name, type_=DEFAULT_TYPE, port=80, txt=None, txt_raw=None, addresses=None,
                host=None, claim=False, ttl=None, other_ttl=None):
        """A service description for publish_many. txt: dict (value None = key without '=') or a
        list of (key, value) items kept in order; txt_raw: the TXT record's bytes, as given.
        claim: announce without probing, as a responder that takes a name already in use.
        ttl: seconds, for the records that name the host (SRV, A, AAAA; zeroconf's default 120)
        and, unless other_ttl says otherwise, the others (PTR, TXT; default 4500)."""
        s = {"name": name, "type": type_, "port": port, "ttl": ttl, "other_ttl": other_ttl or ttl,
             "host": host or self.host, "claim": claim,
             "addresses": addresses if addresses is not None else [self.addr] + self.extra_addrs}
        if txt_raw is not None:
            s["txt_raw"] = txt_raw.hex()
        else:
            items = txt.items() if isinstance(txt, dict) else (txt or [])
            s["txt"] = [[k, v] for k, v in items]
        return s

    def publish(self, name, type_=DEFAULT_TYPE, **kw):
        """Publishes a service and returns once zeroconf has probed and announced it."""
        return self.publish_many([self.service(name, type_, **kw)])

    def publish_many(self, services, timeout=60):
        return self.call("register", services=services, timeout=timeout)

    def unpublish(self, name, type_=DEFAULT_TYPE):
        """Withdraws a service with a goodbye packet."""
        return self.call("unregister", services=[{"name": name, "type": type_}])

    def unpublish_all(self):
        return self.call("unregister_all")

    def browse(self, type_=DEFAULT_TYPE):
        """Starts browsing type_ (idempotent); see seen()."""
        return self.call("browse", type=type_)

    def seen(self, type_=DEFAULT_TYPE):
        """What this peer's browser has resolved: {instance: {host, port, addresses, txt, txt_items}}
        where txt maps key to value (None for a key without '=') and txt_items is the wire order."""
        return self.call("seen", type=type_)["services"]

    def wait_seen(self, predicate, type_=DEFAULT_TYPE, timeout=20, what="a peer's browse result"):
        """Polls seen() until predicate(services) holds; returns the services."""
        self.browse(type_)
        box = {}

        def check():
            box["s"] = self.seen(type_)
            return predicate(box["s"])
        wait_until(check, timeout, what, interval=0.1)
        return box["s"]

    def stop(self):
        if self.proc:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            _stop(self.proc)


# --- the LAN -----------------------------------------------------------------------------------

_counter = 0

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>{policy}
</busconfig>
"""

AVAHI_CONFIG = """[server]
host-name={host}
use-ipv4=yes
use-ipv6=no
allow-interfaces={iface}
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
{server_extra}
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
publish-addresses=yes
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no
[reflector]
enable-reflector=no
[rlimits]
"""


class Lan:
    """The switch, the device (bus + avahi-daemon) and the peers. See the module text."""

    def __init__(self, peers=2, link_local_peers=0, avahi=None, device_ipv6=False,
                 avahi_server="", bus_policy="", avahi_all_interfaces=False):
        """avahi_server: extra lines for the [server] section of the daemon's configuration.
        bus_policy: extra <policy> elements for the device's bus (after the one that allows all).
        avahi_all_interfaces: the daemon uses every interface, those plugged in later too
        (by default eth0 only).
        avahi: whether the device runs an avahi-daemon; by default it does unless
        LANPEEK_LAN_AVAHI=0 (the daemonless build's tests)."""
        if avahi is None:
            avahi = os.environ.get("LANPEEK_LAN_AVAHI", "1") != "0"
        global _counter
        _counter += 1
        self.prefix = f"{NS_PREFIX}{RUN_TOKEN}-{_counter}-"
        self.switch_ns = self.prefix + "sw"
        self.dev_ns = self.prefix + "dev"
        self.iface = IFACE
        self.dev_addr = DEVICE_ADDR
        self.dev_host = f"lpdev{os.getpid()}x{_counter}"
        self.n_peers = peers
        self.n_link_local = link_local_peers
        self.want_avahi = avahi
        self.device_ipv6 = device_ipv6
        self.avahi_server = avahi_server
        self.bus_policy = bus_policy
        self.avahi_all_interfaces = avahi_all_interfaces
        self.peers = []
        self.tmpdir = None
        self.bus_socket = None
        self.bus_address = None
        self.bus_proc = None
        self.avahi_proc = None
        self._procs = []
        self._guard = None
        self._owner_fd = None
        self._closed = False
        self._port_count = 0
        self._bridges = ["br0"]

    # context manager
    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    # set-up
    def start(self):
        if os.geteuid() != 0:
            raise HarnessError("the LAN harness needs root")
        _install_handlers()
        sweep_stale()
        self._owner_fd = claim(self.prefix)
        self.tmpdir = tempfile.mkdtemp(prefix=self.prefix)
        _live_lans.append(self)
        # The guard holds the run's lock too, so that its namespaces stay owned until it has
        # swept them, even after this process is killed.
        self._guard = subprocess.Popen([PYTHON, os.path.join(HERE, "lanowner.py"), "guard",
                                        self.prefix, self.tmpdir, str(self._owner_fd)],
                                       stdin=subprocess.PIPE,
                                       start_new_session=True, pass_fds=(self._owner_fd,))
        self._add_ns(self.switch_ns)
        sh(["ip", "-n", self.switch_ns, "link", "add", "br0", "type", "bridge",
            "mcast_snooping", "0"])
        sh(["ip", "-n", self.switch_ns, "link", "set", "br0", "up"])
        self._add_ns(self.dev_ns, ipv6=self.device_ipv6)
        self._plug(self.dev_ns, f"{self.dev_addr}/{PREFIX_LEN}")
        self.bus_socket = os.path.join(self.tmpdir, "bus.socket")
        self.bus_address = f"unix:path={self.bus_socket}"
        self._start_bus()
        if self.want_avahi:
            self.start_avahi()
        for _ in range(self.n_peers):
            self.add_peer(start=False)
        for _ in range(self.n_link_local):
            self.add_peer(link_local=True, start=False)
        for p in self.peers:
            p.wait_ready()
        if self.want_avahi:
            self.wait_avahi_ready()

    def _add_ns(self, ns, ipv6=False):
        sh(["ip", "netns", "add", ns])
        for key in ("all", "default"):
            # With IPv6, no duplicate address detection: link-local addresses are usable as the
            # link comes up, not a second or two later.
            setting = "accept_dad=0" if ipv6 else "disable_ipv6=1"
            sh(["ip", "netns", "exec", ns, "sysctl", "-q", "-w", f"net.ipv6.conf.{key}.{setting}"])
        sh(["ip", "-n", ns, "link", "set", "lo", "up"])

    def _plug(self, ns, *addrs, ifname=IFACE, bridge="br0"):
        self._port_count += 1
        port = f"p{self._port_count}"
        sh(["ip", "-n", self.switch_ns, "link", "add", port, "type", "veth", "peer", "name",
            ifname, "netns", ns])
        sh(["ip", "-n", self.switch_ns, "link", "set", port, "master", bridge, "up"])
        for a in addrs:
            sh(["ip", "-n", ns, "addr", "add", a, "dev", ifname])
        sh(["ip", "-n", ns, "link", "set", ifname, "up"])
        return port

    # more subnets: a multi-homed device
    def add_subnet(self):
        """A second switch (bridge) for a subnet of its own, 198.19.0.0/17 (the device's address
        there is SUBNET_DEVICE_ADDR); returns the bridge's name for plug_device and add_peer.
        A new veth stands in for a VLAN on an existing link."""
        if "br1" not in self._bridges:
            sh(["ip", "-n", self.switch_ns, "link", "add", "br1", "type", "bridge",
                "mcast_snooping", "0"])
            sh(["ip", "-n", self.switch_ns, "link", "set", "br1", "up"])
            self._bridges.append("br1")
        return "br1"

    def plug_device(self, ifname, bridge, addr=SUBNET_DEVICE_ADDR, prefix=SUBNET_PREFIX_LEN):
        """Gives the device a further interface ifname on bridge, up at once (at start or
        mid-run: an interface that appears at run time)."""
        return self._plug(self.dev_ns, f"{addr}/{prefix}", ifname=ifname, bridge=bridge)

    def plug_peer(self, peer, ifname, bridge, addr=None):
        """Gives a peer a further interface ifname on bridge (a peer on two subnets), with addr
        or the subnet's address for the peer's index; returns the address."""
        addr = addr or subnet_peer_address(peer.index)
        self._plug(peer.ns, f"{addr}/{_prefix_len(addr)}", ifname=ifname, bridge=bridge)
        return addr

    def unplug(self, ns, ifname):
        """Removes interface ifname of namespace ns (both ends of its veth): a link that goes
        away, with its addresses."""
        sh(["ip", "-n", ns, "link", "del", ifname])

    def set_link(self, ns, ifname, up):
        """Takes a link down (cable pulled, addresses kept) or up again."""
        sh(["ip", "-n", ns, "link", "set", ifname, "up" if up else "down"])

    def _start_bus(self):
        self.bus_proc = self.start_bus_in(self.dev_ns, self.bus_socket, "bus")

    def start_bus_in(self, ns, socket_path, tag):
        """A system-type dbus-daemon in ns listening on socket_path (files tag.conf and
        tag.log in the LAN's directory); returns its process once it listens."""
        conf = os.path.join(self.tmpdir, f"{tag}.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONFIG.format(socket=socket_path,
                                      policy=self.bus_policy if tag == "bus" else ""))
        log = open(os.path.join(self.tmpdir, f"{tag}.log"), "ab")
        proc = self.popen_in(ns, ["dbus-daemon", f"--config-file={conf}", "--nofork",
                                  "--print-address"], stdout=subprocess.PIPE, stderr=log, env=None)
        log.close()
        r, _, _ = select.select([proc.stdout], [], [], 10)
        ready = bool(r) and bool(proc.stdout.readline())
        proc.stdout.close()  # it prints nothing more
        if not ready:
            raise HarnessError("dbus-daemon did not start")
        return proc

    def add_peer(self, link_local=False, addr=None, extra_addrs=(), start=True, agent=True,
                 ipv6=False, bridge="br0"):
        """Adds a peer namespace and its zeroconf agent. addr defaults to the next 198.18.1.x (or
        169.254.x.y when link_local, 198.19.1.x on another subnet's bridge); extra_addrs are
        further addresses on its interface, which its services announce too. agent=False leaves
        the namespace empty (for another responder); ipv6=True keeps IPv6 on in it."""
        index = len(self.peers)
        if addr is None:
            addr = (link_local_address(index) if link_local else
                    peer_address(index) if bridge == "br0" else subnet_peer_address(index))
        plen = _prefix_len(addr)
        ns = f"{self.prefix}p{index}"
        self._add_ns(ns, ipv6=ipv6)
        addrs = [f"{addr}/{plen}"]
        for a in extra_addrs:
            addrs.append(f"{a}/{_prefix_len(a)}")
        port = self._plug(ns, *addrs, bridge=bridge)
        peer = Peer(self, index, ns, addr, f"peer{index}", extra_addrs)
        peer.port = port
        self.peers.append(peer)
        if not agent:
            return peer
        peer.start()
        if start:
            peer.wait_ready()
        return peer

    # processes in namespaces
    def dev_env(self, extra=None):
        env = dict(os.environ)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.bus_address
        env.update(extra or {})
        return env

    def popen_in(self, ns, argv, env="device", **kw):
        """Starts argv in namespace ns in a session of its own; close() stops it."""
        if env == "device":
            env = self.dev_env()
        p = subprocess.Popen(["ip", "netns", "exec", ns] + list(argv), env=env,
                             start_new_session=True, **kw)
        self._procs.append(p)
        return p

    def popen(self, argv, **kw):
        """Starts argv in the device namespace, with the private bus, in a session of its own."""
        return self.popen_in(self.dev_ns, argv, **kw)

    def run(self, argv, timeout=30, check=False, env=None, **kw):
        """Runs argv in the device namespace to its end; text output captured."""
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        kw.setdefault("errors", "replace")
        p = self.popen(argv, text=True, env=self.dev_env(env), **kw)
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            _stop(p, signal.SIGKILL)
            raise HarnessError(f"{argv} did not finish within {timeout}s")
        finally:
            if p in self._procs:
                self._procs.remove(p)
        r = subprocess.CompletedProcess(argv, p.returncode, out, err)
        if check and r.returncode != 0:
            raise HarnessError(f"{argv} failed ({r.returncode}): {err.strip()}")
        return r

    def stop_process(self, proc, sig=signal.SIGTERM, timeout=5.0):
        """Stops a process started by popen (its whole group) and returns its exit code."""
        code = _stop(proc, sig, timeout)
        if proc in self._procs:
            self._procs.remove(proc)
        return code

    # the daemon
    def start_avahi(self):
        self.avahi_proc = self.start_avahi_in(
            self.dev_ns, self._avahi_config(), "avahi", None)

    def _avahi_config(self):
        config = AVAHI_CONFIG.format(host=self.dev_host, iface=self.iface,
                                     server_extra=self.avahi_server)
        if self.avahi_all_interfaces:
            config = config.replace(f"allow-interfaces={self.iface}\n", "")
        return config

    def start_avahi_in(self, ns, config, tag, env):
        """An avahi-daemon in ns with config as its configuration (tag-daemon.conf, tag.log in
        the LAN's directory) on the system bus env names (None: the device's)."""
        conf = os.path.join(self.tmpdir, f"{tag}-daemon.conf")
        with open(conf, "w") as f:
            f.write(config)
        empty = os.path.join(self.tmpdir, "no-services")
        os.makedirs(empty, exist_ok=True)
        # A mount namespace of its own: a private /run/avahi-daemon for its pid file and socket,
        # and no static services from the host's configuration. Slave, not private: the
        # namespace mounts of other LANs must still go away here when those LANs delete them.
        script = ("mkdir -p /run/avahi-daemon && mount -t tmpfs none /run/avahi-daemon && "
                  f"mount --bind {empty} /etc/avahi/services && "
                  f"exec avahi-daemon -f {conf} --no-drop-root --no-chroot --no-rlimits "
                  "--no-proc-title")
        log = open(os.path.join(self.tmpdir, f"{tag}.log"), "ab")
        proc = self.popen_in(ns, ["unshare", "-m", "--propagation", "slave", "sh", "-c", script],
                             env=env or self.dev_env(), stdout=log, stderr=log)
        log.close()
        return proc

    def avahi_state(self):
        """The daemon's server state over D-Bus (2 = running), or None when it does not answer."""
        r = self.run(["dbus-send", "--system", "--print-reply", "--reply-timeout=2000",
                      "--dest=org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server.GetState"],
                     timeout=10)
        m = re.search(r"int32 (\d+)", r.stdout)
        return int(m.group(1)) if r.returncode == 0 and m else None

    def wait_avahi_ready(self, timeout=20):
        def ready():
            if self.avahi_proc.poll() is not None:
                raise HarnessError(f"avahi-daemon exited ({self.avahi_proc.returncode}): "
                                   f"{self.avahi_log()[-2000:]}")
            return self.avahi_state() == 2
        wait_until(ready, timeout, "avahi-daemon to be running on the bus", interval=0.1)

    def stop_avahi(self, sig=signal.SIGTERM):
        """Stops the daemon (SIGKILL for a crash) and waits until it is gone."""
        if self.avahi_proc:
            self.stop_process(self.avahi_proc, sig)
            self.avahi_proc = None

    def restart_avahi(self, sig=signal.SIGTERM, wait=True):
        self.stop_avahi(sig)
        self.start_avahi()
        if wait:
            self.wait_avahi_ready()

    def avahi_log(self):
        with open(os.path.join(self.tmpdir, "avahi.log"), errors="replace") as f:
            return f.read()

    def avahi_browse(self, type_=DEFAULT_TYPE, timeout=30):
        """Resolved services as avahi-browse -rpt reports them: a list of dicts with iface,
        protocol, name, type, domain, host, address, port, txt (list of item texts)."""
        r = self.run(["avahi-browse", "-rptk", type_], timeout=timeout)
        return parse_avahi_browse(r.stdout)

    def wait_avahi_sees(self, type_, names, timeout=20):
        """Waits until avahi-browse resolves every instance in names; returns the entries."""
        box = {}

        def check():
            box["e"] = self.avahi_browse(type_)
            return set(names) <= {e["name"] for e in box["e"]}
        wait_until(check, timeout, f"avahi-browse to resolve {sorted(names)}", interval=0.2)
        return box["e"]

    def publish(self, per_peer, timeout=60):
        """Publishes on several peers at once: per_peer maps a Peer to a list of Peer.service()
        descriptions. Returns when every peer has announced all of its services."""
        pending = [(peer, peer.send("register", services=services))
                   for peer, services in per_peer.items()]
        for peer, request_id in pending:
            peer.wait(request_id, timeout)

    def add_device_address(self, addr, prefix=PREFIX_LEN):
        sh(["ip", "-n", self.dev_ns, "addr", "add", f"{addr}/{prefix}", "dev", self.iface])

    def del_device_address(self, addr, prefix=PREFIX_LEN):
        sh(["ip", "-n", self.dev_ns, "addr", "del", f"{addr}/{prefix}", "dev", self.iface])

    # faults between hosts (optional: need nftables, vde-switch and vde-wirefilter)
    def set_multicast_loss(self, percent):
        """Drops percent % of the multicast frames the switch forwards, each copy to each port on
        its own draw; 0 drops none. A delayed link's frames are drawn for once, on br0, not again
        on the bridge that leads to its wirefilter."""
        sh(["ip", "netns", "exec", self.switch_ns, "nft", "delete", "table", "bridge", "lanloss"],
           check=False)
        if not percent:
            return
        rules = ("table bridge lanloss {\n"
                 "  chain forward {\n"
                 "    type filter hook forward priority 0; policy accept;\n"
                 '    iifname "da*" accept\n'
                 '    oifname "da*" accept\n'
                 f"    meta pkttype multicast numgen random mod 100 < {int(percent)}"
                 " counter drop\n"
                 "  }\n"
                 "}\n")
        sh(["ip", "netns", "exec", self.switch_ns, "nft", "-f", "-"], input=rules)

    def delay_link(self, peer, ms, jitter_ms=0):
        """Delays both directions of peer's link by ms +- jitter_ms (uniform). The kernel here has
        no netem: the peer's port moves to a bridge of its own with a tap that vde_switch serves,
        and wirefilter carries the frames between that switch and a second tap on br0."""
        n = peer.index
        sw = self.switch_ns
        bridge, tap_a, tap_b = f"dl{n}", f"da{n}", f"db{n}"
        sh(["ip", "-n", sw, "link", "add", bridge, "type", "bridge", "mcast_snooping", "0"])
        for tap in (tap_a, tap_b):
            sh(["ip", "-n", sw, "tuntap", "add", "dev", tap, "mode", "tap"])
        sh(["ip", "-n", sw, "link", "set", peer.port, "nomaster"])
        sh(["ip", "-n", sw, "link", "set", peer.port, "master", bridge])
        sh(["ip", "-n", sw, "link", "set", tap_a, "master", bridge, "up"])
        sh(["ip", "-n", sw, "link", "set", tap_b, "master", "br0", "up"])
        sh(["ip", "-n", sw, "link", "set", bridge, "up"])
        sock = os.path.join(self.tmpdir, f"vde{n}")
        log = open(os.path.join(self.tmpdir, f"vde{n}.log"), "ab")
        # Both read commands from stdin and end at its end: the pipe stays open until close().
        self.popen_in(sw, ["vde_switch", "--hub", "--tap", tap_a, "--sock", sock],
                      env=None, stdin=subprocess.PIPE, stdout=log, stderr=log)
        wait_until(lambda: os.path.exists(os.path.join(sock, "ctl")), 10,
                   f"vde_switch for {peer.host}")
        delay = f"{ms}+{jitter_ms}" if jitter_ms else str(ms)
        self.popen_in(sw, ["wirefilter", "-v", f"{sock}:tap://{tap_b}", "-d", delay],
                      env=None, stdin=subprocess.PIPE, stdout=log, stderr=log)
        log.close()

    # tear-down
    def close(self):
        if self._closed:
            return
        self._closed = True
        for p in self.peers:
            try:
                p.proc.stdin.close()
            except (OSError, AttributeError):
                pass
        for p in reversed(self._procs):
            _stop(p, signal.SIGTERM, timeout=3)
        self._procs.clear()
        for p in self.peers:
            if p.proc and p.proc.stdout:
                p.proc.stdout.close()
        sweep(self.prefix)
        if self._guard:
            try:
                self._guard.stdin.close()
                self._guard.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                pass
        if self._owner_fd is not None:
            release(self.prefix, self._owner_fd)
            self._owner_fd = None
        if self.tmpdir and not os.environ.get("LANPEEK_LAN_KEEP_LOGS"):
            shutil.rmtree(self.tmpdir, ignore_errors=True)
        if self in _live_lans:
            _live_lans.remove(self)


def _unescape_avahi(text):
    return re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), text)


def parse_avahi_browse(out):
    entries = []
    for line in out.splitlines():
        if not line.startswith("="):
            continue
        f = line.split(";", 9)
        if len(f) < 10:
            continue
        txt = [re.sub(r"\\(.)", r"\1", t) for t in re.findall(r'"((?:[^"\\]|\\.)*)"', f[9])]
        entries.append({"iface": f[1], "protocol": f[2], "name": _unescape_avahi(f[3]),
                        "type": f[4], "domain": f[5], "host": f[6], "address": f[7],
                        "port": int(f[8]), "txt": txt})
    return entries


def _main(argv):
    import argparse
    ap = argparse.ArgumentParser(prog="lanharness.py")
    sub = ap.add_subparsers(dest="cmd", required=True)
    for name in ("up", "run"):
        p = sub.add_parser(name)
        p.add_argument("--peers", type=int, default=2)
        p.add_argument("--link-local-peers", type=int, default=0)
        if name == "run":
            p.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args(argv)
    with Lan(peers=args.peers, link_local_peers=args.link_local_peers) as lan:
        if args.cmd == "run":
            cmd = args.command[1:] if args.command[:1] == ["--"] else args.command
            return subprocess.call(["ip", "netns", "exec", lan.dev_ns] + cmd, env=lan.dev_env())
        print(f"device namespace {lan.dev_ns}, interface {lan.iface}, address {lan.dev_addr}")
        print(f"export DBUS_SYSTEM_BUS_ADDRESS={lan.bus_address}")
        print(f"logs in {lan.tmpdir}")
        for p in lan.peers:
            print(f"peer {p.index}: namespace {p.ns}, address {p.addr}")
        print("Ctrl-C to tear down", flush=True)
        try:
            signal.pause()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
