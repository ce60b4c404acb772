#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""liblanpeek-dnssd against a real avahi-daemon: browse, resolve and address queries of
zeroconf peers, registration seen by a peer, name conflicts, the daemon dying under live refs,
and a few hundred services at once."""

import os
import signal
import threading
import unittest

from lantest import main
from lanharness import DEFAULT_TYPE, Lan, wait_until
from dnssd_checks import browse_and_resolve, browse_removal, register_seen_by
from dnssd_probe import (ERR_NAME_CONFLICT, ERR_SERVICE_NOT_RUNNING, FLAG_ADD, FLAG_MORE_COMING,
                         Probe, txt_wire)

def publish_in_parallel(peers, per_peer):
    """Each peer announces svc-<peer>-<n>; zeroconf probes one name after another, so the peers
    work at the same time."""
    def publish(i, peer):
        peer.publish_many([peer.service(f"svc-{i}-{j}", txt={"macaddress": f"{i:06x}{j:06x}"})
                           for j in range(per_peer)], timeout=120)
    threads = [threading.Thread(target=publish, args=(i, p)) for i, p in enumerate(peers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


TXT = [("macaddress", "021a2b3c4d5e"), ("product", "P1"), ("flag", None), ("empty", "")]


class DnssdLanTest(unittest.TestCase):
    def test_browse_resolve_addresses_and_goodbye(self):
        with Lan(peers=0) as lan:
            peer = lan.add_peer(extra_addrs=["169.254.7.7"])
            peer.publish("cam-a", txt=TXT, port=8080)
            probe = Probe(lan)
            self.assertEqual(probe.call(f"resolve nothing nobody-here {DEFAULT_TYPE}"), 0)
            browse_and_resolve(self, probe, TXT)

            self.assertEqual(probe.call("addr a peer0.local."), 0)
            probe.wait(lambda ev: any(not (e["flags"] & FLAG_MORE_COMING)
                                      for e in probe.replies("a")), what="the end of the batch")
            batch = probe.replies("a")
            self.assertEqual(sorted(e["address"] for e in batch), ["169.254.7.7", "198.18.1.1"])
            for e in batch:
                self.assertEqual((e["err"], e["flags"] & FLAG_ADD, e["family"], e["ttl"],
                                  e["clean"], e["host"]), (0, FLAG_ADD, 2, 120, True, "peer0.local."))
            self.assertEqual([e["flags"] & FLAG_MORE_COMING for e in batch],
                             [FLAG_MORE_COMING] * (len(batch) - 1) + [0])

            failed = probe.wait(lambda ev: next(iter(probe.replies("nothing")), None), timeout=30,
                                what="the resolve of nothing to fail")
            self.assertNotEqual(failed["err"], 0)

            browse_removal(self, probe, peer)
            probe.settle(0.5)
            self.assertEqual(len(probe.replies("b")), 2)
            probe.close()

    def test_resolve_hands_the_ipv4_address_and_survives_a_host_without_one(self):
        with Lan(peers=1) as lan:
            peer = lan.peers[0]
            peer.publish_many([peer.service("cam-a"),
                               peer.service("ghost", host="ghost", addresses=[])])
            probe = Probe(lan)
            self.assertEqual(probe.call(f"resolve r cam-a {DEFAULT_TYPE}"), 0)
            self.assertEqual(probe.call(f"resolve g ghost {DEFAULT_TYPE}"), 0)
            res = probe.wait(lambda ev: next(iter(probe.replies("r")), None), what="the resolve")
            self.assertEqual((res["err"], res.get("resolved_ipv4"), res.get("resolved_ttl")),
                             (0, "198.18.1.1", 120))
            # The daemon's resolver gives up on the address; the service is still reported.
            ghost = probe.wait(lambda ev: next(iter(probe.replies("g")), None), timeout=20,
                               what="the resolve of a host without addresses")
            self.assertEqual((ghost["err"], ghost["host"], "resolved_ipv4" in ghost),
                             (0, "ghost.local.", False))
            probe.close()

    def test_resolve_once_answers_once_and_counts_until_the_daemon_has_answered(self):
        with Lan(peers=1) as lan:
            peer = lan.peers[0]
            peer.publish_many([peer.service("cam-a", txt=TXT, port=8080),
                               peer.service("ghost", host="ghost", addresses=[])])
            probe = Probe(lan)
            self.assertEqual(probe.call(f"once r cam-a {DEFAULT_TYPE}"), 0)
            self.assertEqual(probe.call(f"once g ghost {DEFAULT_TYPE}"), 0)
            res = probe.wait(lambda ev: next(iter(probe.replies("r")), None), what="the resolve")
            self.assertEqual((res["err"], res["fullname"], res["host"], res["port"],
                              bytes.fromhex(res["txt"]), res.get("resolved_ipv4"),
                              res.get("resolved_ttl")),
                             (0, f"cam-a.{DEFAULT_TYPE}.local.", "peer0.local.", 8080,
                              txt_wire(TXT), "198.18.1.1", 120))
            # The daemon gives up on the address; the service is still reported.
            ghost = probe.wait(lambda ev: next(iter(probe.replies("g")), None), timeout=20,
                               what="the resolve of a host without addresses")
            self.assertEqual((ghost["err"], ghost["host"], "resolved_ipv4" in ghost),
                             (0, "ghost.local.", False))

            # Deallocated before its answer: nothing reaches it, and the daemon's resolver
            # stays in the budget until the daemon gives up on it (after 5 s).
            self.assertEqual(probe.call(f"once d nobody-here {DEFAULT_TYPE}"), 0)
            probe.settle(0.5)
            probe.send("dealloc d")
            self.assertEqual(self._stats(probe)["objects"], 1)
            wait_until(lambda: self._stats(probe)["objects"] == 0, 15,
                       "the daemon's answer to end the resolve", interval=0.5)
            probe.settle(0.5)
            self.assertEqual([len(probe.replies(ref)) for ref in ("r", "g", "d")], [1, 1, 0])
            probe.close()

    @staticmethod
    def _stats(probe):
        count = sum(e.get("event") == "stats" for e in probe.events)
        probe.send("stats")
        return probe.wait(lambda ev: [e for e in ev if e.get("event") == "stats"][count:],
                          what="stats")[0]

    def test_resolve_once_bursts_past_the_reply_slots_and_hears_the_daemon_stop(self):
        with Lan(peers=1) as lan:
            lan.peers[0].publish("cam-a")
            lan.wait_avahi_sees(DEFAULT_TYPE, ["cam-a"])
            probe = Probe(lan)
            # Ten times the replies awaited at once: they wait their turn, none is refused.
            self.assertEqual(probe.call(f"burst-once x 1000 cam-a {DEFAULT_TYPE}"), 0)
            done = probe.wait(lambda ev: next((e for e in ev if e.get("event") == "burst"), None),
                              timeout=120, what="1000 replies")
            self.assertEqual((done["answered"], done["errors"], done["refused"]), (1000, 0, 0))
            self.assertLessEqual(done["peak_objects"], done["budget"])
            # A resolve the daemon has not answered when it stops hears of it, once.
            self.assertEqual(probe.call(f"once m nobody-here {DEFAULT_TYPE}"), 0)
            probe.settle(0.5)
            lan.stop_avahi()
            probe.wait(lambda ev: probe.replies("m"), what="the daemon-stopped reply")
            probe.settle(0.5)
            self.assertEqual([e["err"] for e in probe.replies("m")], [ERR_SERVICE_NOT_RUNNING])
            probe.close()

    def test_registration_seen_by_peer_and_name_conflicts(self):
        with Lan(peers=1) as lan:
            peer = lan.peers[0]
            peer.publish("taken")
            probe = Probe(lan)
            register_seen_by(self, probe, peer,
                             [("macaddress", "AABBCCDDEEFF"), ("product", "Dev"), ("bare", None)])

            # Taken on this daemon already, or owned by a peer: renamed as dns_sd.h does, and the
            # reply names the new name; with NoAutoRename the conflict is the reply.
            for ref, name, renamed in (("g2", "mydev", "mydev (2)"), ("g3", "taken", "taken (2)")):
                self.assertEqual(probe.call(f"register {ref} {name} {DEFAULT_TYPE} 80"), 0)
                reply = probe.wait(lambda ev: next(iter(probe.replies(ref)), None), timeout=15,
                                   what=f"the reply of {ref}")
                self.assertEqual((reply["err"], reply["name"]), (0, renamed))
                self.assertEqual(
                    probe.call(f"register-norename {ref}n {name} {DEFAULT_TYPE} 80"), 0)
                reply = probe.wait(lambda ev: next(iter(probe.replies(ref + "n")), None),
                                   timeout=15, what=f"the conflict of {ref}n")
                self.assertEqual(reply["err"], ERR_NAME_CONFLICT)
            peer.wait_seen(lambda s: "mydev (2)" in s and "taken (2)" in s)
            probe.settle(0.5)
            self.assertEqual([len(probe.replies(r)) for r in ("g2", "g2n", "g3", "g3n")],
                             [1, 1, 1, 1])
            probe.close()

    def test_daemon_killed_and_restarted_under_live_refs(self):
        with Lan(peers=1) as lan:
            lan.peers[0].publish("cam-a", txt=TXT)
            probe = Probe(lan)
            # Killed (a crash) twice, then stopped: every round must find the daemon again.
            for round_, sig in enumerate([signal.SIGKILL, signal.SIGKILL, signal.SIGTERM]):
                with self.subTest(round=round_):
                    self._live_refs_through_a_restart(lan, probe, f"{round_}-", sig)
            self._browse_once_calls_work(probe, "last-")
            probe.close()

    def _browse_once_calls_work(self, probe, p):
        """Retries a browse until the client is back; returns its id once it saw the peer."""
        attempt = [0]

        def calls_work():
            attempt[0] += 1
            return probe.call(f"browse {p}b{attempt[0]} {DEFAULT_TYPE}") == 0
        wait_until(calls_work, 10, "calls to work again", interval=0.1)
        ref = f"{p}b{attempt[0]}"
        probe.wait(lambda ev: probe.replies(ref), what="the peer seen")
        return ref

    def _live_refs_through_a_restart(self, lan, probe, p, sig):
        b = self._browse_once_calls_work(probe, p)
        a, g, r = p + "a", p + "g", p + "r"
        refs = [b, a, g, r]
        self.assertEqual(probe.call(f"addr {a} peer0.local."), 0)
        self.assertEqual(probe.call(f"register {g} mydev{p} {DEFAULT_TYPE} 80"), 0)
        self.assertEqual(probe.call(f"resolve {r} nobody-here {DEFAULT_TYPE}"), 0)
        # The browse sees the registration too, and may do so after its reply.
        probe.wait(lambda ev: probe.replies(g) and probe.replies(a) and
                   any(e["name"] == f"mydev{p}" for e in probe.replies(b)),
                   what="address and registration replies, and the registration browsed")
        self.assertEqual([e["err"] for e in probe.replies(g)], [0])
        # More refs than the library starts at once: some wait for room when the daemon dies.
        self.assertEqual(probe.call(f"hold {p}h 520 nobody.local."), 0)
        held = [f"{p}h{i}" for i in range(520)]
        before = {ref: len(probe.replies(ref)) for ref in refs}

        lan.stop_avahi(sig)
        probe.wait(lambda ev: all(len(probe.replies(ref)) > before[ref] for ref in refs) and
                   all(probe.replies(ref) for ref in held),
                   what="an error reply on every live ref")
        probe.settle(0.3)
        for ref in refs:
            after = probe.replies(ref)[before[ref]:]
            self.assertEqual([e["err"] for e in after], [ERR_SERVICE_NOT_RUNNING], ref)
        for ref in held:
            self.assertEqual([e["err"] for e in probe.replies(ref)], [ERR_SERVICE_NOT_RUNNING], ref)
        self.assertEqual(probe.call(f"browse {p}down {DEFAULT_TYPE}"), ERR_SERVICE_NOT_RUNNING)
        for ref in refs + held:
            probe.send(f"dealloc {ref}")
        lan.start_avahi()
        lan.wait_avahi_ready()

    def test_bus_and_daemon_restarted(self):
        # Losing the bus ends the client for good; the library must make a new one.
        with Lan(peers=1) as lan:
            lan.peers[0].publish("cam-a")
            probe = Probe(lan)
            self.assertEqual(probe.call(f"browse b {DEFAULT_TYPE}"), 0)
            probe.wait(lambda ev: probe.replies("b"), what="the peer seen")
            lan.stop_avahi(signal.SIGKILL)
            lan.stop_process(lan.bus_proc, signal.SIGKILL)
            probe.wait(lambda ev: len(probe.replies("b")) == 2, what="the error reply")
            self.assertEqual(probe.replies("b")[1]["err"], ERR_SERVICE_NOT_RUNNING)
            self.assertEqual(probe.call(f"browse down {DEFAULT_TYPE}"), ERR_SERVICE_NOT_RUNNING)

            os.unlink(lan.bus_socket)
            lan._start_bus()
            lan.start_avahi()
            lan.wait_avahi_ready()
            self._browse_once_calls_work(probe, "again-")
            probe.send("stats")
            stats = probe.wait(lambda ev: next((e for e in ev if e.get("event") == "stats"), None))
            self.assertEqual(stats["sockets"], 1)
            probe.close()

    def test_creation_refused_by_the_daemon_waits_for_room(self):
        # The daemon's room is smaller than the library's, so it is the daemon that refuses;
        # the refused creations wait for one of ours to be freed instead of failing.
        with Lan(peers=1, avahi_server="objects-per-client-max=8") as lan:
            lan.peers[0].publish("cam-a")
            probe = Probe(lan)
            self.assertEqual(probe.call("hold h 8 nobody.local."), 0)
            self.assertEqual(probe.call(f"resolve r cam-a {DEFAULT_TYPE}"), 0)
            self.assertEqual(probe.call("addr a peer0.local."), 0)
            probe.settle(1.0)
            self.assertEqual((probe.replies("r"), probe.replies("a")), ([], []))
            for i in range(8):
                probe.send(f"dealloc h{i}")
            res = probe.wait(lambda ev: next(iter(probe.replies("r")), None),
                             what="the resolve once there is room")
            self.assertEqual(res["err"], 0)
            addr = probe.wait(lambda ev: next(iter(probe.replies("a")), None),
                              what="the address once there is room")
            self.assertEqual((addr["err"], addr["address"]), (0, "198.18.1.1"))
            probe.close()

    def test_ref_deallocated_while_its_creation_waits(self):
        with Lan(peers=1) as lan:
            lan.peers[0].publish("cam-a")
            probe = Probe(lan)
            # The library's room for Avahi objects full: what follows waits in its queue.
            self.assertEqual(probe.call("hold h 512 nobody.local."), 0)
            self.assertEqual(probe.call(f"resolve gone cam-a {DEFAULT_TYPE}"), 0)
            self.assertEqual(probe.call("addr gone-a peer0.local."), 0)
            probe.send("dealloc gone")
            probe.send("dealloc gone-a")
            self.assertEqual(probe.call(f"resolve r cam-a {DEFAULT_TYPE}"), 0)
            probe.settle(0.3)
            self.assertEqual(probe.replies("r"), [])
            probe.send("dealloc h0")
            res = probe.wait(lambda ev: next(iter(probe.replies("r")), None),
                             what="the waiting resolve to start")
            self.assertEqual(res["err"], 0)
            probe.settle(0.3)
            self.assertEqual((probe.replies("gone"), probe.replies("gone-a"),
                              len(probe.replies("r"))), ([], [], 1))
            probe.close()

    def test_5000_requests_at_once_all_answered_within_the_budget(self):
        with Lan(peers=1) as lan:
            lan.peers[0].publish("cam-a")
            lan.wait_avahi_sees(DEFAULT_TYPE, ["cam-a"])
            probe = Probe(lan)
            self.assertEqual(probe.call(f"burst x 5000 cam-a {DEFAULT_TYPE} peer0.local."), 0)
            done = probe.wait(lambda ev: next((e for e in ev if e.get("event") == "burst"), None),
                              timeout=120, what="5000 replies")
            self.assertEqual((done["answered"], done["errors"], done["refused"]), (5000, 0, 0))
            self.assertGreater(done["peak_objects"], 0)
            self.assertLessEqual(done["peak_objects"], done["budget"])
            self.assertLess(done["budget"], 1024)  # the daemon's own limit per client
            probe.close()

    def test_300_services_all_resolved_over_one_connection(self):
        with Lan(peers=10) as lan:
            publish_in_parallel(lan.peers, 30)
            probe = Probe(lan)
            # Most of the library's room for Avahi objects taken, so that most of the work
            # waits in its queue.
            self.assertEqual(probe.call("hold h 400 nobody.local."), 0)
            probe.send(f"pipeline {DEFAULT_TYPE}")
            probe.wait(lambda ev: sum(e.get("event") == "resolved" for e in ev) >= 300 or
                       any(e.get("event") == "failed" for e in ev), timeout=60,
                       what="300 services resolved")
            self.assertEqual([e for e in probe.events if e.get("event") == "failed"], [])
            resolved = {e["name"]: e["address"] for e in probe.events
                        if e.get("event") == "resolved"}
            self.assertEqual(len(resolved), 300)
            self.assertEqual(resolved["svc-9-29"], "198.18.1.10")
            probe.send("stats")
            stats = probe.wait(lambda ev: next((e for e in ev if e.get("event") == "stats"), None))
            self.assertEqual(stats["sockets"], 1)  # one D-Bus connection
            self.assertLessEqual(stats["threads"], 2)
            probe.close()


if __name__ == "__main__":
    main()
