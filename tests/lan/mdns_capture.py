#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Listens to the mDNS group on eth0 of the namespace it runs in and prints one JSON line per
packet from SOURCE: its time, whether it is a response, the name, type and unicast bit of its
first question, its section counts, and the TTLs of its answers. Runs until its stdin closes.

    mdns_capture.py SOURCE"""

import json
import select
import socket
import struct
import sys
import time


def skip_name(data, pos):
    while True:
        n = data[pos]
        if n == 0:
            return pos + 1
        if n & 0xC0 == 0xC0:
            return pos + 2
        pos += 1 + n


def read_name(data, pos):
    labels = []
    for _ in range(128):
        n = data[pos]
        if n == 0:
            break
        if n & 0xC0 == 0xC0:
            pos = ((n & 0x3F) << 8) | data[pos + 1]
            continue
        labels.append(data[pos + 1:pos + 1 + n].decode(errors="replace"))
        pos += 1 + n
    return ".".join(labels)


def summary(data):
    _, flags, qd, an, ns, ar = struct.unpack_from(">6H", data)
    pos, qtype, qu, qname = 12, None, False, None
    for i in range(qd):
        if i == 0:
            qname = read_name(data, pos)
        pos = skip_name(data, pos)
        t, c = struct.unpack_from(">HH", data, pos)
        if i == 0:
            qtype, qu = t, bool(c & 0x8000)
        pos += 4
    ttls, types = [], []
    for _ in range(an):
        pos = skip_name(data, pos)
        t, _, ttl, rdlen = struct.unpack_from(">HHIH", data, pos)
        types.append(t)
        ttls.append(ttl)
        pos += 10 + rdlen
    return {"response": bool(flags & 0x8000), "truncated": bool(flags & 0x0200), "qtype": qtype,
            "qname": qname, "qu": qu, "counts": [qd, an, ns, ar], "answer_types": types, "ttls": ttls}


SO_TIMESTAMPNS = 35  # Linux; Python's socket module does not name it


def arrival(ancillary):
    """When the kernel received the packet, on the monotonic clock: on a loaded machine this
    process can read two packets together, and the gaps between them must stay as sent."""
    now = time.monotonic()
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(payload) >= 16:
            sec, nsec = struct.unpack("=qq", payload[:16])
            return now - max(0.0, time.time() - (sec + nsec / 1e9))
    return now


def main():
    source = sys.argv[1]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.bind(("", 5353))
    index = socket.if_nametoindex("eth0")
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton("224.0.0.251") + struct.pack("=II", 0, index))
    print(json.dumps({"ready": True}), flush=True)
    while True:
        r, _, _ = select.select([s, sys.stdin], [], [])
        if sys.stdin in r and not sys.stdin.readline():
            return
        if s in r:
            data, ancillary, _, (addr, _) = s.recvmsg(9000, socket.CMSG_SPACE(16))
            if addr == source:
                try:
                    line = summary(data)
                except (struct.error, IndexError):
                    continue
                line["t"] = arrival(ancillary)
                print(json.dumps(line), flush=True)


if __name__ == "__main__":
    main()
