// SPDX-License-Identifier: MIT
// The responder: our host name and registered services, each probed (three probes 250 ms
// apart), announced (twice, a second apart), defended and renamed on conflict, answered
// (unique records at once, shared ones after 20-120 ms, at most once a second per record on
// multicast); its withdrawal side, the goodbyes, is withdrawal.cc.

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "core_internal.h"
#include "own_records.h"
#include "packets.h"
#include "withdrawal.h"

namespace lanpeek_mdns {
namespace {

using dnswire::Name;
using dnswire::Record;

constexpr int64_t kProbeInterval = 250;
// RFC 6762 §8.3: announcements at least a second apart on the wire. Timers here count whole
// milliseconds and the first announcement may leave a little after its tick began, so the
// second waits a little more than the second.
constexpr int64_t kAnnounceInterval = 1020;
constexpr int64_t kLostTieDelay = 1000;
constexpr int kProbes = 3;
constexpr int kAnnouncements = 2;
constexpr uint32_t kLegacyTtl = 10;  // RFC 6762 §6.7
// RFC 6762 §8.1: past this many conflicts within the window, every further probe waits, and
// each wait in a row is twice the last, up to a minute, until a window passes without any.
constexpr size_t kConflictLimit = 15;
constexpr int64_t kConflictWindow = 10000;
constexpr int64_t kConflictBackoff = 5000;
constexpr int64_t kConflictBackoffMax = 60000;
// Renames in a row without a name confirmed: past them the registration fails with a
// conflict, so that a caller learns that the LAN takes every name it tries.
constexpr unsigned kMaxRenames = 32;
// A name we hold is re-announced at most this often when another host claims it or says
// goodbye for it.
constexpr int64_t kDefendGap = 250;
// And once more after a claim, once the claim's records are over a second old: a cache keeps
// what arrived within the last second beside our records (RFC 6762 §10.2), and only a flush
// after it takes the claim out.
constexpr int64_t kReassertDelay = 1050;
// No rule asks about a multicast older than a quarter of the longest TTL we give (§5.4).
constexpr int64_t kMulticastMemory = int64_t{kServiceTtl} * 1000 / 4;
constexpr int64_t kPruneInterval = 60000;
constexpr int64_t kFormerAddressMemory = 2000;

// An entity's records on every interface, and our addresses: what is ours in the cache.
std::vector<Record> all_own_records(const Entity &e) {
  std::vector<Record> out;
  for (const Interface &itf : core().interfaces) {
    for (Record &r : entity_records(e, itf.index, false)) out.push_back(std::move(r));
    for (Record &r : host_records(itf.index)) out.push_back(std::move(r));
  }
  return out;
}

bool in_scope(const Entity &e, uint32_t interface) {
  return e.scope.empty() || std::find(e.scope.begin(), e.scope.end(), interface) != e.scope.end();
}

void set_name(Entity &e) {
  if (e.ref == nullptr) {
    e.label = e.attempt == 0 ? e.base : e.base + "-" + std::to_string(e.attempt + 1);
    e.name = Name{e.label, "local"};
  } else {
    e.label = e.attempt == 0 ? e.base : e.base + " (" + std::to_string(e.attempt + 1) + ")";
    e.name = Name{e.label};
    e.name.insert(e.name.end(), e.ref->type.begin(), e.ref->type.end());
  }
  e.probed = kLongAgo;
}

bool name_taken_locally(const Entity &e) {
  for (Entity *other : all_entities()) {
    if (other != &e && other->state != EntityState::failed &&
        dnswire::name_equal(other->name, e.name)) {
      return true;
    }
  }
  return false;
}

void start_probing(Entity &e, int64_t when) {
  e.state = EntityState::probing;
  e.step = 0;
  e.next = when;
  e.confirmed = false;
  e.scope.clear();
}

void report(Entity &e, DNSServiceErrorType error) {
  if (e.ref == nullptr)
    return;
  Reply r;
  r.flags = error == kDNSServiceErr_NoError ? kDNSServiceFlagsAdd : 0;
  r.error = error;
  r.name = e.label;
  r.type = dnswire::name_text(Name(e.ref->type.begin(), e.ref->type.end() - 1));
  r.domain = dnswire::name_text(Name(e.ref->type.end() - 1, e.ref->type.end()));
  emit(e.ref, std::move(r));
}

// A name confirmed by the engine of the host's process that has gone, which this one took
// over: the LAN has it as ours, so it is announced at once, and the caller has heard of it.
void hold(Entity &e, int64_t now) {
  e.state = EntityState::announced;
  e.step = 0;
  e.next = now;
}

// RFC 6762 §9: a name we hold or probe for is someone else's. A registration asked not to be
// renamed fails; anything else takes the next name and probes again.
void conflict(Entity &e, int64_t now) {
  if (e.ref == nullptr && answering(e))
    withdraw_host_name(now);
  if (e.ref != nullptr && (e.ref->flags & kDNSServiceFlagsNoAutoRename)) {
    e.state = EntityState::failed;
    e.next = kNever;
    report(e, kDNSServiceErr_NameConflict);
    return;
  }
  if (e.ref != nullptr && ++e.unconfirmed_renames > kMaxRenames) {
    e.state = EntityState::failed;
    e.next = kNever;
    report(e, kDNSServiceErr_NameConflict);
    return;
  }
  // A peer that claims every name we try must not make us probe in a tight loop: once the
  // host has met kConflictLimit conflicts within kConflictWindow, each probe waits, longer
  // each time, until the storm leaves a window quiet.
  Core &k = core();
  // Quiet: no conflict for a window after the last wait ended.
  if (!k.conflicts.empty() && now - k.conflicts.back() >= kConflictWindow + k.conflict_wait)
    k.conflict_backoff = k.conflict_wait = 0;
  k.conflicts.push_back(now);
  if (k.conflicts.size() > kConflictLimit)
    k.conflicts.pop_front();
  if (k.conflicts.size() == kConflictLimit && now - k.conflicts.front() < kConflictWindow &&
      k.conflict_backoff == 0)
    k.conflict_backoff = kConflictBackoff;
  int64_t wait = random_between(0, 250);
  if (k.conflict_backoff > 0) {
    wait = k.conflict_wait = k.conflict_backoff;
    k.conflict_backoff = std::min(k.conflict_backoff * 2, kConflictBackoffMax);
  }
  do {
    ++e.attempt;
    set_name(e);
  } while (name_taken_locally(e));
  start_probing(e, now + wait);
}

// A name that was ours is probed and announced again on an interface whose addresses changed
// (RFC 6762 §8: the link may be another network now), and answered meanwhile.
void reprobe(Entity &e, uint32_t interface, int64_t now) {
  if (e.state == EntityState::failed)
    return;
  if (e.state == EntityState::announced) {
    // Between announcements the cycle still covers its interfaces; an idle one covers none.
    if (e.next == kNever)
      e.scope = {interface};
    else if (!in_scope(e, interface))
      e.scope.push_back(interface);
    e.confirmed = true;
  } else if (!in_scope(e, interface)) {
    e.scope.push_back(interface);
  }
  e.state = EntityState::probing;
  e.step = 0;
  e.next = now + random_between(0, 250);
}

std::string multicast_key(uint32_t interface, int family, const Record &r) {
  std::string key(reinterpret_cast<const char *>(&interface), sizeof interface);
  key += static_cast<char>(family);
  return key + rrset_key(r.name, r.type) + rdata_key(r);
}

// family 0: the message went out on every family of the interface.
void note_multicast(uint32_t interface, int family, const Record &r, int64_t now) {
  for (int f : {AF_INET, AF_INET6}) {
    if (family == 0 || family == f)
      core().last_multicast[multicast_key(interface, f, r)] = now;
  }
}

// True when the record went out by multicast on the interface and family within `window` ms.
bool multicast_within(uint32_t interface, int family, const Record &r, int64_t window,
                      int64_t now) {
  const auto &last = core().last_multicast;
  auto it = last.find(multicast_key(interface, family, r));
  return it != last.end() && now - it->second < window;
}

void prune_multicast(int64_t now) {
  Core &k = core();
  if (now - k.multicast_pruned < kPruneInterval)
    return;
  k.multicast_pruned = now;
  std::erase_if(k.last_multicast,
                [now](const auto &e) { return now - e.second >= kMulticastMemory; });
}

// A probe's records over as many packets as they need, each with the question; false when
// one of them cannot be sent at all.
bool send_probe(Entity &e, uint32_t interface) {
  const std::vector<Record> proposed = entity_records(e, interface, false);
  if (proposed.empty())
    return true;
  const dnswire::Question question{e.name, dnswire::kAny, dnswire::kClassIn, true};
  if (!dnswire::name_valid(question.name))
    return true;
  PacketSplitter out(interface, 0, nullptr,
                     [&](dnswire::Writer &w) { w.add_question(question); });
  bool ok = true;
  for (const Record &r : proposed) ok = out.add(r, PacketSplitter::authority) && ok;
  out.finish();
  return ok;
}

// Our records for a question, on the interface the question came in on.
void answers_for(const dnswire::Question &q, uint32_t interface, std::vector<Record> *out) {
  for (Entity *e : all_entities()) {
    if (!answering(*e))
      continue;
    for (Record &r : entity_records(*e, interface, true)) {
      if ((q.type == r.type || q.type == dnswire::kAny) && dnswire::name_equal(q.name, r.name) &&
          !listed(*out, r, false)) {
        out->push_back(std::move(r));
      }
    }
  }
}

// Additional records for answers (RFC 6763 §12): a PTR brings its SRV, TXT and addresses, an
// SRV its addresses, and our host name an NSEC that says which address types it has.
std::vector<Record> additionals_for(const std::vector<Record> &answers, uint32_t interface) {
  std::vector<Record> out;
  auto add = [&](const Record &r) {
    if (!listed(answers, r, false) && !listed(out, r, false))
      out.push_back(r);
  };
  const bool host_ok = core().host && answering(*core().host);
  auto add_host = [&](const Name &target) {
    if (!host_ok || !dnswire::name_equal(target, host_name()))
      return;
    for (const Record &a : host_records(interface)) add(a);
    add(host_nsec(interface));
  };
  for (const Record &r : answers) {
    if (r.type == dnswire::kPtr) {
      for (Entity *e : all_entities()) {
        if (e->ref == nullptr || !answering(*e) || !dnswire::name_equal(e->name, r.target)) {
          continue;
        }
        for (const Record &own : entity_records(*e, interface, false)) {
          add(own);
          if (own.type == dnswire::kSrv)
            add_host(own.target);
        }
      }
    } else if (r.type == dnswire::kSrv) {
      add_host(r.target);
    } else if (r.type == dnswire::kA || r.type == dnswire::kAaaa) {
      add_host(r.name);
    }
  }
  return out;
}

// One response packet (more when they do not fit) to a unicast destination or a multicast
// group; legacy unicast answers echo the query's id and question. What goes out by multicast,
// additionals too, counts for the rules on how often a record may be multicast.
void send_response(uint32_t interface, int family, const sockaddr_storage *to,
                   const std::vector<Record> &answers, const dnswire::Message *legacy,
                   int64_t now) {
  std::vector<Record> extra = additionals_for(answers, interface);
  PacketSplitter out(interface, family, to, [&](dnswire::Writer &w) {
    w.set_flags(dnswire::kFlagResponse | dnswire::kFlagAuthoritative);
    if (legacy != nullptr) {
      w.set_id(legacy->id);
      for (const auto &q : legacy->questions) w.add_question(q);
    }
  });
  auto fix = [&](Record r) {
    if (legacy != nullptr) {
      r.ttl = std::min(r.ttl, kLegacyTtl);
      r.cache_flush = false;
    }
    return r;
  };
  auto sent = [&](const Record &r) {
    if (to == nullptr)
      note_multicast(interface, family, r, now);
  };
  for (const Record &r : answers) {
    if (out.add(fix(r), PacketSplitter::answer))
      sent(r);
  }
  // Additionals are a courtesy: what does not fit beside the answers, the peer can ask for.
  for (const Record &r : extra) {
    if (out.add_if_room(fix(r), PacketSplitter::additional))
      sent(r);
  }
  out.finish();
}

// Our records, multicast at once on the interface: what observers that took another host's
// claim or goodbye need to recover. Whatever went out just before does not count: the
// observers took the other host's word after it. At most once per kDefendGap per entity, so
// that a flood of forgeries costs a bounded rate of answers.
void reassert(Entity &e, uint32_t interface, const std::vector<Record> &records, int64_t now) {
  if (records.empty() || now - e.reasserted < kDefendGap)
    return;
  e.reasserted = now;
  send_response(interface, 0, nullptr, records, nullptr, now);
}

// RFC 6762 §9: another host claims a name we hold. One packet may be a forgery or a stale
// cache, and observers that took it need our records again: we re-announce them at once,
// forget the claim, and probe the name again while still answering for it. The name goes
// (conflict) only if the other side still claims it during that probe.
void defend(Entity &e, uint32_t interface, int64_t now) {
  const std::vector<Record> ours = all_own_records(e);
  querier_forget_other(e.name, ours, now);
  reassert(e, interface, entity_records(e, interface, true), now);
  e.reassert = now + kReassertDelay;
  reprobe(e, interface, now);
}

void defend_or_yield(Entity &e, const dnswire::Message &m, uint32_t interface, int64_t now) {
  // Simultaneous probes (RFC 6762 §8.2): compare the proposed records, lexicographically
  // greater wins; identical ones are our own probe looped back.
  auto key = [](const Record &r) {
    return std::string(1, static_cast<char>(r.type >> 8)) + static_cast<char>(r.type) +
           rdata_wire(r);
  };
  const std::vector<Record> own = entity_records(e, interface, false);
  std::vector<std::string> theirs, ours;
  std::set<uint16_t> their_types, our_types;
  bool all_ours = true;
  for (const Record &r : m.authorities) {
    if (!dnswire::name_equal(r.name, e.name))
      continue;
    theirs.push_back(key(r));
    their_types.insert(r.type);
    all_ours = all_ours && listed(own, r, false);
  }
  // A probe too big for one packet comes in parts, each with some of the records: a part
  // that is all ours is our own probe heard back. Of a rival's parts, only the one with the
  // type that sorts first decides, against ours of its types: the records compared first
  // decide the whole comparison, and both sides then weigh the same part (were each to
  // decide on any part, each could lose on a different one, and both wait forever).
  if (theirs.empty() || all_ours)
    return;
  for (const Record &r : own) our_types.insert(r.type);
  const bool part = std::includes(our_types.begin(), our_types.end(), their_types.begin(),
                                  their_types.end()) &&
                    their_types.size() < our_types.size();
  if (part && !their_types.count(*our_types.begin()))
    return;
  for (const Record &r : own) {
    if (!part || their_types.count(r.type))
      ours.push_back(key(r));
  }
  std::sort(theirs.begin(), theirs.end());
  std::sort(ours.begin(), ours.end());
  if (theirs > ours)
    start_probing(e, now + kLostTieDelay);
}

// A probe whose proposed records of the name are exactly what we hold for it: our own probe
// looped back, or a twin (no conflict, RFC 6762 §8.2).
bool proposes_ours(const dnswire::Message &m, const Name &name, uint32_t interface) {
  bool any = false;
  for (const Record &r : m.authorities) {
    if (!dnswire::name_equal(r.name, name))
      continue;
    any = true;
    bool ours = false;
    for (Entity *e : all_entities()) {
      if (answering(*e) && dnswire::name_equal(e->name, name))
        ours = ours || listed(entity_records(*e, interface, false), r, false);
    }
    if (!ours)
      return false;
  }
  return any;
}

bool is_our_address(const Record &r, int64_t now) {
  if (r.type != dnswire::kA && r.type != dnswire::kAaaa)
    return false;
  auto &former = core().former_addresses;
  std::erase_if(former, [now](const auto &f) { return f.second <= now; });
  for (const auto &f : former) {
    if (f.first == r.data)
      return true;
  }
  for (const Interface &itf : core().interfaces) {
    for (const Record &own : host_records(itf.index)) {
      if (own.data == r.data)
        return true;
    }
  }
  return false;
}

}  // namespace

std::string rdata_wire(const Record &r) {
  std::string out;
  auto name = [&](const Name &n) {
    for (const std::string &l : n) {
      out += static_cast<char>(l.size());
      out += l;
    }
    out += '\0';
  };
  switch (r.type) {
    case dnswire::kSrv:
      for (uint16_t v : {r.priority, r.weight, r.port}) {
        out += static_cast<char>(v >> 8);
        out += static_cast<char>(v & 0xFF);
      }
      name(r.target);
      break;
    case dnswire::kPtr:
      name(r.target);
      break;
    default:
      out = r.data;
  }
  return out;
}

bool responder_add(DNSServiceRef ref, int64_t now) {
  Core &k = core();
  // The first service probes in step with the host name, which it waits for.
  int64_t start = now + random_between(0, 250);
  if (!k.host) {
    k.host = std::make_unique<Entity>();
    k.host->base = k.host_label;
    set_name(*k.host);
    start_probing(*k.host, start);
    if (k.host_held)
      hold(*k.host, now);
  } else {
    start = now + random_between(0, 250);
  }
  auto e = std::make_unique<Entity>();
  e->ref = ref;
  e->base = ref->label.empty() ? k.host->base : ref->label;
  set_name(*e);
  ref->entity = e.get();
  // A name this process holds already is a conflict found without asking the LAN.
  if (name_taken_locally(*e)) {
    conflict(*e, now);
    if (e->state == EntityState::failed) {
      ref->entity = nullptr;
      return false;
    }
  } else {
    start_probing(*e, start);
    if (ref->held && k.host->state == EntityState::announced)
      hold(*e, now);
  }
  k.services.push_back(std::move(e));
  return true;
}

void responder_remove(DNSServiceRef ref, int64_t now) {
  Core &k = core();
  for (size_t i = 0; i < k.services.size(); ++i) {
    Entity &e = *k.services[i];
    if (e.ref != ref)
      continue;
    withdraw_service(e, now);
    ref->entity = nullptr;
    k.services.erase(k.services.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

void responder_txt_changed(DNSServiceRef ref, int64_t now) {
  Entity *e = ref->entity;
  // Probing proposes the new record from now on; an announced one tells the LAN again,
  // twice, with the flush bit that replaces the old record in every cache (RFC 6762 §8.4).
  if (e == nullptr || !answering(*e))
    return;
  for (auto &p : core().pending) {
    auto &list = p.second.answers;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Record &r) {
                                return r.type == dnswire::kTxt &&
                                       dnswire::name_equal(r.name, e->name);
                              }),
               list.end());
  }
  // A probe again on some interfaces announces the new record there when it ends; the
  // others hear of it then too.
  e->scope.clear();
  if (e->state == EntityState::announced) {
    e->step = 0;
    e->next = now;
  }
}

void responder_on_response(const dnswire::Message &m, const Source &from, int64_t now) {
  // RFC 6762 §7.4: another responder has just multicast an answer we were about to give, with
  // no shorter a TTL than ours: the link has heard it, and ours would only repeat it. It counts
  // as sent by us for the rules on how often a record may go out. A unicast response reached
  // only its asker, and a shorter TTL would leave the caches with less than we give.
  auto pend = core().pending.find({from.interface, from.addr.ss_family});
  if (from.multicast && pend != core().pending.end()) {
    std::erase_if(pend->second.answers, [&](const Record &ours) {
      const bool heard = std::any_of(m.answers.begin(), m.answers.end(), [&](const Record &r) {
        return r.type == ours.type && r.klass == ours.klass && r.ttl >= ours.ttl &&
               dnswire::name_equal(r.name, ours.name) && rdata_key(r) == rdata_key(ours);
      });
      if (heard)
        note_multicast(from.interface, from.addr.ss_family, ours, now);
      return heard;
    });
  }
  withdrawal_on_response(m, from.interface);
  for (Entity *e : all_entities()) {
    if (e->state == EntityState::failed)
      continue;
    bool clash = false;
    std::vector<Record> said_goodbye;
    for (const auto *section : {&m.answers, &m.additionals}) {
      for (const Record &r : *section) {
        if (r.ttl == 0 && answering(*e)) {
          // Another host says goodbye for a record of ours, a PTR to our instance too (our
          // own goodbyes are for records we no longer hold): the caches that took it must
          // have it again.
          for (const Record &own : entity_records(*e, from.interface, true)) {
            if (own.type == r.type && dnswire::name_equal(own.name, r.name) &&
                rdata_key(own) == rdata_key(r) && !listed(said_goodbye, own, false))
              said_goodbye.push_back(own);
          }
        }
        if (!dnswire::name_equal(r.name, e->name) || r.ttl == 0 || is_our_address(r, now))
          continue;
        if (e->state == EntityState::probing && !e->confirmed) {
          // §8.1: any record of the name while we probe, unless it is exactly ours. A name
          // held already is ours to answer for meanwhile, and our own answers (an NSEC, say)
          // come back to us: it conflicts only as a name we announced does.
          bool same = false;
          for (const Interface &itf : core().interfaces)
            same = same || listed(entity_records(*e, itf.index, false), r, false);
          clash = clash || !same;
        } else if (r.type == dnswire::kSrv || r.type == dnswire::kTxt || r.type == dnswire::kA ||
                   r.type == dnswire::kAaaa) {
          bool same = false;
          for (const Interface &itf : core().interfaces)
            same = same || listed(entity_records(*e, itf.index, false), r, false);
          clash = clash || !same;
        }
      }
    }
    if (clash && e->state == EntityState::announced)
      defend(*e, from.interface, now);
    else if (clash)
      conflict(*e, now);
    else if (!said_goodbye.empty())
      reassert(*e, from.interface, said_goodbye, now);
  }
}

void responder_on_query(const dnswire::Message &m, const Source &from, int64_t now) {
  Core &k = core();
  const uint32_t interface = from.interface;
  const int family = from.addr.ss_family;
  uint16_t port = 0;
  if (family == AF_INET)
    port = ntohs(reinterpret_cast<const sockaddr_in *>(&from.addr)->sin_port);
  else
    port = ntohs(reinterpret_cast<const sockaddr_in6 *>(&from.addr)->sin6_port);
  const bool legacy = port != 5353;
  // A QU question from a source outside our subnets (heard on the group, so from the link) is
  // answered by multicast: a unicast reply there would follow our routes, not the link.
  const bool reachable = source_on_link(from);
  // More known answers to come (§7.2): even a QU question waits for them, and is answered by
  // multicast once they are in, as what follows may suppress it.
  const bool truncated = (m.flags & dnswire::kFlagTruncated) != 0;

  // Known answers in a packet of their own (after one with TC) still suppress what waits.
  auto pend = k.pending.find({interface, family});
  if (pend != k.pending.end() && !m.answers.empty()) {
    auto &list = pend->second.answers;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Record &r) { return listed(m.answers, r, true); }),
               list.end());
  }

  // A name that is ours already is defended by answering, not by tie-breaking.
  for (Entity *e : all_entities()) {
    if (e->state != EntityState::probing || e->confirmed)
      continue;
    for (const auto &q : m.questions) {
      if (dnswire::name_equal(q.name, e->name))
        defend_or_yield(*e, m, interface, now);
    }
  }

  std::vector<Record> unicast, now_multicast, later;
  bool negative = false;
  for (const dnswire::Question &q : m.questions) {
    if (proposes_ours(m, q.name, interface))
      continue;  // our own probe of a name we hold, heard back: nothing to defend
    std::vector<Record> found;
    answers_for(q, interface, &found);
    if (found.empty() && k.host && answering(*k.host) &&
        (q.type == dnswire::kA || q.type == dnswire::kAaaa) &&
        dnswire::name_equal(q.name, host_name())) {
      negative = true;
    }
    for (Record &r : found) {
      if (listed(m.answers, r, true))
        continue;  // §7.1: the asker knows it
      // §5.4: a QU question is answered by multicast all the same when the record has not
      // gone out by multicast within a quarter of its TTL, so that every cache on the link
      // stays fresh and a conflicting owner hears it. A prober gets its unicast answer in
      // any case (and the multicast one besides: a prober on this host, sharing port 5353,
      // may not be the socket our unicast reaches).
      const bool probe = !m.authorities.empty();
      if (legacy || (q.unicast && reachable && !truncated)) {
        const bool recent =
            legacy || multicast_within(interface, family, r, int64_t{r.ttl} * 1000 / 4, now);
        if (recent || probe)
          unicast.push_back(r);
        if (recent)
          continue;
      }
      // §6: at most once a second per record on multicast; a probe's question a little more.
      const int64_t gap = probe ? 250 : 1000;
      if (multicast_within(interface, family, r, gap, now))
        continue;
      (r.cache_flush ? now_multicast : later).push_back(std::move(r));
    }
  }
  const bool unicast_asked =
      legacy || (reachable && std::any_of(m.questions.begin(), m.questions.end(),
                                          [](const dnswire::Question &q) { return q.unicast; }));
  if (!unicast.empty())
    send_response(interface, family, &from.addr, unicast, legacy ? &m : nullptr, now);
  if (negative) {
    // RFC 6762 §6.1: say which address types the host has, so the asker stops waiting.
    dnswire::Writer w;
    w.set_flags(dnswire::kFlagResponse | dnswire::kFlagAuthoritative);
    w.add_additional(host_nsec(interface));
    send_message(interface, w, family, unicast_asked ? &from.addr : nullptr);
  }
  // A query with TC has more known answers coming: wait for them (§7.2).
  const int64_t delay = truncated ? random_between(400, 500) : 0;
  if (!now_multicast.empty() && delay == 0) {
    send_response(interface, family, nullptr, now_multicast, nullptr, now);
  } else {
    later.insert(later.end(), now_multicast.begin(), now_multicast.end());
  }
  if (!later.empty()) {
    PendingAnswers &p = k.pending[{interface, family}];
    const int64_t when = now + delay + random_between(20, 120);
    p.when = std::min(p.when, when);
    for (Record &r : later) {
      if (!listed(p.answers, r, false))
        p.answers.push_back(std::move(r));
    }
  }
}

void responder_interfaces_changed(const std::vector<Interface> &old, int64_t now) {
  Core &k = core();
  std::erase_if(k.former_addresses, [now](const auto &f) { return f.second <= now; });
  auto same = [](const Prefix &a, const Prefix &b) {
    return a.family == b.family && a.length == b.length && memcmp(a.addr, b.addr, 16) == 0;
  };
  for (const Interface &itf : k.interfaces) {
    auto was = std::find_if(old.begin(), old.end(),
                            [&](const Interface &o) { return o.index == itf.index; });
    std::vector<Record> gone;
    if (was != old.end()) {
      if (std::is_permutation(was->prefixes.begin(), was->prefixes.end(), itf.prefixes.begin(),
                              itf.prefixes.end(), same)) {
        continue;
      }
      // An address the interface lost is withdrawn at once, on whatever family the
      // interface still has. Without the flush bit: it must not take our other addresses
      // out of the peers' caches with it.
      for (const Prefix &p : was->prefixes) {
        if (std::any_of(itf.prefixes.begin(), itf.prefixes.end(),
                        [&](const Prefix &q) { return same(p, q); })) {
          continue;
        }
        Record r =
            own_record(host_name(), p.family == AF_INET ? dnswire::kA : dnswire::kAaaa, 0, false);
        r.data.assign(reinterpret_cast<const char *>(p.addr), p.family == AF_INET ? 4 : 16);
        k.former_addresses.emplace_back(r.data, now + kFormerAddressMemory);
        gone.push_back(std::move(r));
      }
    }
    if (!gone.empty() && k.host && answering(*k.host))
      say_goodbye(itf.index, gone, now);
    for (Entity *e : all_entities()) reprobe(*e, itf.index, now);
  }
}

void responder_tick(int64_t now) {
  Core &k = core();
  prune_multicast(now);
  for (Entity *e : all_entities()) {
    if (e->reassert <= now) {
      e->reassert = kNever;
      e->reasserted = kLongAgo;  // past the second: this one is due whatever went before
      for (const Interface &itf : k.interfaces) {
        if (answering(*e)) {
          reassert(*e, itf.index, entity_records(*e, itf.index, true), now);
          e->reasserted = kLongAgo;
        }
      }
      e->reasserted = now;
    }
    while (e->next <= now) {
      if (e->state == EntityState::probing) {
        // A peer's records of the name in our cache settle it without asking: a responder
        // on this very host may answer our probes where we cannot hear it (its unicast reply
        // to port 5353 can reach its own socket instead of ours).
        if (querier_holds_other(e->name, all_own_records(*e), now)) {
          conflict(*e, now);
          continue;
        }
        if (e->step < kProbes) {
          // RFC 6762 §8.1: a name's probes 250 ms apart on the wire, whatever brings this one
          // forward: a cycle started again (our addresses changed) or a timer.
          if (now < e->probed + kProbeInterval) {
            e->next = e->probed + kProbeInterval;
            continue;
          }
          // Probes from no address would hear no answer, and the name would be taken
          // unchecked: it waits for the address change that wakes it (reprobe).
          if (std::none_of(k.interfaces.begin(), k.interfaces.end(), [&](const Interface &i) {
                return in_scope(*e, i.index) && !i.prefixes.empty();
              })) {
            if (!std::exchange(e->waiting_for_address, true))
              log_waiting_for_address(e->name);
            e->next = kNever;
            continue;
          }
          e->waiting_for_address = false;
          bool sendable = true;
          for (const Interface &itf : k.interfaces) {
            if (in_scope(*e, itf.index))
              sendable = send_probe(*e, itf.index) && sendable;
          }
          if (!sendable && e->ref != nullptr) {
            // Only a rename can get here (a registration is refused up front): the longer
            // name leaves its TXT record no room.
            log_too_big(e->name, e->ref->txt);
            e->state = EntityState::failed;
            e->next = kNever;
            report(*e, kDNSServiceErr_BadParam);
            continue;
          }
          ++e->step;
          // From when the probes had left, which can be later than this tick began.
          e->probed = sent_by(now);
          e->next = e->probed + kProbeInterval;
          continue;
        }
        if (e->ref != nullptr && e->ref->host.empty() && k.host->state != EntityState::announced) {
          // The SRV names our host: announced before the host's addresses are ours, it
          // would leave peers asking for them. The host wakes it when it is done.
          e->next = kNever;
          continue;
        }
        // A name confirmed again is no news to the caller.
        const bool fresh = !e->confirmed;
        e->state = EntityState::announced;
        e->step = 0;
        e->next = now;
        e->confirmed = false;
        e->unconfirmed_renames = 0;
        if (fresh)
          report(*e, kDNSServiceErr_NoError);
        if (e->ref == nullptr) {
          for (auto &svc : k.services) {
            if (!svc->ref->host.empty())
              continue;
            if (svc->state == EntityState::probing && svc->step == kProbes && svc->next == kNever) {
              svc->next = now;  // was waiting for the host
            } else if (svc->state == EntityState::announced && fresh && e->attempt > 0) {
              // SRV records name the host: after a rename, services announce the new name.
              svc->step = 0;
              svc->next = now;
              svc->scope.clear();
            }
          }
        }
        continue;
      }
      if (e->state == EntityState::announced && e->step < kAnnouncements) {
        // With the host's addresses as additionals, a peer resolves from the one packet.
        for (const Interface &itf : k.interfaces) {
          if (in_scope(*e, itf.index))
            send_response(itf.index, 0, nullptr, entity_records(*e, itf.index, true), nullptr, now);
        }
        ++e->step;
        e->next = e->step < kAnnouncements ? now + kAnnounceInterval : kNever;
        if (e->next == kNever)
          e->scope.clear();
        continue;
      }
      e->next = kNever;
    }
  }
  withdrawal_tick(now);
  for (auto it = k.pending.begin(); it != k.pending.end();) {
    if (it->second.when > now) {
      ++it;
      continue;
    }
    const auto [interface, family] = it->first;
    std::vector<Record> answers = std::move(it->second.answers);
    it = k.pending.erase(it);
    if (answers.empty())
      continue;
    send_response(interface, family, nullptr, answers, nullptr, now);
  }
}

int64_t responder_deadline() {
  int64_t next = kNever;
  for (Entity *e : all_entities()) next = std::min({next, e->next, e->reassert});
  for (const auto &[key, p] : core().pending) next = std::min(next, p.when);
  return std::min(next, withdrawal_deadline());
}

void responder_goodbye_all() {
  Core &k = core();
  withdraw_all();
  // The process is going: nothing of ours may go out after its goodbye, neither an answer
  // that waits nor an announcement, and a late deallocation has nothing left to withdraw.
  for (Entity *e : all_entities()) {
    e->state = EntityState::failed;
    e->next = kNever;
  }
  k.pending.clear();
}

void responder_goodbye_local(int64_t now) {
  Core &k = core();
  for (auto &e : k.services) {
    if (e->ref->remote == nullptr && answering(*e))
      withdraw_service(*e, now);
  }
  for (Entity *e : all_entities()) {
    e->state = EntityState::failed;
    e->next = kNever;
  }
  k.pending.clear();
}

void responder_reset() {
  Core &k = core();
  k.host.reset();
  k.host_held = false;
  k.services.clear();
  k.pending.clear();
  withdrawal_reset();
  k.last_multicast.clear();
  k.multicast_pruned = 0;
  k.conflicts.clear();
  k.conflict_backoff = k.conflict_wait = 0;
  k.former_addresses.clear();
}

}  // namespace lanpeek_mdns
