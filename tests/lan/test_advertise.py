#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Advertisement on a real daemon, checked by an independent mDNS browser on a peer: MAC
normalisation and caller TXT, re-registration, withdrawal."""

import unittest

from lantest import LIBRARY, main
from lanharness import DEFAULT_TYPE, Lan, wait_until
from libdriver import LibDriver


class AdvertiseTest(unittest.TestCase):
    def test_register_reregister_stop(self):
        with Lan(peers=1) as lan:
            peer = lan.peers[0]
            peer.browse()
            d = LibDriver(lan, LIBRARY)
            try:
                self.assertEqual(d.register("dev-1", DEFAULT_TYPE, "02-1a-2b-3c-4d-5e", "P"), -1)
                self.assertEqual(d.register("dev-1", DEFAULT_TYPE, "02:1a:2B:3c:4D:5e", "KV-Rec",
                                            {"loc": "lab", "flag": None}), 0)
                wait_until(lambda: d.done("dev-1", DEFAULT_TYPE) == 1, 20, "the confirmation")
                seen = peer.wait_seen(lambda s: "dev-1" in s, what="the peer to resolve dev-1")
                self.assertEqual(seen["dev-1"]["txt"], {"macaddress": "021A2B3C4D5E",
                                                        "product": "KV-Rec", "loc": "lab",
                                                        "flag": None})
                self.assertEqual(seen["dev-1"]["port"], 80)
                self.assertIn(lan.dev_addr, seen["dev-1"]["addresses"])

                # Same name and type: the old registration goes, the new one carries the new TXT
                # under the same name (no "dev-1 #2").
                self.assertEqual(d.register("dev-1", DEFAULT_TYPE, "021a2b3c4d5f", None,
                                            {"loc": "hall"}), 0)
                wait_until(lambda: d.done("dev-1", DEFAULT_TYPE) == 1, 20, "the re-confirmation")
                seen = peer.wait_seen(
                    lambda s: s.get("dev-1", {}).get("txt", {}).get("loc") == "hall",
                    what="the peer to see the new TXT")
                self.assertEqual(set(seen), {"dev-1"})
                self.assertEqual(seen["dev-1"]["txt"], {"macaddress": "021A2B3C4D5F",
                                                        "loc": "hall"})

                self.assertEqual(d.stop("dev-1", DEFAULT_TYPE), 0)
                self.assertEqual(d.done("dev-1", DEFAULT_TYPE), 0)
                peer.wait_seen(lambda s: "dev-1" not in s, what="the withdrawal")
                self.assertEqual(d.stop("dev-1", DEFAULT_TYPE), -1)
            finally:
                self.assertEqual(d.close(), 0, d.log_text())


if __name__ == "__main__":
    main()
