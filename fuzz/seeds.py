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


# ---- fuzz_avahi_signals: steps of refs, answers and signals (see avahi_signals_fuzz.cc)
def be32(v):
    return struct.pack("!I", v & 0xFFFFFFFF)


def args(*items):
    return bytes([len(items)]) + b"".join(items)


def a_i32(v):  # -1 .. 3
    return b"\x00" + be32(v + 1)


def a_u32(v):
    return b"\x01" + be32(v)


def a_str(s):
    s = s.encode()
    return bytes([2, len(s)]) + s


def a_bytes(b):
    return bytes([4, len(b)]) + b


def a_txt(*items):
    return bytes([5, len(items)]) + b"".join(bytes([len(i)]) + i for i in items)


def a_u16(v):
    return b"\x06" + be32(v)


def browse(t=0):
    return bytes([0, t, 0, 0])


def resolve(name=0, rtype=0, once=0):
    return bytes([1, name, rtype, once])


def address(host=0, proto=1):
    return bytes([2, host, proto, 0])


def register(name=0, txt=b"", rtype=0):
    return bytes([3, name, len(txt), rtype]) + txt


def answer_path(i=0):
    return bytes([4, i, 1, 0])


def answer_empty(i=0):
    return bytes([4, i, 4])


def answer_args(i, a):
    return bytes([4, i, 3]) + a


def answer_error(i, e):
    return bytes([4, i, 2, e])


# Paths: "given" n is the n-th path given in an answer; "early" n one not given yet.
def given(n):
    return 3 + 8 * n


def early(n):
    return 1 + 8 * (n - 1)


IFACE = {"browser": 0, "resolver": 1, "records": 2, "group": 3, "server": 4, "bus": 5}
MEMBER = {"ItemNew": 0, "ItemRemove": 1, "Failure": 2, "Found": 3, "AllForNow": 4,
          "CacheExhausted": 5, "StateChanged": 6, "NameOwnerChanged": 7}


def signal(path, iface, member, a=args(), sender=0):
    return bytes([5, path, IFACE[iface], MEMBER[member], sender]) + a


DELIVER = b"\x07"


def dealloc(i):
    return bytes([6, i])


def item(name, v=0):
    return args(a_i32(2), a_i32(v), a_str(name), a_str("_lpk._tcp"), a_str("local"), a_u32(4))


def found(txt):
    return args(a_i32(2), a_i32(0), a_str("cam-a"), a_str("_lpk._tcp"), a_str("local"),
                a_str("cam-a.local"), a_i32(0), a_str("198.18.0.5"), a_u16(8080), txt, a_u32(0))


S = "fuzz_avahi_signals"
write(S, "browse_add_remove", browse() + answer_path() + signal(given(0), "browser", "ItemNew",
      item("cam-a")) + signal(given(0), "browser", "ItemNew", item("cam-a", 1))
      + signal(given(0), "browser", "ItemNew", item("cam-b")) + DELIVER
      + signal(given(0), "browser", "ItemRemove", item("cam-a")) + signal(given(0), "browser",
      "AllForNow") + DELIVER + signal(given(0), "browser", "Failure",
      args(a_str("org.freedesktop.Avahi.TimeoutError"))) + DELIVER)
write(S, "early_signals_before_answer", browse(1) + resolve(0, 0) + signal(early(1), "browser",
      "ItemNew", item("cam-c")) + signal(early(2), "resolver", "Found",
      found(a_txt(b"k=v", b"path=/x"))) + answer_path(0) + answer_path(0) + DELIVER)
write(S, "resolve_found_txt", resolve(1, 0) + answer_path() + signal(given(0), "resolver",
      "Found", found(a_txt(b"txtvers=1", b"", b"model=Fake-X"))) + DELIVER
      + signal(given(0), "resolver", "Found", found(a_txt(b"a=" + b"x" * 200, b"b"))) + DELIVER
      + signal(given(0), "resolver", "Failure", args(a_str("org.freedesktop.Avahi.TimeoutError")))
      + DELIVER)
write(S, "resolve_call_reply", resolve(0, 1, 1) + answer_args(0, found(a_txt(b"id=0a1b")))
      + DELIVER + resolve(2, 0, 1) + answer_error(0, 1) + DELIVER)
rec = args(a_i32(2), a_i32(0), a_str("cam-a.local"), a_u16(1), a_u16(1),
           a_bytes(bytes([198, 18, 0, 7])), a_u32(0))
write(S, "address_records", address(0, 1) + answer_path() + signal(given(0), "records",
      "ItemNew", rec) + signal(given(0), "records", "CacheExhausted") + DELIVER
      + signal(given(0), "records", "ItemRemove", rec) + signal(given(0), "records", "Failure",
      args(a_str("org.freedesktop.Avahi.Failure"))) + DELIVER)
group_state = lambda s: args(a_i32(s), a_str(""))
write(S, "register_established_collision", register(0, b"\x05k=cam") + answer_path()
      + answer_empty() + answer_empty() + signal(given(0), "group", "StateChanged", group_state(2))
      + DELIVER + signal(given(0), "group", "StateChanged", group_state(3)) + answer_empty()
      + answer_empty() + answer_empty() + DELIVER)
write(S, "forged_and_daemon_change", browse() + answer_path() + signal(given(0), "browser",
      "ItemNew", item("forged"), sender=1) + answer_path(0) + signal(0, "bus",
      "NameOwnerChanged", args(a_str("org.freedesktop.Avahi"), a_str(":1.7"), a_str(":1.8")),
      sender=2) + DELIVER + browse() + answer_args(0, args(a_i32(1))) + DELIVER)
write(S, "dealloc_with_creation_on_the_way", browse() + resolve() + dealloc(0)
      + signal(early(1), "browser", "ItemNew", item("late")) + answer_path(0) + dealloc(0)
      + answer_path(0) + DELIVER)
write(S, "owner_change_to_a_malformed_name", browse() + answer_path() + signal(0, "bus",
      "NameOwnerChanged", args(a_str("org.freedesktop.Avahi"), a_str(":1.7"), a_str("no name")),
      sender=2) + DELIVER + browse() + signal(0, "bus", "NameOwnerChanged",
      args(a_str("org.freedesktop.Avahi"), a_str(""), a_str(":1.9")), sender=2)
      + answer_args(0, args(a_i32(2))) + answer_args(0, args(a_str("fuzzhost"))) + browse()
      + DELIVER)


# ---- fuzz_host_wire: one client connection's byte stream to the host engine's owner (frames
# of host_wire.h: a 4-byte length, then the message)
def frame(body):
    return struct.pack(">I", len(body)) + body


def h_str(s):
    s = s.encode() if isinstance(s, str) else s
    return struct.pack(">I", len(s)) + s


def h_name(text):
    labels = [l for l in text.split(".") if l]
    return bytes([len(labels)]) + b"".join(h_str(l) for l in labels)


def hello(version=2):
    return frame(b"\x01" + struct.pack(">H", version))


BROWSE, RESOLVE, ADDRESS, REGISTRATION = range(4)


def call(seq, ref, kind, name="", type_="", host="", label="", txt=b"", subtypes=(),
         held=False, interface=0, flags=0, protocols=0, port=80):
    return frame(b"\x04" + struct.pack(">IIBIIIHB", seq, ref, kind, interface, flags, protocols,
                                       port, held)
                 + h_name(name) + h_name(type_) + h_name(host) + h_str(label) + h_str(txt)
                 + bytes([len(subtypes)]) + b"".join(h_str(s) for s in subtypes))


def update(seq, ref, txt):
    return frame(b"\x05" + struct.pack(">II", seq, ref) + h_str(txt))


def cancel(ref):
    return frame(b"\x06" + struct.pack(">I", ref))


T = "fuzz_host_wire"
VIDEO = "_kelo-video._tcp.local"
write(T, "browse_register_update_cancel",
      hello() + call(1, 1, BROWSE, name=VIDEO, type_=VIDEO)
      + call(2, 2, REGISTRATION, type_=VIDEO, label="cam", txt=wire("product=Cam"),
             subtypes=["_printer"])
      + update(3, 2, wire("product=Cam", "v=2")) + cancel(1) + cancel(2))
write(T, "resolve_address_held",
      hello() + call(1, 1, RESOLVE, name="cam." + VIDEO, protocols=3)
      + call(2, 2, ADDRESS, name="peer0.local", protocols=1)
      + call(3, 3, REGISTRATION, type_=VIDEO, label="cam (2)", held=True, host="other.local"))
write(T, "duplicate_id_and_unknown_ref",
      hello() + call(1, 5, BROWSE, name="_printer._sub." + VIDEO, type_=VIDEO)
      + call(2, 5, BROWSE, name=VIDEO, type_=VIDEO) + update(3, 9, b"") + cancel(9))
write(T, "other_version", hello(1) + call(1, 1, BROWSE, name=VIDEO, type_=VIDEO))
write(T, "call_before_hello", call(1, 1, BROWSE, name=VIDEO, type_=VIDEO) + hello())
