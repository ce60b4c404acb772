#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Browser and service handles on a real daemon (or none, on the daemonless build), driven
through the Python binding: what a browser reports of a zeroconf peer (port, host, addresses)
and of its goodbye, a service whose name is taken renamed and seen so by a peer, and a TXT
update that peers see in place."""

import json
from datetime import datetime
import os
import subprocess
import sys
import time
import unittest

from avahipeer import AvahiPeer
from lantest import LANPEEK, LIBRARY, Watch, main
from lanharness import Lan, Lines, sh, wait_until

PYTHON_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")
TYPE = "_http._tcp"


def avahi_sees(lan, type_, names, avahi=None):
    """Waits until avahi-browse -rpt resolves every instance in names; returns its entries. It
    runs in the device, or, with no daemon there (the daemonless build), beside the daemon of
    avahi (an AvahiPeer; a new one when None)."""
    if lan.want_avahi:
        return lan.wait_avahi_sees(type_, names)
    view = (avahi or AvahiPeer(lan)).wait_sees(type_, lambda v: set(names) <= set(v),
                                               what=f"avahi-browse to resolve {sorted(names)}")
    return [e for entries in view.values() for e in entries]


def since(event, sent):
    """Seconds from sent (time.time()) to the event's ISO 8601 time."""
    return datetime.fromisoformat(event["time"]).timestamp() - sent


class Binding:
    """`python3 -m lanpeek ARGS` in the device namespace; its JSON lines as they arrive."""

    def __init__(self, lan, *args, stdin=None):
        env = lan.dev_env({"PYTHONPATH": PYTHON_DIR, "LANPEEK_LIBRARY": LIBRARY})
        self.proc = lan.popen(["/usr/bin/python3", "-m", "lanpeek", *args], env=env, text=True,
                              stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr)

    def wait(self, predicate, what, timeout=20, start=0):
        try:
            i = self.out.wait_for(lambda line: predicate(json.loads(line)), timeout, what, start)
        except Exception:
            raise AssertionError(f"{what}: stderr {self.err.snapshot()}")
        return i, json.loads(self.out.snapshot()[i])

    def lines(self):
        return [json.loads(line) for line in self.out.snapshot()]


class HandlesTest(unittest.TestCase):
    def test_browser_reports_port_host_addresses_and_goodbye(self):
        with Lan(peers=1) as lan:
            peer = lan.peers[0]
            watch = Binding(lan, "watch", "-t", TYPE)
            peer.publish("web-1", TYPE, port=8080, txt={"path": "/index", "Path": "/other"})
            i, added = watch.wait(lambda e: e["event"] == "added" and e["name"] == "web-1",
                                  "ADDED web-1")
            self.assertEqual(added["port"], 8080)
            self.assertEqual(added["host"], peer.host + ".local.")
            self.assertEqual(added["ipv4"], [peer.addr])
            self.assertEqual(added["interface"], lan.iface)
            self.assertEqual(added["txt"], {"path": "/index"})

            sent = time.time()
            peer.unpublish("web-1", TYPE)
            # A bound far below the record's TTL: the goodbye, not an expiry, removed it.
            _, removed = watch.wait(lambda e: e["event"] == "removed", "REMOVED web-1",
                                    timeout=15, start=i + 1)
            print(f"goodbye -> REMOVED: {since(removed, sent):.3f} s")
            self.assertEqual(removed["name"], "web-1")
            self.assertEqual([e["event"] for e in watch.lines()], ["added", "removed"])

    def test_txt_and_port_changes_are_one_changed_each(self):
        # Each wait is far below the 96 s refresh: the peer's watch brought the change. The
        # changes come over a second after the last announcement: avahi-daemon keeps a record
        # that changes sooner beside the old one, and its open resolver goes on reporting the
        # old one (until the refresh resolves again).
        with Lan(peers=1) as lan:
            peer = lan.peers[0]
            watch = Binding(lan, "watch", "-t", TYPE)
            peer.publish("web-1", TYPE, port=8080, txt={"v": "1"})
            i, _ = watch.wait(lambda e: e["event"] == "added", "ADDED web-1")
            for what, port, txt in (("TXT", 8080, {"v": "2"}), ("port", 8081, {"v": "2"})):
                time.sleep(1.5)
                sent = time.time()
                peer.publish("web-1", TYPE, port=port, txt=txt)  # an update: announced again
                i, changed = watch.wait(lambda e: e["event"] != "added", f"{what} CHANGED",
                                        timeout=5, start=i + 1)
                print(f"new {what} -> CHANGED: {since(changed, sent):.3f} s")
                self.assertEqual((changed["event"], changed["port"], changed["txt"]),
                                 ("changed", port, txt))
            # The same records announced again are no change.
            peer.publish("web-1", TYPE, port=8081, txt={"v": "2"})
            time.sleep(3)
            self.assertEqual([e["event"] for e in watch.lines()], ["added", "changed", "changed"])

    def test_ipv6_addresses_of_a_dual_stack_peer(self):
        # The IPv6 addresses live only in the peer's records (no IPv6 traffic crosses the LAN):
        # a documentation prefix and a link-local one.
        with Lan(peers=1) as lan:
            peer = lan.peers[0]
            watch = Binding(lan, "watch", "-t", TYPE)
            peer.publish("dual", TYPE, port=8443,
                         addresses=[peer.addr, "fe80::5", "2001:db8::5"])
            _, added = watch.wait(lambda e: e["event"] in ("added", "changed") and
                                  len(e.get("ipv6", [])) == 2, "both IPv6 addresses")
            self.assertEqual(added["ipv4"], [peer.addr])
            self.assertEqual(added["ipv6"], ["2001:db8::5", f"fe80::5%{lan.iface}"])

    def test_peers_of_an_interface_that_goes_away_are_removed(self):
        with Lan(peers=1) as lan:
            peer = lan.peers[0]
            watch = Binding(lan, "watch", "-t", TYPE)
            peer.publish("web-1", TYPE, port=8080)
            peer.publish("web-2", TYPE, port=8081)
            i, _ = watch.wait(lambda e: e["event"] == "added" and e["name"] == "web-2",
                              "ADDED web-2")
            watch.wait(lambda e: e["event"] == "added" and e["name"] == "web-1", "ADDED web-1")
            sent = time.time()
            sh(["ip", "-n", lan.dev_ns, "link", "del", lan.iface])
            # Far below the records' TTL: the interface's loss, not an expiry, removed them.
            for name in ("web-1", "web-2"):
                _, removed = watch.wait(lambda e: e["event"] == "removed" and e["name"] == name,
                                        f"REMOVED {name}", timeout=10)
                print(f"interface gone -> REMOVED {name}: {since(removed, sent):.3f} s")

    def test_taken_name_is_renamed_and_txt_updates_in_place(self):
        with Lan(peers=2) as lan:
            owner, viewer = lan.peers
            owner.publish("Shared Name", TYPE, port=81, txt={"who": "owner"})
            if lan.want_avahi:
                lan.wait_avahi_sees(TYPE, ["Shared Name"])
            adv = Binding(lan, "advertise", "Shared Name", "-t", TYPE, "--port", "8081",
                          "--txt", "v=1", stdin=subprocess.PIPE)
            _, state = adv.wait(lambda e: e.get("state") in ("registered", "renamed", "conflict"),
                                "the registration")
            self.assertEqual(state, {"state": "renamed", "name": "Shared Name (2)"})
            seen = viewer.wait_seen(lambda s: "Shared Name (2)" in s, TYPE,
                                    what="the viewer to see the renamed service")
            self.assertEqual(seen["Shared Name (2)"]["port"], 8081)
            self.assertEqual(seen["Shared Name"]["txt"], {"who": "owner"})

            gone = []

            def updated(services):
                if "Shared Name (2)" not in services:
                    gone.append(True)
                return services.get("Shared Name (2)", {}).get("txt") == {"v": "2"}
            adv.proc.stdin.write("txt v=2\n")
            adv.proc.stdin.flush()
            viewer.wait_seen(updated, TYPE, what="the viewer to see the new TXT")
            self.assertEqual(gone, [], "the service was withdrawn for the update")
            states = [e["state"] for e in adv.lines()]
            self.assertEqual(states, ["renamed", "txt-set"])
            adv.proc.stdin.close()
            wait_until(lambda: adv.proc.poll() is not None, 10, "the advertiser to exit")
            self.assertEqual(adv.proc.returncode, 0, adv.err.snapshot())


class DescriptorTest(unittest.TestCase):
    def test_descriptors_do_not_grow_with_the_peers(self):
        # More services than a browser keeps resolves open for (256): every one of them a
        # request of the daemon, none of them a descriptor of the process.
        n = 300
        with Lan(peers=1) as lan:
            peer, = lan.peers
            lan.publish({peer: [peer.service(f"many-{i:03d}", TYPE, port=1000 + i, claim=True)
                                for i in range(n)]}, timeout=120)
            w = Watch(lan, "--all", "-t", TYPE)
            w.wait_names({f"many-{i:03d}" for i in range(n)}, 120)
            fds = len(os.listdir(f"/proc/{w.proc.pid}/fd"))
            print(f"lanpeek discover --watch with {n} peers: {fds} descriptors", file=sys.stderr)
            self.assertLessEqual(fds, 32)
            self.assertEqual(w.stop(), 0)


class CliTest(unittest.TestCase):
    def test_discover_all_lists_what_avahi_browse_lists(self):
        with Lan(peers=2) as lan:
            a, b = lan.peers
            lan.publish({a: [a.service("web-a", TYPE, port=8080, txt={"path": "/"})],
                         b: [b.service("web-b", TYPE, port=8081),
                             b.service("cam-b", TYPE, port=8082,
                                       txt={"macaddress": "021a2b3c4d5e"})]})
            seen = avahi_sees(lan, TYPE, ["web-a", "web-b", "cam-b"])
            r = lan.run([LANPEEK, "discover", "-t", TYPE, "--all", "--json"], timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            found = {o["name"]: o for o in map(json.loads, r.stdout.splitlines())}
            self.assertEqual(set(found), {e["name"] for e in seen})
            for e in seen:
                o = found[e["name"]]
                self.assertEqual((o["port"], o["host"], o["interface"]),
                                 (e["port"], e["host"] + ".", lan.iface))
                self.assertIn(e["address"], o["ipv4"])
            self.assertEqual(found["cam-b"]["mac"], "021A2B3C4D5E")
            table = lan.run([LANPEEK, "discover", "-t", TYPE, "--all"], timeout=30).stdout
            self.assertEqual(table.splitlines()[0].split(),
                             ["NAME", "HOST", "PORT", "IP", "INTERFACE", "MAC", "PRODUCT", "TXT"])

    def test_subtype_browse_lists_only_the_subtypes_instances(self):
        with Lan(peers=0) as lan:
            # The daemon publishes for its own namespace (the device's, or with no daemon there,
            # a peer's): one instance with the subtype, one without.
            avahi = None if lan.want_avahi else AvahiPeer(lan)
            for argv in (["--subtype", f"_printer._sub.{TYPE}", "with-sub", TYPE, "631"],
                         ["without-sub", TYPE, "80"]):
                (avahi or lan).popen(["avahi-publish", "-s", *argv], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            avahi_sees(lan, TYPE, ["with-sub", "without-sub"], avahi)
            r = lan.run([LANPEEK, "discover", "-t", f"_printer._sub.{TYPE}", "--all", "--json",
                         "--timeout", "5"], timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            found = [json.loads(line) for line in r.stdout.splitlines()]
            self.assertEqual([(o["name"], o["port"]) for o in found], [("with-sub", 631)])

    def test_watch_prints_events_and_no_rename_fails_on_a_taken_name(self):
        with Lan(peers=1) as lan:
            peer = lan.peers[0]
            watch = lan.popen([LANPEEK, "discover", "-t", TYPE, "--all", "--watch", "--json"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            out = Lines(watch.stdout)
            peer.publish("web-1", TYPE, port=8080)
            i = out.wait_for(lambda line: json.loads(line).get("change") == "+", 20, "a + line")
            self.assertEqual(json.loads(out.snapshot()[i])["port"], 8080)
            peer.unpublish("web-1", TYPE)
            out.wait_for(lambda line: json.loads(line).get("change") == "-", 10, "a - line",
                         start=i + 1)
            lan.stop_process(watch)

            peer.publish("Taken", TYPE)
            if lan.want_avahi:
                lan.wait_avahi_sees(TYPE, ["Taken"])
            r = lan.run([LANPEEK, "advertise", "Taken", "-t", TYPE, "--port", "8081",
                         "--no-rename"], timeout=30)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("the name is taken", r.stderr)


if __name__ == "__main__":
    main()
