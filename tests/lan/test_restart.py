#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The daemon goes away and comes back, cleanly and by SIGKILL, under a running discovery and a
running advertisement: both recover, and neither process crashes. Discovery by our own querier
(the default build) does not notice at all."""

import signal
import subprocess
import time
import unittest

from lantest import DAEMON_ONLY, LANPEEK, ROUTED, Watch, main
import lanharness
from lanharness import DEFAULT_TYPE, Lan, Lines

PEERS = {"cam-a", "cam-b", "cam-c"}
ADV_TXT = {"macaddress": "02408CAABBCC", "product": "KV-Rec", "loc": "lab"}
# For each step of the recovery; only a failing run waits this long. On a loaded machine the
# daemon's start, its probing and our retries after it can add up to more than 15 s.
WAIT = 60
# The handles' retries after a daemon loss come 1, 2, 4, 8, 16 ... s apart: away this long, the
# next one is due some 15 s after the daemon's return. SOON is far from both: the daemon's own
# probing takes about a second, and a loaded machine adds some.
BACKED_OFF = 16
SOON = 8


class DaemonRestartTest(unittest.TestCase):
    def test_discovery_and_advertisement_recover(self):
        with Lan(peers=2) as lan:
            p0, p1 = lan.peers
            lan.publish({p0: [p0.service("cam-a", txt={"macaddress": "02408C000001"}),
                              p0.service("cam-b", txt={"macaddress": "02408C000002"})],
                         p1: [p1.service("cam-c", txt={"macaddress": "02408C000003"})]})
            lan.wait_avahi_sees(DEFAULT_TYPE, PEERS)
            p1.browse()
            # Through the daemon, discovery loses the peers with it; by our own querier it
            # keeps them.
            watch = Watch(lan, env=DAEMON_ONLY)
            direct = Watch(lan) if ROUTED else None
            adv = lan.popen([LANPEEK, "advertise", "dev-adv", "-m", "02408caabbcc", "-p",
                             "KV-Rec", "--txt", "loc=lab"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
            adv_out, adv_err = Lines(adv.stdout), Lines(adv.stderr)
            try:
                watch.wait_names(PEERS)
                line = adv_out.wait_for(lambda s: s.endswith(" confirmed"), 20, "confirmation")
                p1.wait_seen(lambda s: s.get("dev-adv", {}).get("txt") == ADV_TXT)
                if direct is not None:
                    direct.wait_names(PEERS | {"dev-adv"})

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
                        # Our own service is in the set too once it is registered again,
                        # which may be before the peers are all back.
                        lanharness.wait_until(lambda: PEERS <= set(watch.state()), WAIT,
                                              "discovery to find every peer again")
                        line = adv_out.wait_for(lambda s: s.endswith("confirmed again"), WAIT,
                                                "the service to be confirmed again", start=line)
                        p1.wait_seen(lambda s: s.get("dev-adv", {}).get("txt") == ADV_TXT,
                                     timeout=WAIT, what="the peer to see the service again")
                if direct is not None:
                    # Only our own service went and came back, by the daemon's goodbye; no
                    # peer was removed, and the set is whole again.
                    gone = {c["name"] for c in direct.changes() if c["change"] == "-"}
                    self.assertLessEqual(gone, {"dev-adv"}, "peers removed by a daemon restart")
                    direct.wait_names(PEERS | {"dev-adv"}, timeout=WAIT)
                    self.assertEqual(direct.proc.poll(), None, "discover --watch died")
                self.assertEqual(watch.proc.poll(), None, "discover --watch died")
                self.assertEqual(adv.poll(), None, "advertise died")
            finally:
                self.assertEqual(watch.stop(), 0, "\n".join(watch.err.snapshot()))
                if direct is not None:
                    self.assertEqual(direct.stop(), 0, "\n".join(direct.err.snapshot()))
                self.assertEqual(lan.stop_process(adv, signal.SIGINT, timeout=15), 0,
                                 "\n".join(adv_err.snapshot()))
            adv_out.wait_closed(5)
            self.assertTrue(adv_out.snapshot()[-1].endswith(" withdrawn"))

    def test_handles_come_back_with_the_daemon_not_after_their_back_off(self):
        """Away long enough for the handles' back-off to have grown to 16 s: the browser's
        daemon-up and the service's confirmation follow the daemon's return, not the next
        step of the back-off."""
        with Lan(peers=1) as lan:
            p0 = lan.peers[0]
            lan.publish({p0: [p0.service("cam-a", txt={"macaddress": "02408C000001"})]})
            lan.wait_avahi_sees(DEFAULT_TYPE, {"cam-a"})
            # The browser's daemon events are those of discovery through the daemon.
            watch = lan.popen([LANPEEK, "discover", "--all", "--watch"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=lan.dev_env(DAEMON_ONLY))
            adv = lan.popen([LANPEEK, "advertise", "dev-h", "--port", "8080"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            watch_out, adv_out = Lines(watch.stdout), Lines(adv.stdout)
            try:
                watch_out.wait_for(lambda s: "cam-a" in s, 20, "the browser to find cam-a")
                line = adv_out.wait_for(lambda s: "confirmed as dev-h" in s, 20, "confirmation")
                lan.stop_avahi()
                down = watch_out.wait_for(lambda s: s.endswith("! daemon-down"), WAIT,
                                          "the browser to notice the daemon is gone")
                line = adv_out.wait_for(lambda s: "lost its registration" in s, WAIT,
                                        "the service to notice", start=line + 1)
                # Retries 1, 3, 7 and 15 s after the loss; the next would come at 31 s.
                time.sleep(BACKED_OFF)
                lan.start_avahi()
                lan.wait_avahi_ready(timeout=WAIT)
                back = time.monotonic()
                watch_out.wait_for(lambda s: s.endswith("! daemon-up"), WAIT, "daemon-up",
                                   start=down + 1)
                up = time.monotonic() - back
                adv_out.wait_for(lambda s: "confirmed as dev-h" in s, WAIT, "confirmation again",
                                 start=line + 1)
                confirmed = time.monotonic() - back
                self.assertLess(up, SOON, "daemon-up waited for the browse's back-off")
                self.assertLess(confirmed, SOON, "the service waited for its back-off")
            finally:
                lan.stop_process(watch, signal.SIGINT, timeout=15)
                lan.stop_process(adv, signal.SIGINT, timeout=15)


if __name__ == "__main__":
    main()
