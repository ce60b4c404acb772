// SPDX-License-Identifier: MIT
// Records the querier has cause to doubt before their TTL ends: those a caller reconfirms
// (lanpeek_dnssd_reconfirm, RFC 6762 §10.4) and those that queries on the link should have
// brought an answer for and did not (passive failure observation, §10.5). Either way the
// record is asked for again, twice, a second apart, and flushed unless its owner answers;
// any assertion of the record clears the doubt (cache_insert). Passive doubts are only of records
// a ref of ours asks for. A passive doubt needs two
// unanswered queries and then our own two questions unanswered: one lost answer, or two, on
// a lossy link never flush a live record. Everything here is guarded by core_mutex().

#include <lanpeek_dnssd_ext.h>

#include <algorithm>

#include "core_internal.h"
#include "packets.h"

namespace lanpeek_mdns {
namespace {

using dnswire::Name;
using dnswire::Record;

// Called with core_mutex() held. Asks (name, type) on the interface at `when`; a full queue
// drops the ask, and the record's deadline stays.
void ask_at(int64_t when, const Name &name, uint16_t type, uint32_t interface) {
  Core &k = core();
  if (k.doubt_asks.size() >= kDoubtAskCap)
    return;
  DoubtAsk a{when, name, type, interface};
  auto at = std::upper_bound(k.doubt_asks.begin(), k.doubt_asks.end(), when,
                             [](int64_t w, const DoubtAsk &d) { return w < d.when; });
  k.doubt_asks.insert(at, std::move(a));
}

// Called with core_mutex() held. The record goes by `deadline` unless asserted again, with
// `gone` told to the refs; asked for now and a second later. A record already to go sooner
// keeps its time and its reason.
void doubt(CacheRecord *c, int64_t deadline, int gone, int64_t now) {
  if (c->expires <= deadline && c->gone != 0)
    return;
  if (c->expires > deadline) {
    c->expires = deadline;
    c->stage = 4;
    cache_schedule(c);
  }
  c->gone = gone;
  ask_at(now, c->rec.name, c->rec.type, c->interface);
  ask_at(now + kDoubtAskSpacingMs, c->rec.name, c->rec.type, c->interface);
}

bool on_interface(uint32_t wanted, uint32_t interface) {
  return wanted == 0 || wanted == interface;
}

// Called with core_mutex() held. Every cached record of (name, type) on the interface.
template <typename F>
void each_cached(const Name &name, uint16_t type, uint32_t interface, F f) {
  auto it = core().cache.find(rrset_key(name, type));
  if (it == core().cache.end())
    return;
  std::vector<CacheRecord *> found;
  for (auto &[data, c] : it->second) {
    if (on_interface(interface, c->interface))
      found.push_back(c.get());
  }
  for (CacheRecord *c : found) f(c);
}

uint16_t source_port_of(const Source &from) {
  if (from.addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6 *>(&from.addr)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in *>(&from.addr)->sin_port);
}

}  // namespace

bool doubt_reconfirm(uint32_t interface, const Name &instance, const Name &type, int64_t now) {
  bool any = false;
  const int64_t deadline = now + kReconfirmMs;
  auto doubt_one = [&](CacheRecord *c) {
    doubt(c, deadline, LANPEEK_DNSSD_REMOVAL_RECONFIRM, now);
    any = true;
  };
  each_cached(type, dnswire::kPtr, interface, [&](CacheRecord *c) {
    if (dnswire::name_equal(c->rec.target, instance))
      doubt_one(c);
  });
  std::vector<std::pair<Name, uint32_t>> hosts;
  each_cached(instance, dnswire::kSrv, interface, [&](CacheRecord *c) {
    hosts.emplace_back(c->rec.target, c->interface);
    doubt_one(c);
  });
  each_cached(instance, dnswire::kTxt, interface, doubt_one);
  for (const auto &[host, where] : hosts) {
    for (uint16_t t : {dnswire::kA, dnswire::kAaaa}) each_cached(host, t, where, doubt_one);
  }
  return any;
}

void doubt_on_query(const dnswire::Message &m, const Source &from, int64_t now) {
  // Only a question whose answer everyone hears: multicast, asked from port 5353 (a legacy
  // query is answered to its sender alone), for multicast answers, with its known answers
  // complete (not truncated).
  if (!from.multicast || source_port_of(from) != 5353 || (m.flags & dnswire::kFlagTruncated))
    return;
  for (const dnswire::Question &q : m.questions) {
    // Only what a ref of ours uses: the LAN is not asked about records nobody here wants.
    if (q.unicast || q.type == dnswire::kAny || !querier_wants(q.name, q.type, from.interface))
      continue;
    each_cached(q.name, q.type, from.interface, [&](CacheRecord *c) {
      // A record the asker knows already is not answered; one whose doubt runs already
      // waits for its own questions.
      const std::string data = rdata_key(c->rec);
      const bool known = std::any_of(m.answers.begin(), m.answers.end(), [&](const Record &r) {
        return r.type == c->rec.type && dnswire::name_equal(r.name, c->rec.name) &&
               rdata_key(r) == data;
      });
      if (known || c->gone != 0)
        return;
      if (c->unanswered_since < 0 || now - c->unanswered_since > kUnansweredWindowMs) {
        c->unanswered_since = now;
        c->unanswered = 0;
      }
      if (++c->unanswered < kUnansweredQueries)
        return;
      // Our own two questions get their chance before the window ends.
      const int64_t deadline = std::max(c->unanswered_since + kUnansweredWindowMs,
                                        now + kDoubtAskSpacingMs + kReconfirmMs / 2);
      doubt(c, deadline, LANPEEK_DNSSD_REMOVAL_UNANSWERED, now);
    });
  }
}

void doubt_tick(int64_t now) {
  Core &k = core();
  // The questions due, one packet per interface as far as they fit.
  std::map<uint32_t, std::vector<dnswire::Question>> due;
  while (!k.doubt_asks.empty() && k.doubt_asks.front().when <= now) {
    DoubtAsk &a = k.doubt_asks.front();
    if (find_interface(a.interface) != nullptr)
      due[a.interface].push_back({std::move(a.name), a.type, dnswire::kClassIn, false});
    k.doubt_asks.pop_front();
  }
  for (auto &[interface, questions] : due) {
    for (size_t i = 0; i < questions.size();) {
      dnswire::Writer w;
      const size_t first = i;
      while (i < questions.size() && w.add_question(questions[i])) ++i;
      if (i == first) {
        ++i;
        continue;
      }
      send_message(interface, w);
    }
  }
}

int64_t doubt_deadline() {
  const Core &k = core();
  return k.doubt_asks.empty() ? kNever : k.doubt_asks.front().when;
}

void doubt_reset() {
  core().doubt_asks.clear();
}

bool core_reconfirm(uint32_t interface, const Name &instance, const Name &type, int64_t now_ms) {
  return doubt_reconfirm(interface, instance, type, now_ms);
}

}  // namespace lanpeek_mdns
