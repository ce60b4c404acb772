// SPDX-License-Identifier: MIT
// The querier: one shared cache of records heard on the LAN, the questions the refs need
// asked (continuous querying with back-off and known answers), and the refs' replies, which
// follow from what enters and leaves the cache.

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include <lanpeek_dnssd_ext.h>

#include "core_internal.h"
#include "packets.h"

namespace lanpeek_mdns {
namespace {

using dnswire::Name;
using dnswire::Record;

constexpr int64_t kMaxInterval = 3600 * 1000;
constexpr int64_t kGoodbyeDelay = 1000;  // RFC 6762 §10.1: a goodbye leaves after one second

bool cacheable(uint16_t type) {
  return type == dnswire::kPtr || type == dnswire::kSrv || type == dnswire::kTxt ||
         type == dnswire::kA || type == dnswire::kAaaa;
}

std::string query_key(const Name &name, uint16_t type, uint32_t interface) {
  std::string key = rrset_key(name, type);
  key.append(reinterpret_cast<const char *>(&interface), sizeof interface);
  return key;
}

bool wants_interface(uint32_t wanted, uint32_t interface) {
  return wanted == 0 || wanted == interface;
}

}  // namespace

// Called with core_mutex() held.
void cache_schedule(CacheRecord *c) {
  Core &k = core();
  if (c->stage < 4) {
    const int64_t ttl_ms = static_cast<int64_t>(c->rec.ttl) * 1000;
    c->due = c->received + ttl_ms * (800 + 50 * c->stage + c->jitter) / 1000;
    c->due = std::min(c->due, c->expires);
  } else {
    c->due = c->expires;
  }
  k.cache_timers.arm(c, c->due);
}

// Called with core_mutex() held.
void query_at(Query &q, int64_t when) {
  q.next = when;
  core().query_timers.arm(&q, when);
}

namespace {

void schedule(CacheRecord *c) {
  cache_schedule(c);
}

Name instance_type(const Name &instance) {
  return Name(instance.begin() + 1, instance.end());
}

std::string labels_text(const Name &name, size_t from, size_t to) {
  return dnswire::name_text(Name(name.begin() + static_cast<std::ptrdiff_t>(from),
                                 name.begin() + static_cast<std::ptrdiff_t>(to)));
}

// The newest of the set: a record that replaces another (a new TXT record, a new port) stays
// beside the old one for the second before the old one is flushed, and is the one that counts.
// Called with core_mutex() held.
const CacheRecord *find_cached(const Name &name, uint16_t type, uint32_t interface) {
  auto it = core().cache.find(rrset_key(name, type));
  if (it == core().cache.end())
    return nullptr;
  const CacheRecord *newest = nullptr;
  for (const auto &[data, c] : it->second) {
    if (wants_interface(interface, c->interface) &&
        (newest == nullptr ||
         std::tie(c->received, c->heard) > std::tie(newest->received, newest->heard)))
      newest = c.get();
  }
  return newest;
}

// A resolve hears of an instance once both its SRV and TXT are known.
// Called with core_mutex() held.
void resolve_reply(DNSServiceRef ref) {
  const CacheRecord *srv = find_cached(ref->name, dnswire::kSrv, ref->interface);
  if (srv == nullptr)
    return;
  const CacheRecord *txt = find_cached(ref->name, dnswire::kTxt, srv->interface);
  if (txt == nullptr)
    return;
  Reply r;
  r.interface = srv->interface;
  r.name = dnswire::name_text(ref->name);
  r.type = dnswire::name_text(srv->rec.target);
  r.port = htons(srv->rec.port);
  r.txt = txt->rec.data;
  emit(ref, std::move(r));
}

// Whole seconds the record has left, at least 1: a ref answered from the cache must not think
// the record lives longer than the cache keeps it.
uint32_t ttl_left(const CacheRecord &c, int64_t now) {
  const int64_t ms = std::min(c.expires - now, static_cast<int64_t>(c.rec.ttl) * 1000);
  return static_cast<uint32_t>(std::max<int64_t>((ms + 999) / 1000, 1));
}

// Called with core_mutex() held.
void address_reply(DNSServiceRef ref, const CacheRecord &c, bool added, int64_t now) {
  const bool v4 = c.rec.type == dnswire::kA;
  if (!(ref->protocols & (v4 ? kDNSServiceProtocol_IPv4 : kDNSServiceProtocol_IPv6)))
    return;
  Reply r;
  r.flags = added ? kDNSServiceFlagsAdd : 0;
  r.interface = c.interface;
  r.name = dnswire::name_text(ref->name);
  if (v4) {
    auto *sin = reinterpret_cast<sockaddr_in *>(&r.address);
    sin->sin_family = AF_INET;
    memcpy(&sin->sin_addr, c.rec.data.data(), 4);
  } else {
    r.address.sin6_family = AF_INET6;
    memcpy(&r.address.sin6_addr, c.rec.data.data(), 16);
    if (IN6_IS_ADDR_LINKLOCAL(&r.address.sin6_addr))
      r.address.sin6_scope_id = c.interface;
  }
  r.ttl = added ? ttl_left(c, now) : 0;
  r.removal = added ? 0 : c.gone;
  emit(ref, std::move(r));
}

// Called with core_mutex() held.
void browse_reply(DNSServiceRef ref, const CacheRecord &c, bool added) {
  const Name &target = c.rec.target;
  // Only instances of the browsed type, "<label>.<type>.<domain>", also for a subtype browse.
  const Name &type = ref->type.empty() ? c.rec.name : ref->type;
  if (target.size() != type.size() + 1 || !dnswire::name_equal(instance_type(target), type))
    return;
  Reply r;
  r.flags = added ? kDNSServiceFlagsAdd : 0;
  r.interface = c.interface;
  r.name = target[0];
  r.removal = added ? 0 : c.gone;
  r.type = labels_text(type, 0, type.size() - 1);
  r.domain = labels_text(type, type.size() - 1, type.size());
  emit(ref, std::move(r));
}

// Tells the refs interested in the record's name that it came or went.
// Called with core_mutex() held.
void cache_event(const CacheRecord &c, bool added, int64_t now) {
  auto range = core().refs.equal_range(dnswire::name_key(c.rec.name));
  for (auto it = range.first; it != range.second; ++it) {
    DNSServiceRef ref = it->second;
    if (!wants_interface(ref->interface, c.interface))
      continue;
    switch (ref->kind) {
      case RefKind::browse:
        if (c.rec.type == dnswire::kPtr)
          browse_reply(ref, c, added);
        break;
      case RefKind::resolve:
        if (added && (c.rec.type == dnswire::kSrv || c.rec.type == dnswire::kTxt))
          resolve_reply(ref);
        break;
      case RefKind::address:
        if (c.rec.type == dnswire::kA || c.rec.type == dnswire::kAaaa)
          address_reply(ref, c, added, now);
        break;
      case RefKind::registration:
        break;
    }
  }
}

// Called with core_mutex() held.
void cache_erase(CacheRecord *c, int64_t now) {
  Core &k = core();
  // The newest of its rrset going while another stays (a forgery beside the owner's record):
  // the one that stays counts now, and resolves hear of it.
  const bool newest = (c->rec.type == dnswire::kSrv || c->rec.type == dnswire::kTxt) &&
                      find_cached(c->rec.name, c->rec.type, c->interface) == c;
  auto set = k.cache.find(c->set_key);
  auto it = set->second.find(c->data_key);
  std::unique_ptr<CacheRecord> owned = std::move(it->second);
  set->second.erase(it);
  if (set->second.empty())
    k.cache.erase(set);
  k.cache_timers.cancel(owned.get());
  load_remove(owned.get());
  --k.cached;
  cache_event(*owned, false, now);
  if (newest) {
    if (const CacheRecord *next = find_cached(owned->rec.name, owned->rec.type, owned->interface))
      cache_event(*next, true, now);
  }
}

// False when the record was to go within the second anyway. `gone` says why it goes.
// Called with core_mutex() held.
bool expire_soon(CacheRecord *c, int64_t now, int gone = LANPEEK_DNSSD_REMOVAL_UNKNOWN) {
  if (c->expires <= now + kGoodbyeDelay)
    return false;
  c->gone = gone;
  c->expires = now + kGoodbyeDelay;
  c->stage = 4;
  schedule(c);
  return true;
}

// Another host's goodbye for a record that was not about to go: the owner may still be there
// (a forged goodbye, or one for a record the owner re-asserts), so the record is asked for
// once before it goes (RFC 6762 §10.4); an answer within the second keeps it, and nobody
// hears of it leaving. At most once a second per record, whatever a flood of goodbyes asks.
// Called with core_mutex() held.
void reconfirm(CacheRecord *c, std::vector<std::pair<Name, uint16_t>> *ask, int64_t now) {
  if (c->reconfirmed >= 0 && now - c->reconfirmed < kGoodbyeDelay)
    return;
  c->reconfirmed = now;
  for (const auto &[name, type] : *ask) {
    if (type == c->rec.type && dnswire::name_equal(name, c->rec.name))
      return;
  }
  ask->emplace_back(c->rec.name, c->rec.type);
}

// Called with core_mutex() held.
void cache_insert(const Record &rec, uint32_t interface, const std::string &source,
                  std::vector<std::pair<Name, uint16_t>> *ask, int64_t now) {
  if (!cacheable(rec.type) || rec.klass != dnswire::kClassIn)
    return;
  Core &k = core();
  const std::string key = rrset_key(rec.name, rec.type);
  std::string data(reinterpret_cast<const char *>(&interface), sizeof interface);
  data += rdata_key(rec);
  auto found = k.cache.find(key);
  CacheRecord *same = nullptr;
  bool replaces = false;
  if (found != k.cache.end()) {
    auto it = found->second.find(data);
    if (it != found->second.end())
      same = it->second.get();
    // RFC 6762 §10.2: what the owner no longer asserts goes, a second from now. Only unique
    // records carry the bit, and their rrsets are small.
    // A record another host asserted, flushed by this one, may be a forgery's victim: it is
    // asked for, and its owner's answer keeps it.
    if (rec.cache_flush && rec.ttl > 0) {
      for (auto &[other_key, c] : found->second) {
        if (c.get() == same || c->interface != interface || now - c->received <= 1000 ||
            !expire_soon(c.get(), now))
          continue;
        replaces = true;
        if (c->source != source)
          reconfirm(c.get(), ask, now);
      }
    }
  }
  if (same != nullptr) {
    if (rec.ttl == 0) {
      // The owner's own goodbye is believed: a responder withdrawing its names may still
      // answer for them while its goodbyes go out, and asking it then would bring a name
      // that has gone back for the record's whole TTL.
      if (expire_soon(same, now, LANPEEK_DNSSD_REMOVAL_GOODBYE) && same->source != source)
        reconfirm(same, ask, now);
      return;
    }
    // Asserted again while another of its rrset is newer (a forgery within the last second,
    // which a flush cannot take yet): it counts again from now, and a resolve hears of it.
    const CacheRecord *newest = find_cached(rec.name, rec.type, interface);
    same->rec.ttl = rec.ttl;
    same->gone = 0;
    same->unanswered = 0;
    same->unanswered_since = -1;
    load_renew(same, source, now);
    same->expires = now + static_cast<int64_t>(rec.ttl) * 1000;
    same->stage = 0;
    schedule(same);
    if (newest != same && (rec.type == dnswire::kSrv || rec.type == dnswire::kTxt))
      cache_event(*same, true, now);
    return;
  }
  if (rec.ttl == 0)
    return;
  // A record that replaces one about to go takes its room even in a full cache: a flood that
  // fills the cache must not cost a real peer that moves its address. Each record it flushes
  // lets one in, once, and leaves within the second. Otherwise a full cache makes room by
  // the heaviest source's oldest record, when that source is not this one.
  if (k.cached >= kCacheCap && !replaces) {
    CacheRecord *victim = load_victim(source);
    load_note_full(victim != nullptr, now);
    if (victim == nullptr) {
      ++k.dropped;
      return;
    }
    cache_erase(victim, now);
  }
  auto c = std::make_unique<CacheRecord>();
  c->set_key = key;
  c->data_key = data;
  c->rec = rec;
  c->rec.cache_flush = false;
  c->interface = interface;
  c->received = now;
  c->expires = now + static_cast<int64_t>(rec.ttl) * 1000;
  c->jitter = random_between(0, 20);
  c->source = source;
  c->heard = ++k.heard;
  CacheRecord *raw = c.get();
  k.cache[key].emplace(data, std::move(c));
  ++k.cached;
  load_add(raw);
  raw->due = 0;
  schedule(raw);
  cache_event(*raw, true, now);
}

// Called with core_mutex() held.
bool query_use(const Name &name, uint16_t type, uint32_t interface, int64_t now) {
  Core &k = core();
  const std::string key = query_key(name, type, interface);
  auto it = k.queries.find(key);
  if (it != k.queries.end()) {
    ++it->second.users;
    return true;
  }
  if (k.queries.size() >= kQueryCap)
    return false;
  Query q;
  q.name = name;
  q.type = type;
  q.interface = interface;
  q.users = 1;
  query_at(k.queries.emplace(key, std::move(q)).first->second, now);
  return true;
}

// Called with core_mutex() held.
void query_release(const Name &name, uint16_t type, uint32_t interface) {
  Core &k = core();
  auto it = k.queries.find(query_key(name, type, interface));
  if (it != k.queries.end() && --it->second.users == 0) {
    k.query_timers.cancel(&it->second);
    k.queries.erase(it);
  }
}

struct Asked {
  uint16_t type;
  uint32_t protocol;  // address: only when the ref asks for it
};
constexpr Asked kBrowse[] = {{dnswire::kPtr, 0}};
constexpr Asked kResolve[] = {{dnswire::kSrv, 0}, {dnswire::kTxt, 0}};
constexpr Asked kAddress[] = {{dnswire::kA, kDNSServiceProtocol_IPv4},
                              {dnswire::kAaaa, kDNSServiceProtocol_IPv6}};

template <typename F>
void for_each_asked(DNSServiceRef ref, F f) {
  const Asked *begin = kBrowse, *end = kBrowse + 1;
  if (ref->kind == RefKind::resolve) {
    begin = kResolve;
    end = kResolve + 2;
  } else if (ref->kind == RefKind::address) {
    begin = kAddress;
    end = kAddress + 2;
  }
  for (const Asked *a = begin; a != end; ++a) {
    if (a->protocol == 0 || (ref->protocols & a->protocol))
      f(a->type);
  }
}

// Known answers for a question on an interface: cached records with more than half their TTL
// left (RFC 6762 §7.1), with the TTL they have left.
// Called with core_mutex() held.
std::vector<Record> known_answers(const Query &q, uint32_t interface, int64_t now) {
  std::vector<Record> out;
  auto it = core().cache.find(rrset_key(q.name, q.type));
  if (it == core().cache.end())
    return out;
  for (const auto &[data, c] : it->second) {
    if (c->interface != interface)
      continue;
    const int64_t left = c->expires - now;
    if (left * 2 <= static_cast<int64_t>(c->rec.ttl) * 1000)
      continue;
    Record r = c->rec;
    r.ttl = static_cast<uint32_t>(left / 1000);
    out.push_back(std::move(r));
  }
  return out;
}

// Sends the due questions of one interface, as few packets as they fit in; known answers
// that do not fit follow in further packets, each but the last with TC set (§7.2). family 0:
// over both, asking the same of each.
// Called with core_mutex() held.
void send_questions(uint32_t interface, const std::vector<Query *> &due, int64_t now, int family) {
  const bool shared_v4 = core().port_shared_v4, shared_v6 = core().port_shared_v6;
  const bool qu_allowed = family == AF_INET    ? !shared_v4
                          : family == AF_INET6 ? !shared_v6
                                               : !shared_v4 && !shared_v6;
  const size_t limit = mtu_message_size(interface, 0);
  // A known answer too big for a packet of its own is left out: the answer it would
  // suppress costs less than fragments of a query.
  auto fits_alone = [&](const Record &r) { return dnswire::Writer(limit).add_answer(r); };
  size_t i = 0;
  while (i < due.size()) {
    dnswire::Writer w(limit);
    std::vector<Record> known;
    size_t first = i;
    for (; i < due.size(); ++i) {
      dnswire::Question question{due[i]->name, due[i]->type, dnswire::kClassIn,
                                 qu_allowed && !due[i]->sent};
      if (!w.add_question(question))
        break;
      for (Record &r : known_answers(*due[i], interface, now)) {
        if (fits_alone(r))
          known.push_back(std::move(r));
      }
    }
    if (i == first) {
      ++i;  // a name that cannot be written at all
      continue;
    }
    size_t k = 0;
    for (;;) {
      while (k < known.size() && w.add_answer(known[k])) ++k;
      if (k == known.size()) {
        send_message(interface, w, family);
        break;
      }
      w.set_flags(dnswire::kFlagTruncated);
      send_message(interface, w, family);
      w = dnswire::Writer(limit);
    }
  }
}

// A first query asks for unicast answers over a family only where no other socket of the
// host would take some of them; one set of packets for both while they agree.
// Called with core_mutex() held.
void ask(uint32_t interface, const std::vector<Query *> &due, int64_t now) {
  const Core &k = core();
  if (k.port_shared_v4 == k.port_shared_v6) {
    send_questions(interface, due, now, 0);
    return;
  }
  send_questions(interface, due, now, AF_INET);
  send_questions(interface, due, now, AF_INET6);
}

// A resolve or address ref usually ends with its first answer, so none is open when the cache
// timers reach a refresh point, and the point passes unasked (querier_tick asks only for open
// questions). The caller asks again at 80 % of the TTL it was told, in whole seconds, on
// timers that fire late rather than early; a ref that finds a record with a quarter of its
// TTL or less left asks the LAN for it at once (again only after 5 % of the TTL, and at
// least a second): the owner's answer keeps the record, and the next ref's TTL, whole, and
// silence lets it expire on time.
// Called with core_mutex() held.
void refresh_late(DNSServiceRef ref, int64_t now) {
  Core &k = core();
  for_each_asked(ref, [&](uint16_t type) {
    auto set = k.cache.find(rrset_key(ref->name, type));
    if (set == k.cache.end())
      return;
    bool stale = false;
    for (auto &[data, c] : set->second) {
      const int64_t ttl_ms = static_cast<int64_t>(c->rec.ttl) * 1000;
      if (!wants_interface(ref->interface, c->interface) || (now - c->received) * 4 < ttl_ms * 3)
        continue;
      if (c->asked < c->received || now - c->asked >= std::max<int64_t>(ttl_ms / 20, 1000)) {
        c->asked = now;
        stale = true;
      }
    }
    auto q = k.queries.find(query_key(ref->name, type, ref->interface));
    if (!stale || q == k.queries.end())
      return;
    for (const Interface &itf : k.interfaces) {
      if (wants_interface(ref->interface, itf.index))
        ask(itf.index, {&q->second}, now);
    }
    q->second.sent = true;
    query_at(q->second, now + q->second.interval);
    q->second.interval = std::min(q->second.interval * 2, kMaxInterval);
  });
}

}  // namespace

std::string rrset_key(const Name &name, uint16_t type) {
  std::string key = dnswire::name_key(name);
  key += static_cast<char>(type >> 8);
  key += static_cast<char>(type & 0xFF);
  return key;
}

std::string rdata_key(const Record &r) {
  switch (r.type) {
    case dnswire::kPtr:
      return dnswire::name_key(r.target);
    case dnswire::kSrv: {
      std::string key(6, '\0');
      const uint16_t v[3] = {r.priority, r.weight, r.port};
      memcpy(key.data(), v, sizeof v);
      return key + dnswire::name_key(r.target);
    }
    default:
      return r.data;
  }
}

bool querier_add(DNSServiceRef ref, int64_t now) {
  Core &k = core();
  bool ok = true;
  std::vector<uint16_t> used;
  for_each_asked(ref, [&](uint16_t type) {
    if (ok && query_use(ref->name, type, ref->interface, now)) {
      used.push_back(type);
    } else {
      ok = false;
    }
  });
  if (!ok) {
    for (uint16_t type : used) query_release(ref->name, type, ref->interface);
    return false;
  }
  k.refs.emplace(dnswire::name_key(ref->name), ref);
  if (ref->kind != RefKind::browse)
    refresh_late(ref, now);
  // What the cache knows already is the first answer.
  if (ref->kind == RefKind::resolve) {
    resolve_reply(ref);
    return true;
  }
  for_each_asked(ref, [&](uint16_t type) {
    auto it = k.cache.find(rrset_key(ref->name, type));
    if (it == k.cache.end())
      return;
    for (const auto &[data, c] : it->second) {
      if (!wants_interface(ref->interface, c->interface))
        continue;
      if (ref->kind == RefKind::browse)
        browse_reply(ref, *c, true);
      else
        address_reply(ref, *c, true, now);
    }
  });
  return true;
}

void querier_remove(DNSServiceRef ref) {
  Core &k = core();
  auto range = k.refs.equal_range(dnswire::name_key(ref->name));
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == ref) {
      k.refs.erase(it);
      for_each_asked(ref, [&](uint16_t type) { query_release(ref->name, type, ref->interface); });
      return;
    }
  }
}

void querier_on_response(const dnswire::Message &m, const Source &from, int64_t now) {
  // Additional records are answers too (§12 of RFC 6763): a browse resolves from its PTR
  // response alone.
  const std::string source = source_key(from);
  std::vector<std::pair<Name, uint16_t>> ask;
  for (const auto *section : {&m.answers, &m.additionals}) {
    for (const Record &r : *section) cache_insert(r, from.interface, source, &ask, now);
  }
  // The reconfirming questions, multicast (the owner's answer must reach every cache that
  // took the goodbye), in as few packets as they fit in.
  for (size_t i = 0; i < ask.size();) {
    dnswire::Writer w;
    const size_t first = i;
    while (i < ask.size() &&
           w.add_question(dnswire::Question{ask[i].first, ask[i].second, dnswire::kClassIn, false}))
      ++i;
    if (i == first) {
      ++i;
      continue;
    }
    send_message(from.interface, w);
  }
}

void querier_on_query(const dnswire::Message &m, const Source &from, int64_t now) {
  doubt_on_query(m, from, now);
  // RFC 6762 §7.3: another host asking our question, with no fewer known answers than we
  // would give, asks it for us.
  const uint32_t interface = from.interface;
  Core &k = core();
  for (const dnswire::Question &q : m.questions) {
    if (q.unicast)
      continue;
    for (uint32_t scope : {interface, 0u}) {
      auto it = k.queries.find(query_key(q.name, q.type, scope));
      if (it == k.queries.end() || !it->second.sent || it->second.refresh)
        continue;
      bool covered = true;
      for (const Record &ours : known_answers(it->second, interface, now)) {
        covered = covered && std::any_of(m.answers.begin(), m.answers.end(), [&](const Record &r) {
                    return r.type == ours.type && dnswire::name_equal(r.name, ours.name) &&
                           rdata_key(r) == rdata_key(ours);
                  });
      }
      if (covered)
        query_at(it->second, std::max(it->second.next, now + it->second.interval / 2));
    }
  }
}

void querier_interfaces_changed(const std::vector<uint32_t> &gone, int64_t now) {
  Core &k = core();
  for (uint32_t index : gone) {
    std::vector<CacheRecord *> doomed;
    for (auto &[key, set] : k.cache) {
      for (auto &[data, c] : set) {
        if (c->interface == index)
          doomed.push_back(c.get());
      }
    }
    for (CacheRecord *c : doomed) {
      c->gone = LANPEEK_DNSSD_REMOVAL_INTERFACE;
      cache_erase(c, now);
    }
  }
  // A new interface (or address) starts every question over there, asked for multicast
  // answers: on a host where other mDNS processes share the port (a daemon, another process
  // of this library) a unicast answer reaches only one of them, and the others would wait a
  // second for the next question.
  for (auto &[key, q] : k.queries) {
    query_at(q, now);
    q.interval = 1000;
  }
}

void querier_tick(int64_t now) {
  Core &k = core();
  CacheRecord *c;
  while (k.cache_timers.pop_due(now, &c)) {
    if (c->due >= c->expires) {
      if (c->gone == 0)
        c->gone = LANPEEK_DNSSD_REMOVAL_EXPIRED;
      cache_erase(c, now);
      continue;
    }
    // A refresh point: ask again if anyone still wants the answer (§5.2).
    for (uint32_t scope : {c->interface, 0u}) {
      auto it = k.queries.find(query_key(c->rec.name, c->rec.type, scope));
      if (it != k.queries.end()) {
        query_at(it->second, std::min(it->second.next, now));
        it->second.refresh = true;
      }
    }
    ++c->stage;
    schedule(c);
  }

  std::map<uint32_t, std::vector<Query *>> due;
  std::vector<Query *> fired;
  Query *due_query;
  while (k.query_timers.pop_due(now, &due_query)) {
    Query &q = *due_query;
    // Questions the cache answers are not asked again until a refresh point; browses keep
    // asking, since new instances can appear at any time.
    const bool answered =
        q.type != dnswire::kPtr && find_cached(q.name, q.type, q.interface) != nullptr;
    if (!answered || q.refresh) {
      for (const Interface &itf : k.interfaces) {
        if (wants_interface(q.interface, itf.index))
          due[itf.index].push_back(&q);
      }
    }
    fired.push_back(&q);
    query_at(q, now + q.interval);
    q.interval = std::min(q.interval * 2, kMaxInterval);
    q.refresh = false;
  }
  for (auto &[interface, list] : due) ask(interface, list, now);
  for (Query *q : fired) q->sent = true;
  doubt_tick(now);
}

bool querier_holds_other(const Name &name, const std::vector<Record> &ours, int64_t now) {
  Core &k = core();
  for (uint16_t type : {dnswire::kSrv, dnswire::kTxt, dnswire::kA, dnswire::kAaaa}) {
    auto it = k.cache.find(rrset_key(name, type));
    if (it == k.cache.end())
      continue;
    for (const auto &entry : it->second) {
      const CacheRecord &c = *entry.second;
      if (c.expires - now <= kGoodbyeDelay)
        continue;  // said goodbye
      const std::string theirs = rdata_key(c.rec);
      const bool mine = std::any_of(ours.begin(), ours.end(), [&](const Record &r) {
        return r.type == type && rdata_key(r) == theirs;
      });
      if (!mine)
        return true;
    }
  }
  return false;
}

void querier_forget_other(const Name &name, const std::vector<Record> &ours, int64_t now) {
  Core &k = core();
  for (uint16_t type : {dnswire::kSrv, dnswire::kTxt, dnswire::kA, dnswire::kAaaa}) {
    auto it = k.cache.find(rrset_key(name, type));
    if (it == k.cache.end())
      continue;
    for (auto &entry : it->second) {
      CacheRecord &c = *entry.second;
      const std::string theirs = rdata_key(c.rec);
      if (std::none_of(ours.begin(), ours.end(),
                       [&](const Record &r) { return r.type == type && rdata_key(r) == theirs; }))
        expire_soon(&c, now);
    }
  }
}

void querier_forget(const std::vector<Record> &records, int64_t now) {
  Core &k = core();
  for (const Record &r : records) {
    auto it = k.cache.find(rrset_key(r.name, r.type));
    if (it == k.cache.end())
      continue;
    const std::string data = rdata_key(r);
    for (auto &[key, c] : it->second) {
      if (rdata_key(c->rec) == data)
        expire_soon(c.get(), now, LANPEEK_DNSSD_REMOVAL_GOODBYE);
    }
  }
}

bool querier_wants(const Name &name, uint16_t type, uint32_t interface) {
  const Core &k = core();
  return k.queries.count(query_key(name, type, interface)) != 0 ||
         k.queries.count(query_key(name, type, 0)) != 0;
}

int64_t querier_deadline() {
  Core &k = core();
  return std::min({k.cache_timers.next(), k.query_timers.next(), doubt_deadline()});
}

void querier_reset() {
  Core &k = core();
  k.cache.clear();
  k.cache_timers.clear();
  k.cached = k.dropped = 0;
  load_reset();
  k.queries.clear();
  k.query_timers.clear();
  k.refs.clear();
  doubt_reset();
}

}  // namespace lanpeek_mdns
