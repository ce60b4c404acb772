#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""One JSON schema for every mode of the lanpeek command and of `python3 -m lanpeek`: each
line either prints validates against docs/lanpeek-json.schema.json, and the two commands
describe the same peer with the same object."""

import json
import os
import signal
import subprocess
import unittest

import jsonschema

from lantest import DAEMON_ONLY, EMBEDDED, LANPEEK, LIBRARY, Watch, main
from lanharness import Lan, Lines

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCHEMA = json.load(open(os.path.join(ROOT, "docs", "lanpeek-json.schema.json")))
VALIDATOR = jsonschema.Draft202012Validator(
    SCHEMA, format_checker=jsonschema.Draft202012Validator.FORMAT_CHECKER)
PYTHON_ENV = {"PYTHONPATH": os.path.join(ROOT, "python"), "LANPEEK_LIBRARY": LIBRARY}


def objects(test, text, what):
    """Every line of text as a JSON object valid against the schema."""
    out = []
    for line in text.splitlines():
        obj = json.loads(line)
        errors = [e.message for e in VALIDATOR.iter_errors(obj)]
        test.assertEqual(errors, [], f"{what}: {line}")
        out.append(obj)
    return out


class JsonSchemaTest(unittest.TestCase):
    def test_the_schema_is_a_valid_schema(self):
        jsonschema.Draft202012Validator.check_schema(SCHEMA)
        # It catches what the old shapes did: "" for an absent MAC, epoch times, no type.
        bad = [{"name": "x", "mac": "", "ip": "1.2.3.4", "product": None, "txt": {}},
               {"time": 1767225600.5, "event": "daemon-down"},
               {"time": "2027-01-04T21:00:00.000000+00:00", "event": "added", "name": "x"}]
        for obj in bad:
            self.assertFalse(VALIDATOR.is_valid(obj), obj)

    def test_every_mode_prints_schema_objects(self):
        with Lan(peers=1) as lan:
            p = lan.peers[0]
            lan.publish({p: [p.service("cam-a", txt={"macaddress": "02408c0000a1",
                                                     "product": "Vela", "bare": None}),
                             p.service("web-1", txt={"path": "/"}, port=8080)]})
            once = {}
            for mode in (["--json"], ["--json", "--by-mac"], ["--json", "--by-ip"],
                         ["--json", "--all"], ["--json", "--all", "-4"]):
                with self.subTest(mode=mode):
                    r = lan.run([LANPEEK, "discover", *mode], timeout=30)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    once[tuple(mode)] = {o["name"]: o for o in objects(self, r.stdout, mode)}
            cam = once[("--json",)]["cam-a"]
            self.assertEqual((cam["mac"], cam["product"], cam["host"], cam["port"],
                              cam["type"], cam["domain"]),
                             ("02408C0000A1", "Vela", None, None, "_kelo-video._tcp", "local."))
            self.assertEqual(cam["txt"]["bare"], None)
            web = once[("--json", "--all")]["web-1"]
            self.assertEqual((web["mac"], web["product"], web["port"], web["interface"],
                              web["ip"]), (None, None, 8080, lan.iface, p.addr))

            # The binding's command prints the same objects as --all, and takes --all.
            for extra in ([], ["--all"]):
                r = lan.run(["/usr/bin/python3", "-m", "lanpeek", "discover", "--json", *extra],
                            env=PYTHON_ENV, timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                python = {o["name"]: o for o in objects(self, r.stdout, "python3 -m lanpeek")}
                self.assertEqual(python, once[("--json", "--all")])

            # Change objects of each watch, and the daemon events of those that report them.
            # Daemon events come from discovery through the daemon.
            watches = {"c": Watch(lan, env=DAEMON_ONLY),
                       "c-all": Watch(lan, "--all", env=DAEMON_ONLY)}
            py = lan.popen(["/usr/bin/python3", "-m", "lanpeek", "watch"],
                           env=lan.dev_env({**PYTHON_ENV, **DAEMON_ONLY}), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
            py_out = Lines(py.stdout)
            try:
                for w in watches.values():
                    w.out.wait_for(lambda s: '"cam-a"' in s, 30, "the watch to show cam-a")
                py_out.wait_for(lambda s: '"web-1"' in s, 30, "python watch to show web-1")
                p.unpublish("web-1")
                watches["c-all"].out.wait_for(lambda s: '"removed"' in s, 30, "web-1 to go")
                py_out.wait_for(lambda s: '"removed"' in s, 30, "web-1 to go (python)")
                if not EMBEDDED:
                    lan.stop_avahi()
                    watches["c-all"].out.wait_for(lambda s: "daemon-down" in s, 30, "daemon-down")
                    py_out.wait_for(lambda s: "daemon-down" in s, 30, "daemon-down (python)")
            finally:
                codes = [w.stop() for w in watches.values()]
                codes.append(lan.stop_process(py, signal.SIGINT, timeout=15))
            self.assertEqual(codes, [0, 0, 0])
            for name, text in [(k, "\n".join(w.out.snapshot())) for k, w in watches.items()] + [
                    ("python", "\n".join(py_out.snapshot()))]:
                with self.subTest(watch=name):
                    events = [o["event"] for o in objects(self, text, name)]
                    self.assertIn("added", events)
                    if name != "c":
                        self.assertIn("removed", events)
                    if name != "c" and not EMBEDDED:
                        self.assertIn("daemon-down", events)


if __name__ == "__main__":
    main()
