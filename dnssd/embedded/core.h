// SPDX-License-Identifier: MIT
// The mDNS engine without sockets or threads: packets in, packets out, timers run when asked,
// all under one lock. The network layer (net.cc) and the unit tests drive it the same way.
#ifndef LANPEEK_MDNS_CORE_H
#define LANPEEK_MDNS_CORE_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ref.h"

namespace lanpeek_mdns {

// The LAN the engine is sized for: ten thousand peers and a fifth more, each with a PTR, SRV
// and TXT and its host's addresses (an A, an AAAA, one more of either, seen through a second
// interface or while a host renumbers): six records a peer.
constexpr size_t kPeerCap = 12000;
constexpr size_t kRecordsPerPeer = 6;
// The cache holds at most this many records (72,000), so a flood of distinct records costs
// bounded memory: under a kilobyte a record, some 70 MB when full. Past it, a new record
// takes the place of the oldest record of the source address holding the most, unless that
// is its own source, whose new records are dropped (and counted) instead (cache_room.cc): a
// host that floods the LAN with services only ever displaces itself, and real peers keep
// their records and find room for new ones. The exception, a record that flushes one of its
// name (RFC 6762 §10.2), takes that one's room: it is over the cap for the second the flushed
// record has left, at most one for each.
constexpr size_t kCacheCap = kPeerCap * kRecordsPerPeer;
// Questions the engine asks at once (one per browse, two per resolve and per address query):
// every peer resolving and looking up its host's addresses at once.
constexpr size_t kQueryCap = kPeerCap * 4;

struct Prefix {
  int family = AF_INET;
  uint8_t addr[16] = {};  // 4 bytes for IPv4
  unsigned length = 0;
};

struct Interface {
  uint32_t index = 0;
  std::string name;
  std::vector<Prefix> prefixes;  // the addresses of the interface, with their prefix lengths
  unsigned mtu = 1500;           // bytes an IP datagram may have on the link unfragmented
};

struct Source {
  uint32_t interface = 0;
  sockaddr_storage addr{};  // sockaddr_in or sockaddr_in6
  int ttl = -1;             // the IP TTL or hop limit, -1 when unknown
  // Sent to a multicast group: what it answers, everyone on the link has heard.
  bool multicast = true;
};

struct Packet {
  uint32_t interface = 0;
  int family = AF_INET;
  bool multicast = true;
  sockaddr_storage to{};  // unicast only
  std::vector<uint8_t> data;
};

using SendFn = void (*)(const Packet &packet);
// A time, on the clock of the now_ms arguments, by which every packet sent so far has left:
// what must keep its distance on the wire from what follows (a name's probes) is timed from
// it, as the thread may have been held up between reading the clock and sending.
using ClockFn = int64_t (*)();

// The engine lock. Every core_ call expects it held.
std::mutex &core_mutex();

// Called with core_mutex() held, as every function below.
void core_set_sender(SendFn send);
// Without one, a packet counts as sent at the now_ms of the engine call that sent it.
void core_set_clock(ClockFn clock);
void core_set_host_label(const std::string &label);
// Whether another socket of the host holds UDP 5353 too, over IPv4 and over IPv6. The kernel
// hands each unicast datagram to one socket of those on the port, so the first query of a
// question asks for unicast answers (QU, RFC 6762 §5.4) only over a family where the port is
// ours alone; multicast answers reach every socket. Until told, it is ours alone.
void core_set_port_shared(bool v4, bool v6);
// The random delays (probes, answers, refresh jitter) come from a generator seeded with this;
// tests keep the fixed default, a process seeds it from the system so that devices started
// together do not probe in step.
void core_seed(uint32_t seed);
void core_set_interfaces(const std::vector<Interface> &interfaces, int64_t now_ms);
void core_receive(const uint8_t *data, size_t size, const Source &from, int64_t now_ms);
void core_tick(int64_t now_ms);
// The next time core_tick has work, or INT64_MAX.
int64_t core_next_deadline();

// False, and a log line, when a registration's TXT record (as given, under the name it has or
// asks for) could not go out at all: no multicast DNS packet may be over 9000 bytes.
bool core_txt_fits(DNSServiceRef ref, const std::string &txt);
// Hands a checked ref to the engine; false (and nothing kept) when a table is full.
bool core_add(DNSServiceRef ref, int64_t now_ms);
// A registration's TXT record replaced in place: announced again if it is out already.
void core_update_txt(DNSServiceRef ref, std::string txt, int64_t now_ms);
// Takes the ref out of every table; a registration says goodbye first.
void core_remove(DNSServiceRef ref, int64_t now_ms);
// Goodbyes for everything we announce, as the process exits.
void core_goodbye_all();
// As the process exits while other processes of the host use its engine: goodbyes for its own
// registrations only; the host name and theirs live on with whoever takes the engine over.
void core_goodbye_local(int64_t now_ms);
// The host name to claim as held already (confirmed by the engine this one takes over): it
// and held registrations (ref->held) are announced without probing. Before the first ref.
void core_hold_host_label(const std::string &label);
// The host name once it is confirmed, else "".
std::string core_host_confirmed();
// The records the cache holds of a service instance (its PTR in type, a "_x._tcp.local." name,
// its SRV and TXT, its host's addresses), on the interface or 0 for every one, are asked for
// again and flushed unless their owner answers (doubt.cc). False when it holds none.
bool core_reconfirm(uint32_t interface, const dnswire::Name &instance, const dnswire::Name &type,
                    int64_t now_ms);

struct CoreStats {
  size_t cached = 0, dropped = 0, queries = 0, entities = 0;
};
CoreStats core_stats();
// Empties every table (tests).
void core_reset();

}  // namespace lanpeek_mdns

#endif
