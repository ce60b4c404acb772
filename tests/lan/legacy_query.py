#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Legacy unicast DNS queries (RFC 6762 §6.7: from a port other than 5353) to DEST:5353 for
NAME's records of TYPE (a number), one at a time from one ephemeral port, each given up to
1 s for its answer. Prints {"sent": N, "answered": M}; with --until SECONDS it instead asks
every 50 ms until one is answered and prints {"answered_after": SECONDS} (or null).

    legacy_query.py DEST NAME TYPE COUNT
    legacy_query.py --until SECONDS DEST NAME TYPE"""

import json
import random
import select
import socket
import struct
import sys
import time


def query(qid, name, qtype):
    out = struct.pack(">6H", qid, 0, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0" + struct.pack(">HH", qtype, 1)


def answered(sock, qid, wait):
    deadline = time.monotonic() + wait
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return False
        data = sock.recv(9000)
        if len(data) >= 12:
            rid, flags, _, an = struct.unpack_from(">4H", data)
            if rid == qid and flags & 0x8000 and an > 0:
                return True


def main(argv):
    until = None
    if argv[0] == "--until":
        until, argv = float(argv[1]), argv[2:]
    dest, name, qtype = argv[0], argv[1], int(argv[2])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 0))
    if until is not None:
        start = time.monotonic()
        while time.monotonic() - start < until:
            qid = random.randrange(1, 65536)
            sock.sendto(query(qid, name, qtype), (dest, 5353))
            if answered(sock, qid, 0.05):
                print(json.dumps({"answered_after": time.monotonic() - start}))
                return
        print(json.dumps({"answered_after": None}))
        return
    count, ok = int(argv[3]), 0
    for _ in range(count):
        qid = random.randrange(1, 65536)
        sock.sendto(query(qid, name, qtype), (dest, 5353))
        ok += answered(sock, qid, 1.0)
    print(json.dumps({"sent": count, "answered": ok}))


if __name__ == "__main__":
    main(sys.argv[1:])
