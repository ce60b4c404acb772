#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The Python package as a user meets it: a listener's add/update/remove calls on a thread of
its own, the asyncio iterator, context managers, a clear error without the library, and
`python3 -m lanpeek advertise` with nothing on stdin."""

import os
import signal
import subprocess
import sys
import textwrap
import time
import unittest

from lantest import LIBRARY, main
from lanharness import Lan, Lines

PYTHON_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")
TYPE = "_http._tcp"

# Runs in the device namespace: prints one line per call it gets, with the thread it came on.
LISTENER = textwrap.dedent("""
    import sys, threading, lanpeek
    main = threading.get_ident()

    class Printer(lanpeek.ServiceListener):
        def _say(self, what, peer):
            where = "main" if threading.get_ident() == main else "other"
            print(what, peer["name"], peer["port"], where, flush=True)
        def add_service(self, peer): self._say("add", peer)
        def update_service(self, peer): self._say("update", peer)
        def remove_service(self, peer): self._say("remove", peer)

    with lanpeek.Listener(sys.argv[1], Printer()) as listener:
        print("ready", flush=True)
        sys.stdin.readline()
    print("closed", listener.peers(), flush=True)
""")

ASYNC = textwrap.dedent("""
    import asyncio, sys, lanpeek

    async def first(n):
        seen = []
        async for event, peer in lanpeek.browse(sys.argv[1]):
            seen.append((event, peer["name"]))
            if len(seen) == n:
                return seen

    print(asyncio.run(asyncio.wait_for(first(1), 30)), flush=True)
""")


class PythonPackageTest(unittest.TestCase):
    def env(self, lan, **extra):
        return lan.dev_env({"PYTHONPATH": PYTHON_DIR, "LANPEEK_LIBRARY": LIBRARY, **extra})

    def test_listener_calls_come_on_a_thread_of_their_own(self):
        with Lan(peers=1) as lan:
            p = lan.peers[0]
            proc = lan.popen(["/usr/bin/python3", "-c", LISTENER, TYPE], env=self.env(lan),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
            out = Lines(proc.stdout)
            try:
                out.wait_for(lambda s: s == "ready", 20, "the listener to start")
                p.publish("web-1", TYPE, port=8080)
                out.wait_for(lambda s: s == "add web-1 8080 other", 20, "add_service")
                time.sleep(1.5)  # a change sooner is kept beside the old record by the daemon
                p.publish("web-1", TYPE, port=8081)
                out.wait_for(lambda s: s == "update web-1 8081 other", 20, "update_service")
                p.unpublish("web-1", TYPE)
                out.wait_for(lambda s: s == "remove web-1 8081 other", 20, "remove_service")
                proc.stdin.write("\n")
                proc.stdin.flush()
                out.wait_for(lambda s: s == "closed []", 10, "the context manager to close it")
                self.assertEqual(proc.wait(10), 0, proc.stderr.read())
            finally:
                lan.stop_process(proc)

    def test_asyncio_iterator(self):
        with Lan(peers=1) as lan:
            lan.peers[0].publish("web-2", TYPE)
            r = lan.run(["/usr/bin/python3", "-c", ASYNC, TYPE], env={
                "PYTHONPATH": PYTHON_DIR, "LANPEEK_LIBRARY": LIBRARY}, timeout=60)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertEqual(r.stdout.strip(), "[('added', 'web-2')]")

    def test_missing_library_is_a_clear_import_error(self):
        env = dict(os.environ, PYTHONPATH=PYTHON_DIR, LANPEEK_LIBRARY="/nonexistent/liblanpeek.so.1")
        r = subprocess.run([sys.executable, "-c", "import lanpeek"], env=env,
                           capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 1)
        last = r.stderr.strip().splitlines()[-1]
        self.assertTrue(last.startswith("ImportError: lanpeek: cannot load "
                                        "/nonexistent/liblanpeek.so.1"), last)
        self.assertIn("LANPEEK_LIBRARY", last)

    def test_advertise_with_stdin_on_dev_null(self):
        with Lan(peers=0) as lan:
            proc = lan.popen(["/usr/bin/python3", "-m", "lanpeek", "advertise", "dev-py",
                              "-t", TYPE], env=self.env(lan), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            out, err = Lines(proc.stdout), Lines(proc.stderr)
            try:
                out.wait_for(lambda s: '"registered"' in s, 20, "the registration")
                # Still running: an empty stdin is no reason to stop.
                self.assertIsNone(proc.poll())
            finally:
                code = lan.stop_process(proc, signal.SIGINT, timeout=15)
            self.assertEqual(code, 0, err.snapshot())
            self.assertNotIn("Traceback", "\n".join(err.snapshot()))


if __name__ == "__main__":
    main()
