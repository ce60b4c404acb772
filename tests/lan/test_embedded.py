#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The daemonless build (liblanpeek-dnssd on its own mDNS engine) against python-zeroconf peers,
with no avahi-daemon and no bus in the device: our querier finds their services with exact TXT,
port and addresses and hears their goodbyes; they see our registrations with exact TXT, a
taken name renamed, and our goodbye; the lanpeek command works with no daemon at all."""

import json
import os
import subprocess
import time
import unittest

from lantest import LANPEEK, Watch, discover_json, main
from lanharness import DEFAULT_TYPE, PYTHON, Lan, Lines, wait_until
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
            self.assertEqual(probe.call(f"browse b {DEFAULT_TYPE}"), 0)
            add = probe.wait(lambda ev: next(iter(probe.replies("b")), None), what="the Add")
            self.assertEqual((add["flags"] & FLAG_ADD, add["err"], add["name"], add["type"],
                              add["domain"]), (FLAG_ADD, 0, "cam-a", DEFAULT_TYPE + ".", "local."))

            self.assertEqual(probe.call(f"resolve r cam-a {DEFAULT_TYPE}"), 0)
            res = probe.wait(lambda ev: next(iter(probe.replies("r")), None), what="the resolve")
            self.assertEqual((res["err"], res["fullname"], res["host"], res["port"]),
                             (0, f"cam-a.{DEFAULT_TYPE}.local.", "peer0.local.", 8080))
            self.assertEqual(bytes.fromhex(res["txt"]), txt_wire(TXT))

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

            peer.unpublish("cam-a")
            probe.wait(lambda ev: len(probe.replies("b")) == 2, what="the removal")
            gone = probe.replies("b")[1]
            self.assertEqual((gone["flags"] & FLAG_ADD, gone["name"]), (0, "cam-a"))
            probe.close()

    def test_zeroconf_sees_our_registrations_renamed_and_withdrawn(self):
        with Lan(peers=1, avahi=False) as lan:
            peer = lan.peers[0]
            peer.publish("taken")
            probe = Probe(lan)
            items = [("macaddress", "0A1B2C3D4E5F"), ("product", "Dev"), ("bare", None)]
            self.assertEqual(
                probe.call(f"register g mydev {DEFAULT_TYPE} 80 {txt_wire(items).hex()}"), 0)
            reply = probe.wait(lambda ev: next(iter(probe.replies("g")), None),
                               what="the registration reply")
            self.assertEqual((reply["err"], reply["name"], reply["type"], reply["domain"]),
                             (0, "mydev", DEFAULT_TYPE + ".", "local."))
            seen = peer.wait_seen(lambda s: "mydev" in s)
            self.assertEqual(seen["mydev"]["txt_items"],
                             ["macaddress=0A1B2C3D4E5F", "product=Dev", "bare"])
            self.assertEqual(seen["mydev"]["port"], 80)
            self.assertIn(lan.dev_addr, seen["mydev"]["addresses"])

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

    def test_packets_keep_the_rfc_timing(self):
        """What a peer hears of one registration: three probes 250 ms apart (QU, ANY, with
        the proposed records), two announcements at least a second apart, and the goodbye
        (TTL 0) as soon as the registration goes."""
        with Lan(peers=0, avahi=False) as lan:
            observer = lan.add_peer()
            observer.stop()  # the capture alone on 5353 there
            here = os.path.dirname(os.path.abspath(__file__))
            cap = lan.popen_in(observer.ns, [PYTHON, os.path.join(here, "mdns_capture.py"),
                                             lan.dev_addr], env=None, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
            lines = Lines(cap.stdout)
            lines.wait_for(lambda line: "ready" in line, 10, "the capture")
            probe = Probe(lan)
            self.assertEqual(probe.call(f"register g timed {DEFAULT_TYPE} 80"), 0)
            probe.wait(lambda ev: probe.replies("g"), what="the registration reply")
            time.sleep(1.5)  # the second announcement
            t_gone = time.monotonic()
            probe.send("dealloc g")
            wait_until(lambda: any(json.loads(l).get("ttls", [1])[:1] == [0]
                                   for l in lines.snapshot() if "ready" not in l),
                       5, "the goodbye")
            cap.stdin.close()
            packets = [json.loads(l) for l in lines.snapshot() if "ready" not in l]
            probes = [p for p in packets if not p["response"] and p["counts"][2] > 0 and
                      p["qname"] == f"timed.{DEFAULT_TYPE}.local"]
            announced = [p for p in packets if p["response"] and 33 in p["answer_types"] and
                         all(t > 0 for t in p["ttls"])]
            goodbyes = [p for p in packets if p["response"] and p["ttls"] and
                        all(t == 0 for t in p["ttls"])]
            gaps = lambda ps: [round(b["t"] - a["t"], 3) for a, b in zip(ps, ps[1:])]
            print(f"probes {len(probes)}, gaps {gaps(probes)} s; announcements "
                  f"{len(announced)}, gaps {gaps(announced)} s; goodbye after "
                  f"{goodbyes[0]['t'] - t_gone:.3f} s" if goodbyes else "no goodbye")
            self.assertEqual(len(probes), 3)
            for p in probes:
                self.assertEqual((p["qtype"], p["qu"]), (255, True))
            for g in gaps(probes):
                self.assertGreaterEqual(g, 0.24)
            self.assertGreaterEqual(announced[0]["t"] - probes[-1]["t"], 0.24)
            self.assertEqual(len(announced), 2)
            self.assertGreaterEqual(gaps(announced)[0], 1.0)
            self.assertEqual(len(goodbyes), 1)
            self.assertLess(goodbyes[0]["t"] - t_gone, 1.0)
            probe.close()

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
