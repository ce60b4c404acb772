#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The daemonless build against an avahi-daemon in a peer namespace (no daemon in the device):
each finds what the other publishes with exact TXT, port and addresses, a name avahi holds is
renamed, and our goodbye reaches avahi's view. Peers that vanish without a goodbye leave at the
end of their records' TTL; a dual-stack peer's IPv6 addresses come through."""

import json
from datetime import datetime
import os
import signal
import subprocess
import time
import unittest

from avahipeer import AvahiPeer
from dnssd_probe import FLAG_ADD, FLAG_MORE_COMING, Probe
from lantest import EMBEDDED, LANPEEK, Watch, main
from lanharness import DEFAULT_TYPE, Lan, Lines, sh, wait_until


# With no daemon in the device, only the daemonless build has anything to talk to.
only_embedded = unittest.skipUnless(EMBEDDED, "needs a -DLANPEEK_DNSSD=embedded build")


def txt_items(raw):
    items, i = [], 0
    while i < len(raw):
        items.append(raw[i + 1:i + 1 + raw[i]].decode())
        i += 1 + raw[i]
    return items


@only_embedded
class AvahiPeerTest(unittest.TestCase):
    def test_our_querier_finds_what_avahi_publishes(self):
        with Lan(peers=0, avahi=False) as lan:
            avahi = AvahiPeer(lan)
            items = ["product=A1", "macaddress=0E1A2B3C4D5E", "bare", "empty="]
            published = avahi.publish("avahi-cam", DEFAULT_TYPE, 9090, items)
            probe = Probe(lan)
            self.assertEqual(probe.call(f"browse b {DEFAULT_TYPE}"), 0)
            add = probe.wait(lambda ev: next(iter(probe.replies("b")), None), what="the Add")
            self.assertEqual((add["err"], add["flags"] & FLAG_ADD, add["name"], add["domain"]),
                             (0, FLAG_ADD, "avahi-cam", "local."))
            self.assertEqual(probe.call(f"resolve r avahi-cam {DEFAULT_TYPE}"), 0)
            res = probe.wait(lambda ev: next(iter(probe.replies("r")), None), what="the resolve")
            self.assertEqual((res["err"], res["host"], res["port"]),
                             (0, f"{avahi.host}.local.", 9090))
            self.assertEqual(txt_items(bytes.fromhex(res["txt"])), items)
            self.assertEqual(probe.call(f"addr a {avahi.host}.local."), 0)
            probe.wait(lambda ev: any(not e["flags"] & FLAG_MORE_COMING for e in
                                      probe.replies("a")), what="the address")
            self.assertEqual([(e["err"], e["address"]) for e in probe.replies("a")],
                             [(0, avahi.addr)])
            avahi.unpublish(published)
            probe.wait(lambda ev: len(probe.replies("b")) == 2, timeout=5, what="the removal")
            self.assertEqual([(e["flags"] & FLAG_ADD, e["name"]) for e in probe.replies("b")],
                             [(FLAG_ADD, "avahi-cam"), (0, "avahi-cam")])
            probe.close()

    def test_avahi_sees_our_service_renamed_and_withdrawn(self):
        with Lan(peers=0, avahi=False) as lan:
            avahi = AvahiPeer(lan)
            avahi.publish("Shared Name", DEFAULT_TYPE, 81, ["who=avahi"])

            def advertise(name, *args):
                p = lan.popen([LANPEEK, "advertise", name, *args], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
                return p, Lines(p.stdout)
            # On the service handle (--port), which keeps the items in the order given.
            mine, mine_out = advertise("mydev", "--port", "80", "-m", "0a:1b:2c:3d:4e:5f",
                                       "-p", "Dev", "--txt", "bare", "--txt", "k=v")
            taken, taken_out = advertise("Shared Name", "--port", "8081", "--txt", "v=1")
            taken_out.wait_for(lambda l: "renamed to Shared Name (2)" in l, 15,
                               "the renamed registration")
            mine_out.wait_for(lambda l: "confirmed as mydev" in l, 15, "the registration")

            view = avahi.wait_sees(DEFAULT_TYPE, lambda v: {"mydev", "Shared Name (2)"} <= set(v))
            ours = view["mydev"][0]
            # avahi-browse prints the items of the record last first.
            self.assertEqual(ours["txt"][::-1],
                             ["macaddress=0A1B2C3D4E5F", "product=Dev", "bare", "k=v"])
            self.assertEqual((ours["port"], ours["address"], ours["host"].endswith(".local")),
                             (80, lan.dev_addr, True))
            renamed = view["Shared Name (2)"][0]
            self.assertEqual((renamed["port"], renamed["txt"]), (8081, ["v=1"]))
            self.assertEqual([e["port"] for e in view["Shared Name"]], [81])
            # The other way round: we defend a name we hold, and avahi takes the next one.
            self.assertEqual(avahi.publish("mydev", DEFAULT_TYPE, 82).published_name, "mydev #2")

            # The goodbye, far inside the records' TTL.
            sent = time.monotonic()
            self.assertEqual(lan.stop_process(mine, signal.SIGINT, timeout=10), 0)
            avahi.wait_sees(DEFAULT_TYPE, lambda v: "mydev" not in v and
                            {"Shared Name (2)", "mydev #2"} <= set(v),
                            timeout=10, what="avahi to drop mydev after its goodbye")
            print(f"goodbye -> gone from avahi-browse: {time.monotonic() - sent:.2f} s")
            lan.stop_process(taken, signal.SIGINT, timeout=10)


@only_embedded
class ExpiryTest(unittest.TestCase):
    def test_vanished_peers_leave_at_the_end_of_their_ttl(self):
        """Peers killed (no goodbye) or cut off at the switch are REMOVED once their records
        run out: all of them (4 s), or only those naming the host (SRV and A 4 s, PTR the
        usual 75 min), so that the address's end removes the peer. A live peer stays."""
        ttl = 4
        with Lan(peers=4, avahi=False) as lan:
            cases = [("killed", ttl), ("killed-host", 4500), ("cut-host", 4500),
                     ("live", ttl)]
            for peer, (name, other_ttl) in zip(lan.peers, cases):
                peer.publish(name, port=8000 + peer.index, ttl=ttl, other_ttl=other_ttl)
            watch = Watch(lan, "--all")
            watch.wait_names({name for name, _ in cases})
            gone_at = time.time()
            for peer in lan.peers[:2]:
                os.killpg(peer.proc.pid, signal.SIGKILL)
            sh(["ip", "netns", "exec", lan.switch_ns, "nft", "-f", "-"],
               input=("table bridge cut {\n  chain forward {\n"
                      "    type filter hook forward priority 0; policy accept;\n"
                      f'    iifname "{lan.peers[2].port}" drop\n  }}\n}}\n'))
            watch.wait_names({"live"}, timeout=4 * ttl, what="the vanished peers REMOVED")
            removed = {c["name"]: datetime.fromisoformat(c["time"]).timestamp() - gone_at
                       for c in watch.changes() if c["change"] == "-"}
            print("vanished -> REMOVED (TTL %d s): %s" %
                  (ttl, ", ".join(f"{n} {t:.2f} s" for n, t in sorted(removed.items()))))
            # Gone no sooner than a refresh could have failed, and the live peer asked in time.
            for name in ("killed", "killed-host", "cut-host"):
                self.assertGreater(removed[name], ttl * 0.5, name)
            time.sleep(ttl)
            self.assertEqual(set(watch.state()), {"live"})
            self.assertEqual(watch.stop(), 0)


@only_embedded
class Ipv6Test(unittest.TestCase):
    def test_dual_stack_peers_report_ipv6_routable_first(self):
        """avahi peers speaking both families (avahi announces one IPv6 address an interface:
        the routable one when there is one, else the link-local one) or IPv6 alone, and a
        zeroconf peer announcing both kinds in AAAA records over IPv4."""
        with Lan(peers=0, avahi=False, device_ipv6=True) as lan:
            routable = AvahiPeer(lan, ipv6=True, addr6="2001:db8:0:1::5/64")
            local_only = AvahiPeer(lan, ipv6=True)
            v6_only = AvahiPeer(lan, ipv6=True, ipv4=False)
            zc = lan.add_peer()
            routable.publish("routable", DEFAULT_TYPE, 90)
            local_only.publish("local-only", DEFAULT_TYPE, 91)
            v6_only.publish("v6-only", DEFAULT_TYPE, 92)
            zc.publish("zc-dual", port=93, addresses=[zc.addr, "fe80::7", "2001:db8::7"])

            def link_local(peer):
                info = json.loads(sh(["ip", "-n", peer.ns, "-j", "-6", "addr", "show", "dev",
                                      "eth0", "scope", "link"]).stdout)[0]["addr_info"]
                return next(a["local"] for a in info if "local" in a) + "%" + lan.iface
            want = {"routable": ([routable.addr], ["2001:db8:0:1::5"]),
                    "local-only": ([local_only.addr], [link_local(local_only)]),
                    "v6-only": ([], [link_local(v6_only)]),
                    "zc-dual": ([zc.addr], ["2001:db8::7", f"fe80::7%{lan.iface}"])}
            watch = Watch(lan, "--all")

            def addresses():
                return {n: (p["ipv4"], p["ipv6"]) for n, p in watch.state().items()}
            wait_until(lambda: addresses() == want, 20, f"the addresses {want}")
            self.assertEqual(watch.stop(), 0)


if __name__ == "__main__":
    main()
