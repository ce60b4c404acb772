#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A device on two subnets (two bridges) and a peer on both: the peer is one peer with an
address on each interface, and cutting one of the device's links leaves it CHANGED, with the
other interface's address. Both backends: through avahi-daemon, and the embedded engine."""

import os
import unittest

from avahipeer import AvahiPeer
from lantest import LANPEEK, LIBRARY, Watch, main
from lanharness import Lan, wait_until

PYTHON_ENV = {"PYTHONPATH": os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                         "python"), "LANPEEK_LIBRARY": LIBRARY}

MAC = "021a2b3c4d21"
TYPE = "_kelo-video._tcp"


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
                lan.set_link(lan.dev_ns, "eth1", False)
                wait_until(lambda: pairs() == {(peer.addr, "eth0")}, 10,
                           "cam-m to lose its eth1 address")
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


if __name__ == "__main__":
    main()
