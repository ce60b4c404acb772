#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""`lanpeek advertise --domain` on the namespace LAN, with BIND 9 on a far subnet: a service
registered by signed dynamic update is served by the zone (dig) and found by another lanpeek;
its lease is refreshed before it ends and stop removes it at once, while a killed process
leaves it; a second device asking for the same name is renamed or refused; avahi-daemon in
wide-area mode resolves it; a refusing server gives the cause and writes nothing; a server
restarted without its records gets them back."""

import json
import os
import signal
import subprocess
import time
import unittest

import lanharness
from lantest import EMBEDDED, LANPEEK, LIBRARY, main
from lanharness import Lan, Lines, sh, wait_until
from dnsharness import DnsSite, SERVER_ADDR, FAR_SUBNET, ROUTER_LAN_ADDR

TYPE = "_kelo-video._tcp"
DOMAIN = "site.example"
LEASE = 3
HERE = os.path.dirname(os.path.abspath(__file__))


def dig(lan, name, rtype, ns=None):
    r = sh(["ip", "netns", "exec", ns or lan.dev_ns, "dig", "+short", "+time=2", "+tries=1",
            f"@{SERVER_ADDR}", rtype, name], check=False)
    return r.stdout.strip().splitlines()


def instance(name):
    return name.replace(" ", "\\032") + f".{TYPE}.{DOMAIN}."


class Advertise:
    """`lanpeek -v advertise NAME --domain site.example ...` in a namespace (the device's, or
    another with a host name of its own)."""

    def __init__(self, lan, name, *args, ns=None, hostname=None):
        argv = [LANPEEK, "advertise", name, "--domain", DOMAIN, "-t", TYPE, *args]
        if hostname:
            argv = ["unshare", "--uts", "sh", "-c", f'hostname {hostname} && exec "$@"', "sh",
                    *argv]
        self.lan = lan
        self.proc = lan.popen_in(ns or lan.dev_ns, argv, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        self.out = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr)

    def wait_line(self, text, timeout=15, start=0):
        return self.out.wait_for(lambda line: text in line, timeout, f"advertise to say {text!r}",
                                 start=start)

    def stop(self, sig=signal.SIGTERM):
        code = self.lan.stop_process(self.proc, sig)
        self.drain()
        return code

    def wait(self, timeout):
        code = self.proc.wait(timeout)
        self.drain()
        return code

    def drain(self):
        # The process is reaped; its last lines may still be on their way to the readers.
        self.out.wait_closed(5)
        self.err.wait_closed(5)


class Capture:
    """update_capture.py in the server's namespace: every UPDATE that reaches it."""

    def __init__(self, lan, site):
        self.proc = lan.popen_in(site.server_ns, [lanharness.PYTHON,
                                                  os.path.join(HERE, "update_capture.py")],
                                 env=None, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
        self.lines = Lines(self.proc.stdout)
        self.lines.wait_for(lambda line: "ready" in line, 10, "the capture to start")

    def updates(self):
        return [u for u in map(json.loads, self.lines.snapshot()) if "id" in u]


class WideAreaTest(unittest.TestCase):
    def site(self, lan):
        site = DnsSite(lan, DOMAIN, ttl=2)
        site.start()
        self.key = os.path.join(site.dir, "key")
        return site

    def test_registered_refreshed_found_and_removed(self):
        with Lan(peers=0, avahi=False) as lan, self.site(lan) as site:
            capture = Capture(lan, site)
            adv = Advertise(lan, "Cam 1", "--key", self.key, "--lease", str(LEASE), "--port",
                            "8080", "--txt", "product=Vela", "-m", "02:1a:2b:3c:4d:01")
            adv.wait_line("confirmed as Cam 1")
            host = dig(lan, instance("Cam 1"), "SRV")[0].split()[3]
            self.assertEqual(dig(lan, instance("Cam 1"), "SRV"), [f"0 0 8080 {host}"])
            self.assertEqual(dig(lan, f"{TYPE}.{DOMAIN}.", "PTR"), [instance("Cam 1")])
            self.assertEqual(dig(lan, instance("Cam 1"), "TXT"),
                             ['"macaddress=021A2B3C4D01" "product=Vela"'])
            self.assertEqual(dig(lan, host, "A"), ["198.18.0.1"])

            # Another lanpeek browsing the domain, through the server given on its command line.
            r = lan.run([LANPEEK, "discover", "--json", "--domain", DOMAIN, "--server",
                         SERVER_ADDR, "-t", TYPE], timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            peers = {p["name"]: p for p in map(json.loads, r.stdout.splitlines())}
            self.assertEqual(set(peers), {"Cam 1"})
            self.assertEqual((peers["Cam 1"]["port"], peers["Cam 1"]["ipv4"]),
                             (8080, ["198.18.0.1"]))

            # Every update signed and leased; refreshed before the lease ends.
            wait_until(lambda: len(capture.updates()) >= 3, 3 * LEASE, "two lease refreshes")
            ups = capture.updates()
            self.assertTrue(all(u["signed"] and u["lease"] == LEASE for u in ups), ups)
            gaps = [b["time"] - a["time"] for a, b in zip(ups, ups[1:])]
            self.assertTrue(all(0.5 * LEASE < g < LEASE for g in gaps), gaps)

            # A new address of the device reaches its A records (checked every 5 s).
            lan.add_device_address("198.18.0.2")
            wait_until(lambda: sorted(dig(lan, host, "A")) == ["198.18.0.1", "198.18.0.2"], 10,
                       "the new address in the zone", interval=0.2)

            self.assertEqual(adv.stop(), 0)
            self.assertIn("withdrawn", adv.out.snapshot()[-1])
            # Gone at once: the removal is confirmed before the command exits.
            self.assertEqual(dig(lan, instance("Cam 1"), "SRV"), [])
            self.assertEqual(dig(lan, f"{TYPE}.{DOMAIN}.", "PTR"), [])
            self.assertEqual(dig(lan, host, "A"), [])
            self.assertEqual(adv.err.snapshot(), [])  # the secret, or anything else, never shown

    @unittest.skipIf(EMBEDDED, "the daemonless build's LAN tests run without avahi-daemon")
    def test_found_by_avahi_in_wide_area_mode(self):
        with Lan(peers=0, avahi=False) as lan, self.site(lan):
            saved = lanharness.AVAHI_CONFIG
            lanharness.AVAHI_CONFIG = saved.replace("enable-wide-area=no", "enable-wide-area=yes")
            try:
                lan.start_avahi()
                lan.wait_avahi_ready()
            finally:
                lanharness.AVAHI_CONFIG = saved
            adv = Advertise(lan, "Cam 1", "--key", self.key, "--txt", "product=Vela")
            adv.wait_line("confirmed as Cam 1")
            r = lan.run(["avahi-browse", "-rpt", "-d", DOMAIN, TYPE], timeout=20)
            resolved = [line.split(";") for line in r.stdout.splitlines()
                        if line.startswith("=")]
            self.assertEqual([(f[3], f[5], f[7], f[8], f[9]) for f in resolved],
                             [("Cam\\0321", DOMAIN, "198.18.0.1", "80", '"product=Vela"')],
                             r.stdout)
            self.assertEqual(adv.stop(), 0)

    def test_killed_process_leaves_its_records_and_comes_back_as_itself(self):
        with Lan(peers=0, avahi=False) as lan, self.site(lan) as site:
            capture = Capture(lan, site)
            adv = Advertise(lan, "Cam 1", "--key", self.key, "--lease", str(LEASE))
            adv.wait_line("confirmed as Cam 1")
            adv.stop(signal.SIGKILL)
            sent = len(capture.updates())
            time.sleep(LEASE + 1)
            # Nothing more comes from it, and its records stay until the server expires them.
            self.assertEqual(len(capture.updates()), sent)
            self.assertEqual(len(dig(lan, instance("Cam 1"), "SRV")), 1)
            # The same device again: its own SRV, so its own name, not "Cam 1 (2)".
            again = Advertise(lan, "Cam 1", "--key", self.key, "--lease", str(LEASE))
            again.wait_line("confirmed as Cam 1")
            # Records someone else deleted come back with the next refresh, under the same name.
            site.update_delete("Cam 1")
            self.assertEqual(dig(lan, instance("Cam 1"), "SRV"), [])
            wait_until(lambda: len(dig(lan, instance("Cam 1"), "SRV")) == 1, LEASE + 2,
                       "the refresh to register again", interval=0.2)
            self.assertEqual(again.stop(), 0)
            self.assertFalse(any("(2)" in line for line in again.out.snapshot()))

    def test_same_name_from_another_device(self):
        with Lan(peers=1, avahi=False) as lan, self.site(lan):
            other = lan.peers[0].ns
            sh(["ip", "-n", other, "route", "add", FAR_SUBNET, "via", ROUTER_LAN_ADDR])
            first = Advertise(lan, "Cam", "--key", self.key)
            first.wait_line("confirmed as Cam")
            second = Advertise(lan, "Cam", "--key", self.key, "--server", SERVER_ADDR,
                               ns=other, hostname="dev-2")
            second.wait_line("renamed to Cam (2)")
            self.assertNotIn("dev-2", dig(lan, instance("Cam"), "SRV")[0])
            self.assertEqual(dig(lan, instance("Cam (2)"), "SRV"),
                             [f"0 0 80 dev-2.{DOMAIN}."])
            self.assertEqual(dig(lan, f"dev-2.{DOMAIN}.", "A"), [lan.peers[0].addr])
            refused = Advertise(lan, "Cam", "--key", self.key, "--server", SERVER_ADDR,
                                "--no-rename", ns=other, hostname="dev-3")
            self.assertEqual(refused.wait(15), 1)
            self.assertIn("taken", "".join(refused.err.snapshot()))
            self.assertEqual(dig(lan, f"dev-3.{DOMAIN}.", "A"), [])
            # The first device's records are as it wrote them.
            self.assertEqual(dig(lan, instance("Cam"), "TXT"), ['""'])
            self.assertEqual(second.stop(), 0)
            self.assertEqual(dig(lan, instance("Cam (2)"), "SRV"), [])
            self.assertEqual(len(dig(lan, instance("Cam"), "SRV")), 1)
            self.assertEqual(first.stop(), 0)

    def test_refusals_name_their_cause_and_write_nothing(self):
        with Lan(peers=0, avahi=False) as lan, self.site(lan) as site:
            wrong = os.path.join(site.dir, "wrong.key")
            with open(wrong, "w") as f:
                f.write('key "lanpeek-test" { algorithm hmac-sha256; '
                        'secret "d3Jvbmctc2VjcmV0LXdyb25nLXNlY3JldC13cm9uZyE="; };\n')
            unknown = os.path.join(site.dir, "unknown.key")
            with open(unknown, "w") as f:
                f.write(f'key "nobody" {{ algorithm hmac-sha256; secret "{site.secret}"; }};\n')
            serial = dig(lan, f"{DOMAIN}.", "SOA")[0].split()[2]
            cases = [(["--key", wrong], "BADSIG"), (["--key", unknown], "BADKEY"),
                     ([], "REFUSED")]
            for args, cause in cases:
                adv = Advertise(lan, "Cam 1", *args)
                self.assertEqual(adv.wait(15), 1, cause)
                err = "".join(adv.err.snapshot())
                self.assertIn(cause, err)
                self.assertNotIn("d3Jvbmct", err)
                self.assertNotIn(site.secret, err)
            # The same through the Python binding: the state, then the cause.
            code = ("import lanpeek\n"
                    "got = []\n"
                    f"s = lanpeek.Service('Cam 1', '{TYPE}', 80, domain='{DOMAIN}', lease=60,\n"
                    "    key=('lanpeek-test', 'd3Jvbmctc2VjcmV0LXdyb25nLXNlY3JldC13cm9uZyE='),\n"
                    "    callback=lambda state, name: got.append(state))\n"
                    "while not got:\n"
                    "    lanpeek.iterate(0.1)\n"
                    "print(got[0], s.failure())\n")
            env = lan.dev_env({"PYTHONPATH": os.path.join(HERE, "..", "..", "python"),
                               "LANPEEK_LIBRARY": LIBRARY})
            r = lan.run(["/usr/bin/python3", "-c", code], env=env, timeout=20)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.startswith("failed "), r.stdout)
            self.assertIn("BADSIG", r.stdout)
            self.assertEqual(dig(lan, f"{DOMAIN}.", "SOA")[0].split()[2], serial)
            self.assertEqual(dig(lan, instance("Cam 1"), "SRV"), [])

    def test_server_restarted_without_the_records_gets_them_back(self):
        with Lan(peers=0, avahi=False) as lan, self.site(lan) as site:
            adv = Advertise(lan, "Cam 1", "--key", self.key, "--lease", str(LEASE))
            adv.wait_line("confirmed as Cam 1")
            site.stop_server()
            # The zone as it was first written: the dynamic records went with the journal.
            os.remove(os.path.join(site.dir, "zone.jnl"))
            start = len(adv.out.snapshot())
            adv.wait_line("lost its registration", timeout=20, start=start)
            site.start_server()
            self.assertEqual(dig(lan, instance("Cam 1"), "SRV"), [])
            adv.wait_line("confirmed as Cam 1", timeout=30, start=start)
            self.assertEqual(len(dig(lan, instance("Cam 1"), "SRV")), 1)
            self.assertEqual(adv.stop(), 0)


if __name__ == "__main__":
    main()
