// SPDX-License-Identifier: MIT
// The engine's tables, shared by its querier (querier.cc), its responder (responder.cc) and
// the dispatch between them (core.cc). Everything here is guarded by core_mutex().
#ifndef LANPEEK_MDNS_CORE_INTERNAL_H
#define LANPEEK_MDNS_CORE_INTERNAL_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core.h"
#include "deadline_queue.h"
#include "dnswire.h"

namespace lanpeek_mdns {

constexpr int64_t kNever = INT64_MAX;
constexpr int64_t kLongAgo = INT64_MIN / 2;  // still far in the past once an interval is added
constexpr uint32_t kHostTtl = 120;           // RFC 6762 §10: records with a host name in them
constexpr uint32_t kServiceTtl = 4500;       // the others

struct CacheRecord {
  std::string set_key, data_key;  // where it sits: rrset_key, then interface and rdata_key
  dnswire::Record rec;
  uint32_t interface = 0;
  int64_t received = 0, expires = 0;
  int stage = 0;    // refreshes asked so far, of the four at 80, 85, 90 and 95 % of the TTL
  int jitter = 0;   // per mille added to every refresh point, so peers do not ask together
  int64_t due = 0;  // the next refresh point or the expiry, its deadline in cache_timers
  // When a ref coming late last asked the LAN for it (querier_add); -1: never.
  int64_t asked = -1;
  int64_t reconfirmed = -1;  // when another host's goodbye for it last had it asked for
  uint64_t heard = 0;        // orders records received within the same millisecond
  std::string source;        // who last asserted it (source_key): what a full cache shares out
  // Why it is to go before its TTL ends (a lanpeek_dnssd_removal), told to the refs with its
  // removal; 0 while nothing but the TTL ends it.
  int gone = 0;
  // Passive failure observation (doubt.cc): queries seen since it was last asserted that it
  // should have answered, and when the first of them was.
  int unanswered = 0;
  int64_t unanswered_since = -1;
};

// A question the querier asks again for a record it doubts (doubt.cc).
struct DoubtAsk {
  int64_t when = 0;
  dnswire::Name name;
  uint16_t type = 0;
  uint32_t interface = 0;
};

// The records one source address holds in the cache, oldest first by when it last asserted
// them: when the cache is full, the source holding the most gives up its oldest.
struct SourceLoad {
  std::set<std::tuple<int64_t, uint64_t, CacheRecord *>> by_age;  // received, heard
};

struct Query {
  dnswire::Name name;
  uint16_t type = 0;
  uint32_t interface = 0;  // 0: every interface
  unsigned users = 0;
  int64_t next = 0;  // when it is asked again, its deadline in query_timers (query_at)
  int64_t interval = 1000;
  bool sent = false;     // the first (QU) query is out
  bool refresh = false;  // a cached answer is near its end: ask even though it is known
};

enum class EntityState { probing, announced, failed };

// A name we own: the host name (ref == nullptr) or a registered service.
struct Entity {
  DNSServiceRef ref = nullptr;
  std::string base, label;
  unsigned attempt = 0;              // renames so far
  unsigned unconfirmed_renames = 0;  // since a name of it was last confirmed
  dnswire::Name name;
  EntityState state = EntityState::probing;
  int step = 0;  // probes sent while probing; announcements sent once announced
  int64_t next = kNever;
  // When the last probe of the name had left; a new name has none.
  int64_t probed = kLongAgo;
  // Probing a name that was ours already (our addresses changed): it is still answered and
  // defended meanwhile, and confirming it again is no news to the caller.
  bool confirmed = false;
  int64_t reassert = kNever;      // when a claim's defence announces our records once more
  int64_t reasserted = kLongAgo;  // when our records last went out against another's word
  // The interfaces the running probe and announcement cycle covers; empty: every one.
  std::vector<uint32_t> scope;
  // Probing waits for an address on one of them (said once in the log).
  bool waiting_for_address = false;
};

struct PendingAnswers {
  int64_t when = kNever;
  std::vector<dnswire::Record> answers;
};

// The second goodbye of records withdrawn on one interface; keys[i] (rrset_key, rdata_key)
// identifies records[i].
struct Farewell {
  uint32_t interface = 0;
  int64_t when = kNever;
  std::vector<dnswire::Record> records;
  std::vector<std::string> keys;
};

struct Core {
  SendFn send = nullptr;
  ClockFn clock = nullptr;
  std::string host_label = "lanpeek";
  bool host_held = false;  // core_hold_host_label
  std::vector<Interface> interfaces;
  bool port_shared_v4 = false, port_shared_v6 = false;  // core_set_port_shared

  // Querier.
  // By rrset_key, then by interface and rdata_key: a browse of thousands of instances has
  // thousands of PTRs in one rrset, and each refresh of one must not walk the others.
  std::unordered_map<std::string, std::unordered_map<std::string, std::unique_ptr<CacheRecord>>>
      cache;
  DeadlineQueue<CacheRecord *> cache_timers;
  size_t cached = 0, dropped = 0;
  uint64_t heard = 0;                                   // the last CacheRecord::heard given
  std::unordered_map<std::string, SourceLoad> loads;    // by source_key
  std::set<std::pair<size_t, std::string>> load_order;  // (records held, source), lightest first
  // The cap's log line: when it was last written, and what the cap did since.
  int64_t full_logged = kLongAgo;
  size_t full_evicted = 0, full_dropped = 0;
  std::unordered_map<std::string, Query> queries;
  DeadlineQueue<Query *> query_timers;
  std::unordered_multimap<std::string, DNSServiceRef> refs;  // by name_key(ref->name)
  std::deque<DoubtAsk> doubt_asks;                           // by when; at most kDoubtAskCap

  // Responder.
  std::unique_ptr<Entity> host;
  std::vector<std::unique_ptr<Entity>> services;
  std::map<std::pair<uint32_t, int>, PendingAnswers> pending;  // by (interface, family)
  // When each record was last multicast, by interface, family and record; entries older
  // than any rule asks about are pruned now and then.
  std::unordered_map<std::string, int64_t> last_multicast;
  int64_t multicast_pruned = 0;
  std::deque<Farewell> farewells;  // oldest first
  size_t farewell_records = 0;
  std::deque<int64_t> conflicts;  // when the latest conflicts were, oldest first
  int64_t conflict_backoff = 0;   // the next probe's wait under a conflict storm; 0: none
  int64_t conflict_wait = 0;      // the last such wait
  // Addresses our interfaces lost lately (rdata, until when): our own packets sent just
  // before the change may still be on their way back to us.
  std::vector<std::pair<std::string, int64_t>> former_addresses;

  // Replies to hand over when the current engine call ends.
  std::vector<std::pair<DNSServiceRef, Reply>> out;
  std::mt19937 rng{0x6c616e70};
};

// Called with core_mutex() held, as everything below.
Core &core();
int random_between(int low, int high);
const Interface *find_interface(uint32_t index);
void emit(DNSServiceRef ref, Reply reply);
// Sends a message on the interface: multicast on each family it has, or unicast to `to`.
void send_message(uint32_t interface, dnswire::Writer &w, int family = 0,
                  const sockaddr_storage *to = nullptr);
// True when the source is in one of the interface's subnets, link-local, or one hop away (IP
// TTL 255): where a unicast packet reaches it on the link.
bool source_on_link(const Source &from);
// When what has been sent so far has certainly left (core_set_clock), `now` at the earliest.
int64_t sent_by(int64_t now);

std::string rrset_key(const dnswire::Name &name, uint16_t type);
// Identifies a record's data within its rrset.
std::string rdata_key(const dnswire::Record &r);
// The record's rdata without compression, as probe tie-breaking compares it.
std::string rdata_wire(const dnswire::Record &r);

// cache_room.cc: the cache's share-out between sources, and its log line when it is full.
std::string source_key(const Source &from);
void load_add(CacheRecord *c);
void load_remove(CacheRecord *c);
// The record, asserted again by `source` at `now`, counts for that source from now on.
void load_renew(CacheRecord *c, const std::string &source, int64_t now);
// What a full cache gives up for a new record of `source`: the oldest record of the source
// holding the most, when that one holds more than `source` would with the newcomer; else
// nullptr (the newcomer is dropped).
CacheRecord *load_victim(const std::string &source);
// At most one line a minute, with what the cap evicted and dropped since the last one.
void load_note_full(bool evicted, int64_t now);
void load_reset();

// querier.cc
bool querier_add(DNSServiceRef ref, int64_t now);
void querier_remove(DNSServiceRef ref);
void querier_on_response(const dnswire::Message &m, const Source &from, int64_t now);
void querier_on_query(const dnswire::Message &m, const Source &from, int64_t now);
// The record's next timer (refresh point or expiry) from its stage, received and expires.
void cache_schedule(CacheRecord *c);
// True when a ref of ours asks (name, type) on the interface, or on every interface.
bool querier_wants(const dnswire::Name &name, uint16_t type, uint32_t interface);
void querier_interfaces_changed(const std::vector<uint32_t> &gone, int64_t now);
void querier_tick(int64_t now);
int64_t querier_deadline();
// True when the cache holds a live SRV, TXT, A or AAAA of the name that is none of ours.
bool querier_holds_other(const dnswire::Name &name, const std::vector<dnswire::Record> &ours,
                         int64_t now);
// A claim on a name of ours that we defend: the cache forgets its records of the name that
// are none of ours, so that only a claim made again conflicts.
void querier_forget_other(const dnswire::Name &name, const std::vector<dnswire::Record> &ours,
                          int64_t now);
// Our own goodbye: the cache forgets these records as a peer's goodbye would make it.
void querier_forget(const std::vector<dnswire::Record> &records, int64_t now);
void querier_reset();

// doubt.cc: records the querier has cause to doubt, asked for again and flushed early unless
// their owner answers. Questions asked for them wait in Core::doubt_asks, at most this many.
constexpr size_t kDoubtAskCap = 4096;
// How long a reconfirmed record has for its owner's answer; asked at once and after a second.
constexpr int64_t kReconfirmMs = 2000;
constexpr int64_t kDoubtAskSpacingMs = 1000;
// RFC 6762 §10.5: queries it should have answered, seen with no answer for this long.
constexpr int64_t kUnansweredWindowMs = 10000;
constexpr int kUnansweredQueries = 2;
// lanpeek_dnssd_reconfirm: the instance's PTR in type (type.domain), its SRV and TXT, and its
// hosts' addresses, on the interface (0: every one). False when the cache holds none of them.
bool doubt_reconfirm(uint32_t interface, const dnswire::Name &instance, const dnswire::Name &type,
                     int64_t now);
// A multicast query another host (or we) asked on the link: what the cache holds that should
// have been answered counts once more as unanswered.
void doubt_on_query(const dnswire::Message &m, const Source &from, int64_t now);
void doubt_tick(int64_t now);
int64_t doubt_deadline();
void doubt_reset();

// responder.cc
bool responder_add(DNSServiceRef ref, int64_t now);
void responder_remove(DNSServiceRef ref, int64_t now);
void responder_txt_changed(DNSServiceRef ref, int64_t now);
void responder_on_response(const dnswire::Message &m, const Source &from, int64_t now);
void responder_on_query(const dnswire::Message &m, const Source &from, int64_t now);
// `old` is the interface list before the change; core().interfaces holds the new one.
void responder_interfaces_changed(const std::vector<Interface> &old, int64_t now);
void responder_tick(int64_t now);
int64_t responder_deadline();
void responder_goodbye_all();
void responder_goodbye_local(int64_t now);
void responder_reset();

}  // namespace lanpeek_mdns

#endif
