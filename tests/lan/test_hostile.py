#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Hostile peers on the LAN: oversized and odd TXT records, control and bidi characters in names
and TXT, maximal labels, a flood of services from one host, and a peer that claims the device's own
advertised name. The library and the command must not crash, must keep output inert and valid,
must still find the legitimate camera, and must stay bounded in descriptors and memory. And a
hostile DNS server for the unicast engine (DNS_TABLE): what it adds beyond its zone is not
believed, and the queries it sees leave from ports an off-path spoofer cannot predict.

AttackTest has a table of its own (ATTACKS): what a forging host (mdns_forge.py) sends against
a real peer, a flood that fills the browse, a forged claim or goodbye, a conflict storm; each
must leave the real peer listed, its name its own, or the caller told.

LANPEEK_HOSTILE_FLOOD=N sets the size of the flood (default 5000). On two cores avahi-daemon
reports the flood's instances over some twenty seconds and the library lists all of them in about
a minute; the daemonless engine takes a few seconds. The figures are printed on stderr.
"""

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

from lantest import EMBEDDED, LANPEEK, LIBRARY, Watch, main
from lanharness import DEFAULT_TYPE, HERE, PYTHON, Lan, Lines, wait_until
from libdriver import LibDriver
from dnsharness import DnsSite, HostileDns
from test_unicast import Driver as UnicastDriver

FLOOD = int(os.environ.get("LANPEEK_HOSTILE_FLOOD", "5000"))
DEVICE_NAME = "kv-device-7"  # what the device itself advertises, and a peer claims
LEGIT = {"name": "cam-legit", "mac": "02408C1A2B3C", "product": "KV-Cam 210",
         "txt": {"fw": "4.2"}}

# What must never reach a terminal raw: C0 but the line feed, DEL, C1, bidi controls.
UNSAFE = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]")


def items(*pairs):
    """A TXT record's bytes from (key, value) pairs of bytes; value None = a bare key."""
    out = b""
    for k, v in pairs:
        item = k if v is None else k + b"=" + v
        out += bytes([len(item)]) + item
    return out


def mac(i):
    return f"0A00{i:08X}"


def two_char_keys(n):
    # Distinct even without regard to letter case, and never '='.
    alphabet = "0123456789abcdefghijklmnopqrstuvwxyz!#$%&()*+,-./:;<>?@[]^_{|}~"
    keys = [a + b for a in alphabet for b in alphabet]
    return keys[:n]


BIG_TXT = items((b"macaddress", mac(1).encode()),
                *[(b"f%02d" % i, b"v" * 250) for i in range(34)], (b"tail", b"t" * 195))
MANY_KEYS = items((b"macaddress", mac(2).encode()),
                  *[(k.encode(), None) for k in two_char_keys(2900)])
ODD_TXT = items((b"macaddress", mac(8).encode()), (b"esc", b"\x1b]0;owned\x07\x1b[2J"),
                (b"c1", "\u009b31m".encode()), (b"bidi", "\u202eexe.txt".encode()),
                (b"bad", b"\xff\xfe\xc0\xaf"), (b"nul", b"a\x00b"), (b"k\x1bey", b"v"))
LONG = "L" * 63

# A NUL byte in a label spoils the response that carries it: avahi-daemon learns none of the
# records packed beside it. Under a flood the daemon misses announcements and learns a host's
# services from its answers to queries, which hold them all at once, so on the shared host such
# a row hid other rows for good (fresh browses did not help; without it they came within 30 s).
ON_A_HOST_OF_ITS_OWN = {"nul\x00hidden"}

# label, instance name, TXT (raw bytes), host label, what discovery must report:
#   a dict of fields the peer must have, None for "never listed", "any" for "listed or not".
# Every row is published by the rows' peer (or, above, a peer of its own), all at once, with the
# legitimate camera.
TABLE = [
    ("TXT near 8,900 bytes", "big-txt", BIG_TXT, None,
     {"mac": mac(1), "txt_keys": 35}),
    ("2,900 keys", "many-keys", MANY_KEYS, None, {"mac": mac(2), "txt_keys": 2900}),
    ("empty key", "empty-key", items((b"macaddress", mac(3).encode()), (b"", b"x")), None,
     {"mac": mac(3)}),
    ("bare key", "bare-key", items((b"macaddress", mac(4).encode()), (b"flag", None)), None,
     {"mac": mac(4), "txt": {"flag": None}}),
    ("duplicate keys", "dup-keys",
     items((b"macaddress", mac(5).encode()), (b"product", b"A"),
           (b"macaddress", b"02FFFFFFFF21"), (b"product", b"B")), None, "any"),
    ("upper-case key", "upper-key", items((b"MACADDRESS", mac(6).encode())), None, "any"),
    ("no key at all", "empty-txt", b"\x00", None, None),
    ("ESC in the name", "esc\x1b[2J\x1b]0;x\x07", items((b"macaddress", mac(9).encode())),
     None, {"mac": mac(9)}),
    ("C1 in the name", "c1\u009b31m\u0085", items((b"macaddress", mac(10).encode())), None,
     {"mac": mac(10)}),
    ("bidi in the name", "bidi\u202egpjexe\u2066", items((b"macaddress", mac(11).encode())),
     None, {"mac": mac(11)}),
    ("NUL in the name", "nul\x00hidden", items((b"macaddress", mac(12).encode())), None, "any"),
    ("controls and bad UTF-8 in TXT", "odd-txt", ODD_TXT, None, {"mac": mac(8)}),
    ("63-byte labels", LONG, items((b"macaddress", mac(13).encode())), "h" * 63,
     {"mac": mac(13)}),
]


def watch_bytes(lan, argv, done, timeout=120):
    """Runs `lanpeek ... discover --watch` in the device namespace until done(stdout lines) holds,
    then interrupts it as a user would; returns (exit code, stdout bytes, stderr bytes). A watch,
    not a one-shot discover: under a flood the first answers can take longer than the settling
    time, and a one-shot run would print an empty set."""
    p = lan.popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = [], []
    readers = [threading.Thread(target=lambda s=s, b=b: b.extend(iter(s.readline, b"")))
               for s, b in ((p.stdout, out), (p.stderr, err))]
    for r in readers:
        r.start()
    try:
        wait_until(lambda: done(list(out)) or p.poll() is not None, timeout,
                   f"{argv[1:]} to show the peers")
    finally:
        code = lan.stop_process(p, signal.SIGINT, timeout=15)
        for r in readers:
            r.join(10)
    return code, b"".join(out), b"".join(err)


def strict_text(data, what):
    """Decodes output that must be valid UTF-8 and free of unsafe characters."""
    text = data.decode("utf-8")  # raises on anything that is not UTF-8
    bad = UNSAFE.search(text)
    if bad:
        raise AssertionError(f"{what}: raw U+{ord(bad.group()):04X} at {bad.start()}: "
                             f"{text[max(0, bad.start() - 40):bad.start() + 40]!r}")
    return text


class HostileLanTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = Lan(peers=5, avahi_server="cache-entries-max=32768").__enter__()
        try:
            cls._publish()
        except BaseException:
            cls.lan.close()
            raise

    @classmethod
    def _publish(cls):
        lan = cls.lan
        flood, legit, rows, claim, alone = lan.peers
        cls.driver = LibDriver(lan, LIBRARY)
        # The device advertises first, so that the claim below meets a name in use.
        assert cls.driver.register(DEVICE_NAME, DEFAULT_TYPE, mac=mac(100), product="KV") == 0
        wait_until(lambda: cls.driver.done(DEVICE_NAME, DEFAULT_TYPE) == 1, 20,
                   "the device's own advertisement to be confirmed")
        per_peer = {
            flood: [flood.service(f"fl-{i:05d}", txt=[("macaddress", mac(0x10000 + i))],
                                  claim=True) for i in range(FLOOD)],
            legit: [legit.service(LEGIT["name"], txt=[("macaddress", LEGIT["mac"]),
                                                      ("product", LEGIT["product"]),
                                                      ("fw", "4.2")])],
            rows: [], claim: [], alone: [],
        }
        for label, name, txt, host, _ in TABLE:
            peer = alone if name in ON_A_HOST_OF_ITS_OWN else rows
            per_peer[peer].append(peer.service(name, txt_raw=txt,
                                               host=host, addresses=[peer.addr]))
        lan.publish(per_peer, timeout=120)
        assert cls.driver.init() == 0
        # The claimed name is on the LAN whoever holds it at the moment, so it must be listed too.
        must = ({LEGIT["name"], DEVICE_NAME}
                | {row[1] for row in TABLE if isinstance(row[4], dict)})
        box = {}
        started = time.monotonic()

        def listed():
            box["p"] = cls.driver.peers()
            if "must" not in box and must <= set(box["p"]):
                box["must"] = time.monotonic() - started
            return (must <= set(box["p"])
                    and sum(n.startswith("fl-") for n in box["p"]) >= FLOOD)
        try:
            wait_until(listed, 240, "the library to list every peer it must")
            print(f"the legitimate peers listed after {box['must']:.1f} s, every peer of a flood "
                  f"of {FLOOD} after {time.monotonic() - started:.1f} s", file=sys.stderr)
        except Exception as e:
            seen = set(box.get("p", {}))
            log = [line for line in cls.driver.log_text().splitlines()
                   if any(name in line for name in must - seen)]
            if lan.want_avahi:
                # A name the daemon itself does not list never reached the library.
                known = {e["name"] for e in lan.avahi_browse()}
                log.append(f"the daemon lists {sorted(map(repr, (must - seen) & known))} "
                           "of them")
            raise AssertionError(f"{e}: missing {sorted(map(repr, must - seen))}, "
                                 f"{sum(n.startswith('fl-') for n in seen)} of the flood; "
                                 "what the library said of them:\n" + "\n".join(log[-40:])) from e
        cls.snapshot = box["p"]
        # Announced without probing, as a responder that takes the name whatever it costs. Only
        # once the flood has been taken in: a daemon drops packets on its socket while it works
        # through a burst of thousands of answers, and a claim lost there would never come back
        # as a conflict.
        claim.publish_many([claim.service(DEVICE_NAME, txt=[("macaddress", mac(101))],
                                          claim=True)])

    @classmethod
    def tearDownClass(cls):
        try:
            code = cls.driver.close()
            if code != 0:
                raise AssertionError(f"driver exited {code}: {cls.driver.log_text()[-3000:]}")
        finally:
            cls.lan.close()

    def test_library_reports_each_hostile_peer_soundly(self):
        peers = self.snapshot
        legit = peers[LEGIT["name"]]
        self.assertEqual((legit["mac"], legit["ip"], legit["product"], legit["txt"]),
                         (LEGIT["mac"], "198.18.1.2", LEGIT["product"], LEGIT["txt"]))
        for label, name, _, _, expect in TABLE:
            with self.subTest(label):
                if expect is None:
                    self.assertNotIn(name, peers)
                    continue
                if expect == "any":
                    continue
                p = peers[name]
                self.assertEqual(p["mac"], expect["mac"])
                self.assertEqual(p["ip"], "198.18.1.3")
                if "txt_keys" in expect:
                    self.assertEqual(len(p["txt"]), expect["txt_keys"])
                if "txt" in expect:
                    self.assertEqual(p["txt"], expect["txt"])
        self.assertEqual(peers["big-txt"]["txt"]["f33"], "v" * 250)
        self.assertEqual(peers["odd-txt"]["txt"]["esc"], "\x1b]0;owned\x07\x1b[2J")
        # Whichever occurrence wins, the record holds one MAC that came with it.
        if "dup-keys" in peers:
            self.assertIn(peers["dup-keys"]["mac"], {mac(5), "02FFFFFFFF21"})
        self.assertEqual(sum(n.startswith("fl-") for n in peers), FLOOD)

    def test_descriptors_threads_and_memory_stay_bounded(self):
        pid = self.driver.proc.pid
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f)
        rss_kb = int(status["VmHWM"].split()[0])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        threads = int(status["Threads"])
        print(f"with a flood of {FLOOD}: peak RSS {rss_kb / 1024:.1f} MiB, {fds} descriptors, "
              f"{threads} threads", file=sys.stderr)
        # Python itself is about 10 MB; 5000 cached peers took about 33 MB in all.
        self.assertLess(rss_kb, 128 * 1024)
        self.assertLess(fds, 32)
        self.assertLess(threads, 10)

    def test_command_output_is_valid_and_inert(self):
        must = {LEGIT["name"]} | {row[1] for row in TABLE if isinstance(row[4], dict)}

        def names_in(lines):
            return {json.loads(line)["name"] for line in lines}  # strict: raw controls fail
        code, out, err = watch_bytes(self.lan, [LANPEEK, "discover", "--watch", "--json"],
                                     lambda lines: must <= names_in(lines))
        self.assertEqual(code, 0, err[-2000:])
        objects = {}
        for line in strict_text(out, "--json output").splitlines():
            o = json.loads(line)
            objects[o["name"]] = o
        for label, name, _, _, expect in TABLE:
            if isinstance(expect, dict):
                with self.subTest(label):
                    self.assertEqual(objects[name]["mac"], expect["mac"])
        self.assertEqual(objects["odd-txt"]["txt"]["bad"], "\xff\xfe\xc0\xaf")  # as Latin-1
        self.assertEqual(objects["odd-txt"]["txt"]["c1"], "\u009b31m")

        shown = {LEGIT["name"], "bidi\\u202Egpjexe\\u2066", "c1\\u009B31m\\u0085",
                 "esc\\x1B[2J\\x1B]0;x\\x07", "odd-txt"}

        def rows_of(lines):
            # TIME CHANGE NAME  MAC  IP  PRODUCT  TXT
            return {line.split(b" ")[2].decode("utf-8", "replace"): line for line in lines}
        code, out, err = watch_bytes(self.lan, [LANPEEK, "-v", "discover", "--watch"],
                                     lambda lines: shown <= set(rows_of(lines)))
        self.assertEqual(code, 0, err[-2000:])
        strict_text(out, "text output")
        strict_text(err, "-v log lines")
        odd = rows_of(out.splitlines())["odd-txt"].decode()
        for text in ("esc=\\x1B]0;owned\\x07\\x1B[2J", "c1=\\u009B31m", "bidi=\\u202Eexe.txt",
                     "bad=\\xFF\\xFE\\xC0\\xAF", "k\\x1Bey=v"):
            self.assertIn(text, odd)

    def test_own_name_claimed_by_a_peer(self):
        # The claim must come back to the device as a conflict (an error, or a rename as dns_sd.h
        # does), not be taken for a confirmation;
        # the device retries (a retry may win while the claimer's rate limit keeps it quiet, so
        # the state at any one moment is not asserted), and discovery lists the name as the LAN
        # has it.
        # On a loaded machine the daemon may take a while to see the claim among the flood.
        def conflict_reported():
            log = self.driver.log_text()
            return (f"register call for {DEVICE_NAME} {DEFAULT_TYPE}. failed: -65548" in log
                    or f"{DEVICE_NAME}.{DEFAULT_TYPE} renamed to {DEVICE_NAME} (2) after a "
                    "name conflict" in log)
        try:
            wait_until(conflict_reported, 60, "the claim to come back as a conflict")
        except Exception as e:
            raise AssertionError(self.driver.log_text()[-2000:]) from e
        self.assertIn(self.driver.done(DEVICE_NAME, DEFAULT_TYPE), (0, 1))
        self.assertIn(self.snapshot[DEVICE_NAME]["mac"], {mac(100), mac(101)})


# The hostile DNS server's zone: site.example, TTL 1 s (every set asked again each second),
# with "Cam 2" on a host of another zone and "Bait" whose SRV answer carries addresses
# for that host; and 100 instances on 10 hosts, for some 200 queries to count ports in.
DNS_TYPE = "_kelo-video._tcp"
DNS_ZONE = "site.example"
CAM2_HOST = "cam2.other.example"
CAM2_TRUE, CAM2_FORGED = "198.19.129.99", "198.19.129.66"
PORT_PEERS = [f"p{i:03d}" for i in range(100)]


def dns_table():
    t, zone = DNS_TYPE, DNS_ZONE
    ptr = f"{t}.{zone}"

    def rr(owner, rtype, data, ttl=1):
        return [owner, rtype, ttl, data]

    table = {
        f"{ptr}|PTR": {"answer": [rr(ptr, "PTR", f"{n}.{ptr}")
                                  for n in ["Cam 2", "Bait", *PORT_PEERS]]},
        f"cam 2.{ptr}|SRV": {"answer": [rr(f"Cam 2.{ptr}", "SRV", f"0 0 80 {CAM2_HOST}")]},
        f"bait.{ptr}|SRV": {
            "answer": [rr(f"Bait.{ptr}", "SRV", f"0 0 81 bait.{zone}")],
            "additional": [rr(f"bait.{zone}", "A", "198.19.129.50"),
                           rr(CAM2_HOST, "A", CAM2_FORGED, ttl=86400),
                           rr(CAM2_HOST, "AAAA", "2001:db8:66::66", ttl=86400)]},
        # Not asked again during the test, so a forged record would have nothing to race.
        f"{CAM2_HOST}|A": {"answer": [rr(CAM2_HOST, "A", CAM2_TRUE, ttl=60)]},
        f"bait.{zone}|A": {"answer": [rr(f"bait.{zone}", "A", "198.19.129.50")]},
    }
    for name in ("Cam 2", "Bait", *PORT_PEERS):
        table[f"{name.lower()}.{ptr}|TXT"] = {"answer": [rr(f"{name}.{ptr}", "TXT", ["a=1"])]}
    for i, name in enumerate(PORT_PEERS):
        table[f"{name}.{ptr}|SRV"] = {"answer": [rr(f"{name}.{ptr}", "SRV",
                                                    f"0 0 80 ph{i % 10}.{zone}")]}
    for i in range(10):
        table[f"ph{i}.{zone}|A"] = {"answer": [rr(f"ph{i}.{zone}", "A", f"198.19.129.{i + 1}")]}
    soa = {"authority": [[zone, "SOA", 1, 1]]}
    for host in [f"bait.{zone}", CAM2_HOST, *[f"ph{i}.{zone}" for i in range(10)]]:
        table[f"{host}|AAAA"] = soa
    return table


def check_additional_outside_the_zone(test, driver, server):
    events = [e for e in driver.lines() if e.get("instance") == "Cam 2" and "event" in e]
    test.assertTrue(events)
    for e in events:
        test.assertEqual((e["ipv4"], e["ipv6"]), ([CAM2_TRUE], []), e)
    test.assertEqual(driver.peers()["Bait"]["ipv4"], ["198.19.129.50"])  # in the zone: taken
    test.assertTrue(any(q["name"] == CAM2_HOST and q["type"] == "A" for q in server.queries()))


def check_source_ports(test, driver, server):
    udp = [q for q in server.queries() if q["transport"] == "udp"]
    test.assertGreaterEqual(len(udp), 200)
    ports = len({q["port"] for q in udp[:200]})
    print(f"{ports} distinct source ports in 200 queries", file=sys.stderr)
    test.assertGreaterEqual(ports, 190)


# label, check(test, driver, server) once the driver has seen the zone through a few refreshes
DNS_TABLE = [
    ("additional A record for another zone's known host", check_additional_outside_the_zone),
    ("a fresh source port per query", check_source_ports),
]


# The unicast engine is the same in every build; the embedded build does not build its driver.
@unittest.skipIf(EMBEDDED, "the unicast engine is tested in the avahi build")
class HostileDnsTest(unittest.TestCase):
    def test_hostile_dns_server(self):
        with Lan(peers=0, avahi=False) as lan, DnsSite(lan, DNS_ZONE) as site:
            site.start()
            server = HostileDns(site, dns_table())
            d = UnicastDriver(lan, "browse", "-t", DNS_TYPE, "-d", DNS_ZONE, "-s", server.server,
                              "--min-refresh-ms", "500")
            d.wait_peers({"Cam 2", "Bait", *PORT_PEERS}, 20, "the hostile zone's instances")
            # Bait's forged records come back with every refresh of its SRV set.
            bait = f"bait.{DNS_TYPE}.{DNS_ZONE}".lower()
            wait_until(lambda: sum(q["name"] == bait and q["type"] == "SRV"
                                   for q in server.queries()) >= 3, 10, "refreshes of Bait")
            for label, check in DNS_TABLE:
                with self.subTest(label):
                    check(self, d, server)
            self.assertEqual(d.stop(), 0)


SERVICE = DEFAULT_TYPE + ".local"
ATTACKER = "198.18.1.66"


class Forger:
    """mdns_forge.py in a namespace of its own: the hostile host."""

    def __init__(self, lan):
        peer = lan.add_peer(addr=ATTACKER, agent=False)
        self.proc = lan.popen_in(peer.ns, [PYTHON, os.path.join(HERE, "mdns_forge.py")],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=None,
                                 text=True)
        self.out = Lines(self.proc.stdout)
        self.out.wait_for(lambda line: True, 10, "the forger to start")

    def call(self, op, timeout=60, **args):
        start = len(self.out.snapshot())
        self.proc.stdin.write(json.dumps(dict(args, op=op)) + "\n")
        self.proc.stdin.flush()
        i = self.out.wait_for(lambda line: True, timeout, f"the forger's {op}", start=start)
        return json.loads(self.out.snapshot()[i])


def instance(name):
    return f"{name}.{SERVICE}"


def hijack(name, port=9):
    """One forged announcement of the instance: flush SRV and TXT, and the thief's address."""
    return [{"name": instance(name), "type": "SRV", "ttl": 120, "flush": True, "port": port,
             "target": "thief.local"},
            {"name": instance(name), "type": "TXT", "ttl": 4500, "flush": True,
             "txt": items((b"macaddress", b"0AFFFFFFFF01")).hex()},
            {"name": "thief.local", "type": "A", "ttl": 120, "flush": True, "addr": ATTACKER}]


def goodbye(name):
    return [{"name": SERVICE, "type": "PTR", "ttl": 0, "target": instance(name)}]


class Advertise:
    """`lanpeek advertise NAME [ARGS]` in the device namespace, its output read as it comes."""

    def __init__(self, lan, name, *args, confirmed=True):
        """confirmed: returns once the name is confirmed (else at once)."""
        self.lan = lan
        self.proc = lan.popen([LANPEEK, "advertise", name, *args], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
        self.out = Lines(self.proc.stdout)
        if confirmed:
            self.out.wait_for(lambda line: "confirmed" in line, 20, f"{name} to be confirmed")

    def text(self):
        return "".join(self.out.snapshot())

    def stop(self):
        return self.lan.stop_process(self.proc, signal.SIGINT, timeout=15)


class AttackTest(unittest.TestCase):
    """What a hostile host may send against a real peer, one case per attack: a flood that fills
    the tables, a forged claim on a name or a forged goodbye, and a storm of conflicts. Most of
    the cases are about our own mDNS engine, and run in the daemonless build; the flood also runs
    on avahi-daemon, since the browse's share-out is above the backend."""

    @classmethod
    def setUpClass(cls):
        cls.lan = Lan(peers=0, avahi_server="cache-entries-max=32768").__enter__()
        try:
            cls.real = cls.lan.add_peer()
            cls.observer = cls.lan.add_peer()
            cls.forger = Forger(cls.lan)
        except BaseException:
            cls.lan.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lan.close()

    def test_attacks(self):
        only = os.environ.get("LANPEEK_HOSTILE_ONLY", "")
        for label, run, embedded_only in ATTACKS:
            if (embedded_only and not EMBEDDED) or only not in label:
                continue
            with self.subTest(label):
                run(self)

    def flood_hides_no_real_peer(self):
        # The browse holds 1,024 peers: a flood of 1,100 fills it, and real peers that come
        # during and after it must still be listed within seconds. LANPEEK_HOSTILE_HUGE=N
        # floods with N services instead (100,000 fill the daemonless engine's cache too).
        half = int(os.environ.get("LANPEEK_HOSTILE_HUGE", "1100")) // 2
        watch = Watch(self.lan, "--all", "-v")
        try:
            # A peer listed before the flood, which must stay listed through it.
            self.real.publish("cam-before", port=8079)
            wait_until(lambda: "cam-before" in watch.state(), 20, "the peer before the flood")
            self.forger.call("flood", count=half, prefix="fa-", timeout=300)
            start = time.monotonic()  # the peer's own probing (about a second) included
            self.real.publish("cam-during", port=8080)
            self.forger.call("flood", count=half, prefix="fb-", timeout=300)
            wait_until(lambda: "cam-during" in watch.state(), 30, "the peer that came during it")
            during = time.monotonic() - start
            wait_until(lambda: len(watch.state()) >= 1000, 60, "the flood to fill the browse")
            start = time.monotonic()
            self.real.publish("cam-after", port=8081)
            wait_until(lambda: "cam-after" in watch.state(), 30, "the peer that came after it")
            after = time.monotonic() - start
            print(f"flood of {2 * half}: a real peer published during it listed after "
                  f"{during:.1f} s, one published after it after {after:.1f} s", file=sys.stderr)
            self.assertLess(after, 10)
            self.assertIn("cam-during", watch.state())
            self.assertIn("cam-before", watch.state())
            self.assertFalse([c for c in watch.changes()
                              if c["change"] == "-" and c["name"].startswith("cam-")])
            self.assertEqual(watch.state()["cam-after"]["port"], 8081)
            wait_until(lambda: "its most" in "".join(watch.err.snapshot()), 10,
                       "the cap's log line")
        finally:
            watch.stop()
            self.real.unpublish_all()

    def observer_watch(self):
        """`lanpeek discover --all --watch --json` on the observer's host, this engine as
        another device on the LAN runs it: the process and its output lines."""
        proc = self.lan.popen_in(self.observer.ns, [LANPEEK, "discover", "--all", "--watch",
                                                    "--json"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=None)
        return proc, Lines(proc.stdout)

    def claim_once_is_defended(self):
        proc, lines = self.observer_watch()
        try:
            for args in (["--port", "8080"], []):
                port = 8080 if args else 80
                with self.subTest(args=args):
                    self.one_claim(lines, args, port)
        finally:
            self.lan.stop_process(proc, signal.SIGINT)

    def one_claim(self, lines, args, port):
        def legit_port():
            state = {}
            for line in lines.snapshot():
                o = json.loads(line)
                state[o["name"]] = None if o["change"] == "-" else o["port"]
            return state.get("Legit")
        adv = Advertise(self.lan, "Legit", *args)
        try:
            wait_until(lambda: legit_port() == port, 20, "the observer to list Legit")
            sent = self.forger.call("send", packets=[hijack("Legit")])["sent"]
            wrong = []

            def settled():
                if legit_port() != port:
                    wrong.append(time.monotonic())
                return time.monotonic() - sent > 4
            wait_until(settled, 10, "four seconds of the observer's view", interval=0.02)
            recovered = (wrong[-1] - sent) if wrong else 0.0
            print(f"hijack ({' '.join(args) or 'singleton'}): the observer lists the true "
                  f"port again {recovered:.2f} s after the forgery", file=sys.stderr)
            self.assertLess(recovered, 2)
            self.assertEqual(legit_port(), port)
            self.assertNotIn("renamed", adv.text())
        finally:
            self.assertEqual(adv.stop(), 0)

    def claim_kept_up_renames_and_says_so(self):
        for args in (["--port", "8080"], []):
            with self.subTest(args=args):
                name = "Taken" + ("P" if args else "S")
                adv = Advertise(self.lan, name, *args)
                try:
                    # The thief claims the name, and answers every probe for a while.
                    self.forger.call("steal", seconds=2, suffix=SERVICE, claim=[hijack(name)])
                    adv.out.wait_for(lambda line: "renamed to" in line, 20,
                                     "advertise to report the rename")
                    self.assertIn(f"renamed to {name} (", adv.text())
                finally:
                    adv.stop()

    def forged_goodbyes_remove_nothing(self):
        self.real.publish("cam-bye", port=8082)
        watch = Watch(self.lan, "--all")
        try:
            wait_until(lambda: "cam-bye" in watch.state(), 20, "cam-bye to be listed")
            # One forged goodbye a second: each asks the peer for its record, which it answers.
            self.forger.call("send", packets=[goodbye("cam-bye")] * 5, interval=1.0)
            time.sleep(2)
            gone = [c for c in watch.changes() if c["change"] == "-"]
            self.assertEqual(gone, [])
        finally:
            watch.stop()
            self.real.unpublish_all()
        # Goodbyes for our own service: we announce it again, and the observer keeps it.
        adv = Advertise(self.lan, "Mine", "--port", "8083")
        try:
            self.observer.wait_seen(lambda s: "Mine" in s, what="the observer to see Mine")
            self.forger.call("send", packets=[goodbye("Mine")])
            time.sleep(3)
            self.assertIn("Mine", self.observer.seen())
        finally:
            self.assertEqual(adv.stop(), 0)

    def conflict_storm_slows_down(self):
        # A thief answers every probe: past 15 conflicts in 10 s each probe waits, 5 s, then
        # longer each time.
        adv = Advertise(self.lan, "Storm", "--port", "8084", confirmed=False)
        try:
            got = self.forger.call("steal", seconds=12, suffix=SERVICE, timeout=30)
        finally:
            adv.stop()
        probed = [(n, t) for n, t in zip(got["names"], got["times"]) if n.startswith("Storm")]
        names, times = [n for n, _ in probed], [t for _, t in probed]
        print(f"conflict storm: {len(names)} names probed in 12 s", file=sys.stderr)
        self.assertGreaterEqual(len(names), 15)
        self.assertLessEqual(len(names), 16)
        if len(times) >= 16:
            self.assertGreaterEqual(times[15] - times[14], 4.5)


ATTACKS = [
    # label, case, daemonless build only
    ("a flood of 1,100 fake services", AttackTest.flood_hides_no_real_peer, False),
    ("one forged flush SRV+TXT for our service", AttackTest.claim_once_is_defended, True),
    ("a claim kept up through our probe", AttackTest.claim_kept_up_renames_and_says_so, True),
    ("forged goodbyes for a live peer and for us", AttackTest.forged_goodbyes_remove_nothing,
     True),
    ("a probe conflict storm", AttackTest.conflict_storm_slows_down, True),
]


if __name__ == "__main__":
    main()
