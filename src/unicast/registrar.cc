// SPDX-License-Identifier: MIT
#include "registrar.h"

#include <ares.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "resolver.h"
#include "service_type.h"
#include "update.h"

namespace lanpeek::unicast {

namespace {

// Keeps one service instance registered in a DNS zone through dynamic updates. start asks for the
// domain's SOA, on_soa and on_primary_address settle which server takes the updates, send_update
// writes the records, and on_update decides from the answer whether to confirm, rename, retry or
// give up. The steps run as callbacks and timers on the configured context and keep their state in
// Registrar, where in_flight marks a lookup or update still out. A counter per host name, under a
// mutex, is shared between registrars. registrar_free sends a removal, waits a bounded time for
// its answer, then tears the state down.
constexpr unsigned kMaxRenames = 100;
// Two tries (1.5 s, then 3 s): a registration that waits longer is better started over from
// the SOA, which the back-off does.
constexpr unsigned kUpdateTries = 2;
constexpr size_t kMaxNameBytes = 63;

// Services of this process per host name: the last one removed takes the host's addresses with
// it, the others leave them to those still registered.
std::mutex s_hosts_mutex;
// With two services on one host the count is 2: stopping the first leaves 1 and the addresses
// stay, stopping the second reaches 0 and they are removed too. The mutex is needed because
// registrars may run on different contexts.
std::map<std::string, unsigned> s_hosts;

}  // namespace

struct Registrar {
  RegistrarConfig config;
  RegistrarCallback callback = nullptr;
  void *user = nullptr;
  Resolver *lookup = nullptr;   // the SOA and the primary's address
  // May be the same object as lookup, when the configuration names the servers; drop_resolvers
  // then frees it once.
  Resolver *primary = nullptr;  // the updates
  Name zone;
  std::string name;       // the instance name asked for now
  std::string confirmed;  // last told as registered
  // Compared with the present addresses and TXT to see whether the zone is behind, and the basis
  // of the removal.
  ServiceRecords sent;    // what the last update wrote
  // Set by sign and needed by tsig_verify: the MAC of a TSIG answer also covers the MAC of its
  // request.
  std::string request_mac;
  UpdateKind kind = UpdateKind::kFresh;
  bool after_fresh = false;  // a kOurs sent because the fresh one found the name in use
  bool in_flight = false;
  bool registered = false;  // the zone holds our records, as far as we know
  bool told = false;        // kRegistered or kRenamed told since the last kDown
  bool down = false;
  bool txt_dirty = false;
  bool stopping = false;
  bool finished = false;  // conflict or failure: nothing more is sent
  bool counted = false;   // in s_hosts
  unsigned backoff = 0;
  unsigned renames = 0;
  // Either the lease renewal or the retry after a failure, never both, as arming one destroys the
  // other.
  GSource *timer = nullptr;
  GSource *address_timer = nullptr;
  // registrar_free waits on these for the removal's answer.
  std::mutex mutex;
  std::condition_variable cond;
  bool removed = false;
};

namespace {

void start(Registrar *r);
void send_update(Registrar *r, UpdateKind kind);

std::string host_key(const Registrar *r) {
  return name_key(name_text(r->sent.host));
}

// Silent once stopping is set, so the removal and its failures reach the log but not the user's
// callback.
void tell(Registrar *r, RegistrarState state, const std::string &name, const std::string &why) {
  if (!r->stopping) {
    r->callback(r->user, state, name, why);
  }
}

std::string shown_name(const Registrar *r) {
  return escape_label(r->name) + "." + r->config.type + "." + r->config.domain;
}

// Replaces whatever the slot held. The slot keeps its own reference to the source, which a
// one-shot callback has to drop when it fires.
void arm(Registrar *r, GSource **slot, unsigned ms, GSourceFunc fn) {
  destroy_source(slot);
  *slot = g_timeout_source_new(ms);
  g_source_set_callback(*slot, fn, r, nullptr);
  g_source_attach(*slot, r->config.context);
}

void drop_resolvers(Registrar *r) {
  if (r->primary != r->lookup) {
    resolver_free(r->primary, nullptr, nullptr);
  }
  r->primary = nullptr;
  resolver_free(r->lookup, nullptr, nullptr);
  r->lookup = nullptr;
}

gboolean on_retry(gpointer data) {
  auto *r = static_cast<Registrar *>(data);
  g_source_unref(r->timer);
  // Cleared before start, which may fail at once and arm a new timer in this same slot.
  r->timer = nullptr;
  drop_resolvers(r);
  start(r);
  return G_SOURCE_REMOVE;
}

// The server did not answer, or not in a way to believe: tell once, start over after 1, 2, 4
// ... 60 s (from the SOA: the primary may have moved).
void server_lost(Registrar *r, const std::string &why) {
  r->in_flight = false;
  if (!r->down) {
    r->down = true;
    r->told = false;
    g_log(nullptr, G_LOG_LEVEL_WARNING, "unicast: registration of %s: %s; trying again",
          shown_name(r).c_str(), why.c_str());
    // confirmed is the name last told as registered, and is empty if no update has succeeded yet.
    tell(r, RegistrarState::kDown, r->confirmed, why);
  }
  r->backoff = r->backoff == 0 ? 1 : std::min(r->backoff * 2, kRegistrarRetryMaxSeconds);
  // registered may still be true during the back-off, so a running address check would send an
  // update in the middle of it. The next successful answer starts the check again.
  destroy_source(&r->address_timer);
  arm(r, &r->timer, r->backoff * 1000, on_retry);
}

// Refused for good: retrying the same update would only be refused again.
void failed(Registrar *r, const std::string &why) {
  r->in_flight = false;
  // From here on_update ignores answers and a new TXT is stored but not sent; both timers are
  // gone, so nothing wakes the registration again.
  r->finished = true;
  destroy_source(&r->timer);
  destroy_source(&r->address_timer);
  g_log(nullptr, G_LOG_LEVEL_WARNING, "unicast: registration of %s failed: %s",
        shown_name(r).c_str(), why.c_str());
  tell(r, RegistrarState::kFailed, r->name, why);
}

// This host's routable addresses, sorted, so that two readings compare.
void host_addresses(const std::string &interface_name, std::vector<std::string> *v4,
                    std::vector<std::string> *v6) {
  v4->clear();
  v6->clear();
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    return;
  }
  for (ifaddrs *i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK) ||
        (!interface_name.empty() && interface_name != i->ifa_name)) {
      continue;
    }
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto *a = &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr;
      const auto *b = reinterpret_cast<const unsigned char *>(a);
      // Loopback and link-local (169.254.x.x) addresses mean nothing to a client on another
      // network. Private ranges such as 192.168.x.x are kept.
      if (b[0] == 127 || (b[0] == 169 && b[1] == 254)) {
        continue;
      }
      // Raw bytes in network order, 4 here and 16 for IPv6, which is the form of A and AAAA RDATA.
      v4->emplace_back(reinterpret_cast<const char *>(b), 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto *a = &reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(a) || IN6_IS_ADDR_LOOPBACK(a) || IN6_IS_ADDR_MULTICAST(a) ||
          IN6_IS_ADDR_V4MAPPED(a)) {
        continue;
      }
      v6->emplace_back(reinterpret_cast<const char *>(a), 16);
    }
  }
  freeifaddrs(list);
  for (auto *v : {v4, v6}) {
    std::sort(v->begin(), v->end());
    // unique drops only neighbouring repeats, so it has to follow the sort.
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
}

// Built afresh for each update, so a new name, TXT or address is picked up without further
// bookkeeping. Name "Cam", type "_http._tcp" and domain "site.example" give the service _http,
// _tcp, site, example, and the instance is the same with Cam in front.
ServiceRecords records_now(const Registrar *r) {
  ServiceRecords s;
  s.zone = r->zone;
  Name type, domain;
  name_labels(r->config.type, &type);
  name_labels(r->config.domain, &domain);
  s.service = type;
  s.service.insert(s.service.end(), domain.begin(), domain.end());
  s.instance = s.service;
  // Inserted as a single label and not parsed, so dots in the name stay part of it.
  s.instance.insert(s.instance.begin(), r->name);
  if (r->config.host.empty()) {
    s.host = domain;
    s.host.insert(s.host.begin(), registrar_host_label());
    // The host's address records are ours to write only when its name is derived here. With a
    // configured host they are left alone, and neither the address check nor the host counter
    // applies.
    s.host_records = true;
    host_addresses(r->config.interface_name, &s.ipv4, &s.ipv6);
  } else {
    name_labels(r->config.host, &s.host);
    s.host_records = false;
  }
  s.port = r->config.port;
  s.txt = r->config.txt;
  // Caches should not hold a record for longer than its lease: a TTL of 120 with a lease of 30
  // goes out as 30.
  s.ttl = std::min(r->config.ttl, std::max<uint32_t>(r->config.lease, 1));
  return s;
}

void sign(void *arg, std::vector<unsigned char> *message) {
  auto *r = static_cast<Registrar *>(arg);
  if (r->config.sign) {
    // TSIG carries the time in whole seconds since 1970, hence the division of the microsecond
    // clock.
    tsig_sign(message, r->config.key, static_cast<uint64_t>(g_get_real_time() / G_USEC_PER_SEC),
              &r->request_mac);
  }
}

gboolean on_refresh(gpointer data) {
  auto *r = static_cast<Registrar *>(data);
  g_source_unref(r->timer);
  r->timer = nullptr;
  // An update already out renews the lease as well, and its answer arms the next renewal, so this
  // one can be skipped.
  if (!r->in_flight) {
    send_update(r, UpdateKind::kOurs);
  }
  return G_SOURCE_REMOVE;
}

gboolean on_address_check(gpointer data) {
  auto *r = static_cast<Registrar *>(data);
  // A skipped tick loses nothing: the source keeps running and the next tick compares again with
  // what was sent last.
  if (r->in_flight || !r->registered || !r->sent.host_records) {
    return G_SOURCE_CONTINUE;
  }
  std::vector<std::string> v4, v6;
  host_addresses(r->config.interface_name, &v4, &v6);
  if (v4 != r->sent.ipv4 || v6 != r->sent.ipv6) {
    g_log(nullptr, G_LOG_LEVEL_INFO, "unicast: the host's addresses changed; updating %s",
          shown_name(r).c_str());
    send_update(r, UpdateKind::kOurs);
  }
  return G_SOURCE_CONTINUE;
}

void registered(Registrar *r, const Message &answer) {
  r->in_flight = false;
  r->after_fresh = false;  // a later refresh that finds nothing registers afresh, not renames
  r->registered = true;
  r->down = false;
  r->backoff = 0;
  // Counted at the first success only; renewals come through here too and must not raise the count
  // again.
  if (!r->counted && r->sent.host_records) {
    std::lock_guard<std::mutex> lock(s_hosts_mutex);
    s_hosts[host_key(r)]++;
    r->counted = true;
  }
  if (!r->told || r->name != r->confirmed) {
    // The first success is compared with the configured name, later ones with the last name told.
    // A return after kDown under the same name is therefore told as kRegistered, one under a new
    // name as kRenamed.
    const bool renamed = r->name != (r->confirmed.empty() ? r->config.name : r->confirmed);
    r->confirmed = r->name;
    r->told = true;
    tell(r, renamed ? RegistrarState::kRenamed : RegistrarState::kRegistered, r->name, "");
  }
  // The TXT changed while this update was out. The answer to the next one arms the renewal, so
  // returning early here is enough.
  if (r->txt_dirty) {
    send_update(r, UpdateKind::kOurs);
    return;
  }
  // RFC 9664 §4.2: renew before the lease runs out; the server may have granted less.
  uint32_t lease = granted_lease(answer);
  // No granted lease, or one longer than asked for, falls back to our own. If that is 0 as well,
  // no renewal is armed.
  if (lease == 0 || lease > r->config.lease) {
    lease = r->config.lease;
  }
  if (lease != 0) {
    // Renews at 80% of the lease: 1800 s gives 1,440,000 ms, or 24 minutes. The product is taken
    // in 64 bits, since 32 would wrap from about 62 days on, and is capped at what a signed 32-bit
    // value holds.
    const uint64_t ms = std::min<uint64_t>(uint64_t{lease} * 800u, G_MAXINT32);
    arm(r, &r->timer, static_cast<unsigned>(std::max<uint64_t>(ms, 500)), on_refresh);
  }
  if (r->sent.host_records && !r->address_timer) {
    r->address_timer = g_timeout_source_new_seconds(kAddressCheckSeconds);
    g_source_set_callback(r->address_timer, on_address_check, r, nullptr);
    g_source_attach(r->address_timer, r->config.context);
  }
}

void conflict(Registrar *r) {
  // Allows 100 renames over the life of the registrar; the next conflict ends it. The count is not
  // reset by a success.
  if (r->config.no_rename || ++r->renames > kMaxRenames) {
    r->in_flight = false;
    r->finished = true;
    g_log(nullptr, G_LOG_LEVEL_WARNING, "unicast: %s is held by another device",
          shown_name(r).c_str());
    tell(r, RegistrarState::kConflict, r->name, "");
    return;
  }
  r->name = dnswire::next_instance_name(r->name);
  g_log(nullptr, G_LOG_LEVEL_INFO, "unicast: name taken; trying %s", shown_name(r).c_str());
  // The new name is tried as fresh, which also clears after_fresh, so that its own check for "in
  // use, but by us" starts over.
  send_update(r, UpdateKind::kFresh);
}

std::string refusal(unsigned rcode, const Registrar *r) {
  const std::string zone = name_text(r->zone);
  switch (rcode) {
    case 5:
      return "the server refused the update (REFUSED): not allowed for this key or address";
    case kRcodeNotAuth:
      return "the server is not authoritative for " + zone + " (NOTAUTH)";
    case kRcodeNotZone:
      return "the names are not in zone " + zone + " (NOTZONE)";
    default:
      return std::string("the server answered ") + update_rcode_text(rcode);
  }
}

std::string tsig_cause(uint16_t error) {
  switch (error) {
    case kTsigBadSig:
      return "the server rejected the signature (BADSIG): wrong TSIG secret";
    case kTsigBadKey:
      return "the server does not know the TSIG key (BADKEY)";
    case kTsigBadTime:
      return "the server's clock and ours differ by more than 300 s (BADTIME)";
    default:
      return "the server rejected the signature (" + tsig_error_text(error) + ")";
  }
}

void on_update(void *arg, int status, const Message *reply, const unsigned char *raw, size_t len) {
  auto *r = static_cast<Registrar *>(arg);
  // A late answer must not restart a registration that is being removed or has ended.
  if (r->stopping || r->finished) {
    return;
  }
  if (status != ARES_SUCCESS || !reply) {
    server_lost(r, std::string("no answer to the update (") + status_text(status) + ")");
    return;
  }
  // The signature is checked before the rcode is looked at, so an unsigned refusal cannot end a
  // signed registration; it only leads to a retry.
  if (r->config.sign) {
    uint16_t error = 0;
    const TsigResult v =
        tsig_verify(raw, len, r->config.key, r->request_mac,
                    static_cast<uint64_t>(g_get_real_time() / G_USEC_PER_SEC), &error);
    // A wrong key, secret or clock would fail the same way on the next try, so these end the
    // registration instead of backing off.
    if (v == TsigResult::kError) {
      failed(r, tsig_cause(error));
      return;
    }
    if (v == TsigResult::kBadTime) {
      failed(r, tsig_cause(kTsigBadTime));
      return;
    }
    if (v != TsigResult::kOk) {
      // Not from the holder of the key: believing it would let anyone on the path steer us.
      server_lost(r, "an answer to the update that is not signed by the key");
      return;
    }
  }
  const unsigned rcode = reply->rcode();
  if (rcode == 0) {
    // Stays set only if the answered update carried an older text. With A sent and B set
    // meanwhile, the flag survives and registered sends B; if the text went back to A, no further
    // update is needed.
    r->txt_dirty = r->txt_dirty && r->sent.txt != r->config.txt;
    // The answer is passed on because it holds the lease the server granted.
    registered(r, *reply);
  } else if (rcode == kRcodeYxDomain && r->kind == UpdateKind::kFresh) {
    // YXDOMAIN says the name exists, not whose it is. The kOurs update that follows settles it:
    // success means the records were ours, NXRRSET with after_fresh set means they are another
    // device's.
    r->after_fresh = true;
    send_update(r, UpdateKind::kOurs);  // in use: by us, from before (a restart, a lost answer)?
  } else if (rcode == kRcodeNxRrset && r->kind == UpdateKind::kOurs) {
    if (r->after_fresh) {
      conflict(r);  // another device's records
    } else {
      r->registered = false;  // ours are gone (deleted, or lost by the server): again from new
      send_update(r, UpdateKind::kFresh);
    }
  } else if (rcode == 2) {
    // SERVFAIL may pass, so it is retried from the SOA; the rcodes left for the last branch are
    // taken as final.
    server_lost(r, "the server failed the update (SERVFAIL)");
  } else {
    failed(r, refusal(rcode, r));
  }
}

void send_update(Registrar *r, UpdateKind kind) {
  // A kOurs update leaves the flag alone, as on_update sets it just before sending one.
  if (kind == UpdateKind::kFresh) {
    r->after_fresh = false;
  }
  r->kind = kind;
  // Recorded before sending, so that on_update, the address check and the removal all refer to
  // what really went out.
  r->sent = records_now(r);
  r->in_flight = true;
  resolver_send(r->primary, build_update(r->sent, kind, r->config.lease), sign, on_update, r);
}

// A resolver for the registration's lookups and updates, on the user's resolv.conf and
// timeout.
Resolver *update_resolver(Registrar *r, const std::vector<std::string> &servers,
                          std::string *error) {
  ResolverConfig rc = resolver_config(servers, r->config.resolv_conf, r->config.context,
                                      r->config.query_timeout_ms);
  rc.tries = kUpdateTries;
  return resolver_new(rc, error);
}

void on_primary_address(void *arg, int status, const Message *reply) {
  auto *r = static_cast<Registrar *>(arg);
  if (r->stopping) {
    return;
  }
  std::string address;
  if (status == ARES_SUCCESS && reply) {
    // Takes the first A record; others in the answer, such as the CNAMEs leading to it, are passed
    // over.
    for (const Record &rr : reply->answers) {
      if (rr.type == kTypeA && rr.data.size() == 4) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, rr.data.data(), text, sizeof text);
        address = text;
        break;
      }
    }
  }
  if (address.empty()) {
    server_lost(r, std::string("no address for the zone's primary server (") +
                       status_text(status) + ")");
    return;
  }
  std::string error;
  r->primary = update_resolver(r, {address}, &error);
  if (!r->primary) {
    server_lost(r, error);
    return;
  }
  // After a retry the zone may still hold our records, so they are updated as ours. If they are
  // gone, on_update sees NXRRSET and registers afresh.
  send_update(r, r->registered ? UpdateKind::kOurs : UpdateKind::kFresh);
}

void on_soa(void *arg, int status, const Message *reply) {
  auto *r = static_cast<Registrar *>(arg);
  if (r->stopping) {
    return;
  }
  const Record *soa = nullptr;
  if (reply) {
    // The SOA is in the answers when the domain is itself a zone, and in the authorities when it
    // lies below one. For "lab.site.example" in the zone "site.example" the second case applies,
    // and the zone becomes "site.example".
    for (const auto *section : {&reply->answers, &reply->authorities}) {
      for (const Record &rr : *section) {
        if (rr.type == kTypeSoa && !soa) {
          soa = &rr;
        }
      }
    }
  }
  if (!soa) {
    // NXDOMAIN with no SOA is final, while a timeout or another failure may pass and is retried.
    if (status == ARES_ENOTFOUND) {
      failed(r, "no zone holds " + r->config.domain + " (NXDOMAIN)");
    } else {
      server_lost(r, "no SOA for " + r->config.domain + " (" + status_text(status) + ")");
    }
    return;
  }
  r->zone = soa->name;
  if (!r->config.servers.empty()) {
    r->primary = r->lookup;  // the servers given are the ones to update
    send_update(r, r->registered ? UpdateKind::kOurs : UpdateKind::kFresh);
    return;
  }
  if (!resolver_query(r->lookup, name_text(soa->target), kTypeA, on_primary_address, r)) {
    failed(r, "the zone's SOA names no usable primary server");
  }
}

void start(Registrar *r) {
  std::string error;
  r->lookup = update_resolver(r, r->config.servers, &error);
  if (!r->lookup) {
    server_lost(r, error);
    return;
  }
  // Set from the SOA query on, not just from the update: a TXT change in between only marks
  // txt_dirty and does not send before a server is known.
  r->in_flight = true;
  resolver_query(r->lookup, r->config.domain, kTypeSoa, on_soa, r);
}

void start_here(void *data) {
  start(static_cast<Registrar *>(data));
}

struct TxtChange {
  Registrar *r;
  std::string txt;
};

void set_txt_here(void *data) {
  auto *c = static_cast<TxtChange *>(data);
  Registrar *r = c->r;
  r->config.txt = c->txt;
  // The text is stored all the same, but a finished registration sends nothing more.
  if (r->finished) {
    return;
  }
  if (r->registered && !r->in_flight) {
    destroy_source(&r->timer);  // the update renews the lease as well; re-armed by its answer
    send_update(r, UpdateKind::kOurs);
  } else {
    // Picked up by the next successful answer, which clears the flag if its update already carried
    // this text.
    r->txt_dirty = true;
  }
}

void removal_done(Registrar *r) {
  // The flag changes under the lock that registrar_free waits with, so the wake-up cannot slip in
  // between its check and its sleep.
  std::lock_guard<std::mutex> lock(r->mutex);
  r->removed = true;
  r->cond.notify_all();
}

void on_removed(void *arg, int status, const Message *reply, const unsigned char *, size_t) {
  auto *r = static_cast<Registrar *>(arg);
  if (status != ARES_SUCCESS || !reply || reply->rcode() != 0) {
    g_log(nullptr, G_LOG_LEVEL_WARNING,
          "unicast: the removal of %s was not confirmed (%s); its lease ends it",
          shown_name(r).c_str(),
          status != ARES_SUCCESS || !reply ? status_text(status) : update_rcode_text(reply->rcode()));
  }
  // Reached on failure too, so that registrar_free does not sit out the whole wait after an error
  // is already known.
  removal_done(r);
}

void stop_here(void *data) {
  auto *r = static_cast<Registrar *>(data);
  // Set first: answers still to come for the SOA, the address or an update then return without
  // touching the state.
  r->stopping = true;
  destroy_source(&r->timer);
  destroy_source(&r->address_timer);
  bool last_of_host = true;
  if (r->counted) {
    std::lock_guard<std::mutex> lock(s_hosts_mutex);
    auto it = s_hosts.find(host_key(r));
    // Drops this service's share of the host and erases the entry at 0. While others remain, the
    // removal below leaves the host's addresses in place.
    if (it != s_hosts.end() && --it->second == 0) {
      s_hosts.erase(it);
    } else {
      last_of_host = false;
    }
    r->counted = false;
  }
  // An update still out may have been applied: remove in that case too.
  if (!r->primary || r->finished || r->sent.instance.empty()) {
    removal_done(r);
    return;
  }
  // Starts from what was last written, not from records_now, since the addresses or the TXT may
  // have changed since then.
  ServiceRecords s = r->sent;
  s.host_records = s.host_records && last_of_host;
  resolver_send(r->primary, build_update(s, UpdateKind::kRemove, 0), sign, on_removed, r);
}

// Runs on the context, where the timers and resolver callbacks run, so none of them can be in the
// middle of using r. The delete follows once this is done.
void destroy_here(void *data) {
  auto *r = static_cast<Registrar *>(data);
  drop_resolvers(r);
  destroy_source(&r->timer);
  destroy_source(&r->address_timer);
}

bool valid_config(const RegistrarConfig &c, std::string *error) {
  Name labels;
  // 63 bytes is the DNS limit for one label. The name is measured unescaped, as it becomes a
  // single label.
  if (c.name.empty() || c.name.size() > kMaxNameBytes) {
    *error = "a service name is 1 to 63 bytes";
    return false;
  }
  // Exactly two labels, as in "_http._tcp"; a subtype or a domain appended to the type is refused.
  if (!name_labels(c.type, &labels) || labels.size() != 2) {
    *error = "not a service type: " + c.type;
    return false;
  }
  if (!name_labels(c.domain, &labels) || labels.empty()) {
    *error = "not a domain name: " + c.domain;
    return false;
  }
  if (!c.host.empty() && (!name_labels(c.host, &labels) || labels.empty())) {
    *error = "not a host name: " + c.host;
    return false;
  }
  return true;
}

}  // namespace

std::string registrar_host_label() {
  // The system's host name up to its first dot, as mDNS names the host in .local.
  std::string label = g_get_host_name();
  label = label.substr(0, label.find('.'));
  // An empty or overlong label cannot stand in a DNS name, so a fixed one takes its place.
  if (label.empty() || label.size() > kMaxNameBytes) {
    label = "device";
  }
  return label;
}

Registrar *registrar_new(const RegistrarConfig &config, RegistrarCallback callback, void *user,
                         std::string *error) {
  if (!valid_config(config, error)) {
    return nullptr;
  }
  // A server list that c-ares cannot read is the caller's error now, not a retry later.
  Resolver *probe = resolver_new(resolver_config(config.servers, config.resolv_conf,
                                                 config.context, 0),
                                 error);
  if (!probe) {
    return nullptr;
  }
  // Made only to test the server list; start creates the resolver that is used.
  resolver_free(probe, nullptr, nullptr);
  auto *r = new Registrar;
  r->config = config;
  r->callback = callback;
  r->user = user;
  r->name = config.name;
  // The lookup starts on the context's thread, as do the later steps that share its state.
  call_on_context(config.context, start_here, r);
  return r;
}

void registrar_set_txt(Registrar *r, const std::string &txt) {
  TxtChange c{r, txt};
  // c lives on this stack frame, so this relies on call_on_context returning only after
  // set_txt_here has run.
  call_on_context(r->config.context, set_txt_here, &c);
}

void registrar_free(Registrar *r) {
  if (!r) {
    return;
  }
  // The order matters: stop_here sends the removal, the wait gives its answer time to arrive, and
  // only then does destroy_here free the resolver that carries it.
  call_on_context(r->config.context, stop_here, r);
  {
    std::unique_lock<std::mutex> lock(r->mutex);
    // Returns at once if removed is already set, as when there was nothing to remove; otherwise
    // the wait ends after kRemoveWaitMs even without an answer.
    r->cond.wait_for(lock, std::chrono::milliseconds(kRemoveWaitMs), [r] { return r->removed; });
  }
  call_on_context(r->config.context, destroy_here, r);
  delete r;
}

}  // namespace lanpeek::unicast
