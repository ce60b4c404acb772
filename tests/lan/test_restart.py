#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The daemon goes away and comes back, cleanly and by SIGKILL, under a running discovery and a
running advertisement: both recover, and neither process crashes."""

import signal
import subprocess
import unittest

from lantest import LANPEEK, Watch, main
from lanharness import DEFAULT_TYPE, Lan, Lines

PEERS = {"cam-a", "cam-b", "cam-c"}
ADV_TXT = {"macaddress": "02408CAABBCC", "product": "KV-Rec", "loc": "lab"}
# For each step of the recovery; only a failing run waits this long. On a loaded machine the
# daemon's start, its probing and our retries after it can add up to more than 15 s.
WAIT = 60


class DaemonRestartTest(unittest.TestCase):
    def test_discovery_and_advertisement_recover(self):
        with Lan(peers=2) as lan:
            p0, p1 = lan.peers
            lan.publish({p0: [p0.service("cam-a", txt={"macaddress": "02408C000001"}),
                              p0.service("cam-b", txt={"macaddress": "02408C000002"})],
                         p1: [p1.service("cam-c", txt={"macaddress": "02408C000003"})]})
            lan.wait_avahi_sees(DEFAULT_TYPE, PEERS)
            p1.browse()
            watch = Watch(lan)
            adv = lan.popen([LANPEEK, "advertise", "dev-adv", "-m", "02408caabbcc", "-p",
                             "KV-Rec", "--txt", "loc=lab"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
            adv_out, adv_err = Lines(adv.stdout), Lines(adv.stderr)
            try:
                watch.wait_names(PEERS)
                line = adv_out.wait_for(lambda s: s.endswith(" confirmed"), 20, "confirmation")
                p1.wait_seen(lambda s: s.get("dev-adv", {}).get("txt") == ADV_TXT)

                # SIGTERM: the daemon says goodbye, so the peer really loses the service and
                # seeing it again proves the new registration.
                for sig in (signal.SIGTERM, signal.SIGKILL):
                    with self.subTest(signal=sig.name):
                        lan.stop_avahi(sig)
                        watch.wait_names(set(), timeout=WAIT,
                                         what="discovery to notice the daemon is gone")
                        line = adv_out.wait_for(lambda s: "lost its registration" in s, WAIT,
                                                "the advertisement to notice", start=line + 1)
                        if sig == signal.SIGTERM:
                            p1.wait_seen(lambda s: "dev-adv" not in s, timeout=WAIT,
                                         what="the goodbye")
                        lan.start_avahi()
                        lan.wait_avahi_ready(timeout=WAIT)
                        watch.wait_names(PEERS, timeout=WAIT,
                                         what="discovery to find every peer again")
                        line = adv_out.wait_for(lambda s: s.endswith("confirmed again"), WAIT,
                                                "the service to be confirmed again", start=line)
                        p1.wait_seen(lambda s: s.get("dev-adv", {}).get("txt") == ADV_TXT,
                                     timeout=WAIT, what="the peer to see the service again")
                self.assertEqual(watch.proc.poll(), None, "discover --watch died")
                self.assertEqual(adv.poll(), None, "advertise died")
            finally:
                self.assertEqual(watch.stop(), 0, "\n".join(watch.err.snapshot()))
                self.assertEqual(lan.stop_process(adv, signal.SIGINT, timeout=15), 0,
                                 "\n".join(adv_err.snapshot()))
            adv_out.wait_closed(5)
            self.assertTrue(adv_out.snapshot()[-1].endswith(" withdrawn"))


if __name__ == "__main__":
    main()
