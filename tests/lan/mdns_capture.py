#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Listens on UDP 5353 of eth0 in the namespace it runs in (the mDNS group and unicast alike)
and prints one JSON line per packet from SOURCE: its time, whether it is a response and came
by unicast, the name, type and unicast bit of its first question, its section counts, and its
answers (type, name, TTL, and a PTR's target). Runs until its stdin closes.

Each stdin line is a JSON query to send to the group from port 5353, and is answered with
{"sent": TIME}:
    {"name": "_x._tcp.local", "type": 12, "qu": false,
     "known": [{"name": "_x._tcp.local", "target": "a._x._tcp.local", "ttl": 4500}],
     "answers": [...]}
(known answers are PTR records; "answers", PTR records too, go out right after the query as a
response of this host's own).

    mdns_capture.py SOURCE"""

import json
import select
import socket
import struct
import sys
import time

GROUP = "224.0.0.251"
# <linux/in.h>, <asm-generic/socket.h>: Python 3.11 names neither
IP_PKTINFO = 8
SO_TIMESTAMPNS = 35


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
    answers = []
    for _ in range(an):
        name = read_name(data, pos)
        pos = skip_name(data, pos)
        t, _, ttl, rdlen = struct.unpack_from(">HHIH", data, pos)
        answers.append([t, name, ttl, read_name(data, pos + 10) if t == 12 else None])
        pos += 10 + rdlen
    return {"response": bool(flags & 0x8000), "truncated": bool(flags & 0x0200), "qtype": qtype,
            "qname": qname, "qu": qu, "counts": [qd, an, ns, ar], "answers": answers,
            "answer_types": [a[0] for a in answers], "ttls": [a[2] for a in answers]}


def wire_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def ptr_records(records):
    out = b""
    for k in records:
        rdata = wire_name(k["target"])
        out += wire_name(k["name"]) + struct.pack(">HHIH", 12, 1, k["ttl"], len(rdata)) + rdata
    return out


def query(q):
    known = q.get("known", [])
    out = struct.pack(">6H", 0, 0, 1, len(known), 0, 0)
    out += wire_name(q["name"]) + struct.pack(">HH", q["type"], 0x8001 if q.get("qu") else 1)
    return out + ptr_records(known)


def response(answers):
    return struct.pack(">6H", 0, 0x8400, 0, len(answers), 0, 0) + ptr_records(answers)


def main():
    source = sys.argv[1]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    # The kernel's receive time: this process may read a packet late while it prints another.
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.bind(("", 5353))
    index = socket.if_nametoindex("eth0")
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(GROUP) + struct.pack("=II", 0, index))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, struct.pack("=8xi", index))
    print(json.dumps({"ready": True}), flush=True)
    while True:
        r, _, _ = select.select([s, sys.stdin], [], [])
        if sys.stdin in r:
            line = sys.stdin.readline()
            if not line:
                return
            # Stamped before it goes: a loaded machine may run the answer's receipt first.
            sent = time.monotonic()
            q = json.loads(line)
            s.sendto(query(q), (GROUP, 5353))
            if q.get("answers"):
                s.sendto(response(q["answers"]), (GROUP, 5353))
            print(json.dumps({"sent": sent}), flush=True)
        if s in r:
            data, ancillary, _, (addr, _) = s.recvmsg(9000, 256)
            to, received = GROUP, time.monotonic()
            for level, kind, value in ancillary:
                if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                    to = socket.inet_ntoa(value[8:12])  # in_pktinfo.ipi_addr
                elif level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("=qq", value[:16])
                    # From the wall clock to ours, as the two stand now.
                    received += sec + nsec / 1e9 - time.time()
            if addr == source:
                try:
                    line = summary(data)
                except (struct.error, IndexError):
                    continue
                line["t"] = received
                line["unicast"] = to != GROUP
                print(json.dumps(line), flush=True)


if __name__ == "__main__":
    main()
