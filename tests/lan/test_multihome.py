#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A device on two subnets (two bridges) and a peer on both: the peer is one peer with an
address on each interface, and cutting one of the device's links leaves it CHANGED, with the
other interface's address. What the device advertises is seen on each subnet with that
subnet's address only, two interfaces of the device on one subnet are one host, and a
service's interface lists choose where it is announced, an interface plugged in later too.
Both backends: through avahi-daemon, and the embedded engine."""

import json
import os
import signal
import subprocess
import sys
import time
import unittest

from avahipeer import AvahiPeer
from lantest import LANPEEK, LIBRARY, Watch, main
from lanharness import DEVICE_ADDR, PREFIX_LEN, SUBNET_DEVICE_ADDR, Lan, Lines, wait_until

PYTHON_ENV = {"PYTHONPATH": os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                         "python"), "LANPEEK_LIBRARY": LIBRARY}

MAC, MAC_DEV = "021a2b3c4d21", "021a2b3c4d2f"
TYPE = "_kelo-video._tcp"
DEV_TYPE = "_kelo-dev._tcp"


# A service of the binding with interface lists, until its stdin closes; prints its states.
SERVICE = """
import json, select, sys, lanpeek
s = lanpeek.Service(sys.argv[1], "%s", 80, txt={"macaddress": "%s"},
                    callback=lambda state, name: print(state, name, flush=True),
                    interfaces=json.loads(sys.argv[2]), exclude_interfaces=json.loads(sys.argv[3]))
while not select.select([sys.stdin], [], [], 0)[0]:
    lanpeek.iterate(0.2)
s.close()
""" % (DEV_TYPE, MAC_DEV)


def advertise(lan):
    """lanpeek advertise dev-svc (a service handle), returned once its name is confirmed, with
    its output."""
    proc = lan.popen([LANPEEK, "advertise", "dev-svc", "-t", DEV_TYPE, "-m", MAC_DEV,
                      "--port", "8080"],
                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = Lines(proc.stdout)
    out.wait_for(lambda line: "confirmed as" in line, 20, "the service to be confirmed")
    return proc, out


class MultiHomeTest(unittest.TestCase):
    def test_a_peer_on_both_subnets_is_one_peer_until_it_is_on_neither(self):
        # The daemon heeds a link's carrier only when told to (the embedded engine always does).
        with Lan(peers=0, avahi_all_interfaces=True, avahi_server="use-iff-running=yes") as lan:
            bridge = lan.add_subnet()
            lan.plug_device("eth1", bridge)
            peer = AvahiPeer(lan, subnet=bridge)
            svc = peer.publish("cam-m", TYPE, 80, [f"macaddress={MAC}"])
            watch = Watch(lan, "--all", "-4")
            try:
                both = {(peer.addr, "eth0"), (peer.addr2, "eth1")}

                def pairs():
                    cam = watch.state().get("cam-m")
                    return cam and {(a["address"], a["interface"]) for a in cam["addresses"]}
                wait_until(lambda: pairs() == both, 20, "cam-m with an address on each interface")
                cam = watch.state()["cam-m"]
                self.assertEqual(sorted(cam["ipv4"]), sorted([peer.addr, peer.addr2]))
                self.assertEqual([c["change"] for c in watch.changes()][0], "+")
                self.assertNotIn("-", [c["change"] for c in watch.changes()])

                # The table has a row per interface, each with that interface's address.
                r = lan.run([LANPEEK, "discover", "--all", "-4", "--timeout", "4"])
                self.assertEqual(r.returncode, 0, r.stderr)
                rows = [line.split() for line in r.stdout.splitlines()[1:]]
                self.assertEqual(sorted((row[3], row[4]) for row in rows if row[0] == "cam-m"),
                                 sorted(both))

                # A link cut: the peer stays, with the address of the other subnet.
                lines = len(watch.out.snapshot())
                t0 = time.monotonic()
                lan.set_link(lan.dev_ns, "eth1", False)
                wait_until(lambda: pairs() == {(peer.addr, "eth0")}, 10,
                           "cam-m to lose its eth1 address")
                print(f"link cut: changed after {time.monotonic() - t0:.2f}s", file=sys.stderr)
                self.assertEqual({c["change"] for c in watch.changes(lines)}, {"~"})
                self.assertEqual(watch.state()["cam-m"]["interface"], "eth0")

                # Gone from both: removed.
                peer.unpublish(svc)
                watch.wait_names([], timeout=10, what="cam-m to go")
                self.assertEqual(watch.changes()[-1]["change"], "-")
            finally:
                self.assertEqual(watch.stop(), 0)

    def test_per_interface_views_from_the_binding(self):
        """The binding's option keeps one peer per interface; by default it is one."""
        with Lan(peers=0, avahi_all_interfaces=True) as lan:
            bridge = lan.add_subnet()
            lan.plug_device("eth1", bridge)
            peer = AvahiPeer(lan, subnet=bridge)
            peer.publish("cam-m", TYPE, 80, [f"macaddress={MAC}"])
            script = (
                "import lanpeek, sys, time\n"
                "for per in (False, True):\n"
                "    b = lanpeek.Browser('%s', families=lanpeek.FAMILY_IPV4, per_interface=per)\n"
                "    end = time.monotonic() + 15\n"
                "    want = 2 if per else 1\n"
                "    while time.monotonic() < end:\n"
                "        lanpeek.iterate(0.2)\n"
                "        ps = b.peers()\n"
                "        if len(ps) == want and all(len(p['addresses']) == 2 // want for p in ps):\n"
                "            break\n"
                "    print(per, sorted((a['address'], a['interface']) for p in ps\n"
                "                      for a in p['addresses']), len(ps))\n"
                "    b.close()\n") % TYPE
            r = lan.run(["/usr/bin/python3", "-c", script], env=PYTHON_ENV, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            both = sorted([(peer.addr, "eth0"), (peer.addr2, "eth1")])
            self.assertEqual(r.stdout.splitlines(), [f"False {both} 1", f"True {both} 2"])

    def test_each_subnet_sees_the_device_with_its_own_address(self):
        with Lan(peers=1, avahi_all_interfaces=True) as lan:
            bridge = lan.add_subnet()
            lan.plug_device("eth1", bridge)
            sides = [(lan.peers[0], AvahiPeer(lan), DEVICE_ADDR),
                     (lan.add_peer(bridge=bridge), AvahiPeer(lan, bridge=bridge),
                      SUBNET_DEVICE_ADDR)]
            proc, _ = advertise(lan)
            try:
                for zeroconf, avahi, addr in sides:
                    with self.subTest(subnet=addr):
                        seen = zeroconf.wait_seen(lambda s: "dev-svc" in s, DEV_TYPE)
                        self.assertEqual(seen["dev-svc"]["addresses"], [addr])
                        entries = avahi.wait_sees(DEV_TYPE, lambda v: "dev-svc" in v)["dev-svc"]
                        self.assertEqual({e["address"] for e in entries}, {addr})
            finally:
                self.assertEqual(lan.stop_process(proc, signal.SIGINT, timeout=15), 0)

    def test_two_interfaces_on_one_subnet_are_one_host(self):
        with Lan(peers=1, avahi_all_interfaces=True) as lan:
            second = DEVICE_ADDR[:-1] + "2"
            lan.plug_device("eth1", "br0", addr=second, prefix=PREFIX_LEN)
            proc, out = advertise(lan)
            try:
                seen = lan.peers[0].wait_seen(lambda s: "dev-svc" in s, DEV_TYPE)
                time.sleep(3)  # probes and announcements of both interfaces heard on the other
                self.assertEqual(set(lan.peers[0].seen(DEV_TYPE)), {"dev-svc"})
                self.assertLessEqual(set(seen["dev-svc"]["addresses"]), {DEVICE_ADDR, second})
                said = [line for line in out.snapshot() if "advertise:" in line]
                self.assertEqual(said[-1], f"advertise: dev-svc.{DEV_TYPE} confirmed as dev-svc")
                self.assertFalse([line for line in said if "renamed" in line], said)
            finally:
                self.assertEqual(lan.stop_process(proc, signal.SIGINT, timeout=15), 0)

    def test_service_interface_lists_hold_and_follow_a_new_interface(self):
        with Lan(peers=1, avahi_all_interfaces=True) as lan:
            near = lan.peers[0]
            bridge = lan.add_subnet()
            lan.plug_device("eth1", bridge)
            far = lan.add_peer(bridge=bridge)

            def service(name, include, exclude):
                return lan.popen(["/usr/bin/python3", "-c", SERVICE, name, json.dumps(include),
                                  json.dumps(exclude)], env=lan.dev_env(PYTHON_ENV),
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)

            cases = [("svc-in", ["eth1"], None, far, near, SUBNET_DEVICE_ADDR),
                     ("svc-ex", None, ["eth1"], near, far, DEVICE_ADDR)]
            for name, include, exclude, sees, blind, addr in cases:
                with self.subTest(name=name):
                    proc = service(name, include, exclude)
                    try:
                        seen = sees.wait_seen(lambda s: name in s, DEV_TYPE)
                        self.assertEqual(seen[name]["addresses"], [addr])
                        time.sleep(2)  # probed and announced everywhere it is to be
                        self.assertNotIn(name, blind.seen(DEV_TYPE))
                    finally:
                        lan.stop_process(proc)

            # Listed before it exists: announced once it is plugged in.
            proc = service("svc-new", ["eth2"], None)
            try:
                time.sleep(2)
                self.assertNotIn("svc-new", far.seen(DEV_TYPE))
                second = SUBNET_DEVICE_ADDR[:-1] + "2"
                t0 = time.monotonic()
                lan.plug_device("eth2", bridge, addr=second)
                seen = far.wait_seen(lambda s: "svc-new" in s, DEV_TYPE, timeout=10,
                                     what="the service on the interface plugged in")
                print(f"listed interface plugged in: announced after "
                      f"{time.monotonic() - t0:.2f}s", file=sys.stderr)
                # eth1 is on that subnet too: it answers for the host name, not the service.
                self.assertIn(second, seen["svc-new"]["addresses"])
                self.assertNotIn("svc-new", near.seen(DEV_TYPE))
            finally:
                lan.stop_process(proc)


if __name__ == "__main__":
    main()
