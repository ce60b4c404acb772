#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The daemonless build beside another socket on UDP 5353 in the device (another responder, as
a process of the library that could not attach to the host's engine would be): the kernel hands each unicast datagram to one socket of the port, so the first
browse query asks for multicast answers (QM), and 200 services of 20 peers all arrive from
it; alone on the port, the first query asks for unicast ones (QU) again. The times to the
full set are printed, not asserted."""

import json
import os
import subprocess
import time
import unittest

from dnssd_probe import FLAG_ADD, Probe
from lantest import EMBEDDED, main
from lanharness import DEFAULT_TYPE, PYTHON, Lan, Lines, wait_until

only_embedded = unittest.skipUnless(EMBEDDED, "needs a -DLANPEEK_DNSSD=embedded build")
PEERS, PER_PEER = 20, 10
PTR = f"{DEFAULT_TYPE}.local"
# UDP 5353 held beside us, as a responder of its own holds it, until stdin closes.
HOLD_PORT = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(("0.0.0.0", 5353))
print("ready", flush=True)
sys.stdin.read()
"""


@only_embedded
class SharedPortTest(unittest.TestCase):
    def test_first_query_is_qm_beside_another_socket_and_qu_alone(self):
        with Lan(peers=PEERS, avahi=False) as lan:
            lan.publish({peer: [peer.service(f"svc-{i}-{j}") for j in range(PER_PEER)]
                         for i, peer in enumerate(lan.peers)}, timeout=120)
            observer = lan.add_peer(agent=False)
            here = os.path.dirname(os.path.abspath(__file__))
            cap = lan.popen_in(observer.ns, [PYTHON, os.path.join(here, "mdns_capture.py"),
                                             lan.dev_addr], env=None, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
            lines = Lines(cap.stdout)
            lines.wait_for(lambda line: "ready" in line, 10, "the capture")

            def first_query(since):
                def find():
                    return next((p for p in map(json.loads, lines.snapshot())
                                 if p.get("t", 0) > since and not p["response"] and
                                 p["qname"] == PTR), None)
                return wait_until(find, 5, "the device's first browse query")

            def browse_all(probe, label):
                start = time.monotonic()
                self.assertEqual(probe.call(f"browse b {DEFAULT_TYPE}"), 0)
                names = lambda: {e["name"] for e in probe.replies("b") if e["flags"] & FLAG_ADD}
                probe.wait(lambda ev: len(names()) >= PEERS * PER_PEER, timeout=20,
                           what=f"{PEERS * PER_PEER} services")
                print(f"{label}: {PEERS * PER_PEER} services in {time.monotonic() - start:.3f} s")
                return start

            # Another responder holds the port (processes of the library share one socket).
            other = lan.popen([PYTHON, "-c", HOLD_PORT], env=None, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
            Lines(other.stdout).wait_for(lambda line: "ready" in line, 10, "the other socket")
            # A peer multicasts a record at most once a second (RFC 6762 §6), and their
            # announcements are just out: the first multicast answers would wait for that.
            time.sleep(1.2)
            probe = Probe(lan)
            start = browse_all(probe, "beside another socket on 5353")
            self.assertFalse(first_query(start)["qu"])
            probe.close()
            lan.stop_process(other)

            alone = Probe(lan)
            start = browse_all(alone, "alone on 5353")
            self.assertTrue(first_query(start)["qu"])
            alone.close()


if __name__ == "__main__":
    main()
