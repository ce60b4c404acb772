# SPDX-License-Identifier: MIT
"""python3 -m lanpeek discover|watch|advertise: the binding from the command line."""

import argparse
import datetime
import json
import os
import sys
import time

import lanpeek


DEFAULT_TYPE = "_kelo-video._tcp"  # as the lanpeek command's


def _iso_now():
    """ISO 8601 local time with its UTC offset, as the lanpeek command prints it."""
    return datetime.datetime.now().astimezone().isoformat(timespec="microseconds")


def schema_object(peer):
    """A peer of the binding as docs/lanpeek-json.schema.json has it."""
    addresses = peer["ipv4"] + peer["ipv6"]
    return {"name": peer["name"], "type": (peer["type"] or "").rstrip("."),
            "domain": peer["domain"], "host": peer["host"], "port": peer["port"],
            "interface": peer["interface"], "mac": peer["mac"], "product": peer["product"],
            "ip": addresses[0] if addresses else None, "ipv4": peer["ipv4"],
            "ipv6": peer["ipv6"],
            "addresses": [{"address": a["address"], "interface": a["interface"]}
                          for a in peer["addresses"]],
            "txt": dict(sorted(peer["txt"].items()))}


_CHANGES = {lanpeek.ADDED: "+", lanpeek.CHANGED: "~", lanpeek.REMOVED: "-"}


def _families(args):
    return lanpeek.FAMILY_IPV4 if args.ipv4 else lanpeek.FAMILY_IPV6 if args.ipv6 else 0


def _line(obj):
    # Compact, as the lanpeek command writes its objects.
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def discover(args):
    changed = [time.monotonic()]
    b = lanpeek.Browser(args.type, callback=lambda e, p: changed.__setitem__(0, time.monotonic()),
                        interface=args.interface, families=_families(args))
    start = time.monotonic()
    # Settled once nothing has changed for 2 s, as `lanpeek discover` does.
    while time.monotonic() - start < args.timeout and time.monotonic() - changed[0] < 2.0:
        lanpeek.iterate(0.1)
    for peer in sorted(b.peers(), key=lambda p: p["name"]):
        if args.json:
            _line(schema_object(peer))
        else:
            print(peer["name"], peer["host"], peer["port"], ",".join(peer["ipv4"] + peer["ipv6"]))
    b.close()


def watch(args):
    """Also reads "reconfirm NAME" lines on stdin and reconfirms that peer; without a
    readable stdin, runs until interrupted."""
    def on_event(event, peer):
        head = {"time": _iso_now(), "event": event}
        if peer is None:
            _line(head)
        else:
            extra = {"reason": peer["reason"]} if "reason" in peer else {}
            _line(dict(head, change=_CHANGES[event], **schema_object(peer), **extra))
    b = lanpeek.Browser(args.type, callback=on_event, interface=args.interface,
                        families=_families(args), presence_interval=args.presence_interval,
                        presence_misses=args.presence_misses)
    sel = _stdin_selector()
    try:
        while True:
            lanpeek.iterate(0.05 if sel else 1.0)
            for _key, _ in (sel.select(0) if sel else ()):
                line = sys.stdin.readline()
                if not line:
                    sel = None
                    break
                words = line.split(None, 1)
                if len(words) == 2 and words[0] == "reconfirm":
                    try:
                        b.reconfirm(words[1].rstrip("\n"))
                    except lanpeek.Error as e:
                        print(f"lanpeek: {e}", file=sys.stderr)
    except KeyboardInterrupt:
        pass
    b.close()


def _stdin_selector():
    """A selector on stdin, or None where stdin cannot be watched (/dev/null and regular files:
    EPERM; a closed stdin)."""
    import selectors
    sel = selectors.DefaultSelector()
    try:
        sel.register(sys.stdin, selectors.EVENT_READ)
        os.set_blocking(sys.stdin.fileno(), True)
    except (OSError, ValueError, AttributeError):
        return None
    return sel


def advertise(args):
    """Also reads "txt K=V ..." lines on stdin and replaces the TXT record with them; without
    a readable stdin (closed, /dev/null, a file), runs until interrupted."""
    import selectors
    s = lanpeek.Service(args.name, args.type, args.port, txt=args.txt, no_rename=args.no_rename,
                        callback=lambda state, name: _line({"state": state, "name": name}))
    sel = selectors.DefaultSelector()
    try:
        sel.register(sys.stdin, selectors.EVENT_READ)
        os.set_blocking(sys.stdin.fileno(), True)
    except (OSError, ValueError, AttributeError):
        # /dev/null and regular files cannot be watched (EPERM), a closed stdin not at all:
        # there are no lines to wait for.
        sel = None
    try:
        while True:
            lanpeek.iterate(0.05)
            for _key, _ in (sel.select(0) if sel else ()):
                line = sys.stdin.readline()
                if not line:
                    raise KeyboardInterrupt
                words = line.split()
                if words and words[0] == "txt":
                    s.set_txt(words[1:])
                    _line({"state": "txt-set"})
    except KeyboardInterrupt:
        pass
    s.close()


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python3 -m lanpeek")
    sub = ap.add_subparsers(dest="command", required=True)
    for name in ("discover", "watch"):
        p = sub.add_parser(name)
        p.add_argument("-t", "--type", default=DEFAULT_TYPE)
        p.add_argument("-i", "--interface")
        p.add_argument("-4", dest="ipv4", action="store_true")
        p.add_argument("-6", dest="ipv6", action="store_true")
        p.add_argument("--json", action="store_true")
        p.add_argument("--timeout", type=float, default=10.0)
        # What `lanpeek discover --all` shows is what these always show: taken, so that the
        # command line of the one works with the other.
        p.add_argument("--all", action="store_true",
                       help="every instance, with or without a MAC (always so here)")
        p.add_argument("--presence-interval", type=float, default=0.0,
                       help="seconds between presence checks of each peer (0: none)")
        p.add_argument("--presence-misses", type=int, default=0)
    p = sub.add_parser("advertise")
    p.add_argument("name")
    p.add_argument("-t", "--type", default=DEFAULT_TYPE)
    p.add_argument("--port", type=int, default=80)
    p.add_argument("--txt", action="append", default=[])
    p.add_argument("--no-rename", action="store_true")
    args = ap.parse_args(argv)
    try:
        {"discover": discover, "watch": watch, "advertise": advertise}[args.command](args)
    except lanpeek.Error as e:
        print(f"lanpeek: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
