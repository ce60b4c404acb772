#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A far subnet for the namespace LAN: a router and an authoritative DNS server (BIND 9).

    with Lan(peers=0) as lan, DnsSite(lan, "site.example") as site:
        site.add_instance("Far Cam 1", host="far-1", port=80, txt=["product=Vela"],
                          ipv4="198.19.128.10", ipv6="2001:db8:128::10")
        site.start()                  # zone file, named, the device's resolv.conf
        site.update_add(...)          # RFC 2136 dynamic update, signed with the run's TSIG key
        site.stop_server(); site.start_server()

Topology: a router namespace (lph...-rt) with one leg on the LAN's switch (198.18.255.254/15) and
one on the far subnet (198.19.128.1/24), forwarding on and no multicast routing, so mDNS stops
there; the server namespace (lph...-dns) at 198.19.128.53/24 behind it. The device gets a route
to the far subnet and, through ip netns's /etc/netns/NAME/resolv.conf, a resolv.conf naming the
server and the site's search domain: never the host's file. named listens on 198.19.128.53
only, with its statistics channel on port 8053 of the same address.

BIND rather than Knot: BIND keeps the letter case of owner names as written, so an instance
called "Far Cam 1" is served as such in PTR targets and SRV owners; Knot lowercases owner names.
AAAA data uses 2001:db8::/32 (documentation addresses): it is zone content only, no packet goes
to it. The namespaces carry the LAN's prefix, so the LAN's sweep (and its guard) removes them;
the /etc/netns entry is removed by close() and, like them, by the sweep of a run that has gone.
"""

import base64
import json
import os
import shutil
import signal
import subprocess

import lanharness
from lanharness import HarnessError, sh, wait_until

ROUTER_LAN_ADDR = "198.18.255.254"
ROUTER_FAR_ADDR = "198.19.128.1"
SERVER_ADDR = "198.19.128.53"
FAR_SUBNET = "198.19.128.0/24"
STATS_PORT = 8053
NETNS_ETC = "/etc/netns"
KEY_NAME = "lanpeek-test"


def far_address(i):
    """The i-th far device's IPv4 address (the server has .53): zone data, never contacted."""
    return f"198.19.{129 + i // 250}.{1 + i % 250}"


def zone_label(raw):
    """A raw label in master-file form: dots, backslashes and every byte outside [!-~] escaped."""
    out = []
    for b in raw.encode():
        c = chr(b)
        if c in '.\\"();@$':
            out.append("\\" + c)
        elif b <= 0x20 or b >= 0x7f:
            out.append(f"\\{b:03d}")
        else:
            out.append(c)
    return "".join(out)


def txt_rdata(strings):
    return " ".join('"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"' for s in strings) \
        if strings else '""'


class DnsSite:
    def __init__(self, lan, domain="site.example", ttl=5, service_type=lanharness.DEFAULT_TYPE,
                 search=True):
        self.lan = lan
        self.domain = domain.rstrip(".")
        self.ttl = ttl
        self.type = service_type
        self.search = search
        self.router_ns = lan.prefix + "rt"
        self.server_ns = lan.prefix + "dns"
        self.dir = None
        self.secret = base64.b64encode(os.urandom(32)).decode()
        self.instances = {}  # raw name -> dict
        self.extra = []      # further zone lines
        self.named = None
        self.netns_etc = os.path.join(NETNS_ETC, lan.dev_ns)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # zone content, before start()
    def add_instance(self, name, host, port=80, txt=(), ipv4=None, ipv6=None, type_=None):
        self.instances[name] = dict(host=host, port=port, txt=list(txt), ipv4=ipv4, ipv6=ipv6,
                                    type=type_ or self.type)

    def _zone(self):
        d = self.domain
        lines = [f"$ORIGIN {d}.", f"$TTL {self.ttl}",
                 f"@ SOA ns.{d}. admin.{d}. 1 3600 600 86400 {self.ttl}",
                 "@ NS ns", f"ns A {SERVER_ADDR}",
                 f"b._dns-sd._udp PTR {d}.", f"lb._dns-sd._udp PTR {d}."]
        hosts = {}
        for name, i in self.instances.items():
            lines += self._instance_lines(name, i)
            hosts[i["host"]] = (i["ipv4"], i["ipv6"])
        for host, (a4, a6) in hosts.items():
            if a4:
                lines.append(f"{host} A {a4}")
            if a6:
                lines.append(f"{host} AAAA {a6}")
        return "\n".join(lines + self.extra) + "\n"

    def _instance_lines(self, name, i):
        fq = f"{zone_label(name)}.{i['type']}"
        return [f"{i['type']} PTR {fq}", f"{fq} SRV 0 0 {i['port']} {i['host']}",
                f"{fq} TXT {txt_rdata(i['txt'])}"]

    # set-up
    def start(self):
        lan = self.lan
        self.dir = os.path.join(lan.tmpdir, "dns")
        os.makedirs(self.dir, exist_ok=True)
        lan._add_ns(self.router_ns)
        lan._plug(self.router_ns, f"{ROUTER_LAN_ADDR}/{lanharness.PREFIX_LEN}")
        lan._add_ns(self.server_ns)
        sh(["ip", "-n", self.router_ns, "link", "add", "eth1", "type", "veth", "peer", "name",
            "eth0", "netns", self.server_ns])
        sh(["ip", "-n", self.router_ns, "addr", "add", f"{ROUTER_FAR_ADDR}/24", "dev", "eth1"])
        sh(["ip", "-n", self.router_ns, "link", "set", "eth1", "up"])
        sh(["ip", "-n", self.server_ns, "addr", "add", f"{SERVER_ADDR}/24", "dev", "eth0"])
        sh(["ip", "-n", self.server_ns, "link", "set", "eth0", "up"])
        sh(["ip", "-n", self.server_ns, "route", "add", "default", "via", ROUTER_FAR_ADDR])
        sh(["ip", "netns", "exec", self.router_ns, "sysctl", "-q", "-w",
            "net.ipv4.ip_forward=1"])
        sh(["ip", "-n", lan.dev_ns, "route", "add", FAR_SUBNET, "via", ROUTER_LAN_ADDR])
        os.makedirs(self.netns_etc, exist_ok=True)
        with open(os.path.join(self.netns_etc, "resolv.conf"), "w") as f:
            f.write(f"nameserver {SERVER_ADDR}\n")
            if self.search:
                f.write(f"search {self.domain}\n")
        with open(os.path.join(self.dir, "zone"), "w") as f:
            f.write(self._zone())
        with open(os.path.join(self.dir, "named.conf"), "w") as f:
            f.write(NAMED_CONF.format(dir=self.dir, addr=SERVER_ADDR, key=KEY_NAME,
                                      secret=self.secret, zone=self.domain,
                                      stats=STATS_PORT))
        with open(os.path.join(self.dir, "key"), "w") as f:
            f.write(f'key "{KEY_NAME}" {{ algorithm hmac-sha256; secret "{self.secret}"; }};\n')
        self.start_server()

    def start_server(self):
        log = open(os.path.join(self.dir, "named.log"), "ab")
        self.named = self.lan.popen_in(self.server_ns, ["named", "-g", "-c",
                                                        os.path.join(self.dir, "named.conf")],
                                       env=None, stdout=log, stderr=log)
        log.close()
        wait_until(self._answers, 15, f"named to serve {self.domain}", interval=0.1)

    def stop_server(self):
        if self.named:
            self.lan.stop_process(self.named, signal.SIGTERM, timeout=10)
            self.named = None

    def _answers(self):
        if self.named and self.named.poll() is not None:
            raise HarnessError(f"named exited ({self.named.returncode}): {self.log()[-2000:]}")
        if "not loaded due to errors" in self.log():
            raise HarnessError(f"named could not load the zone: {self.log()[-2000:]}")
        r = sh(["ip", "netns", "exec", self.lan.dev_ns, "dig", "+short", "+time=1", "+tries=1",
                f"@{SERVER_ADDR}", "SOA", f"{self.domain}."], check=False)
        return r.returncode == 0 and r.stdout.strip() != ""

    def log(self):
        try:
            with open(os.path.join(self.dir, "named.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # changes while running
    def update(self, lines):
        """Sends one RFC 2136 update (nsupdate lines without server/zone/send), TSIG-signed."""
        script = "\n".join([f"server {SERVER_ADDR}", f"zone {self.domain}.", *lines, "send", ""])
        r = subprocess.run(["ip", "netns", "exec", self.lan.dev_ns, "nsupdate", "-k",
                            os.path.join(self.dir, "key")], input=script, text=True,
                           capture_output=True, timeout=30)
        if r.returncode != 0:
            raise HarnessError(f"nsupdate failed: {r.stderr.strip()}")

    def update_add(self, name, host, port=80, txt=(), ipv4=None, ipv6=None):
        fq = f"{zone_label(name)}.{self.type}.{self.domain}."
        hfq = f"{host}.{self.domain}."
        lines = [f"update add {self.type}.{self.domain}. {self.ttl} PTR {fq}",
                 f"update add {fq} {self.ttl} SRV 0 0 {port} {hfq}",
                 f"update add {fq} {self.ttl} TXT {txt_rdata(list(txt))}"]
        if ipv4:
            lines.append(f"update add {hfq} {self.ttl} A {ipv4}")
        if ipv6:
            lines.append(f"update add {hfq} {self.ttl} AAAA {ipv6}")
        self.update(lines)

    def update_delete(self, name):
        fq = f"{zone_label(name)}.{self.type}.{self.domain}."
        self.update([f"update delete {self.type}.{self.domain}. PTR {fq}",
                     f"update delete {fq} SRV", f"update delete {fq} TXT"])

    def stats(self):
        """The server's counters: {"queries": incoming queries, "udp", "tcp"}."""
        r = sh(["ip", "netns", "exec", self.server_ns, lanharness.PYTHON, "-c",
                "import urllib.request,sys;sys.stdout.write(urllib.request.urlopen("
                f"'http://{SERVER_ADDR}:{STATS_PORT}/json/v1/server', timeout=5).read().decode())"])
        data = json.loads(r.stdout)
        ns = data.get("nsstats", {})
        return {"queries": data.get("opcodes", {}).get("QUERY", 0),
                "udp": ns.get("QryUDP", 0), "tcp": ns.get("QryTCP", 0)}

    def close(self):
        self.stop_server()
        shutil.rmtree(self.netns_etc, ignore_errors=True)


HOSTILE_ADDR = "198.19.128.66"


class HostileDns:
    """hostile_dns.py in the site's server namespace, on an address of its own beside named's:
    a server that answers from a table, whatever the table says, and logs every query.

        with DnsSite(lan) as site:
            site.start()
            bad = HostileDns(site, {"name|TYPE": {"answer": [...], "additional": [...]}})
            ... bad.server ... bad.queries()
    Stopped with the LAN (its process is the LAN's)."""

    def __init__(self, site, table, addr=HOSTILE_ADDR):
        self.addr = addr
        self.server = addr
        lan = site.lan
        sh(["ip", "-n", site.server_ns, "addr", "add", f"{addr}/24", "dev", "eth0"])
        self.dir = os.path.join(lan.tmpdir, f"hostile-{addr}")
        os.makedirs(self.dir, exist_ok=True)
        table_path = os.path.join(self.dir, "table.json")
        self.log_path = os.path.join(self.dir, "queries")
        with open(table_path, "w") as f:
            json.dump({k.lower(): v for k, v in table.items()}, f)  # as the server looks up
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile_dns.py")
        errors = os.path.join(self.dir, "stderr")
        with open(errors, "w") as err:
            self.proc = lan.popen_in(site.server_ns, [lanharness.PYTHON, script, addr,
                                                      table_path, self.log_path], env=None,
                                     stdout=subprocess.PIPE, stderr=err, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            with open(errors) as f:
                raise HarnessError(f"hostile DNS server did not start: {f.read()[-2000:]}")

    def queries(self):
        """Every query so far: dicts of name, type, port, id, transport, oldest first."""
        try:
            with open(self.log_path) as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []


NAMED_CONF = """\
options {{
    directory "{dir}";
    listen-on port 53 {{ {addr}; }};
    listen-on-v6 {{ none; }};
    recursion no;
    allow-query {{ any; }};
    pid-file none;
    session-keyfile none;
    dnssec-validation no;
    notify no;
    minimal-responses no;
    # 9.18.28 and later refuse an RRset of more than 100 records by default (a defence against
    # huge answers); a benchmark zone lists a thousand instances under one PTR name.
    max-records-per-type 0;
}};
controls {{ }};
key "{key}" {{ algorithm hmac-sha256; secret "{secret}"; }};
statistics-channels {{ inet {addr} port {stats} allow {{ any; }}; }};
zone "{zone}" {{
    type primary;
    file "{dir}/zone";
    update-policy {{ grant {key} zonesub ANY; }};
}};
"""
