#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The daemonless build (liblanpeek-dnssd on its own mDNS engine) against python-zeroconf peers,
with no avahi-daemon and no bus in the device: our querier finds their services with exact TXT,
port and addresses and hears their goodbyes; they see our registrations with exact TXT, a
taken name renamed, and our goodbye; the lanpeek command works with no daemon at all."""

import json
import os
import socket
import subprocess
import time
import unittest

from lantest import LANPEEK, Watch, discover_json, main
from lanharness import DEFAULT_TYPE, PYTHON, Lan, Lines, wait_until
from dnssd_checks import browse_and_resolve, browse_removal, register_seen_by
from dnssd_probe import FLAG_ADD, FLAG_MORE_COMING, Probe, txt_wire

TXT = [("macaddress", "021a2b3c4d5e"), ("product", "P1"), ("flag", None), ("empty", "")]


def txt_items(raw):
    items, i = [], 0
    while i < len(raw):
        items.append(raw[i + 1:i + 1 + raw[i]])
        i += 1 + raw[i]
    return items


class EmbeddedLanTest(unittest.TestCase):
    def test_querier_finds_zeroconf_services_and_hears_goodbyes(self):
        with Lan(peers=0, avahi=False) as lan:
            peer = lan.add_peer(extra_addrs=["169.254.7.7"])
            peer.publish("cam-a", txt=TXT, port=8080)
            probe = Probe(lan)
            browse_and_resolve(self, probe, TXT)

            self.assertEqual(probe.call("addr a peer0.local."), 0)
            probe.wait(lambda ev: len(probe.replies("a")) >= 2 and
                       not probe.replies("a")[-1]["flags"] & FLAG_MORE_COMING,
                       what="both addresses")
            batch = probe.replies("a")
            self.assertEqual(sorted(e["address"] for e in batch), ["169.254.7.7", "198.18.1.1"])
            for e in batch:
                self.assertEqual((e["err"], e["flags"] & FLAG_ADD, e["family"], e["host"]),
                                 (0, FLAG_ADD, 2, "peer0.local."))
                self.assertGreater(e["ttl"], 0)

            # The host's addresses change: the open query hears the new one, and the one the
            # flush bit replaced a second later, far below their TTL. Over a second after the
            # records came: a flush spares what arrived within the last second (RFC 6762 §10.2).
            time.sleep(1.5)
            sent = time.monotonic()
            peer.publish("cam-a", txt=TXT, port=8080, addresses=["198.18.1.1", "198.18.1.99"])
            moved = {(FLAG_ADD, "198.18.1.99"), (0, "169.254.7.7")}
            probe.wait(lambda ev: moved <= {(e["flags"] & FLAG_ADD, e["address"])
                                            for e in probe.replies("a")[len(batch):]},
                       timeout=10, what="the new address and the old one's removal")
            print(f"new address -> Add and Remove: {time.monotonic() - sent:.3f} s")
            self.assertEqual(len(probe.replies("a")), len(batch) + 2, probe.replies("a"))

            browse_removal(self, probe, peer)
            probe.close()

    def test_zeroconf_sees_our_registrations_renamed_and_withdrawn(self):
        with Lan(peers=1, avahi=False) as lan:
            peer = lan.peers[0]
            peer.publish("taken")
            probe = Probe(lan)
            seen = register_seen_by(
                self, probe, peer,
                [("macaddress", "0A1B2C3D4E5F"), ("product", "Dev"), ("bare", None)])
            self.assertIn(lan.dev_addr, seen["addresses"])

            # A name the peer owns: found while probing, and renamed as dns_sd.h does.
            self.assertEqual(probe.call(f"register t taken {DEFAULT_TYPE} 81"), 0)
            reply = probe.wait(lambda ev: next(iter(probe.replies("t")), None), timeout=15,
                               what="the renamed registration")
            self.assertEqual((reply["err"], reply["name"]), (0, "taken (2)"))
            seen = peer.wait_seen(lambda s: "taken (2)" in s)
            self.assertEqual(seen["taken (2)"]["port"], 81)
            self.assertEqual(seen["taken"]["port"], 80)

            # Our goodbye takes it out of the peer's view (no waiting for the TTL).
            probe.send("dealloc g")
            peer.wait_seen(lambda s: "mydev" not in s, timeout=5, what="the goodbye")
            probe.close()

    def test_a_host_name_taken_later_moves_our_services_to_the_new_one(self):
        with Lan(peers=2, avahi=False) as lan:
            rival, viewer = lan.peers
            probe = Probe(lan)
            self.assertEqual(probe.call(f"register g mydev {DEFAULT_TYPE} 80"), 0)
            probe.wait(lambda ev: next(iter(probe.replies("g")), None), what="the registration")
            host = socket.gethostname().split(".")[0]
            seen = viewer.wait_seen(lambda s: "mydev" in s)
            self.assertEqual(seen["mydev"]["host"], f"{host}.local.")
            # Another host announces our host name as its own, without probing.
            rival.publish("rival", host=host, claim=True)
            seen = viewer.wait_seen(lambda s: s.get("mydev", {}).get("host") == f"{host}-2.local.",
                                    what="the viewer to resolve mydev on the new host name")
            self.assertEqual(seen["mydev"]["addresses"], [lan.dev_addr])
            self.assertEqual(probe.replies("g")[1:], [], "the service kept its name")
            probe.close()

    def test_beside_an_avahi_daemon_on_the_same_host(self):
        # Both on UDP 5353 in the device namespace: each sees what the other publishes, and a
        # name avahi holds is renamed.
        with Lan(peers=0, avahi=True) as lan:
            def publish(name, port, *txt):
                return lan.popen(["avahi-publish", "-s", name, DEFAULT_TYPE, str(port), *txt],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            held = publish("avahi-svc", 90, "product=A1", "bare")
            lan.wait_avahi_sees(DEFAULT_TYPE, ["avahi-svc"])
            probe = Probe(lan)
            self.assertEqual(probe.call(f"browse b {DEFAULT_TYPE}"), 0)
            probe.wait(lambda ev: any(e["name"] == "avahi-svc" for e in probe.replies("b")),
                       what="avahi's service in our browse")
            self.assertEqual(probe.call(f"resolve r avahi-svc {DEFAULT_TYPE}"), 0)
            res = probe.wait(lambda ev: next(iter(probe.replies("r")), None), what="the resolve")
            self.assertEqual((res["err"], res["port"]), (0, 90))
            # Avahi picks the order of its items; the items themselves must be exact.
            self.assertEqual(sorted(txt_items(bytes.fromhex(res["txt"]))), [b"bare", b"product=A1"])

            items = [("macaddress", "0A1B2C3D4E5F"), ("product", "Dev")]
            self.assertEqual(
                probe.call(f"register g avahi-svc {DEFAULT_TYPE} 80 {txt_wire(items).hex()}"), 0)
            reply = probe.wait(lambda ev: next(iter(probe.replies("g")), None), timeout=15,
                               what="the renamed registration")
            self.assertEqual((reply["err"], reply["name"]), (0, "avahi-svc (2)"))
            entries = lan.wait_avahi_sees(DEFAULT_TYPE, ["avahi-svc (2)"])
            ours = [e for e in entries if e["name"] == "avahi-svc (2)"]
            # avahi-browse lists TXT items in its own (reversed) order; zeroconf checks ours.
            self.assertEqual(sorted(ours[0]["txt"]), ["macaddress=0A1B2C3D4E5F", "product=Dev"])
            self.assertEqual(ours[0]["port"], 80)

            probe.send("dealloc g")
            wait_until(lambda: "avahi-svc (2)" not in {e["name"] for e in lan.avahi_browse()},
                       10, "avahi to drop our service after the goodbye")
            lan.stop_process(held)
            probe.close()

    def test_packets_keep_the_rfc_numbers(self):
        """What a peer hears of one registration and one browse, against RFC 6762: three
        probes 250 ms apart (QU, ANY), two announcements at least a second apart; the browse
        QU first, then 1 s, 2 s apart with known answers; a QU question answered by unicast;
        a known answer with more than half its TTL keeps us quiet, one with less does not, and
        so does the same answer multicast by another host first; the goodbye (TTL 0) as the
        registration goes, and again 250 ms later. Only lower bounds on time are asserted
        (the machine is loaded); the table shows the figures."""
        with Lan(peers=0, avahi=False) as lan:
            observer = lan.add_peer(agent=False)
            other = lan.add_peer()
            other.publish("other")
            here = os.path.dirname(os.path.abspath(__file__))
            cap = lan.popen_in(observer.ns, [PYTHON, os.path.join(here, "mdns_capture.py"),
                                             lan.dev_addr], env=None, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
            lines = Lines(cap.stdout)
            lines.wait_for(lambda line: "ready" in line, 10, "the capture")
            ptr = f"{DEFAULT_TYPE}.local"
            ours, theirs = f"timed.{ptr}", f"other.{ptr}"

            def packets(since=0.0):
                return [p for p in map(json.loads, lines.snapshot())
                        if "t" in p and p["t"] > since]

            def answering(p):
                return p["response"] and [12, ptr, 4500, ours] in p["answers"]

            def ask(qu=False, known_ttl=None, answered_ttl=None):
                known = [] if known_ttl is None else [dict(name=ptr, target=ours, ttl=known_ttl)]
                # The capture's host answers the question itself, right after asking it.
                answers = ([] if answered_ttl is None else
                           [dict(name=ptr, target=ours, ttl=answered_ttl)])
                start = len(lines.snapshot())
                cap.stdin.write(json.dumps(dict(name=ptr, type=12, qu=qu, known=known,
                                                answers=answers)) + "\n")
                cap.stdin.flush()
                i = lines.wait_for(lambda line: "sent" in line, 5, "the query", start=start)
                return json.loads(lines.snapshot()[i])["sent"]

            probe = Probe(lan)
            self.assertEqual(probe.call(f"register g timed {DEFAULT_TYPE} 80"), 0)
            self.assertEqual(probe.call(f"browse b {DEFAULT_TYPE}"), 0)
            probe.wait(lambda ev: probe.replies("g"), what="the registration reply")
            probes = lambda: [p for p in packets() if not p["response"] and p["counts"][2] > 0
                              and p["qname"] == ours]
            # Multicast answers before the first question the capture asks.
            announced = lambda: [p for p in packets() if answering(p) and not p["unicast"] and
                                 p["t"] < t_qu]
            t_qu = float("inf")
            queries = lambda: [p for p in packets() if not p["response"] and p["qname"] == ptr]
            wait_until(lambda: len(announced()) >= 2 and len(queries()) >= 3, 10,
                       "two announcements and three browse queries")
            t_qu = ask(qu=True)
            qu_answer = wait_until(lambda: next((p for p in packets(t_qu) if answering(p)),
                                                None), 2, "the answer to QU")
            t_known = ask(known_ttl=4500)
            time.sleep(1.0)
            quiet = [p for p in packets(t_known) if answering(p)]
            t_stale = ask(known_ttl=1000)
            stale_answer = wait_until(lambda: next((p for p in packets(t_stale)
                                                    if answering(p)), None), 2,
                                      "the answer despite a stale known answer")
            time.sleep(1.2)  # past the second in which the answer may not be multicast again
            t_dup = ask(answered_ttl=4500)
            time.sleep(1.0)
            repeated = [p for p in packets(t_dup) if answering(p)]
            t_gone = time.monotonic()
            probe.send("dealloc g")
            # Of the registration; the host's address says goodbye too as the probe exits.
            goodbyes = lambda: [p for p in packets(t_gone) if p["response"] and p["ttls"] and
                                not any(p["ttls"]) and [12, ptr, 0, ours] in p["answers"]]
            wait_until(lambda: len(goodbyes()) >= 2, 5, "the two goodbyes")
            goodbye = goodbyes()[0]
            probe.close()

            gaps = lambda ps: [round(b["t"] - a["t"], 3) for a, b in zip(ps, ps[1:])]
            p, a, q = probes(), announced(), queries()
            rows = [
                ("probes", "3, QU, ANY, 250 ms apart",
                 f"{len(p)}, {[(x['qu'], x['qtype']) for x in p]}, gaps {gaps(p)} s"),
                ("announcements", "2, >= 1 s apart, after the probes",
                 f"{len(a)}, {a[0]['t'] - p[-1]['t']:.3f} s after the last probe, "
                 f"gaps {gaps(a)} s"),
                ("browse queries", "QU first, then 1 s, 2 s apart, with known answers",
                 f"QU {[x['qu'] for x in q[:3]]}, gaps {gaps(q[:3])} s, known "
                 f"{[[k[3] for k in x['answers']] for x in q[:3]]}"),
                ("QU question", "answered by unicast",
                 f"unicast {qu_answer['unicast']} after {qu_answer['t'] - t_qu:.3f} s"),
                ("known answer, full TTL", "no answer", f"{len(quiet)} answers in 1 s"),
                ("known answer, < half TTL", "answered after 20-120 ms",
                 f"after {stale_answer['t'] - t_stale:.3f} s"),
                ("answer another host sent", "not repeated",
                 f"{len(repeated)} answers in 1 s"),
                ("goodbye", "TTL 0 at once, again 250 ms later",
                 f"after {goodbye['t'] - t_gone:.3f} s, gaps {gaps(goodbyes())} s"),
            ]
            for row in rows:
                print("%-26s | %-50s | %s" % row)

            # Our sends follow their timers by a little, and unevenly: each step is timed from
            # the tick that sent the one before, and a sender preempted between that tick's
            # clock reading and its send puts the two packets closer on the wire than their
            # timers are (by 5 ms on a loaded machine here, more on two slow cores). The timers
            # themselves are exact on the engine tests' own clock (dnssd/embedded/tests).
            slack = 0.03
            self.assertEqual(len(p), 3)
            for x in p:
                self.assertEqual((x["qname"], x["qtype"], x["qu"]), (ours, 255, True))
            for g in gaps(p):
                self.assertGreaterEqual(g, 0.25 - slack)
            self.assertEqual(len(a), 2)
            self.assertGreaterEqual(a[0]["t"] - p[-1]["t"], 0.25 - slack)
            self.assertGreaterEqual(gaps(a)[0], 1.0 - slack)
            self.assertEqual([x["qu"] for x in q[:3]], [True, False, False])
            self.assertEqual(q[0]["answers"], [])
            for x in q[1:3]:
                known = [k for k in x["answers"] if k[3] == theirs]
                self.assertEqual(len(known), 1)
                self.assertGreater(known[0][2], 4500 // 2)
            g = gaps(q[:3])
            self.assertGreaterEqual(g[0], 1.0 - slack)
            self.assertGreaterEqual(g[1], 2.0 - slack)
            self.assertTrue(qu_answer["unicast"])
            self.assertEqual(quiet, [])
            self.assertFalse(stale_answer["unicast"])
            self.assertGreaterEqual(stale_answer["t"] - t_stale, 0.02)
            self.assertLess(goodbye["t"] - t_gone, 1.0)
            self.assertEqual(repeated, [])
            self.assertEqual(len(goodbyes()), 2)
            self.assertGreaterEqual(gaps(goodbyes())[0], 0.25 - slack)

    def test_watch_shows_one_change_per_new_txt_record_or_port(self):
        with Lan(peers=1, avahi=False) as lan:
            peer = lan.peers[0]
            watch = Watch(lan, "-t", "_http._tcp", "--all")
            peer.publish("web-1", "_http._tcp", port=8080, txt={"v": "1"})
            n = watch.wait_names(["web-1"])
            for what, port, txt in (("TXT", 8080, {"v": "2"}), ("port", 8081, {"v": "2"})):
                time.sleep(1.5)
                sent = time.time()
                peer.publish("web-1", "_http._tcp", port=port, txt=txt)
                wait_until(lambda: len(watch.changes(n)) > 0, 5, f"a change line for the {what}")
                print(f"new {what} -> ~ line: {time.time() - sent:.3f} s")
                time.sleep(0.5)  # a second line for the same change would be here by now
                changes = watch.changes(n)
                self.assertEqual([(c["change"], c["port"], c["txt"]) for c in changes],
                                 [("~", port, txt)])
                n += len(changes)
            peer.publish("web-1", "_http._tcp", port=8081, txt={"v": "2"})
            time.sleep(3)
            self.assertEqual(watch.changes(n), [], "the same records announced again")
            self.assertEqual(watch.stop(), 0)

    def test_command_works_without_any_daemon(self):
        with Lan(peers=1, avahi=False) as lan:
            lan.peers[0].publish("cam-1", txt={"macaddress": "021a2b3c4d5e", "product": "X"})
            found = discover_json(lan, "--timeout", "10")
            self.assertEqual(set(found), {"cam-1"})
            self.assertEqual(found["cam-1"]["ip"], "198.18.1.1")
            r = lan.run([LANPEEK, "discover", "-i", "nosuch0"], timeout=20)
            self.assertEqual(r.returncode, 1)


if __name__ == "__main__":
    main()
