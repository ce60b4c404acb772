// SPDX-License-Identifier: MIT
// The records we own, as the responder announces and answers them and its withdrawal side
// says goodbye to them.

#include "own_records.h"

#include <arpa/inet.h>

#include <algorithm>

namespace lanpeek_mdns {
namespace {

using dnswire::Name;
using dnswire::Record;

const Name kServicesName = {"_services", "_dns-sd", "_udp", "local"};

}  // namespace

Name host_name() {
  Core &k = core();
  return Name{k.host ? k.host->label : k.host_label, "local"};
}

Record own_record(const Name &name, uint16_t type, uint32_t ttl, bool unique) {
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
        own_record(host_name(), p.family == AF_INET ? dnswire::kA : dnswire::kAaaa, kHostTtl, true);
    r.data.assign(reinterpret_cast<const char *>(p.addr), p.family == AF_INET ? 4 : 16);
    out.push_back(std::move(r));
  }
  return out;
}

Record host_nsec(uint32_t interface) {
  Record r = own_record(host_name(), dnswire::kNsec, kHostTtl, true);
  r.target = r.name;
  for (const Record &a : host_records(interface)) {
    if (std::find(r.types.begin(), r.types.end(), a.type) == r.types.end())
      r.types.push_back(a.type);
  }
  return r;
}

// The records of an entity; with shared, the PTRs too.
std::vector<Record> entity_records(const Entity &e, uint32_t interface, bool shared) {
  if (e.ref == nullptr)
    return host_records(interface);
  std::vector<Record> out;
  // A registration on one interface exists nowhere else.
  if (e.ref->interface != 0 && e.ref->interface != interface)
    return out;
  // The caller's TTL, else RFC 6762 §10's; the shared list of types keeps its own.
  const uint32_t host_ttl = e.ref->ttl != 0 ? e.ref->ttl : kHostTtl;
  const uint32_t other_ttl = e.ref->ttl != 0 ? e.ref->ttl : kServiceTtl;
  Record srv = own_record(e.name, dnswire::kSrv, host_ttl, true);
  srv.port = ntohs(e.ref->port);
  srv.target = e.ref->host.empty() ? host_name() : e.ref->host;
  out.push_back(std::move(srv));
  Record txt = own_record(e.name, dnswire::kTxt, other_ttl, true);
  // An empty TXT record is one empty string (RFC 6763 §6.1).
  txt.data = e.ref->txt.empty() ? std::string(1, '\0') : e.ref->txt;
  out.push_back(std::move(txt));
  if (shared) {
    Record ptr = own_record(e.ref->type, dnswire::kPtr, other_ttl, false);
    ptr.target = e.name;
    out.push_back(std::move(ptr));
    for (const std::string &sub : e.ref->subtypes) {
      Name sub_name = e.ref->type;
      sub_name.insert(sub_name.begin(), {sub, "_sub"});
      Record sub_ptr = own_record(sub_name, dnswire::kPtr, other_ttl, false);
      sub_ptr.target = e.name;
      out.push_back(std::move(sub_ptr));
    }
    Record types = own_record(kServicesName, dnswire::kPtr, kServiceTtl, false);
    types.target = e.ref->type;
    out.push_back(std::move(types));
  }
  return out;
}

// Our answers include the name: announced, or probing again a name that was ours already.
bool answering(const Entity &e) {
  return e.state == EntityState::announced || (e.state == EntityState::probing && e.confirmed);
}

std::vector<Entity *> all_entities() {
  Core &k = core();
  std::vector<Entity *> out;
  if (k.host)
    out.push_back(k.host.get());
  for (auto &e : k.services) out.push_back(e.get());
  return out;
}

bool listed(const std::vector<Record> &list, const Record &r, bool half_ttl) {
  return std::any_of(list.begin(), list.end(), [&](const Record &k) {
    return k.type == r.type && dnswire::name_equal(k.name, r.name) &&
           rdata_key(k) == rdata_key(r) && (!half_ttl || k.ttl * 2 >= r.ttl);
  });
}

std::string record_key(const Record &r) {
  return rrset_key(r.name, r.type) + rdata_key(r);
}

}  // namespace lanpeek_mdns
