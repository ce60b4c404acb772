// SPDX-License-Identifier: MIT
// Goodbyes: a deregistration's (twice), a lost host name's, a lost address's, and the last
// word at exit.

#include "withdrawal.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "own_records.h"
#include "packets.h"

namespace lanpeek_mdns {
namespace {

using dnswire::Name;
using dnswire::Record;

// A withdrawal's goodbye goes out twice, so that one lost packet does not leave peers with
// the records until their TTL ends. The second follows well within the second that RFC 6762
// §10.1 leaves other responders to rescue a shared record, so that a rescue has the last word;
// a record someone asserts meanwhile is left out of it. At most this many records wait.
constexpr int64_t kGoodbyeRepeat = 250;
constexpr size_t kFarewellCap = 4096;

// Goodbyes (TTL 0) for the records on every family of the interface. RFC 6762 §10.1: the
// record as announced, with TTL 0, and without the flush bit: a receiver takes a record with
// the bit for its whole rrset (§10.2) and would drop, a second later, what another responder
// still holds under the name (our twin on another link, the new owner of a name we gave up).
void send_goodbyes(uint32_t interface, const std::vector<Record> &records) {
  PacketSplitter out(interface, 0, nullptr, [](dnswire::Writer &w) {
    w.set_flags(dnswire::kFlagResponse | dnswire::kFlagAuthoritative);
  });
  for (Record r : records) {
    r.ttl = 0;
    r.cache_flush = false;
    out.add(r, PacketSplitter::answer);
  }
  out.finish();
}

// The second goodbye, of what is still no one's: a registration of the same records since
// (the service back under its name) keeps them.
void send_farewell(const Farewell &f) {
  Core &k = core();
  k.farewell_records -= f.records.size();
  std::vector<Record> records = f.records;
  for (Entity *e : all_entities()) {
    if (e->state == EntityState::failed)
      continue;
    const std::vector<Record> live = entity_records(*e, f.interface, true);
    std::erase_if(records, [&](const Record &r) { return listed(live, r, false); });
  }
  send_goodbyes(f.interface, records);
}

}  // namespace

void say_goodbye(uint32_t interface, const std::vector<Record> &records, int64_t now) {
  send_goodbyes(interface, records);
  querier_forget(records, now);
}

void withdraw_service(const Entity &e, int64_t now) {
  Core &k = core();
  if (answering(e)) {
    for (const Interface &itf : k.interfaces) {
      std::vector<Record> records = entity_records(e, itf.index, true);
      // The shared "_services._dns-sd._udp" PTR stays while another service of the type
      // still has it.
      for (Entity *other : all_entities()) {
        if (other == &e || !answering(*other))
          continue;
        const std::vector<Record> kept = entity_records(*other, itf.index, true);
        std::erase_if(records, [&](const Record &r) { return listed(kept, r, false); });
      }
      say_goodbye(itf.index, records, now);
      if (!records.empty() && k.farewell_records + records.size() <= kFarewellCap) {
        k.farewell_records += records.size();
        Farewell f{itf.index, now + kGoodbyeRepeat, std::move(records), {}};
        for (const Record &r : f.records) f.keys.push_back(record_key(r));
        k.farewells.push_back(std::move(f));
      }
    }
  }
  for (auto &p : k.pending) {
    auto &list = p.second.answers;
    list.erase(
        std::remove_if(list.begin(), list.end(),
                       [&](const Record &r) {
                         return dnswire::name_equal(r.name, e.name) ||
                                (r.type == dnswire::kPtr && dnswire::name_equal(r.target, e.name));
                       }),
        list.end());
  }
}

// Called with core().host still under the name it loses. What we announced under our host name
// goes with it: our addresses under the name, and the SRV records that point at it, which would
// lead peers to the other host until their TTL ends. Goodbyes carry no flush bit, so a late
// one cannot take the new owner's records with it. The services announce their new SRV once
// the new name is ours.
void withdraw_host_name(int64_t now) {
  Core &k = core();
  for (const Interface &itf : k.interfaces) {
    std::vector<Record> old = host_records(itf.index);
    for (auto &svc : k.services) {
      if (!svc->ref->host.empty() || !answering(*svc))
        continue;
      for (Record &r : entity_records(*svc, itf.index, false)) {
        if (r.type == dnswire::kSrv)
          old.push_back(std::move(r));
      }
    }
    say_goodbye(itf.index, old, now);
  }
  // Answers that wait were made under the old name.
  const Name lost = host_name();
  for (auto &p : k.pending) {
    std::erase_if(p.second.answers, [&](const Record &r) {
      return dnswire::name_equal(r.name, lost) ||
             (r.type == dnswire::kSrv && dnswire::name_equal(r.target, lost));
    });
  }
}

// Someone asserts a record we withdrew: its second goodbye would undo that.
void withdrawal_on_response(const dnswire::Message &m, uint32_t interface) {
  Core &k = core();
  if (k.farewells.empty())
    return;
  std::unordered_set<std::string> asserted;
  for (const auto *section : {&m.answers, &m.additionals}) {
    for (const Record &r : *section) {
      if (r.ttl > 0)
        asserted.insert(record_key(r));
    }
  }
  for (Farewell &f : k.farewells) {
    if (f.interface != interface)
      continue;
    size_t kept = 0;
    for (size_t i = 0; i < f.records.size(); ++i) {
      if (asserted.count(f.keys[i])) {
        --k.farewell_records;
        continue;
      }
      if (kept != i) {
        f.records[kept] = std::move(f.records[i]);
        f.keys[kept] = std::move(f.keys[i]);
      }
      ++kept;
    }
    f.records.resize(kept);
    f.keys.resize(kept);
  }
}

void withdrawal_tick(int64_t now) {
  Core &k = core();
  while (!k.farewells.empty() && k.farewells.front().when <= now) {
    send_farewell(k.farewells.front());
    k.farewells.pop_front();
  }
}

int64_t withdrawal_deadline() {
  const Core &k = core();
  return k.farewells.empty() ? kNever : k.farewells.front().when;
}

void withdraw_all() {
  Core &k = core();
  // No time is left to wait for the second goodbyes of earlier withdrawals.
  for (const Farewell &f : k.farewells) send_farewell(f);
  k.farewells.clear();
  k.farewell_records = 0;
  for (const Interface &itf : k.interfaces) {
    std::vector<Record> all;
    for (Entity *e : all_entities()) {
      if (!answering(*e))
        continue;
      for (Record &r : entity_records(*e, itf.index, true)) {
        if (!listed(all, r, false))
          all.push_back(std::move(r));
      }
    }
    if (!all.empty())
      send_goodbyes(itf.index, all);
  }
}

void withdrawal_reset() {
  Core &k = core();
  k.farewells.clear();
  k.farewell_records = 0;
}

}  // namespace lanpeek_mdns
