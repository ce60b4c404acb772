#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes the seed inputs of fuzz/corpus/ (run from anywhere; existing seeds are overwritten,
# other files in the corpora are left alone). The input formats are described at the head of
# each target.
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    path = os.path.join(HERE, "corpus", target, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def wire(*items):
    out = b""
    for item in items:
        item = item.encode() if isinstance(item, str) else item
        out += bytes([len(item)]) + item
    return out


# ---- fuzz_txt_record: 0x00 + received record, or 0x01 + buffer byte + operations
def op_set(key, value):
    return bytes([0, len(key)]) + key + bytes([len(value)]) + value


def op_bare(key):
    return bytes([1, len(key)]) + key


def op_remove(key):
    return bytes([2, len(key)]) + key


T = "fuzz_txt_record"
write(T, "received-plain", b"\0" + wire("macaddress=021A2B3C4D5E", "product=cam", "k=v", "bare"))
write(T, "received-duplicates-and-case",
      b"\0" + wire("macaddress=021A2B3C4D21", "MACADDRESS=02FFFFFFFF21", "product=cam",
                   "Product=printer", "k=", "K=1"))
write(T, "received-torn", b"\0" + wire("a=1") + b"\x05ab")
write(T, "received-nul", b"\0" + wire(b"k=ab\0c", b"mac\0address=1", b"macaddress=021A2B\0D4E5F"))
write(T, "received-no-key", b"\0" + wire("zz=", "=v", "=", ""))
write(T, "build-replace-and-remove",
      b"\x01\x00" + op_set(b"macaddress", b"021A2B3C4D5E") + op_bare(b"MacAddress")
      + op_set(b"product", b"cam") + op_remove(b"PRODUCT") + op_remove(b"product"))
write(T, "build-caller-buffer", b"\x01\x09" + op_set(b"a", b"1") + op_set(b"longer", b"0123456789"))
write(T, "build-invalid-keys", b"\x01\x00" + op_set(b"a=b", b"1") + op_set(b"", b"1")
      + op_set(b"a\tb", b"1") + op_set(b"k", b"v" * 254))
# "zz=" named no key, yet removed the item "zz=".
write(T, "repro-remove-key-with-equals", b"\x01\x00" + op_set(b"zz", b"") + op_remove(b"zz="))

# ---- fuzz_peer_builder: filter choice, then per peer: name length, name, TXT length (two
# bytes, little-endian), TXT, flags (bit 0 MoreComing on the resolve, bit 1 send an address,
# bit 2 remove it afterwards, the rest the address's last octet)
def peer(name, txt, flags=2 | (7 << 3)):
    name = name.encode()
    return bytes([len(name)]) + name + struct.pack("<H", len(txt)) + txt + bytes([flags])


P = "fuzz_peer_builder"
MAC = "macaddress=021A2B3C4D5E"
write(P, "no-peers", b"\0")
write(P, "two-cameras", b"\0" + peer("cam-1", wire(MAC, "product=cam", "k=v", "bare"))
      + peer("cam-2", wire("macaddress=0a1b2c3d4e5f"), 3 | (9 << 3))
      + peer("gone", wire("macaddress=0a1b2c3d4e60"), 6 | (10 << 3)))
write(P, "shared-address", b"\0" + peer("a", wire(MAC)) + peer("b", wire("macaddress=021A2B3C4D5F")))
write(P, "filters", b"\x03" + peer("door", wire(MAC, "product=DOOR", "k"))
      + peer("cam", wire("macaddress=021A2B3C4D60", "product=cam"))
      + peer("printer", wire("macaddress=021A2B3C4D61", "product=printer", "k")))
write(P, "unaddressed-and-refused", b"\0" + peer("pending", wire(MAC), 0)
      + peer("short-mac", wire("macaddress=021A2B")) + peer("torn", wire(MAC) + b"\x28x"))
# The filters read the first MAC and product, the record kept the last.
write(P, "repro-duplicate-mac", b"\0" + peer("dup", wire("macaddress=021A2B3C4D21",
                                                         "macaddress=02FFFFFFFF21")))
write(P, "repro-duplicate-product", b"\x01" + peer("dup", wire(MAC, "product=cam",
                                                               "product=printer")))
# Accepted by the case-insensitive filter, dropped by the case-sensitive record builder.
write(P, "repro-upper-case-mac-key", b"\0" + peer("upper", wire("MACADDRESS=021A2B3C4D22",
                                                                "Product=cam")))
write(P, "nul-in-values", b"\x01" + peer("nul-mac", wire(b"macaddress=021A2B\0D4E5F"))
      + peer("nul-product", wire(MAC.encode(), b"product=cam\0x", b"k=a\0b")))


# ---- fuzz_netlink: one datagram of rtnetlink messages
def nlmsg(kind, body, attrs=b""):
    payload = body + attrs
    return struct.pack("=IHHII", 16 + len(payload), kind, 0, 0, 0) + payload


def rtattr(kind, data):
    length = 4 + len(data)
    return struct.pack("=HH", length, kind) + data + b"\0" * ((4 - length % 4) % 4)


def ifaddr(family, prefix, index, flags=0):
    return struct.pack("=BBBBI", family, prefix, flags, 0, index)


RTM_NEWLINK, RTM_NEWADDR, RTM_DELADDR, RTM_NEWROUTE = 16, 20, 21, 24
IFA_ADDRESS, IFA_LOCAL, IFA_FLAGS = 1, 2, 8
V4 = bytes([198, 18, 0, 2])
V6 = bytes([0xfe, 0x80] + [0] * 13 + [2])
N = "fuzz_netlink"
write(N, "empty", b"")
write(N, "ipv4-added-refreshed-deleted-added",
      nlmsg(RTM_NEWADDR, ifaddr(2, 15, 3), rtattr(IFA_LOCAL, V4) + rtattr(IFA_ADDRESS, V4)) * 2
      + nlmsg(RTM_DELADDR, ifaddr(2, 15, 3), rtattr(IFA_LOCAL, V4))
      + nlmsg(RTM_NEWADDR, ifaddr(2, 15, 3), rtattr(IFA_ADDRESS, V4)))
write(N, "ipv6-tentative-then-usable",
      nlmsg(RTM_NEWADDR, ifaddr(10, 64, 3, 0x40), rtattr(IFA_ADDRESS, V6))
      + nlmsg(RTM_NEWADDR, ifaddr(10, 64, 3), rtattr(IFA_ADDRESS, V6)
              + rtattr(IFA_FLAGS, struct.pack("=I", 0x80)))
      + nlmsg(RTM_NEWADDR, ifaddr(10, 64, 4), rtattr(IFA_ADDRESS, V6)
              + rtattr(IFA_FLAGS, struct.pack("=I", 0x08))))
write(N, "link-and-default-routes",
      nlmsg(RTM_NEWLINK, struct.pack("=BBHiII", 0, 0, 1, 3, 0x10043, 0), rtattr(3, b"eth0\0"))
      + nlmsg(RTM_NEWROUTE, struct.pack("=BBBBBBBB", 2, 0, 0, 0, 254, 4, 0, 1),
              rtattr(4, struct.pack("=i", 3)) + rtattr(6, struct.pack("=I", 100))
              + rtattr(15, struct.pack("=I", 254)))
      + nlmsg(RTM_NEWROUTE, struct.pack("=BBBBBBBB", 2, 0, 0, 0, 254, 4, 0, 1),
              rtattr(9, struct.pack("=HBBi", 8, 0, 0, 3) + struct.pack("=HBBi", 8, 0, 0, 4))))

# ---- fuzz_dns_reply: a reply from a unicast DNS server
def dname(name):
    out = b""
    for label in name.split(".") if name else []:
        label = label.encode("latin-1")
        out += bytes([len(label)]) + label
    return out + b"\0"


def reply(qname, qtype, answers=(), authority=(), additional=(), rcode=0, flags=0x84):
    head = struct.pack("!HBBHHHH", 0x1234, flags, rcode, 1, len(answers), len(authority),
                       len(additional))
    body = dname(qname) + struct.pack("!HH", qtype, 1)
    for owner, rtype, ttl, rdata in list(answers) + list(authority) + list(additional):
        owner = owner if isinstance(owner, bytes) else dname(owner)
        body += owner + struct.pack("!HHIH", rtype, 1, ttl, len(rdata)) + rdata
    return head + body


PTR_NAME = "_kelo-video._tcp.site.test"
D = "fuzz_dns_reply"
# Compression: every owner points at the question's name (offset 12).
write(D, "ptr-compressed", reply(PTR_NAME, 12, [(b"\xc0\x0c", 12, 60, b"\x05cam-1\xc0\x0c"),
                                                (b"\xc0\x0c", 12, 60, b"\x06Cam\x2e1 \xc0\x0c")]))
write(D, "srv-with-additional",
      reply("cam-1." + PTR_NAME, 33, [(b"\xc0\x0c", 33, 60, struct.pack("!HHH", 0, 0, 80)
                                       + dname("h1.site.test"))],
            additional=[("h1.site.test", 1, 60, bytes([198, 19, 0, 1])),
                        ("h1.site.test", 28, 60, bytes(15) + b"\x01")]))
write(D, "nxdomain-soa", reply("x.site.test", 1, rcode=3, authority=[
    ("site.test", 6, 300, dname("ns.site.test") + dname("admin.site.test")
     + struct.pack("!IIIII", 1, 3600, 600, 86400, 60))]))
write(D, "cname-loop", reply("a.site.test", 1, [("a.site.test", 5, 60, dname("b.site.test")),
                                                ("b.site.test", 5, 60, dname("a.site.test"))]))
write(D, "txt-overrun", reply("cam-1." + PTR_NAME, 16,
                              [(b"\xc0\x0c", 16, 60, b"\x03a=1\x09b=2")]))
write(D, "pointer-loop", reply(PTR_NAME, 12, [(b"\xc0\x0c", 12, 60, b"\xc0\x2a")]))
write(D, "bytes-in-labels", reply("\x01\x00.x\\y." + PTR_NAME, 33,
                                  [(b"\xc0\x0c", 33, 60, struct.pack("!HHH", 0, 0, 1)
                                    + dname("h\x7f.site.test"))]))
# SOA names compressed against the question, and a TTL with its top bit set (counts as 0).
write(D, "soa-compressed-high-ttl", reply("x.site.test", 1, authority=[
    (b"\xc0\x0e", 6, 0x80000001, b"\x02ns\xc0\x0e\x05admin\xc0\x0e"
     + struct.pack("!IIIII", 7, 3600, 600, 86400, 30))]))
# The same reply through the shared reader and writer: CNAME and SOA carry names.
write("fuzz_dnswire", "cname_soa", reply("x.site.test", 1, [
    (b"\xc0\x0c", 5, 60, b"\x04real\xc0\x0e")], authority=[
    (b"\xc0\x0e", 6, 300, b"\x02ns\xc0\x0e\x05admin\xc0\x0e"
     + struct.pack("!IIIII", 7, 3600, 600, 86400, 30))]))


# ---- fuzz_update_answer: a DNS server's answer to a signed update (the key, the request's MAC
# and the time are the target's constants)
def signed_answer(rcode=0, error=0, with_mac=True, lease=None, other=b""):
    import hashlib
    import hmac
    import base64
    secret = base64.b64decode("a2F0LXRlc3Qtc2VjcmV0LWtleS0wMTIzNDU2Nzg5YWI=")
    request_mac = b"\x5a" * 32
    when = 1800000000
    key, alg = dname("kat-key"), dname("hmac-sha256")
    extra, arcount = b"", 0
    if lease is not None:
        extra = b"\x00" + struct.pack("!HHIH", 41, 1232, 0, 8) + struct.pack("!HHI", 2, 4, lease)
        arcount = 1
    body = struct.pack("!6H", 0x1234, 0xA800 | rcode, 1, 0, 0, arcount) \
        + dname("site.example") + struct.pack("!HH", 6, 1) + extra
    t48 = struct.pack("!HI", when >> 32, when & 0xFFFFFFFF)
    variables = key + struct.pack("!HI", 255, 0) + alg + t48 + struct.pack("!HHH", 300, error,
                                                                          len(other)) + other
    mac = hmac.new(secret, struct.pack("!H", 32) + request_mac + body + variables,
                   hashlib.sha256).digest() if with_mac else b""
    rdata = alg + t48 + struct.pack("!HH", 300, len(mac)) + mac \
        + struct.pack("!HHH", 0x1234, error, len(other)) + other
    signed = bytearray(body + key + struct.pack("!HHIH", 250, 255, 0, len(rdata)) + rdata)
    signed[11] = arcount + 1
    return bytes(signed)


U = "fuzz_update_answer"
write(U, "noerror-leased", signed_answer(lease=600))
write(U, "nxrrset", signed_answer(rcode=8))
write(U, "badsig-unsigned", signed_answer(rcode=9, error=16, with_mac=False))
write(U, "badtime-signed", signed_answer(rcode=9, error=18, other=b"\x00\x00\x6b\x49\xd2\x00"))

# ---- fuzz_unicast_browse: steps on the scripted resolver (see unicast_browse_fuzz.cc).
# Names by index: 0 the PTR name, 1 cam-0, 2 Cam-1, 3 cam\.2, 4 another type's instance,
# 5 h0.site.test, 6 h1.site.test, 7 H1.Site.Test, 8 h2.other.test, 9 site.test,
# 10 loop.site.test, 11 cam-0 of other.test, 12 the question's own name.
# Types: 0 PTR, 1 SRV, 2 TXT, 3 A, 4 AAAA, 5 CNAME, 6 SOA. Statuses: 0 success, 1 NODATA,
# 2 NXDOMAIN, 3 SERVFAIL, 4 timeout. Sections: 0 answer, 1 authority, 2 additional.
U = "fuzz_unicast_browse"
Q = 12


def answer(index, status, *records):
    return bytes([0, index, status, len(records)]) + b"".join(bytes(r) for r in records)


def rec(section, owner, rtype, ttl, data, extra=b""):
    return bytes([section, owner, rtype, ttl, data]) + extra


RUN, UNSETTLED = bytes([2]), bytes([3])
# One instance whose SRV answer carries its host's A record; TXT, the AAAA NODATA, then
# refreshes answered the same way.
whole = (answer(0, 0, rec(0, Q, 0, 5, 1))
         + answer(0, 0, rec(0, Q, 1, 5, 5), rec(2, 5, 3, 5, 1))
         + answer(0, 0, rec(0, Q, 2, 5, 6, b"\x05a=1xy")) + UNSETTLED
         + answer(0, 1, rec(1, 9, 6, 5, 9)) + UNSETTLED + RUN
         + answer(0, 0, rec(0, Q, 0, 5, 1)) + answer(0, 0, rec(0, Q, 1, 5, 5)) + RUN)
write(U, "one-instance", whole)
# Two instances: one on a host of another zone, the other's SRV answer adding addresses for
# that host (not believed) and for its own (believed).
write(U, "foreign-additional",
      answer(0, 0, rec(0, Q, 0, 5, 1), rec(0, Q, 0, 5, 2))
      + answer(0, 0, rec(0, Q, 1, 5, 8))                       # cam-0 on h2.other.test
      + answer(3, 0, rec(0, Q, 3, 200, 99)) + answer(3, 1)     # h2's A, and AAAA NODATA
      + answer(1, 0, rec(0, Q, 1, 5, 6), rec(2, 8, 3, 200, 66), rec(2, 8, 4, 200, 66),
               rec(2, 6, 3, 5, 2))                             # Cam-1, with lies for h2
      + answer(0, 0, rec(0, Q, 2, 5, 2, b"\x01x"))              # cam-0's TXT: reported
      + answer(0, 0, rec(0, Q, 2, 5, 2, b"\x01y")) + answer(0, 1) + UNSETTLED + RUN
      + answer(1, 0, rec(0, Q, 1, 5, 6), rec(2, 8, 3, 200, 67)) + RUN)
# CNAME loops, failures and a list that shrinks to nothing.
write(U, "loops-and-failures",
      answer(0, 0, rec(0, Q, 0, 5, 3), rec(0, Q, 0, 5, 4))
      + answer(0, 0, rec(0, Q, 1, 5, 10)) + answer(0, 3)
      + answer(0, 0, rec(0, 10, 5, 5, 10)) + answer(0, 4) + RUN
      + answer(0, 2, rec(1, 9, 6, 5, 9)) + RUN + UNSETTLED)

# ---- fuzz_mdns_hostile: steps of op byte (sender, port, churn, clock) + 2-byte size + packet
def mdns(answers=(), additional=(), questions=()):
    head = struct.pack("!HHHHHH", 0, 0x8400 if answers or additional else 0, len(questions),
                       len(answers), 0, len(additional))
    body = b"".join(dname(q) + struct.pack("!HH", t, 1) for q, t in questions)
    for owner, rtype, ttl, rdata, flush in list(answers) + list(additional):
        body += dname(owner) + struct.pack("!HHIH", rtype, 0x8001 if flush else 1, ttl,
                                           len(rdata)) + rdata
    return head + body


def step(host, packet=b"", clock=0, churn=0, port5353=True):
    op = host | (4 if port5353 else 0) | (churn << 3) | (clock << 5)
    return bytes([op]) + struct.pack("!H", len(packet)) + packet


TYPE = "_kelo-video._tcp.local"


def service(label, host, port, ttl=120, flush=True):
    inst = label + "." + TYPE
    return [(TYPE, 12, 4500, dname(inst), False),
            (inst, 33, ttl, struct.pack("!HHH", 0, 0, port) + dname(host), flush),
            (inst, 16, 4500, b"\x05k=cam", flush),
            (host, 1, 120, bytes([198, 18, 1, 2]), flush)]


H = "fuzz_mdns_hostile"
real = step(1, mdns(service("real", "real.local", 8080)), clock=2)
flood = b"".join(step(2, mdns([(TYPE, 12, 4500, dname("fl-%d-%d.%s" % (p, i, TYPE)), False)
                               for i in range(40)]), clock=1) for p in range(30))
write(H, "flood_then_real", flood + real + flood[:2000] + step(1, clock=5))
write(H, "forged_goodbye", real + step(2, mdns([(TYPE, 12, 0, dname("real." + TYPE), False)]),
                                       clock=1) + real + step(0, clock=4))
hijack = [("cam." + TYPE, 33, 120, struct.pack("!HHH", 0, 0, 9) + dname("evil.local"), True),
          ("cam." + TYPE, 16, 4500, b"\x04k=ev", True)]
write(H, "hijack_once_then_again", step(0, clock=5) + step(2, mdns(hijack), clock=3)
      + step(2, mdns(hijack), clock=4) + step(0, clock=5))
write(H, "conflict_storm", b"".join(
    step(3, mdns([(("cam (%d)." % n if n > 1 else "cam.") + TYPE, 33, 120,
                   struct.pack("!HHH", 0, 0, 9) + dname("evil.local"), True)]), clock=3)
    for n in range(1, 40)) + step(0, churn=2, clock=6))
write(H, "goodbyes_for_ours_and_churn", step(0, clock=5) + b"".join(
    step(2, mdns([(TYPE, 12, 0, dname("dev." + TYPE), False),
                  ("dev." + TYPE, 16, 0, b"\x05k=one", False)]), clock=1, churn=c)
    for c in (0, 3, 1, 2, 0)) + step(1, mdns(questions=[(TYPE, 12)]), clock=4))
