# SPDX-License-Identifier: MIT
"""Shared bits of the LAN test scripts: where the build is, skipping when not root, and reading
the lanpeek command's JSON output."""

import json
import signal
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import lanharness  # noqa: E402

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests

BUILD_DIR = os.environ.get("LANPEEK_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "plain")
LANPEEK = os.path.join(BUILD_DIR, "bin", "lanpeek")
LIBRARY = os.path.join(BUILD_DIR, "lib", "liblanpeek.so.1")


def _dnssd_build(kind):
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            return f"LANPEEK_DNSSD:STRING={kind}" in f.read()
    except OSError:
        return False


# The daemonless build (-DLANPEEK_DNSSD=embedded): DNS-SD works with no daemon at all.
EMBEDDED = _dnssd_build("embedded")
# The default build (both backends): discovery by the library's own querier beside the
# daemon, registration through the daemon when one runs, by the library's responder if not.
ROUTED = _dnssd_build("both")
# The environment that sends every DNS-SD call of a process through avahi-daemon, for what
# describes the daemon's own path (its loss, its refusals).
DAEMON_ONLY = {"LANPEEK_DNSSD_ROUTE": "daemon"}


def discover_json(lan, *args, timeout=60):
    """Runs `lanpeek discover --json ARGS` in the device namespace; returns {name: object}."""
    r = lan.run([LANPEEK, "discover", "--json", *args], timeout=timeout)
    if r.returncode != 0:
        raise AssertionError(f"lanpeek discover exited {r.returncode}: {r.stderr}")
    return {o["name"]: o for o in map(json.loads, r.stdout.splitlines())}


class Watch:
    """`lanpeek discover --watch --json` running in the device namespace; state() applies its
    change lines to the peer set it started from (empty)."""

    def __init__(self, lan, *args, env=None):
        self.lan = lan
        self.proc = lan.popen([LANPEEK, "discover", "--watch", "--json", *args],
                              env=lan.dev_env(env), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
        self.out = lanharness.Lines(self.proc.stdout)
        self.err = lanharness.Lines(self.proc.stderr)

    def changes(self, start=0):
        return [json.loads(line) for line in self.out.snapshot()[start:]]

    def state(self, upto=None):
        peers = {}
        for c in self.changes()[:upto]:
            if c["change"] == "-":
                peers.pop(c["name"], None)
            else:
                peers[c["name"]] = c
        return peers

    def wait_names(self, names, timeout=20, what=None):
        """Waits until the watched set holds exactly names; returns the line count so far."""
        def check():
            return set(self.state()) == set(names)
        lanharness.wait_until(check, timeout, what or f"lanpeek --watch to show {sorted(names)}")
        return len(self.out.snapshot())

    def stop(self):
        """SIGINT, as a user would; returns the exit code."""
        return self.lan.stop_process(self.proc, signal.SIGINT, timeout=15)


def main():
    if os.geteuid() != 0:
        print("LAN tests need root (network namespaces)", file=sys.stderr)
        sys.exit(SKIP)
    unittest.main(verbosity=2)
