#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Which namespaces a LAN harness run owns, and the sweep of those whose run has gone.

A run's namespaces are named "<prefix><pid>x<token>-<n>-..." (the prefix "lph" or
LANPEEK_NS_PREFIX, a random token, so that runs never collide, not even in other PID namespaces).
The run holds a lock file in /run/lanpeek-netns locked while it lives, and so does its guard
process (this file run as "guard"), which sweeps the run's namespaces when the run ends or dies
without cleaning up. A sweep removes only namespaces whose owner's lock can be taken: never
another live run's, nor namespaces that no run of this harness owns."""

import fcntl
import os
import shutil
import signal
import sys
import time

from lanbase import HarnessError, sh  # noqa: E402

NS_PREFIX = os.environ.get("LANPEEK_NS_PREFIX", "lph")
OWNER_DIR = "/run/lanpeek-netns"  # a lock file per live run: "<run prefix>lock"
NETNS_ETC = "/etc/netns"
# One token per process: the process id alone can repeat (reuse, other PID namespaces).
RUN_TOKEN = f"{os.getpid()}x{os.urandom(3).hex()}"


def _netns_list():
    r = sh(["ip", "netns", "list"], check=False)
    return [line.split()[0] for line in r.stdout.splitlines() if line.strip()]


def sweep(prefix):
    """Kills every process in the namespaces named prefix* and deletes those namespaces and their
    /etc/netns entries. Only for prefixes this process owns or whose owner is provably gone."""
    for ns in _netns_list():
        if not ns.startswith(prefix):
            continue
        for _ in range(50):
            pids = [int(p) for p in sh(["ip", "netns", "pids", ns], check=False).stdout.split()]
            pids = [p for p in pids if p != os.getpid()]
            if not pids:
                break
            for p in pids:
                try:
                    os.kill(p, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.02)
        sh(["ip", "netns", "del", ns], check=False)
    if os.path.isdir(NETNS_ETC):
        for name in os.listdir(NETNS_ETC):
            if name.startswith(prefix):
                shutil.rmtree(os.path.join(NETNS_ETC, name), ignore_errors=True)


def _owner_path(prefix):
    return os.path.join(OWNER_DIR, prefix + "lock")


def claim(prefix):
    """Takes ownership of prefix for this run: returns the descriptor of its lock file, held
    locked until the run and its guard are done with it."""
    os.makedirs(OWNER_DIR, mode=0o700, exist_ok=True)
    fd = os.open(_owner_path(prefix), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        raise HarnessError(f"namespace prefix {prefix} is owned by a live run")
    os.write(fd, f"{os.getpid()} {os.path.abspath(__file__)}\n".encode())
    return fd


def release(prefix, fd):
    """Ends this run's ownership of prefix, whose namespaces are gone."""
    try:
        os.unlink(_owner_path(prefix))
    except FileNotFoundError:
        pass
    os.close(fd)


def sweep_stale():
    """Removes what harness runs of this prefix that no longer live left behind: a run is gone
    when the lock it held can be taken. Namespaces without a lock file are not ours to judge."""
    if not os.path.isdir(OWNER_DIR):
        return
    for name in os.listdir(OWNER_DIR):
        if not (name.startswith(NS_PREFIX) and name.endswith("lock")):
            continue
        prefix = name[:-len("lock")]
        try:
            fd = os.open(os.path.join(OWNER_DIR, name), os.O_RDWR | os.O_CLOEXEC)
        except FileNotFoundError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)  # its owner lives
            continue
        sweep(prefix)
        release(prefix, fd)


def guard(prefix, tmpdir, owner_fd):
    """The guard process: sweeps the run's namespaces once its stdin ends."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    sys.stdin.buffer.read()  # EOF: the harness closed us or died
    sweep(prefix)
    if not os.environ.get("LANPEEK_LAN_KEEP_LOGS"):
        shutil.rmtree(tmpdir, ignore_errors=True)
    release(prefix, owner_fd)


if __name__ == "__main__":
    if len(sys.argv) != 5 or sys.argv[1] != "guard":
        sys.exit("usage: lanowner.py guard PREFIX TMPDIR OWNER_FD")
    guard(sys.argv[2], sys.argv[3], int(sys.argv[4]))
