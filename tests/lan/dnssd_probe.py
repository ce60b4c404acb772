# SPDX-License-Identifier: MIT
"""Drives dnssd_probe (dnssd/tests/dnssd_probe.cc) in a Lan's device namespace."""

import json
import os
import select
import subprocess
import time

from lanharness import HarnessError
from lantest import BUILD_DIR

PROBE = os.path.join(BUILD_DIR, "dnssd", "tests", "dnssd_probe")

ERR_NAME_CONFLICT = -65548
ERR_SERVICE_NOT_RUNNING = -65563
ERR_UNSUPPORTED = -65544
FLAG_MORE_COMING = 0x1
FLAG_ADD = 0x2


def txt_wire(items):
    """The TXT record bytes of (key, value) items in order; value None is a bare key."""
    out = b""
    for key, value in items:
        item = key.encode() if value is None else f"{key}={value}".encode()
        out += bytes([len(item)]) + item
    return out


class Probe:
    def __init__(self, lan, stderr=None):
        self.lan = lan
        self.proc = lan.popen([PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=stderr)
        self.events = []
        self._buf = b""

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def _read(self, timeout):
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not r:
            return
        chunk = os.read(self.proc.stdout.fileno(), 1 << 16)
        if not chunk:
            raise HarnessError(f"dnssd_probe exited ({self.proc.poll()})")
        self._buf += chunk
        while b"\n" in self._buf:
            line, self._buf = self._buf.split(b"\n", 1)
            self.events.append(json.loads(line))

    def wait(self, predicate, timeout=20, what="a probe event"):
        """Reads events until predicate(events) holds; returns its value."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate(self.events)
            if value:
                return value
            left = deadline - time.monotonic()
            if left <= 0:
                raise HarnessError(f"timed out waiting for {what}; events: {self.events[-20:]}")
            self._read(min(left, 0.2))

    def settle(self, seconds):
        """Collects whatever arrives within seconds (to check that nothing more does)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self._read(deadline - time.monotonic())

    def call(self, line, timeout=10):
        """Sends a command with an id and returns its call result's error code."""
        ref_id = line.split()[1]
        self.send(line)
        return self.wait(lambda ev: next((e for e in ev if e.get("id") == ref_id and
                                          e.get("call")), None),
                         timeout, f"the result of {line}")["err"]

    def replies(self, ref_id, event=None):
        return [e for e in self.events if e.get("id") == ref_id and "event" in e and
                (event is None or e["event"] == event)]

    def close(self):
        """Ends the probe the way a program ends: input closed, every ref deallocated."""
        self.proc.stdin.close()
        try:
            code = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            code = None
        self.lan.stop_process(self.proc)
        self.proc.stdout.close()
        if code != 0:
            raise HarnessError(f"dnssd_probe ended with {code}")
