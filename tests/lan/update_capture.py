#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Watches the DNS updates that reach the namespace it runs in (IPv4 UDP to port 53 on every
interface, read from a packet socket, so the server's own socket is left alone) and prints one
JSON line per UPDATE: its time, source, ID, section counts, the Update Lease it asks for (or
null) and whether it is signed. Runs until its stdin closes.

    update_capture.py"""

import json
import select
import socket
import struct
import sys
import time

from mdns_capture import skip_name

ETH_P_IP = 0x0800
OPCODE_UPDATE = 5
OPT, TSIG = 41, 250
LEASE_OPTION = 2


def summary(dns):
    ident, flags, zo, pr, up, ad = struct.unpack_from(">6H", dns)
    if (flags >> 11) & 0xF != OPCODE_UPDATE or flags & 0x8000:
        return None
    pos = 12
    for _ in range(zo):
        pos = skip_name(dns, pos) + 4
    lease, signed = None, False
    for i in range(pr + up + ad):
        pos = skip_name(dns, pos)
        rtype, _, _, rdlen = struct.unpack_from(">HHIH", dns, pos)
        pos += 10
        rdata = dns[pos:pos + rdlen]
        pos += rdlen
        if i < pr + up:
            continue
        if rtype == TSIG:
            signed = True
        elif rtype == OPT:
            at = 0
            while at + 4 <= len(rdata):
                code, length = struct.unpack_from(">HH", rdata, at)
                if code == LEASE_OPTION and length in (4, 8):
                    lease = struct.unpack_from(">I", rdata, at + 4)[0]
                at += 4 + length
    return {"id": ident, "prereqs": pr, "updates": up, "lease": lease, "signed": signed}


def main():
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
    print(json.dumps({"ready": True}), flush=True)
    while True:
        ready, _, _ = select.select([s, sys.stdin], [], [])
        if sys.stdin in ready and not sys.stdin.readline():
            return
        if s not in ready:
            continue
        frame, addr = s.recvfrom(65535)
        if addr[2] == socket.PACKET_OUTGOING or len(frame) < 28 or frame[9] != socket.IPPROTO_UDP:
            continue
        ihl = (frame[0] & 0xF) * 4
        dport = struct.unpack_from(">H", frame, ihl + 2)[0]
        if dport != 53:
            continue
        try:
            info = summary(frame[ihl + 8:])
        except (struct.error, IndexError):
            continue
        if info:
            info["time"] = time.monotonic()
            info["source"] = socket.inet_ntoa(frame[12:16])
            print(json.dumps(info), flush=True)


if __name__ == "__main__":
    main()
