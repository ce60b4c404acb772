#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A DNS server that says whatever its table says, for the hostile cases of the LAN tests: any
record in any section (addresses for names of other zones beside an SRV answer, say), over UDP
and TCP, and a line per query on its log (name, type, source port, ID, transport), so that a
test can see what the device asked and from where.

    hostile_dns.py ADDR TABLE.json LOG

TABLE maps "name|TYPE" (letter case ignored, no trailing dot) to {"answer": [...], "additional": [...],
"authority": [...], "rcode": 0, "delay_ms": 0}, each record [owner, TYPE, ttl, data] with data
as in a zone file: a name (PTR, CNAME), "prio weight port target" (SRV), a list of strings
(TXT), an address (A, AAAA). A name that is not in the table gets NXDOMAIN. Runs until killed;
listens on ADDR port 53 only (inside the test's namespace)."""

import json
import socket
import socketserver
import struct
import sys
import threading
import time

TYPES = {"A": 1, "CNAME": 5, "SOA": 6, "PTR": 12, "TXT": 16, "AAAA": 28, "SRV": 33, "OPT": 41}
NAMES = {v: k for k, v in TYPES.items()}


def wire_name(name):
    out = b""
    for label in [x for x in name.rstrip(".").split(".") if x]:
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def read_name(msg, off):
    labels = []
    while True:
        n = msg[off]
        if n == 0:
            return ".".join(labels), off + 1
        labels.append(msg[off + 1:off + 1 + n].decode("latin-1"))
        off += 1 + n


def rdata(rtype, data):
    if rtype in ("PTR", "CNAME"):
        return wire_name(data)
    if rtype == "SRV":
        prio, weight, port, target = data.split()
        return struct.pack("!HHH", int(prio), int(weight), int(port)) + wire_name(target)
    if rtype == "TXT":
        return b"".join(bytes([len(s.encode())]) + s.encode() for s in data) or b"\0"
    if rtype == "A":
        return socket.inet_pton(socket.AF_INET, data)
    if rtype == "AAAA":
        return socket.inet_pton(socket.AF_INET6, data)
    if rtype == "SOA":
        return wire_name("ns.invalid") + wire_name("admin.invalid") + struct.pack(
            "!IIIII", 1, 3600, 600, 86400, int(data))
    raise ValueError(rtype)


def record(owner, rtype, ttl, data):
    body = rdata(rtype, data)
    return wire_name(owner) + struct.pack("!HHIH", TYPES[rtype], 1, ttl, len(body)) + body


class Server:
    def __init__(self, table, log):
        self.table = table
        self.log = log
        self.lock = threading.Lock()

    def reply(self, query, transport, port):
        qid, flags, qd = struct.unpack("!HHH", query[:6])
        qname, off = read_name(query, 12)
        qtype, = struct.unpack("!H", query[off:off + 2])
        question = query[12:off + 4]
        edns = 512
        opt = off + 4  # an OPT record right after the question: root owner, type 41, size
        if struct.unpack("!H", query[10:12])[0] and query[opt:opt + 3] == b"\0\0\x29":
            edns = max(512, struct.unpack("!H", query[opt + 3:opt + 5])[0])
        with self.lock:
            self.log.write(json.dumps({"name": qname.lower(), "type": NAMES.get(qtype, qtype),
                                       "port": port, "id": qid, "transport": transport}) + "\n")
            self.log.flush()
        entry = self.table.get(f"{qname.rstrip('.')}|{NAMES.get(qtype, qtype)}".lower())
        if entry is None:
            entry = {"rcode": 3}
        time.sleep(entry.get("delay_ms", 0) / 1000)
        sections = [[record(*r) for r in entry.get(s, [])]
                    for s in ("answer", "authority", "additional")]
        head = struct.pack("!HHHHHH", qid, 0x8400 | (flags & 0x0100) | entry.get("rcode", 0), 1,
                           *map(len, sections))
        msg = head + question + b"".join(b"".join(s) for s in sections)
        if transport == "udp" and len(msg) > edns:
            msg = struct.pack("!HHHHHH", qid, 0x8600 | (flags & 0x0100), 1, 0, 0, 0) + question
        return msg


class Udp(socketserver.ThreadingUDPServer):
    daemon_threads = True


class Tcp(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    addr, table_path, log_path = sys.argv[1:4]
    with open(table_path) as f:
        table = json.load(f)
    server = Server(table, open(log_path, "a"))

    class UdpHandler(socketserver.BaseRequestHandler):
        def handle(self):
            data, sock = self.request
            sock.sendto(server.reply(data, "udp", self.client_address[1]), self.client_address)

    class TcpHandler(socketserver.StreamRequestHandler):
        def handle(self):
            while True:
                head = self.rfile.read(2)
                if len(head) < 2:
                    return
                data = self.rfile.read(struct.unpack("!H", head)[0])
                msg = server.reply(data, "tcp", self.client_address[1])
                self.wfile.write(struct.pack("!H", len(msg)) + msg)

    udp = Udp((addr, 53), UdpHandler)
    tcp = Tcp((addr, 53), TcpHandler)
    threading.Thread(target=tcp.serve_forever, daemon=True).start()
    print("ready", flush=True)
    udp.serve_forever()


if __name__ == "__main__":
    main()
