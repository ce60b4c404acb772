#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The lanpeek command's behaviour as a user meets it: one line on stderr per failure with its
real cause, usage errors with exit status 2 and a pointer to the help, the wait for a daemon in
every mode, what discover leaves out and why, and progress on a terminal."""

import json
import os
import pty
import select
import signal
import subprocess
import time
import unittest

from lantest import DAEMON_ONLY, EMBEDDED, LANPEEK, main
from lanharness import Lan, Lines, wait_until

NO_WAIT = ["--no-wait"]
# A bus that lets this user own names but not talk to the DNS-SD daemon, as a system bus
# policy that admits only some group does.
DENY_DAEMON = """
  <policy context="default">
    <deny send_destination="org.freedesktop.Avahi"/>
  </policy>"""


def usage_lines(test, r, command):
    """A usage error: exit 2, nothing on stdout, the message and a pointer to the help."""
    test.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
    lines = r.stderr.splitlines()
    test.assertEqual(len(lines), 2, r.stderr)
    test.assertTrue(lines[0].startswith(f"lanpeek {command}: "), lines)
    test.assertEqual(lines[1], f"see 'lanpeek help {command}'")
    return lines[0]


class CliUsageTest(unittest.TestCase):
    def test_bad_values_exit_2_with_one_message(self):
        name64 = "n" * 64
        cases = [
            (["advertise", "dev", "-m", "02:00:00"], "bad MAC address: 02:00:00"),
            (["advertise", "dev", "-m", "02-1a-2b-3c-4d-5e"], "bad MAC address"),
            (["advertise", "dev", "-m", "021a2b3c4d5e6f"], "bad MAC address"),
            (["advertise", "dev", "--txt", "k=" + "v" * 254], "longer than 255"),
            (["advertise", name64], f"NAME must be 1 to 63 bytes of UTF-8"),
            # The service handle's path says the same of the name.
            (["advertise", name64, "--port", "8080"], "NAME must be 1 to 63 bytes of UTF-8"),
            (["advertise", "dev", "-t", "_a._tcp", "-t", "_b._tcp"], "-t given twice"),
            (["discover", "-t", "_a._tcp", "--type", "_b._tcp"], "--type given twice"),
            (["discover", "--timeout", "abc"], '--timeout wants a number of seconds above 0, not "abc"'),
            (["discover", "--timeout", "0"], "--timeout wants a number of seconds above 0"),
            (["discover", "--timeout", "nan"], "--timeout wants a number of seconds above 0"),
            (["discover", "--by-mac", "--by-ip"], "exclude each other"),
            (["discover", "--bogus"], "--bogus"),
            (["discover", "-t", "_printer._sub._http._tcp"], "a subtype needs --all"),
            (["advertise"], "one NAME"),
            (["advertise", "a", "b"], "one NAME"),
            (["advertise", "dev", "--port", "0"], "--port must be 1 to 65535"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = subprocess.run([LANPEEK] + args, capture_output=True, text=True,
                                   timeout=20)
                line = usage_lines(self, r, args[0])
                self.assertIn(text, line)
                # GLib's own parser words stay out of it.
                self.assertNotIn("Cannot parse", line)

    def test_unknown_command_and_help(self):
        for args in (["frobnicate"], []):
            r = subprocess.run([LANPEEK] + args, capture_output=True, text=True)
            self.assertEqual((r.returncode, r.stdout), (2, ""))
            self.assertIn("Usage", r.stderr)
        r = subprocess.run([LANPEEK, "--version"], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertRegex(r.stdout, r"^lanpeek \d+\.\d+\.\d+\n$")
        for topic, option in (("discover", "--no-wait"), ("advertise", "--no-wait")):
            r = subprocess.run([LANPEEK, "help", topic], capture_output=True, text=True)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertIn(option, r.stdout)

    def test_service_types_are_checked_before_the_daemon(self):
        # Service names beyond RFC 6763's 15 letters, digits and hyphens are in use and browsed
        # by daemons: only what cannot be a label is refused.
        bad = ["bogus type", "_kelo-video", "kelo._tcp", "_._tcp", "_cam,x._tcp",
               "_cam._sctp", "_cam._tcp.local", "_cam\x1b[2J._tcp", "_" + "a" * 63 + "._tcp"]
        for command in (["discover"], ["advertise", "dev"]):
            for type_ in bad:
                with self.subTest(command=command[0], type=type_):
                    r = subprocess.run([LANPEEK, *command, "-t", type_], capture_output=True,
                                       text=True, timeout=20)
                    self.assertIn("invalid service type", usage_lines(self, r, command[0]))
                    self.assertNotIn("\x1b", r.stderr)


@unittest.skipIf(EMBEDDED, "the daemonless build has no daemon to wait for")
class CliDaemonTest(unittest.TestCase):
    """What the command says of the daemon: through it alone, as a build without our own mDNS
    engine has it (the default build needs the daemon only to register)."""

    def setUp(self):
        os.environ.update(DAEMON_ONLY)
        self.addCleanup(lambda: [os.environ.pop(k, None) for k in DAEMON_ONLY])

    def test_each_cause_has_one_wording(self):
        with Lan(peers=0, avahi=False) as lan:
            no_bus = {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + lan.tmpdir + "/none"}
            modes = [["discover"], ["discover", "--all"], ["discover", "--types"],
                     ["discover", "--watch"],
                     ["discover", "--all", "--watch"], ["advertise", "dev"],
                     ["advertise", "dev", "--port", "8080"]]
            for mode in modes:
                for env, text in ((None, "the DNS-SD daemon (avahi-daemon) is not running"),
                                  (no_bus, "no system D-Bus at unix:path=")):
                    with self.subTest(mode=mode, no_bus=env is not None):
                        r = lan.run([LANPEEK, *mode, *NO_WAIT], env=env, timeout=20)
                        self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                        lines = r.stderr.splitlines()
                        self.assertEqual(len(lines), 1, r.stderr)
                        self.assertTrue(lines[0].startswith("lanpeek: could not "), lines)
                        self.assertIn(text, lines[0])
            # A one-shot waits at most its --timeout, saying so once, then fails.
            for mode in (["discover"], ["discover", "--all"]):
                with self.subTest(mode=mode, waits=True):
                    start = time.monotonic()
                    r = lan.run([LANPEEK, *mode, "--timeout", "1.5"], timeout=20)
                    self.assertGreaterEqual(time.monotonic() - start, 1.4)
                    self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                    lines = r.stderr.splitlines()
                    self.assertEqual(len(lines), 2, r.stderr)
                    self.assertIn("waiting for the DNS-SD daemon", lines[0])
                    self.assertIn("--no-wait", lines[0])
                    self.assertIn("is not running", lines[1])

    def test_a_bus_that_denies_access_says_so_and_does_not_wait(self):
        with Lan(peers=0, avahi=False, bus_policy=DENY_DAEMON) as lan:
            # Up once it owns its name (the harness's own readiness check is denied too).
            lan.start_avahi()
            has_owner = ["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                         "string:org.freedesktop.Avahi"]
            wait_until(lambda: "boolean true" in lan.run(has_owner).stdout, 20,
                       "avahi-daemon to own its name")
            for mode in (["discover"], ["discover", "--all", "--watch"], ["advertise", "dev"]):
                with self.subTest(mode=mode):
                    r = lan.run([LANPEEK, *mode], timeout=30)
                    self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                    lines = r.stderr.splitlines()
                    self.assertEqual(len(lines), 1, r.stderr)
                    self.assertIn("access denied", lines[0])

    def test_every_mode_waits_for_the_daemon(self):
        with Lan(peers=1, avahi=False) as lan:
            lan.peers[0].publish("cam-a", txt={"macaddress": "02408C0000A1"})
            modes = {
                "once": ["discover", "--timeout", "60"],
                "once-all": ["discover", "--all", "--timeout", "60"],
                "watch": ["discover", "--watch"],
                "watch-all": ["discover", "--all", "--watch"],
                "advertise": ["advertise", "dev-s"],
                "advertise-port": ["advertise", "dev-p", "--port", "8080"],
                "types": ["discover", "--types", "--timeout", "60"],
            }
            procs = {k: lan.popen([LANPEEK, *args], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for k, args in modes.items()}
            outs = {k: Lines(p.stdout) for k, p in procs.items()}
            errs = {k: Lines(p.stderr) for k, p in procs.items()}
            try:
                for k, err in errs.items():
                    err.wait_for(lambda s: "waiting for the DNS-SD daemon" in s
                                 and "is not running" in s, 20, f"{k} to say that it waits")
                time.sleep(1.5)  # long enough for a second try of each
                lan.start_avahi()
                lan.wait_avahi_ready()
                for k in ("watch", "watch-all"):
                    outs[k].wait_for(lambda s: " + cam-a " in s, 60, f"{k} to show cam-a")
                for k in ("advertise", "advertise-port"):
                    outs[k].wait_for(lambda s: "confirmed" in s, 60, f"{k} to be confirmed")
                for k in ("once", "once-all", "types"):
                    self.assertEqual(procs[k].wait(60), 0)
                    outs[k].wait_closed(10)
                    want = "_kelo-video._tcp" if k == "types" else "cam-a "
                    self.assertTrue(any(l.startswith(want) for l in outs[k].snapshot()),
                                    outs[k].snapshot())
            finally:
                codes = {k: lan.stop_process(p, signal.SIGINT, timeout=15)
                         for k, p in procs.items()}
            self.assertEqual(set(codes.values()), {0}, codes)
            for k, err in errs.items():
                waits = [l for l in err.snapshot() if "waiting" in l]
                self.assertEqual(len(waits), 1, (k, err.snapshot()))


class CliDiscoverTest(unittest.TestCase):
    def test_left_out_instances_are_counted_and_all_shows_them(self):
        with Lan(peers=1) as lan:
            p = lan.peers[0]
            lan.publish({p: [
                p.service("cam-a", txt={"macaddress": "02408C0000A1"}),
                p.service("web-1", txt={"path": "/"}),
                p.service("web-2", txt={"macaddress": "zz"}),
            ]})
            r = lan.run([LANPEEK, "discover"], timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual([l.split()[0] for l in r.stdout.splitlines()], ["NAME", "cam-a"])
            self.assertEqual(r.stderr.splitlines(), [
                'lanpeek: 2 instances of _kelo-video._tcp left out for lacking a valid '
                '"macaddress" (--all shows them)'])

            r = lan.run([LANPEEK, "discover", "--all"], timeout=30)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            lines = r.stdout.splitlines()
            self.assertEqual(lines[0].split(),
                             ["NAME", "HOST", "PORT", "IP", "INTERFACE", "MAC", "PRODUCT", "TXT"])
            rows = {l.split()[0]: l.split() for l in lines[1:]}
            self.assertEqual(set(rows), {"cam-a", "web-1", "web-2"})
            self.assertEqual(rows["web-2"][3], p.addr)
            self.assertEqual(rows["cam-a"][4], lan.iface)

    def test_types_lists_the_service_types_of_the_lan(self):
        with Lan(peers=1) as lan:
            p = lan.peers[0]
            lan.publish({p: [p.service("cam-a"), p.service("web-1", "_http._tcp"),
                             p.service("pr-1", "_ipp._tcp"), p.service("pr-2", "_ipp._tcp")]})
            r = lan.run([LANPEEK, "discover", "--types"], timeout=30)
            if EMBEDDED:
                self.assertEqual((r.returncode, r.stdout), (1, ""))
                self.assertIn("daemonless build", r.stderr)
                return
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertEqual(r.stdout.splitlines(), ["_http._tcp", "_ipp._tcp", "_kelo-video._tcp"])
            r = lan.run([LANPEEK, "discover", "--types", "--json"], timeout=30)
            self.assertIn("--types takes only", usage_lines(self, r, "discover"))

    def test_progress_on_a_terminal_only(self):
        with Lan(peers=1) as lan:
            lan.peers[0].publish("cam-a", txt={"macaddress": "02408C0000A1"})
            for mode in (["discover"], ["discover", "--all"]):
                with self.subTest(mode=mode):
                    master, slave = pty.openpty()
                    proc = lan.popen([LANPEEK, *mode], stdout=subprocess.PIPE, stderr=slave)
                    os.close(slave)
                    seen = b""
                    while True:
                        ready, _, _ = select.select([master], [], [], 30)
                        if not ready:
                            break
                        try:
                            chunk = os.read(master, 4096)
                        except OSError:  # the terminal's other end is closed
                            break
                        if not chunk:
                            break
                        seen += chunk
                    os.close(master)
                    out = proc.stdout.read().decode()
                    self.assertEqual(lan.stop_process(proc), 0)
                    self.assertIn(b"discover: ", seen)
                    self.assertIn(b"so far", seen)
                    # Cleared before the table: the terminal's last line is empty.
                    self.assertTrue(seen.endswith(b"\r\x1b[K"), seen[-80:])
                    # Redrawn only when it says something new.
                    frames = [f for f in seen.split(b"\r\x1b[K") if f]
                    self.assertTrue(all(a != b for a, b in zip(frames, frames[1:])), frames)
                    self.assertIn("cam-a", out)
            # Not a terminal: nothing but the table.
            r = lan.run([LANPEEK, "discover"], timeout=30)
            self.assertEqual((r.returncode, r.stderr), (0, ""))


if __name__ == "__main__":
    main()
