#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A multi-homed device whose interfaces come and go: a second subnet plugged in mid-run is
browsed and advertised on, unplugging it withdraws what was seen there and nothing else, and
interface lists (-i more than once, --exclude-interface) choose where the device looks. Both
backends: through avahi-daemon, and the embedded engine with no daemon."""

import json
import os
import subprocess
import sys
import time
import unittest

from lantest import LANPEEK, Watch, discover_json, main
from lanharness import PYTHON, SUBNET_DEVICE_ADDR, SUBNET_PREFIX_LEN, Lan, Lines, sh

MAC_A, MAC_B, MAC_DEV = "021a2b3c4d01", "021a2b3c4d02", "021a2b3c4d0f"
DEV_TYPE = "_kelo-dev._tcp"  # ours, so that the watch on the cameras' type does not see it


def two_subnets(lan):
    """peers[0] on eth0's subnet, the returned peer on a second bridge; each with a camera."""
    bridge = lan.add_subnet()
    far = lan.add_peer(bridge=bridge)
    lan.peers[0].publish("cam-a", txt={"macaddress": MAC_A})
    far.publish("cam-b", txt={"macaddress": MAC_B})
    return bridge, far


class InterfacesTest(unittest.TestCase):
    def test_an_interface_plugged_in_mid_run_is_served_and_its_removal_withdraws_it(self):
        # The daemon heeds a link's carrier only when told to (the embedded engine always does).
        with Lan(peers=1, avahi_all_interfaces=True, avahi_server="use-iff-running=yes") as lan:
            bridge, far = two_subnets(lan)
            near = lan.peers[0]
            watch = Watch(lan, "--all")
            adv = lan.popen([LANPEEK, "advertise", "dev-svc", "-t", DEV_TYPE, "-m", MAC_DEV],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                watch.wait_names(["cam-a"])
                near.wait_seen(lambda s: "dev-svc" in s, DEV_TYPE)

                t0 = time.monotonic()
                port = lan.plug_device("eth1", bridge)
                watch.wait_names(["cam-a", "cam-b"], timeout=10,
                                 what="the peer behind the new interface")
                browsed = time.monotonic() - t0
                seen = far.wait_seen(lambda s: "dev-svc" in s, DEV_TYPE, timeout=10,
                                     what="our service on the new interface")
                advertised = time.monotonic() - t0
                print(f"new interface: browsed after {browsed:.2f}s, advertised after "
                      f"{advertised:.2f}s", file=sys.stderr)
                self.assertIn(SUBNET_DEVICE_ADDR, seen["dev-svc"]["addresses"])
                cam_b = watch.state()["cam-b"]
                self.assertEqual(cam_b["interface"], "eth1")
                self.assertEqual(cam_b["ipv4"], [far.addr])

                # An address the new interface loses is withdrawn there with a goodbye.
                cap = lan.popen_in(far.ns, [PYTHON, os.path.join(os.path.dirname(
                    os.path.abspath(__file__)), "mdns_capture.py"), SUBNET_DEVICE_ADDR],
                    env=None, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                captured = Lines(cap.stdout)
                captured.wait_for(lambda line: "ready" in line, 10, "the capture")
                second = f"{SUBNET_DEVICE_ADDR[:-1]}2/{SUBNET_PREFIX_LEN}"
                sh(["ip", "-n", lan.dev_ns, "addr", "add", second, "dev", "eth1"])
                time.sleep(1.5)  # announced, probed again by the embedded engine
                sh(["ip", "-n", lan.dev_ns, "addr", "del", second, "dev", "eth1"])
                # The capture hears the device only; its host name is the daemon's or the
                # machine's, depending on the backend.
                captured.wait_for(lambda line: any(a[0] == 1 and a[2] == 0 for a in
                                                   json.loads(line).get("answers", [])),
                                  10, "the goodbye of the address that went")
                lan.stop_process(cap)

                # A link taken down and up again, and a cable pulled and put back (the switch's
                # end goes down, ours stays up without carrier): what was seen there goes and
                # comes back.
                for ns, ifname in ((lan.dev_ns, "eth1"), (lan.switch_ns, port)):
                    lan.set_link(ns, ifname, False)
                    watch.wait_names(["cam-a"], timeout=10, what=f"{ifname} down to be seen")
                    lan.set_link(ns, ifname, True)
                    watch.wait_names(["cam-a", "cam-b"], timeout=10, what=f"{ifname} back")

                lines = len(watch.out.snapshot())
                lan.unplug(lan.dev_ns, "eth1")
                watch.wait_names(["cam-a"], timeout=10, what="the unplugged peer to go")
                # Nothing on eth0 moved: no line about cam-a, and our service still there.
                self.assertEqual([c["name"] for c in watch.changes(lines)], ["cam-b"])
                time.sleep(1)
                self.assertIn("dev-svc", near.seen(DEV_TYPE))
                self.assertEqual(set(watch.state()), {"cam-a"})
            finally:
                lan.stop_process(adv)
                watch.stop()

    def test_interface_lists_choose_where_the_device_looks(self):
        with Lan(peers=1, avahi_all_interfaces=True) as lan:
            bridge, far = two_subnets(lan)
            lan.plug_device("eth1", bridge)
            cases = [
                (["-i", "eth0"], {"cam-a"}),
                (["-i", "eth1"], {"cam-b"}),
                (["-i", "eth0", "-i", "eth1"], {"cam-a", "cam-b"}),
                (["--exclude-interface", "eth0"], {"cam-b"}),
                (["-i", "eth0", "-i", "eth1", "--exclude-interface", "eth1"], {"cam-a"}),
            ]
            for args, names in cases:
                with self.subTest(args=args):
                    got = discover_json(lan, "--all", *args, "--timeout", "4")
                    self.assertEqual(set(got), names)
            # One interface is all the singleton takes; a list there is refused, not cut short.
            self.assertEqual(set(discover_json(lan, "-i", "eth1", "--timeout", "4")), {"cam-b"})
            for args in (["-i", "eth0", "-i", "eth1"], ["--exclude-interface", "eth0"],
                         ["--all", "-i", "eth0", "-i", "nosuch0"]):
                with self.subTest(args=args):
                    r = lan.run([LANPEEK, "discover", *args, "--timeout", "1"])
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn("nosuch0" if "nosuch0" in args else "--all", r.stderr)

if __name__ == "__main__":
    main()
