#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The lanpeek command's failures: one line on stderr and the documented exit status."""

import signal
import subprocess
import unittest

from lantest import EMBEDDED, LANPEEK, main
from lanharness import Lan, Lines


class CliFailureTest(unittest.TestCase):
    def test_exit_status_and_message(self):
        # No avahi-daemon on this LAN's bus: the library cannot reach a DNS-SD daemon (the
        # daemonless build needs none).
        with Lan(peers=0, avahi=False) as lan:
            no_bus = {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + lan.tmpdir + "/none"}
            daemon_cases = [
                (["discover"], None, 1, "not reachable"),
                (["discover"], no_bus, 1, "not reachable"),
                (["advertise", "dev"], None, 1, "not reachable"),
            ]
            cases = ([] if EMBEDDED else daemon_cases) + [
                (["discover", "-i", "nosuch0"], None, 1, "unknown interface: nosuch0"),
                (["advertise", "dev", "-m", "02-1a-2b-3c-4d-5e"], None, 1, "bad MAC address"),
                (["advertise", "dev", "-m", "021a2b3c4d5e6f"], None, 1, "bad MAC address"),
                (["advertise", "dev", "--txt", "k=" + "v" * 254], None, 1, "longer than 255"),
                (["discover", "--by-mac", "--by-ip"], None, 2, "exclude each other"),
                (["discover", "--timeout", "0"], None, 2, "--timeout"),
                (["discover", "--bogus"], None, 2, "--bogus"),
                (["advertise"], None, 2, "one NAME"),
                (["advertise", "a", "b"], None, 2, "one NAME"),
                (["frobnicate"], None, 2, "unknown command"),
                ([], None, 2, "Usage"),
            ]
            for args, env, status, text in cases:
                with self.subTest(args=args, env=env):
                    r = lan.run([LANPEEK] + args, env=env, timeout=20)
                    self.assertEqual(r.returncode, status, r.stderr)
                    self.assertIn(text, r.stderr)
                    self.assertEqual(r.stdout, "")
                    if status == 1:
                        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)

            # -v adds the library's own lines, through the tool's writer.
            r = lan.run([LANPEEK, "discover", "-v"] + (["--timeout", "3"] if EMBEDDED else []),
                        timeout=20)
            self.assertEqual(r.returncode, 0 if EMBEDDED else 1, r.stderr)
            lines = r.stderr.splitlines()
            self.assertTrue(any("lanpeek[info]: Starting mdns discovery" in l for l in lines), lines)
            if not EMBEDDED:
                self.assertTrue(any("lanpeek[warning]: Failed to start mdns discovery" in l
                                    for l in lines), lines)
                self.assertIn(True, [l.startswith("lanpeek: ") and "not reachable" in l
                                     for l in lines])

            r = lan.run([LANPEEK, "discover", "--help"])
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertIn("--by-mac", r.stdout)

    @unittest.skipIf(EMBEDDED, "the daemonless build needs no daemon to wait for")
    def test_a_watch_waits_for_the_daemon(self):
        # A one-shot discover fails at once without a daemon (above); a watch says why once and
        # shows the peers when the daemon comes.
        with Lan(peers=1, avahi=False) as lan:
            lan.peers[0].publish("cam-a", txt={"macaddress": "02408C0000A1"})
            watch = lan.popen([LANPEEK, "discover", "--watch"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
            out, err = Lines(watch.stdout), Lines(watch.stderr)
            try:
                err.wait_for(lambda s: "could not start yet" in s and "not reachable" in s, 20,
                             "the note that it waits")
                lan.start_avahi()
                lan.wait_avahi_ready()
                out.wait_for(lambda s: " + cam-a " in s, 60, "cam-a once the daemon is there")
            finally:
                code = lan.stop_process(watch, signal.SIGINT, timeout=15)
            self.assertEqual(code, 0)
            self.assertEqual(len(err.snapshot()), 1, err.snapshot())

    def test_service_types_are_checked_before_the_daemon(self):
        # No daemon: a type that passes the check fails later, with exit status 1.
        # Service names beyond RFC 6763's 15 letters, digits and hyphens are in use and browsed
        # by daemons: only what cannot be a label is refused.
        bad = ["bogus type", "_kelo-video", "kelo._tcp", "_._tcp", "_cam,x._tcp",
               "_cam._sctp", "_cam._tcp.local", "_cam\x1b[2J._tcp", "_" + "a" * 63 + "._tcp"]
        good = ["_kelo-video._tcp", "_abcdefghijklmno._udp", "_a1._tcp", "_ab-c._udp",
                "_androidtvremote2._tcp", "_cam_1._tcp"]
        with Lan(peers=0, avahi=False) as lan:
            for command in (["discover"], ["advertise", "dev"]):
                # With no daemon at all, the daemonless build browses and registers a good type.
                for type_ in bad + ([] if EMBEDDED else good):
                    with self.subTest(command=command[0], type=type_):
                        r = lan.run([LANPEEK, *command, "-t", type_], timeout=20)
                        want = 2 if type_ in bad else 1
                        self.assertEqual(r.returncode, want, r.stderr)
                        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                        self.assertEqual("invalid service type" in r.stderr, type_ in bad)
                        self.assertNotIn("\x1b", r.stderr)
            if EMBEDDED:
                for type_ in good:
                    with self.subTest(command="discover", type=type_):
                        r = lan.run([LANPEEK, "discover", "-t", type_, "--timeout", "1"],
                                    timeout=20)
                        self.assertEqual((r.returncode, r.stderr), (0, ""))
                        self.assertEqual(r.stdout.split(), ["NAME", "MAC", "IP", "PRODUCT", "TXT"])
                advertisers = [(type_, lan.popen([LANPEEK, "advertise", "dev", "-t", type_],
                                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                                 text=True)) for type_ in good]
                for type_, proc in advertisers:
                    with self.subTest(command="advertise", type=type_):
                        Lines(proc.stdout).wait_for(lambda l: l.endswith(" confirmed"), 10,
                                                    f"advertise -t {type_} to be confirmed")
                        self.assertEqual(lan.stop_process(proc), 0)
                        self.assertEqual(proc.stderr.read(), "")
            else:
                # A failure names its cause in words and with the DNS-SD code.
                r = lan.run([LANPEEK, "discover"], timeout=20)
                self.assertIn("not reachable (kDNSServiceErr_ServiceNotRunning, -65563)",
                              r.stderr)
            r = lan.run([LANPEEK, "discover", "-i", "nosuch0"], timeout=20)
            self.assertIn("unknown interface: nosuch0 (No such device, errno 19)", r.stderr)

    def test_version_and_help_for_a_command(self):
        r = subprocess.run([LANPEEK, "--version"], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertRegex(r.stdout, r"^lanpeek \d+\.\d+\.\d+\n$")
        for topic, option in (("discover", "--by-mac"), ("advertise", "--txt")):
            r = subprocess.run([LANPEEK, "help", topic], capture_output=True, text=True)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertIn(option, r.stdout)
            self.assertIn(f"lanpeek {topic}", r.stdout)
        r = subprocess.run([LANPEEK, "help", "frobnicate"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 2)
        self.assertIn("unknown command: frobnicate", r.stderr)

    def test_a_subtype_needs_the_browser_handle(self):
        r = subprocess.run([LANPEEK, "discover", "-t", "_printer._sub._http._tcp"],
                           capture_output=True, text=True, timeout=20)
        self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
        self.assertIn("a subtype needs --all", r.stderr)

    def test_advertise_refuses_a_port_outside_1_to_65535(self):
        # Refused before the daemon is contacted; 0 is not taken for "no --port".
        for port in ("0", "65536", "-1", "80x", ""):
            with self.subTest(port=port):
                r = subprocess.run([LANPEEK, "advertise", "dev", "--port", port],
                                   capture_output=True, text=True, timeout=20)
                self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                self.assertIn("--port must be 1 to 65535", r.stderr)


if __name__ == "__main__":
    main()
