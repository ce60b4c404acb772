#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The demo LAN: peers in network namespaces, `lanpeek discover` and `lanpeek advertise` on a
device with its own D-Bus and avahi-daemon, and what a peer sees of the advertised service.
Run through scripts/demo (which builds first). Exit 0 when everything came out as expected."""

import os
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "lan"))

from lanharness import DEFAULT_TYPE, HarnessError, Lan, Lines  # noqa: E402

BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "plain")
LANPEEK = os.path.join(BUILD, "bin", "lanpeek")

# name, type, txt, why it is (not) expected
PEERS = [
    ("cam-lobby", DEFAULT_TYPE, [("macaddress", "02408C1A2B3C"), ("product", "KV-Cam 210"),
                                 ("fw", "4.2.1")], None),
    ("cam-yard", DEFAULT_TYPE, [("macaddress", "02408c4d5e6f"), ("product", "KV-Cam 300"),
                                ("ptz", None)], None),
    ("cam-broken", DEFAULT_TYPE, [("macaddress", "02408C5A6BZZ"), ("product", "KV-Cam 210")],
     "malformed MAC"),
    ("office-printer", "_ipp._tcp", [("macaddress", "3E2AF41B2C3D"), ("product", "Office Printer 3"),
                                     ("rp", "ipp/print")], "another service type"),
    ("cam-garage", DEFAULT_TYPE, [("macaddress", "02408C7A8B9C"), ("product", "KV-Cam 110")],
     None),  # on the link-local-only peer
]
ADVERTISED = "demo-recorder"
ADVERTISE_ARGS = [ADVERTISED, "-m", "02:40:8c:aa:bb:cc", "-p", "KV-Recorder 500",
                  "--txt", "location=lab", "--txt", "recording"]
EXPECTED_TXT = {"macaddress": "02408CAABBCC", "product": "KV-Recorder 500",
                "location": "lab", "recording": None}


def section(title):
    print(f"\n== {title}", flush=True)


def txt_text(items):
    return " ".join(k if v is None else f"{k}={v}" for k, v in items)


def demo():
    problems = []
    t0 = time.monotonic()
    with Lan(peers=4, link_local_peers=1) as lan:
        daemon = "avahi-daemon" if lan.want_avahi else "no daemon: the library speaks mDNS"
        section(f"Demo LAN: device {lan.dev_ns} ({lan.iface} {lan.dev_addr}, private D-Bus, "
                f"{daemon}), {len(lan.peers)} peers")
        services = {}
        for peer, (name, type_, txt, _) in zip(lan.peers, PEERS):
            services[peer] = [peer.service(name, type_, txt=txt)]
            print(f"  {peer.host:6} {peer.addr:12} {name:15} {type_:17} {txt_text(txt)}")
        lan.publish(services)
        if lan.want_avahi:
            lan.wait_avahi_sees(DEFAULT_TYPE, [p[0] for p in PEERS if p[1] == DEFAULT_TYPE])

        section("lanpeek discover   (in the device namespace)")
        r = lan.run([LANPEEK, "discover"], timeout=60)
        sys.stdout.write(r.stdout)
        if r.returncode != 0:
            sys.stdout.write(r.stderr)
            problems.append(f"lanpeek discover exited {r.returncode}")
        found = {line.split()[0] for line in r.stdout.splitlines()[1:] if line.strip()}
        expected = {p[0] for p in PEERS if p[3] is None}
        left_out = {p[0]: p[3] for p in PEERS if p[3] is not None}

        section("lanpeek advertise " + " ".join(a if " " not in a else f"'{a}'"
                                                  for a in ADVERTISE_ARGS))
        adv = lan.popen([LANPEEK, "advertise"] + ADVERTISE_ARGS, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True)
        adv_out, adv_err = Lines(adv.stdout), Lines(adv.stderr)
        try:
            adv_out.wait_for(lambda line: "confirmed" in line, 20,
                             "the daemon to confirm the advertised service")
        finally:
            for line in adv_out.snapshot() + adv_err.snapshot():
                print("  " + line)
        shown = len(adv_out.snapshot())

        observer = lan.peers[0]
        section(f"what {observer.host} ({observer.addr}) sees of {ADVERTISED}.{DEFAULT_TYPE}")
        seen = observer.wait_seen(lambda s: ADVERTISED in s, timeout=20,
                                  what=f"{observer.host} to resolve {ADVERTISED}")[ADVERTISED]
        print(f"  host {seen['host']}  port {seen['port']}  addresses "
              f"{' '.join(seen['addresses'])}")
        print(f"  TXT  {' '.join(seen['txt_items'])}")

        section("SIGINT to lanpeek advertise")
        adv.send_signal(signal.SIGINT)
        code = adv.wait(timeout=20)
        adv_out.wait_closed(5)
        for line in adv_out.snapshot()[shown:]:
            print("  " + line)
        if code != 0:
            problems.append(f"lanpeek advertise exited {code}: {' '.join(adv_err.snapshot())}")
        withdrawn = True
        try:
            observer.wait_seen(lambda s: ADVERTISED not in s, timeout=10)
        except HarnessError:
            withdrawn = False

        section("Summary")
        print(f"  discovered {len(found & expected)} of {len(expected)} expected peers: "
              f"{', '.join(sorted(found & expected))}")
        if found != expected:
            problems.append(f"discover found {sorted(found)}, expected {sorted(expected)}")
        print("  left out as expected: " +
              ", ".join(f"{n} ({why})" for n, why in left_out.items() if n not in found))
        txt_ok = seen["txt"] == EXPECTED_TXT
        print(f"  advertised {ADVERTISED}: confirmed by the daemon, seen by {observer.host} "
              f"with {'the expected' if txt_ok else 'an UNEXPECTED'} TXT")
        if not txt_ok:
            problems.append(f"peer saw TXT {seen['txt']}, expected {EXPECTED_TXT}")
        print(f"  withdrawn on SIGINT: {observer.host} "
              f"{'no longer sees it' if withdrawn else 'STILL sees it'}")
        if not withdrawn:
            problems.append("the withdrawn service is still visible")
    print(f"  LAN torn down; {time.monotonic() - t0:.1f} s in all")
    return problems


def main():
    if os.geteuid() != 0:
        print("demo: run as root (it creates network namespaces)", file=sys.stderr)
        return 1
    try:
        problems = demo()
    except KeyboardInterrupt:
        print("\ndemo: interrupted; LAN torn down", file=sys.stderr)
        return 130
    except HarnessError as e:
        print(f"demo: FAILED: {e}; LAN torn down", file=sys.stderr)
        return 1
    for p in problems:
        print(f"demo: FAILED: {p}", file=sys.stderr)
    print("demo: OK" if not problems else "demo: FAILED")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
