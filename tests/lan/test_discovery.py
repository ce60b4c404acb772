#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Discovery on a real daemon: filters, exact peer records, snapshot keys, address choice,
peers leaving and arriving, and the restart after an address change."""

import unittest

from lantest import LANPEEK, LIBRARY, Watch, discover_json, main
from lanharness import DEFAULT_TYPE, Lan, wait_until
from libdriver import LibDriver

# What the filters see: a peer on both a routable and a link-local address, one host with two
# cameras, instances that must never pass, and a link-local-only camera.
CAM1 = {"name": "cam-1", "mac": "02408C1A2B3C", "ip": "198.18.1.1", "product": "KV-Cam 210",
        "txt": {"fw": "4.2", "ptz": None}}
CAM2 = {"name": "cam-2", "mac": "AABBCCDDEEFF", "ip": "198.18.1.2", "product": "KV-Cam 300",
        "txt": {"secure": "1"}}
CAM3 = {"name": "cam-3", "mac": "0223456789AB", "ip": "198.18.1.2", "product": "Other",
        "txt": {}}
CAMLL = {"name": "cam-ll", "mac": "02408C7A8B9C", "ip": "169.254.1.4", "product": None,
         "txt": {"ver": "7"}}
# TXT from the network may hold terminal escapes and bytes that are not UTF-8.
ODD_TXT = b"".join(bytes([len(i)]) + i for i in (b"macaddress=02408C0DD0DD", b"note=\x1b[2Jx",
                                                  b"raw=\xff\xfe"))
CAMODD = {"name": "cam-odd", "mac": "02408C0DD0DD", "ip": "198.18.1.3", "product": None,
          "txt": {"note": "\x1b[2Jx", "raw": "\udcff\udcfe"}}  # as the driver decodes it
ALL = {p["name"]: p for p in (CAM1, CAM2, CAM3, CAMLL, CAMODD)}
# As JSON has it: bytes that are not UTF-8 read as Latin-1.
ALL_JSON = dict(ALL, **{"cam-odd": dict(CAMODD, txt={"note": "\x1b[2Jx", "raw": "\xff\xfe"})})


def plain(item):
    return {k: item[k] for k in ("name", "mac", "ip", "product", "txt")}


def wait_snapshot(driver, names, mode="list", what=None):
    """Polls the library's snapshot until it holds exactly names; returns it."""
    box = {}

    def check():
        box["p"] = driver.peers(mode)
        return set(box["p"]) == set(names)
    wait_until(check, 20, what or f"a snapshot of {sorted(names)}")
    return box["p"]


class FilteredDiscoveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = Lan(peers=0).__enter__()
        try:
            lan = cls.lan
            p0 = lan.add_peer(extra_addrs=["169.254.10.1"])
            p1 = lan.add_peer()
            p2 = lan.add_peer()
            p3 = lan.add_peer(link_local=True)
            lan.publish({
                # The link-local address is announced first: the routable one must still win.
                p0: [p0.service("cam-1", addresses=["169.254.10.1", "198.18.1.1"],
                                txt=[("macaddress", "02408c1a2b3c"), ("product", "KV-Cam 210"),
                                     ("fw", "4.2"), ("ptz", None)])],
                p1: [p1.service("cam-2", txt=[("macaddress", "AABBCCDDEEFF"),
                                              ("product", "KV-Cam 300"), ("secure", "1")]),
                     p1.service("cam-3", txt=[("macaddress", "0223456789aB"),
                                              ("product", "Other")])],
                p2: [p2.service("short-mac", txt=[("macaddress", "02408C1A2B3"), ("ptz", None)]),
                     p2.service("colon-mac", txt=[("macaddress", "02:40:8c:1a:2b:3d")]),
                     p2.service("no-mac", txt=[("product", "KV-Cam 210")]),
                     p2.service("cam-odd", txt_raw=ODD_TXT)],
                p3: [p3.service("cam-ll", txt=[("macaddress", "02408c7a8b9c"), ("ver", "7")])],
            })
            # The daemonless build has no avahi-daemon to ask; publish() has waited for the
            # announcements already.
            if lan.want_avahi:
                lan.wait_avahi_sees(DEFAULT_TYPE, ["cam-1", "cam-2", "cam-3", "cam-ll", "short-mac",
                                                   "colon-mac", "no-mac", "cam-odd"])
        except BaseException:
            cls.lan.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lan.close()

    def test_library_snapshots_with_filters(self):
        d = LibDriver(self.lan, LIBRARY)
        cases = [
            # products, keys, expected instances
            (None, None, set(ALL)),
            (["kv-cam 210", "KV-Cam 300"], None, {"cam-1", "cam-2"}),
            (["KV-Cam", "KV-Cam 3000", "OTHER"], None, {"cam-3"}),
            (None, ["secure", "ptz"], {"cam-1", "cam-2"}),
            (["KV-Cam 210", "KV-Cam 300"], ["secure"], {"cam-2"}),
        ]
        try:
            for products, keys, expected in cases:
                with self.subTest(products=products, keys=keys):
                    self.assertEqual(d.init(None, DEFAULT_TYPE, products, keys), 0)
                    items = wait_snapshot(d, expected)
                    self.assertEqual({n: plain(i) for n, i in items.items()},
                                     {n: ALL[n] for n in expected})
                    d.destroy()

            self.assertEqual(d.init(), 0)
            wait_snapshot(d, ALL)
            self.assertEqual(set(d.peers("mac")), {p["mac"] for p in ALL.values()})
            by_ip = d.peers("ip")
            self.assertEqual(set(by_ip), {"198.18.1.1", "198.18.1.2", "198.18.1.3",
                                          "169.254.1.4"})
            self.assertIn(by_ip["198.18.1.2"]["name"], {"cam-2", "cam-3"})
            d.destroy()
        finally:
            self.assertEqual(d.close(), 0, d.log_text())

    def test_cli_output(self):
        wait_until(lambda: set(discover_json(self.lan)) == set(ALL), 30, "lanpeek to list all")
        self.assertEqual({n: plain(o) for n, o in discover_json(self.lan).items()}, ALL_JSON)
        self.assertEqual(set(discover_json(self.lan, "-p", "KV-CAM 210", "-k", "fw")), {"cam-1"})
        self.assertEqual(len(discover_json(self.lan, "--by-ip", "-i", "eth0")), 4)

        table = self.lan.run([LANPEEK, "discover"], timeout=60).stdout.splitlines()
        self.assertEqual(table[0].split(), ["NAME", "MAC", "IP", "PRODUCT", "TXT"])
        self.assertEqual([row.split()[0] for row in table[1:]], sorted(ALL))
        odd = next(row for row in table if row.startswith("cam-odd"))
        self.assertIn("note=\\x1B[2Jx raw=\\xFF\\xFE", odd)
        self.assertNotIn("\x1b", "\n".join(table))


class ChangingLanTest(unittest.TestCase):
    def test_goodbye_new_peer_and_address_change(self):
        with Lan(peers=2) as lan:
            p0, p1 = lan.peers
            lan.publish({p0: [p0.service("cam-a", txt={"macaddress": "02408C000001"})],
                         p1: [p1.service("cam-b", txt={"macaddress": "02408C000002"})]})
            watch = Watch(lan)
            d = LibDriver(lan, LIBRARY)
            try:
                self.assertEqual(d.init(), 0)
                watch.wait_names({"cam-a", "cam-b"})
                wait_snapshot(d, {"cam-a", "cam-b"})

                p0.unpublish("cam-a")
                watch.wait_names({"cam-b"}, what="the goodbye to remove cam-a")
                p1.publish("cam-c", txt={"macaddress": "02408C000003"})
                watch.wait_names({"cam-b", "cam-c"}, what="cam-c to appear")
                self.assertEqual(watch.state()["cam-c"]["ip"], "198.18.1.2")

                wait_snapshot(d, {"cam-b", "cam-c"})
                starts = d.log_text().count("Starting mdns discovery")
                lan.add_device_address("198.18.0.2")
                wait_until(lambda: "Restart browsing..." in d.log_text() and
                           d.log_text().count("Starting mdns discovery") > starts, 20,
                           "the address change to restart browsing")
                wait_snapshot(d, {"cam-b", "cam-c"}, what="the peers to come back after the restart")
                d.destroy()
            finally:
                self.assertEqual(watch.stop(), 0, "\n".join(watch.err.snapshot()))
                self.assertEqual(d.close(), 0, d.log_text())


if __name__ == "__main__":
    main()
