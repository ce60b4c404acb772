// SPDX-License-Identifier: MIT
// The responder: our host name and registered services, each probed (three probes 250 ms
// apart), announced (twice, a second apart), defended and renamed on conflict, answered
// (unique records at once, shared ones after 20-120 ms, at most once a second per record on
// multicast) and withdrawn with goodbyes.

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core_internal.h"

namespace lanpeek_mdns {
namespace {

using dnswire::Name;
using dnswire::Record;

constexpr int64_t kProbeInterval = 250;
constexpr int64_t kAnnounceInterval = 1000;
constexpr int64_t kLostTieDelay = 1000;
constexpr int kProbes = 3;
constexpr int kAnnouncements = 2;
constexpr uint32_t kLegacyTtl = 10;  // RFC 6762 §6.7
const Name kServicesName = {"_services", "_dns-sd", "_udp", "local"};

Name host_name() {
  Core &k = core();
  return Name{k.host ? k.host->label : k.host_label, "local"};
}

Record make(const Name &name, uint16_t type, uint32_t ttl, bool unique) {
  Record r;
  r.name = name;
  r.type = type;
  r.ttl = ttl;
  r.cache_flush = unique;
  return r;
}

// Our host's address records on an interface (link-local IPv6 included: it is on-link).
std::vector<Record> host_records(uint32_t interface) {
  std::vector<Record> out;
  const Interface *itf = find_interface(interface);
  if (itf == nullptr)
    return out;
  for (const Prefix &p : itf->prefixes) {
    Record r =
        make(host_name(), p.family == AF_INET ? dnswire::kA : dnswire::kAaaa, kHostTtl, true);
    r.data.assign(reinterpret_cast<const char *>(p.addr), p.family == AF_INET ? 4 : 16);
    out.push_back(std::move(r));
  }
  return out;
}

Record host_nsec(uint32_t interface) {
  Record r = make(host_name(), dnswire::kNsec, kHostTtl, true);
  r.target = r.name;
  for (const Record &a : host_records(interface)) {
    if (std::find(r.types.begin(), r.types.end(), a.type) == r.types.end())
      r.types.push_back(a.type);
  }
  return r;
}

Name service_type(const Entity &e) {
  return e.ref->type;
}

// The records of an entity; with shared, the PTRs too.
std::vector<Record> entity_records(const Entity &e, uint32_t interface, bool shared) {
  if (e.ref == nullptr)
    return host_records(interface);
  std::vector<Record> out;
  // A registration on one interface exists nowhere else.
  if (e.ref->interface != 0 && e.ref->interface != interface)
    return out;
  Record srv = make(e.name, dnswire::kSrv, kHostTtl, true);
  srv.port = ntohs(e.ref->port);
  srv.target = e.ref->host.empty() ? host_name() : e.ref->host;
  out.push_back(std::move(srv));
  Record txt = make(e.name, dnswire::kTxt, kServiceTtl, true);
  // An empty TXT record is one empty string (RFC 6763 §6.1).
  txt.data = e.ref->txt.empty() ? std::string(1, '\0') : e.ref->txt;
  out.push_back(std::move(txt));
  if (shared) {
    Record ptr = make(service_type(e), dnswire::kPtr, kServiceTtl, false);
    ptr.target = e.name;
    out.push_back(std::move(ptr));
    for (const std::string &sub : e.ref->subtypes) {
      Name sub_name = service_type(e);
      sub_name.insert(sub_name.begin(), {sub, "_sub"});
      Record sub_ptr = make(sub_name, dnswire::kPtr, kServiceTtl, false);
      sub_ptr.target = e.name;
      out.push_back(std::move(sub_ptr));
    }
    Record types = make(kServicesName, dnswire::kPtr, kServiceTtl, false);
    types.target = service_type(e);
    out.push_back(std::move(types));
  }
  return out;
}

// An entity's records on every interface, and our addresses: what is ours in the cache.
std::vector<Record> all_own_records(const Entity &e) {
  std::vector<Record> out;
  for (const Interface &itf : core().interfaces) {
    for (Record &r : entity_records(e, itf.index, false)) out.push_back(std::move(r));
    for (Record &r : host_records(itf.index)) out.push_back(std::move(r));
  }
  return out;
}

std::vector<Entity *> all_entities() {
  Core &k = core();
  std::vector<Entity *> out;
  if (k.host)
    out.push_back(k.host.get());
  for (auto &e : k.services) out.push_back(e.get());
  return out;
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

// RFC 6762 §9: a name we hold or probe for is someone else's. A registration asked not to be
// renamed fails; anything else takes the next name and probes again.
void conflict(Entity &e, int64_t now) {
  if (e.ref != nullptr && (e.ref->flags & kDNSServiceFlagsNoAutoRename)) {
    e.state = EntityState::failed;
    e.next = kNever;
    report(e, kDNSServiceErr_NameConflict);
    return;
  }
  do {
    ++e.attempt;
    set_name(e);
  } while (name_taken_locally(e));
  start_probing(e, now + random_between(0, 250));
}

std::string multicast_key(uint32_t interface, const Record &r) {
  std::string key(reinterpret_cast<const char *>(&interface), sizeof interface);
  return key + rrset_key(r.name, r.type) + rdata_key(r);
}

// One response of the given records on every family of the interface.
void send_records(uint32_t interface, const std::vector<Record> &records, int64_t now,
                  uint32_t ttl_override, bool set_ttl) {
  dnswire::Writer w;
  w.set_flags(dnswire::kFlagResponse | dnswire::kFlagAuthoritative);
  for (Record r : records) {
    if (set_ttl)
      r.ttl = ttl_override;
    if (!w.add_answer(r)) {
      send_message(interface, w);
      w = dnswire::Writer();
      w.set_flags(dnswire::kFlagResponse | dnswire::kFlagAuthoritative);
      if (!w.add_answer(r))
        continue;
    }
    core().last_multicast[multicast_key(interface, r)] = now;
  }
  if (w.record_count() > 0)
    send_message(interface, w);
}

void send_probe(Entity &e, uint32_t interface) {
  const std::vector<Record> proposed = entity_records(e, interface, false);
  if (proposed.empty())
    return;
  dnswire::Writer w;
  if (!w.add_question(dnswire::Question{e.name, dnswire::kAny, dnswire::kClassIn, true}))
    return;
  for (const Record &r : proposed) w.add_authority(r);
  send_message(interface, w);
}

bool listed(const std::vector<Record> &list, const Record &r, bool half_ttl) {
  return std::any_of(list.begin(), list.end(), [&](const Record &k) {
    return k.type == r.type && dnswire::name_equal(k.name, r.name) &&
           rdata_key(k) == rdata_key(r) && (!half_ttl || k.ttl * 2 >= r.ttl);
  });
}

// Our records for a question, on the interface the question came in on.
void answers_for(const dnswire::Question &q, uint32_t interface, std::vector<Record> *out) {
  for (Entity *e : all_entities()) {
    if (e->state != EntityState::announced)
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
  const bool host_ok = core().host && core().host->state == EntityState::announced;
  auto add_host = [&](const Name &target) {
    if (!host_ok || !dnswire::name_equal(target, host_name()))
      return;
    for (const Record &a : host_records(interface)) add(a);
    add(host_nsec(interface));
  };
  for (const Record &r : answers) {
    if (r.type == dnswire::kPtr) {
      for (Entity *e : all_entities()) {
        if (e->ref == nullptr || e->state != EntityState::announced ||
            !dnswire::name_equal(e->name, r.target)) {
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
// group; legacy unicast answers echo the query's id and question.
void send_response(uint32_t interface, int family, const sockaddr_storage *to,
                   const std::vector<Record> &answers, const dnswire::Message *legacy) {
  std::vector<Record> extra = additionals_for(answers, interface);
  dnswire::Writer w;
  auto begin = [&]() {
    w = dnswire::Writer();
    w.set_flags(dnswire::kFlagResponse | dnswire::kFlagAuthoritative);
    if (legacy != nullptr) {
      w.set_id(legacy->id);
      for (const auto &q : legacy->questions) w.add_question(q);
    }
  };
  begin();
  auto fix = [&](Record r) {
    if (legacy != nullptr) {
      r.ttl = std::min(r.ttl, kLegacyTtl);
      r.cache_flush = false;
    }
    return r;
  };
  for (const Record &r : answers) {
    if (w.add_answer(fix(r)))
      continue;
    send_message(interface, w, family, to);
    begin();
    w.add_answer(fix(r));
  }
  for (const Record &r : extra) {
    if (!w.add_additional(fix(r)))
      break;  // additionals are a courtesy: what does not fit, the peer can ask for
  }
  if (w.record_count() > 0)
    send_message(interface, w, family, to);
}

void defend_or_yield(Entity &e, const dnswire::Message &m, uint32_t interface, int64_t now) {
  // Simultaneous probes (RFC 6762 §8.2): compare the proposed records, lexicographically
  // greater wins; identical ones are our own probe looped back.
  std::vector<std::string> theirs, ours;
  for (const Record &r : m.authorities) {
    if (dnswire::name_equal(r.name, e.name))
      theirs.push_back(std::string(1, static_cast<char>(r.type >> 8)) + static_cast<char>(r.type) +
                       rdata_wire(r));
  }
  if (theirs.empty())
    return;
  for (const Record &r : entity_records(e, interface, false)) {
    ours.push_back(std::string(1, static_cast<char>(r.type >> 8)) + static_cast<char>(r.type) +
                   rdata_wire(r));
  }
  std::sort(theirs.begin(), theirs.end());
  std::sort(ours.begin(), ours.end());
  if (theirs > ours)
    start_probing(e, now + kLostTieDelay);
}

bool is_our_address(const Record &r) {
  if (r.type != dnswire::kA && r.type != dnswire::kAaaa)
    return false;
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
    if (e.state == EntityState::announced) {
      for (const Interface &itf : k.interfaces) {
        const std::vector<Record> records = entity_records(e, itf.index, true);
        send_records(itf.index, records, now, 0, true);
        querier_forget(records, now);
      }
    }
    for (auto &p : k.pending) {
      auto &list = p.second.answers;
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const Record &r) {
                                  return dnswire::name_equal(r.name, e.name) ||
                                         (r.type == dnswire::kPtr &&
                                          dnswire::name_equal(r.target, e.name));
                                }),
                 list.end());
    }
    ref->entity = nullptr;
    k.services.erase(k.services.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

void responder_txt_changed(DNSServiceRef ref, int64_t now) {
  Entity *e = ref->entity;
  // Probing proposes the new record from now on; an announced one tells the LAN again,
  // twice, with the flush bit that replaces the old record in every cache (RFC 6762 §8.4).
  if (e == nullptr || e->state != EntityState::announced)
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
  e->step = 0;
  e->next = now;
}

void responder_on_response(const dnswire::Message &m, const Source &, int64_t now) {
  for (Entity *e : all_entities()) {
    if (e->state == EntityState::failed)
      continue;
    bool clash = false;
    for (const auto *section : {&m.answers, &m.additionals}) {
      for (const Record &r : *section) {
        if (!dnswire::name_equal(r.name, e->name) || r.ttl == 0 || is_our_address(r))
          continue;
        if (e->state == EntityState::probing) {
          // §8.1: any record of the name while we probe, unless it is exactly ours.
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
    if (clash)
      conflict(*e, now);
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

  // Known answers in a packet of their own (after one with TC) still suppress what waits.
  auto pend = k.pending.find({interface, family});
  if (pend != k.pending.end() && !m.answers.empty()) {
    auto &list = pend->second.answers;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Record &r) { return listed(m.answers, r, true); }),
               list.end());
  }

  for (Entity *e : all_entities()) {
    if (e->state != EntityState::probing)
      continue;
    for (const auto &q : m.questions) {
      if (dnswire::name_equal(q.name, e->name))
        defend_or_yield(*e, m, interface, now);
    }
  }

  std::vector<Record> unicast, now_multicast, later;
  bool negative = false;
  for (const dnswire::Question &q : m.questions) {
    std::vector<Record> found;
    answers_for(q, interface, &found);
    if (found.empty() && k.host && k.host->state == EntityState::announced &&
        (q.type == dnswire::kA || q.type == dnswire::kAaaa) &&
        dnswire::name_equal(q.name, host_name())) {
      negative = true;
    }
    for (Record &r : found) {
      if (listed(m.answers, r, true))
        continue;  // §7.1: the asker knows it
      if (legacy || q.unicast) {
        unicast.push_back(std::move(r));
        continue;
      }
      auto last = k.last_multicast.find(multicast_key(interface, r));
      // §6: at most once a second per record on multicast; a probe's question a little more.
      const int64_t gap = m.authorities.empty() ? 1000 : 250;
      if (last != k.last_multicast.end() && now - last->second < gap)
        continue;
      (r.cache_flush ? now_multicast : later).push_back(std::move(r));
    }
  }
  const bool unicast_asked =
      legacy || std::any_of(m.questions.begin(), m.questions.end(),
                            [](const dnswire::Question &q) { return q.unicast; });
  if (!unicast.empty())
    send_response(interface, family, &from.addr, unicast, legacy ? &m : nullptr);
  if (negative) {
    // RFC 6762 §6.1: say which address types the host has, so the asker stops waiting.
    dnswire::Writer w;
    w.set_flags(dnswire::kFlagResponse | dnswire::kFlagAuthoritative);
    w.add_additional(host_nsec(interface));
    send_message(interface, w, family, unicast_asked ? &from.addr : nullptr);
  }
  // A query with TC has more known answers coming: wait for them (§7.2).
  const int64_t delay = (m.flags & dnswire::kFlagTruncated) ? random_between(400, 500) : 0;
  if (!now_multicast.empty() && delay == 0) {
    send_response(interface, family, nullptr, now_multicast, nullptr);
    for (const Record &r : now_multicast) k.last_multicast[multicast_key(interface, r)] = now;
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

void responder_interfaces_changed(int64_t now) {
  // New addresses or interfaces: our records are announced again everywhere (§8.4).
  for (Entity *e : all_entities()) {
    if (e->state != EntityState::announced)
      continue;
    e->step = 0;
    e->next = now;
  }
}

void responder_tick(int64_t now) {
  Core &k = core();
  for (Entity *e : all_entities()) {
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
          for (const Interface &itf : k.interfaces) send_probe(*e, itf.index);
          ++e->step;
          e->next = now + kProbeInterval;
          continue;
        }
        if (e->ref != nullptr && e->ref->host.empty() && k.host->state != EntityState::announced) {
          // The SRV names our host: announced before the host's addresses are ours, it
          // would leave peers asking for them. The host wakes it when it is done.
          e->next = kNever;
          continue;
        }
        e->state = EntityState::announced;
        e->step = 0;
        e->next = now;
        report(*e, kDNSServiceErr_NoError);
        if (e->ref == nullptr) {
          for (auto &svc : k.services) {
            if (!svc->ref->host.empty())
              continue;
            if (svc->state == EntityState::probing && svc->step == kProbes && svc->next == kNever) {
              svc->next = now;  // was waiting for the host
            } else if (svc->state == EntityState::announced && e->attempt > 0) {
              // SRV records name the host: after a rename, services announce the new name.
              svc->step = 0;
              svc->next = now;
            }
          }
        }
        continue;
      }
      if (e->state == EntityState::announced && e->step < kAnnouncements) {
        // With the host's addresses as additionals, a peer resolves from the one packet.
        for (const Interface &itf : k.interfaces) {
          const std::vector<Record> records = entity_records(*e, itf.index, true);
          send_response(itf.index, 0, nullptr, records, nullptr);
          for (const Record &r : records) k.last_multicast[multicast_key(itf.index, r)] = now;
        }
        ++e->step;
        e->next = e->step < kAnnouncements ? now + kAnnounceInterval : kNever;
        continue;
      }
      e->next = kNever;
    }
  }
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
    send_response(interface, family, nullptr, answers, nullptr);
    for (const Record &r : answers) k.last_multicast[multicast_key(interface, r)] = now;
  }
}

int64_t responder_deadline() {
  int64_t next = kNever;
  for (Entity *e : all_entities()) next = std::min(next, e->next);
  for (const auto &[key, p] : core().pending) next = std::min(next, p.when);
  return next;
}

void responder_goodbye_all() {
  Core &k = core();
  for (const Interface &itf : k.interfaces) {
    std::vector<Record> all;
    for (Entity *e : all_entities()) {
      if (e->state != EntityState::announced)
        continue;
      auto records = entity_records(*e, itf.index, true);
      all.insert(all.end(), records.begin(), records.end());
    }
    if (!all.empty())
      send_records(itf.index, all, 0, 0, true);
  }
}

void responder_reset() {
  Core &k = core();
  k.host.reset();
  k.services.clear();
  k.pending.clear();
  k.last_multicast.clear();
}

}  // namespace lanpeek_mdns
