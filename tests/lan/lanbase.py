#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""What every part of the LAN harness stands on: its constants and addresses, waiting, commands,
a line collector for a process's output, stopping a process group, and the JSON-line channel to
the peer agents and the library driver."""

import json
import os
import select
import signal
import subprocess
import threading
import time

PYTHON = "/usr/bin/python3"  # Debian's, which has zeroconf; the first python3 on PATH may not
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_TYPE = "_kelo-video._tcp"
IFACE = "eth0"
DEVICE_ADDR = "198.18.0.1"
PREFIX_LEN = 15
# A second subnet for multi-homed devices: 198.19.0.0/17, inside 198.18.0.0/15 so the longer
# prefix routes it to its own interface, and clear of dnsharness's far subnets (198.19.128+).
SUBNET_DEVICE_ADDR = "198.19.0.1"
SUBNET_PREFIX_LEN = 17


class HarnessError(RuntimeError):
    pass


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls predicate until it returns a true value, which is returned; raises after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise HarnessError(f"timed out after {timeout:.1f}s waiting for {what}")
        time.sleep(interval)


def sh(argv, check=True, timeout=30, **kw):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise HarnessError(f"{' '.join(argv)} failed ({r.returncode}): {r.stderr.strip()}")
    return r


def peer_address(i):
    return f"198.18.{1 + i // 250}.{1 + i % 250}"


def subnet_peer_address(i):
    return f"198.19.{1 + i // 250}.{1 + i % 250}"


def _prefix_len(addr):
    if addr.startswith("169.254."):
        return 16
    return SUBNET_PREFIX_LEN if addr.startswith("198.19.") else PREFIX_LEN


def link_local_address(i):
    return f"169.254.{1 + i // 250}.{1 + i % 250}"


class Lines:
    """Collects the lines of a text stream (a process's stdout) on a thread of its own."""

    def __init__(self, stream):
        self.lines = []
        self.closed = False
        self._cond = threading.Condition()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        stream.close()
        with self._cond:
            self.closed = True
            self._cond.notify_all()

    def wait_for(self, predicate, timeout, what, start=0):
        """Waits for a line at an index >= start for which predicate holds; returns the index."""
        deadline = time.monotonic() + timeout
        with self._cond:
            i = start
            while True:
                while i < len(self.lines):
                    if predicate(self.lines[i]):
                        return i
                    i += 1
                if self.closed:
                    raise HarnessError(f"output ended before {what}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise HarnessError(f"timed out after {timeout:.1f}s waiting for {what}")
                self._cond.wait(left)

    def wait_closed(self, timeout):
        with self._cond:
            if not self._cond.wait_for(lambda: self.closed, timeout):
                raise HarnessError("output did not end")

    def snapshot(self):
        with self._cond:
            return list(self.lines)


# --- processes ---------------------------------------------------------------------------------

def _stop(proc, sig=signal.SIGTERM, timeout=5.0):
    """Signals a process's group and reaps it, escalating to SIGKILL. Returns its exit code."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait(timeout=5)
    if proc.stdin:
        try:
            proc.stdin.close()
        except OSError:
            pass
    return proc.returncode


# --- peers -------------------------------------------------------------------------------------

class JsonLineChannel:
    """Requests to a child process and its replies, one JSON object a line each way, matched by
    id. A reply with "ok" false raises HarnessError; so do silence past the time-out and the
    child's exit (describe_exit() says where to look)."""

    def __init__(self, proc, name, describe_exit):
        self.proc = proc
        self.name = name
        self._describe_exit = describe_exit
        self._next_id = 0
        self._lock = threading.Lock()
        self._buf = b""
        self._replies = {}

    def send(self, op, **args):
        """Sends a request without waiting; returns its id for wait()."""
        with self._lock:
            self._next_id += 1
            msg = dict(args, op=op, id=self._next_id)
            self.proc.stdin.write((json.dumps(msg) + "\n").encode())
            self.proc.stdin.flush()
            return self._next_id

    def wait(self, request_id, timeout):
        """The reply to request_id (-1: the child's ready line)."""
        with self._lock:
            deadline = time.monotonic() + timeout
            fd = self.proc.stdout.fileno()
            while True:
                while b"\n" in self._buf:
                    line, self._buf = self._buf.split(b"\n", 1)
                    msg = json.loads(line)
                    self._replies[msg.get("id")] = msg
                msg = self._replies.pop(request_id, None)
                if msg is not None:
                    if not msg.get("ok"):
                        raise HarnessError(f"{self.name}: {msg.get('error')}")
                    return msg
                left = deadline - time.monotonic()
                if left <= 0:
                    raise HarnessError(f"{self.name}: no reply within {timeout}s")
                if select.select([fd], [], [], left)[0]:
                    chunk = os.read(fd, 65536)
                    if not chunk:
                        raise HarnessError(f"{self.name} exited ({self.proc.wait()}); "
                                           f"{self._describe_exit()}")
                    self._buf += chunk

    def call(self, op, timeout, **args):
        return self.wait(self.send(op, **args), timeout)
