// SPDX-License-Identifier: MIT
#include "browse.h"

#include <ares.h>
#include <arpa/inet.h>

#include <cstdarg>
#include <cstring>
#include <map>
#include <set>

#include "resolver.h"
#include "service_type.h"
#include "wire.h"

namespace lanpeek::unicast {

namespace {

enum class State { kPending, kPositive, kNegative, kFailed };

struct RecordSet {
  State state = State::kPending;
  bool in_flight = false;
  bool failing = false;     // the last query failed; counted in UnicastBrowse::failing
  bool loop = false;        // the last answer ran into a CNAME loop
  gint64 due = G_MAXINT64;  // monotonic µs of the next query; MAX while one is in flight
};

struct Host {
  std::string name;  // presentation form, no trailing dot
  RecordSet a, aaaa;
  std::vector<in_addr> v4;
  std::vector<in6_addr> v6;
  std::set<std::string> users;  // instance keys
  bool warned = false;
};

struct Instance {
  std::string fqdn;   // canonical presentation form, no trailing dot
  std::string label;  // raw
  RecordSet srv, txt;
  std::string host_key;  // empty until an SRV answer names one
  std::string host;
  uint16_t port = 0;
  std::string txt_bytes;
  bool reported = false;
  bool warned = false;   // no usable SRV
  bool txt_bad = false;  // malformed TXT
  PeerView last;
};

enum class Kind { kPtr, kSrv, kTxt, kA, kAaaa };

struct Ask;

}  // namespace

struct UnicastBrowse {
  BrowseConfig config;
  BrowseCallbacks callbacks;
  Resolver *resolver = nullptr;
  std::string suffix;  // "_type._tcp.domain"
  std::vector<std::string> suffix_labels;
  Name domain_labels;  // the zone the browse asks of, its bailiwick
  std::string ptr_name;
  std::string domain_dot;
  RecordSet ptr;
  std::map<std::string, Instance> instances;  // by name_key(fqdn)
  std::map<std::string, Host> hosts;          // by name_key(host)
  std::set<Ask *> asks;
  GSource *timer = nullptr;
  gint64 armed = G_MAXINT64;
  size_t failing = 0;  // record sets whose last query failed
  gint64 failing_since = 0;
  bool capped = false;
  bool foreign = false;  // the PTR set lists names that are not instances of the type
  bool dead = false;
};

namespace {

struct Ask {
  UnicastBrowse *b;
  Kind kind;
  std::string key;  // instance or host key; empty for the PTR set
};

// Logs a warning when a condition starts to hold, not again on every refresh while it lasts.
G_GNUC_PRINTF(3, 4) void warn_on_change(bool *was, bool now, const char *format, ...) {
  if (now && !*was) {
    va_list args;
    va_start(args, format);
    g_logv(nullptr, G_LOG_LEVEL_WARNING, format, args);
    va_end(args);
  }
  *was = now;
}

std::string lower(std::string s) {
  for (char &c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

// A name the engine made itself, so well-formed.
Name name_of(const std::string &text) {
  Name labels;
  name_labels(text, &labels);
  return labels;
}

std::string join(const std::vector<std::string> &labels, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < labels.size(); i++) {
    out += (out.empty() ? "" : ".") + escape_label(labels[i]);
  }
  return out;
}

gint64 clamp_due(const UnicastBrowse *b, uint32_t ttl_s) {
  guint64 ms = static_cast<guint64>(ttl_s) * 1000;
  ms = std::max<guint64>(ms, b->config.min_refresh_ms);
  ms = std::min<guint64>(ms, b->config.max_refresh_ms);
  return g_get_monotonic_time() + static_cast<gint64>(ms) * 1000;
}

gboolean on_refresh(gpointer data);

void arm(UnicastBrowse *b, gint64 due) {
  if (b->dead || due >= b->armed) {
    return;
  }
  destroy_source(&b->timer);
  b->armed = due;
  gint64 wait_us = std::max<gint64>(0, due - g_get_monotonic_time());
  b->timer = g_timeout_source_new(static_cast<guint>((wait_us + 999) / 1000));
  g_source_set_callback(b->timer, on_refresh, b, nullptr);
  g_source_attach(b->timer, b->config.context);
}

void set_due(UnicastBrowse *b, RecordSet *set, gint64 due) {
  set->in_flight = false;
  set->due = due;
  arm(b, due);
}

void on_answer(void *arg, int status, const Message *reply);

void send(UnicastBrowse *b, Kind kind, const std::string &key, const std::string &name,
          RecordSet *set) {
  static const uint16_t types[] = {kTypePtr, kTypeSrv, kTypeTxt, kTypeA, kTypeAaaa};
  auto *ask = new Ask{b, kind, key};
  if (!resolver_query(b->resolver, name, types[static_cast<int>(kind)], on_answer, ask)) {
    // Only a name over DNS's limits gets here; it can never be asked for.
    delete ask;
    set->state = State::kNegative;
    set_due(b, set, G_MAXINT64);
    return;
  }
  b->asks.insert(ask);
  set->in_flight = true;
  set->due = G_MAXINT64;
}

// A set that is not yet known and not being asked for is asked for now.
void ensure(UnicastBrowse *b, Kind kind, const std::string &key, const std::string &name,
            RecordSet *set) {
  if (set->state == State::kPending && !set->in_flight) {
    send(b, kind, key, name, set);
  }
}

PeerView view_of(const UnicastBrowse *b, const Instance &in, const Host *h) {
  PeerView v;
  v.instance = in.label;
  v.type = b->config.type;
  v.domain = b->domain_dot;
  v.host = in.host + ".";
  v.port = in.port;
  v.txt = in.txt_bytes;
  if (h) {
    v.ipv4 = h->v4;
    v.ipv6 = h->v6;
  }
  return v;
}

bool same_view(const PeerView &a, const PeerView &b) {
  auto eq4 = [](const std::vector<in_addr> &x, const std::vector<in_addr> &y) {
    return x.size() == y.size() &&
           (x.empty() || memcmp(x.data(), y.data(), x.size() * sizeof x[0]) == 0);
  };
  auto eq6 = [](const std::vector<in6_addr> &x, const std::vector<in6_addr> &y) {
    return x.size() == y.size() &&
           (x.empty() || memcmp(x.data(), y.data(), x.size() * sizeof x[0]) == 0);
  };
  return a.instance == b.instance && a.host == b.host && a.port == b.port && a.txt == b.txt &&
         eq4(a.ipv4, b.ipv4) && eq6(a.ipv6, b.ipv6);
}

void emit(UnicastBrowse *b, void (*cb)(const PeerView &, void *), const PeerView &v) {
  if (!b->dead && cb) {
    cb(v, b->callbacks.user);
  }
}

// Reports what an instance's record sets say now: added once SRV, TXT and its host's A and
// AAAA are all settled, changed on any difference, removed when its SRV has gone.
void evaluate(UnicastBrowse *b, const std::string &key) {
  auto it = b->instances.find(key);
  if (it == b->instances.end() || b->dead) {
    return;
  }
  Instance &in = it->second;
  if (in.srv.state != State::kPositive) {
    if (in.reported) {
      in.reported = false;
      emit(b, b->callbacks.removed, in.last);
    }
    return;
  }
  auto h = b->hosts.find(in.host_key);
  if (in.txt.state == State::kPending || h == b->hosts.end() ||
      h->second.a.state == State::kPending || h->second.aaaa.state == State::kPending) {
    return;
  }
  if (h->second.v4.empty() && h->second.v6.empty() && !h->second.warned) {
    h->second.warned = true;
    g_log(nullptr, G_LOG_LEVEL_WARNING, "unicast: host %s of %s has no address; reported without",
          h->second.name.c_str(), in.fqdn.c_str());
  }
  PeerView v = view_of(b, in, &h->second);
  if (!in.reported) {
    in.reported = true;
    in.last = v;
    emit(b, b->callbacks.added, v);
  } else if (!same_view(v, in.last)) {
    in.last = v;
    emit(b, b->callbacks.changed, v);
  }
}

// Failed queries keep what the set had and are retried after the floor. The first set to fail
// says so once (and the PTR set whenever it starts to fail); the server is back when the last
// failing set has had an answer.
void note_failure(UnicastBrowse *b, int status, RecordSet *set, const std::string &name,
                  const char *type) {
  if (set->state == State::kPending) {
    set->state = State::kFailed;
  }
  set_due(b, set, g_get_monotonic_time() + static_cast<gint64>(b->config.min_refresh_ms) * 1000);
  if (set->failing) {
    return;
  }
  set->failing = true;
  // The PTR set speaks for itself too when it starts failing well after the others did: one
  // record that always fails (BIND answers a CNAME loop with SERVFAIL) must not hide an outage
  // that comes later.
  gint64 now = g_get_monotonic_time();
  bool late_ptr = set == &b->ptr &&
                  now - b->failing_since > 2 * static_cast<gint64>(b->config.min_refresh_ms) * 1000;
  if (b->failing++ == 0) {
    b->failing_since = now;
  }
  if (b->failing == 1 || late_ptr) {
    size_t reported = 0;
    for (auto &[k, in] : b->instances) {
      reported += in.reported;
    }
    g_log(nullptr, G_LOG_LEVEL_WARNING,
          "unicast: DNS server failed for %s (%s for %s %s); keeping %zu peers, retrying every "
          "%u ms",
          b->ptr_name.c_str(), status_text(status), name.c_str(), type, reported,
          b->config.min_refresh_ms);
  }
}

// A set that goes away or has an answer no longer counts as failing.
void clear_failure(UnicastBrowse *b, RecordSet *set, bool answered) {
  if (!set->failing) {
    return;
  }
  set->failing = false;
  if (--b->failing == 0 && answered) {
    g_log(nullptr, G_LOG_LEVEL_MESSAGE, "unicast: DNS server answering again for %s",
          b->ptr_name.c_str());
  }
}

void release_host(UnicastBrowse *b, Instance *in) {
  auto h = b->hosts.find(in->host_key);
  if (h != b->hosts.end()) {
    h->second.users.erase(name_key(in->fqdn));
    if (h->second.users.empty()) {
      clear_failure(b, &h->second.a, false);
      clear_failure(b, &h->second.aaaa, false);
      b->hosts.erase(h);  // answers still on the way find no host and are dropped
    }
  }
  in->host_key.clear();
}

void remove_instance(UnicastBrowse *b, const std::string &key) {
  auto it = b->instances.find(key);
  if (it == b->instances.end()) {
    return;
  }
  bool reported = it->second.reported;
  PeerView last = std::move(it->second.last);
  release_host(b, &it->second);
  clear_failure(b, &it->second.srv, false);
  clear_failure(b, &it->second.txt, false);
  b->instances.erase(it);
  if (reported) {
    emit(b, b->callbacks.removed, last);
  }
}

uint32_t min_ttl(const Message &m, const Name &owner, uint16_t type, bool *found) {
  uint32_t ttl = UINT32_MAX;
  *found = false;
  for (const Record &rr : m.answers) {
    if (rr.type == type && dnswire::name_equal(rr.name, owner)) {
      ttl = std::min(ttl, ttl_of(rr));
      *found = true;
    }
  }
  return ttl;
}

// Whether name lies at or under the browsed domain. A server's additional records are believed
// only there: anything it adds about a host in some other zone is what an off-zone or hostile
// server would use to move that host, so such a host is asked for on its own instead.
bool in_bailiwick(const UnicastBrowse *b, const Name &name) {
  const Name &zone = b->domain_labels;
  if (name.size() < zone.size()) {
    return false;
  }
  Name tail(name.end() - static_cast<long>(zone.size()), name.end());
  return dnswire::name_equal(tail, zone);
}

// A and AAAA records of known hosts inside the browsed domain from a reply's additional section
// (RFC 6763 §12.2 has the server put the target's addresses beside an SRV answer), so that they
// need no query.
void absorb_addresses(UnicastBrowse *b, const Message &m) {
  struct Found {
    std::vector<in_addr> v4;
    std::vector<in6_addr> v6;
    uint32_t ttl4 = UINT32_MAX, ttl6 = UINT32_MAX;
  };
  std::map<std::string, Found> found;
  // The reader has left out addresses of the wrong length.
  for (const Record &rr : m.additionals) {
    if (rr.klass != kClassIn || (rr.type != kTypeA && rr.type != kTypeAaaa) ||
        !in_bailiwick(b, rr.name)) {
      continue;
    }
    std::string key = dnswire::name_key(rr.name);
    if (!b->hosts.count(key)) {
      continue;
    }
    Found &f = found[key];
    if (rr.type == kTypeA && f.v4.size() < kMaxAddresses) {
      in_addr a;
      memcpy(&a, rr.data.data(), 4);
      f.v4.push_back(a);
      f.ttl4 = std::min(f.ttl4, ttl_of(rr));
    } else if (rr.type == kTypeAaaa && f.v6.size() < kMaxAddresses) {
      in6_addr a;
      memcpy(&a, rr.data.data(), 16);
      f.v6.push_back(a);
      f.ttl6 = std::min(f.ttl6, ttl_of(rr));
    }
  }
  for (auto &[key, f] : found) {
    Host &h = b->hosts[key];
    if (!f.v4.empty() && !h.a.in_flight) {
      h.v4 = std::move(f.v4);
      h.a.state = State::kPositive;
      set_due(b, &h.a, clamp_due(b, f.ttl4));
    }
    if (!f.v6.empty() && !h.aaaa.in_flight) {
      h.v6 = std::move(f.v6);
      h.aaaa.state = State::kPositive;
      set_due(b, &h.aaaa, clamp_due(b, f.ttl6));
    }
  }
}

void on_ptr(UnicastBrowse *b, const Message *m, bool positive) {
  std::map<std::string, Instance> listed;
  uint32_t ttl = m ? negative_ttl(*m, b->config.min_refresh_ms / 1000) : 0;
  if (positive) {
    Name owner;
    bool loop = !follow_cnames(*m, name_of(b->ptr_name), &owner);
    warn_on_change(&b->ptr.loop, loop, "unicast: CNAME loop at %s", b->ptr_name.c_str());
    bool found = false;
    uint32_t t = min_ttl(*m, owner, kTypePtr, &found);
    ttl = found ? t : ttl;
    const std::string suffix = lower(join(b->suffix_labels));
    size_t foreign = 0;
    std::string first_foreign;
    for (const Record &rr : m->answers) {
      if (rr.type != kTypePtr || !dnswire::name_equal(rr.name, owner)) {
        continue;
      }
      const Name &labels = rr.target;
      if (labels.size() != b->suffix_labels.size() + 1 || lower(join(labels, 1)) != suffix) {
        if (foreign++ == 0) {
          first_foreign = name_text(labels);
        }
        continue;
      }
      if (listed.size() >= kMaxInstances) {
        if (!b->capped) {
          b->capped = true;
          g_log(nullptr, G_LOG_LEVEL_WARNING, "unicast: %s lists more than %zu instances; kept %zu",
                b->ptr_name.c_str(), kMaxInstances, kMaxInstances);
        }
        break;
      }
      Instance in;
      in.label = labels[0];
      in.fqdn = escape_label(labels[0]) + "." + b->suffix;
      listed.emplace(name_key(in.fqdn), std::move(in));
    }
    warn_on_change(&b->foreign, foreign > 0,
                   "unicast: %s lists %zu names that are not instances of %s (\"%s\"); ignored",
                   b->ptr_name.c_str(), foreign, b->suffix.c_str(), first_foreign.c_str());
  }
  b->ptr.state = listed.empty() ? State::kNegative : State::kPositive;
  set_due(b, &b->ptr, clamp_due(b, ttl));
  std::vector<std::string> gone;
  for (auto &[key, in] : b->instances) {
    if (!listed.count(key)) {
      gone.push_back(key);
    }
  }
  for (const std::string &key : gone) {
    remove_instance(b, key);
    if (b->dead) {
      return;
    }
  }
  for (auto &[key, in] : listed) {
    auto [it, added] = b->instances.emplace(key, std::move(in));
    if (added) {
      send(b, Kind::kSrv, key, it->second.fqdn, &it->second.srv);
      send(b, Kind::kTxt, key, it->second.fqdn, &it->second.txt);
    }
  }
}

void on_srv(UnicastBrowse *b, Instance *in, const std::string &key, const Message *m,
            bool positive) {
  const Record *best = nullptr;
  std::string target;
  uint32_t ttl = m ? negative_ttl(*m, b->config.min_refresh_ms / 1000) : 0;
  if (positive) {
    Name owner;
    bool loop = !follow_cnames(*m, name_of(in->fqdn), &owner);
    warn_on_change(&in->srv.loop, loop, "unicast: CNAME loop at %s", in->fqdn.c_str());
    if (!loop) {
      bool found = false;
      uint32_t t = min_ttl(*m, owner, kTypeSrv, &found);
      ttl = found ? t : ttl;
      for (const Record &rr : m->answers) {
        if (rr.type != kTypeSrv || !dnswire::name_equal(rr.name, owner)) {
          continue;
        }
        // Lowest priority wins; RFC 6763 services rarely have more than one.
        if (!best || rr.priority < best->priority) {
          best = &rr;
        }
      }
    }
    if (best && best->target.empty()) {
      best = nullptr;  // "." is RFC 2782's "not offered here"
    }
    if (best) {
      target = name_text(best->target);
    }
  }
  if (!best) {
    if (!in->warned) {
      in->warned = true;
      g_log(nullptr, G_LOG_LEVEL_WARNING, "unicast: %s has no usable SRV record; not reported",
            in->fqdn.c_str());
    }
    in->srv.state = State::kNegative;
    release_host(b, in);
    set_due(b, &in->srv, clamp_due(b, ttl));
    evaluate(b, key);
    return;
  }
  in->warned = false;
  in->srv.state = State::kPositive;
  in->port = best->port;
  set_due(b, &in->srv, clamp_due(b, ttl));
  std::string host_key = name_key(target);
  if (host_key != in->host_key) {
    release_host(b, in);
    in->host_key = host_key;
    in->host = target;
    Host &h = b->hosts[host_key];
    if (h.name.empty()) {
      h.name = target;
    }
    h.users.insert(key);
  }
  absorb_addresses(b, *m);
  Host &h = b->hosts[host_key];
  ensure(b, Kind::kA, host_key, h.name, &h.a);
  ensure(b, Kind::kAaaa, host_key, h.name, &h.aaaa);
  evaluate(b, key);
}

void on_txt(UnicastBrowse *b, Instance *in, const std::string &key, const Message *m,
            bool positive) {
  uint32_t ttl = m ? negative_ttl(*m, b->config.min_refresh_ms / 1000) : 0;
  std::string txt;
  if (positive) {
    Name owner;
    bool found = false;
    if (follow_cnames(*m, name_of(in->fqdn), &owner)) {
      uint32_t t = min_ttl(*m, owner, kTypeTxt, &found);
      ttl = found ? t : ttl;
    }
    for (const Record &rr : m->answers) {
      if (rr.type == kTypeTxt && dnswire::name_equal(rr.name, owner)) {
        bool ok = dnswire::txt_well_formed(rr.data);
        // An empty RDATA is RFC 6763's "no data" written wrongly, common enough to pass quietly.
        warn_on_change(&in->txt_bad, !ok && !rr.data.empty(),
                       "unicast: malformed TXT record of %s; taken as empty", in->fqdn.c_str());
        if (ok) {
          txt = rr.data;
        }
        break;  // RFC 6763 §6.8: one TXT record per instance
      }
    }
  }
  in->txt.state = positive ? State::kPositive : State::kNegative;
  in->txt_bytes = std::move(txt);
  set_due(b, &in->txt, clamp_due(b, ttl));
  evaluate(b, key);
}

void on_address(UnicastBrowse *b, Host *h, bool v6, const Message *m, bool positive) {
  RecordSet *set = v6 ? &h->aaaa : &h->a;
  uint32_t ttl = m ? negative_ttl(*m, b->config.min_refresh_ms / 1000) : 0;
  std::vector<in_addr> v4;
  std::vector<in6_addr> v6s;
  if (positive) {
    Name owner;
    bool loop = !follow_cnames(*m, name_of(h->name), &owner);
    warn_on_change(&set->loop, loop, "unicast: CNAME loop at %s", h->name.c_str());
    if (!loop) {
      bool found = false;
      uint32_t t = min_ttl(*m, owner, v6 ? kTypeAaaa : kTypeA, &found);
      if (found) {
        ttl = t;
      }
      for (const Record &rr : m->answers) {
        if (!dnswire::name_equal(rr.name, owner)) {
          continue;
        }
        if (!v6 && rr.type == kTypeA && v4.size() < kMaxAddresses) {
          in_addr a;
          memcpy(&a, rr.data.data(), 4);
          v4.push_back(a);
        } else if (v6 && rr.type == kTypeAaaa && v6s.size() < kMaxAddresses) {
          in6_addr a;
          memcpy(&a, rr.data.data(), 16);
          v6s.push_back(a);
        }
      }
    }
  }
  bool any = v6 ? !v6s.empty() : !v4.empty();
  set->state = any ? State::kPositive : State::kNegative;
  if (v6) {
    h->v6 = std::move(v6s);
  } else {
    h->v4 = std::move(v4);
  }
  if (any) {
    h->warned = false;
  }
  set_due(b, set, clamp_due(b, ttl));
  std::vector<std::string> users(h->users.begin(), h->users.end());
  for (const std::string &key : users) {
    evaluate(b, key);
    if (b->dead) {
      return;
    }
  }
}

void on_answer(void *arg, int status, const Message *reply) {
  auto *ask = static_cast<Ask *>(arg);
  UnicastBrowse *b = ask->b;
  b->asks.erase(ask);
  bool positive = status == ARES_SUCCESS && reply;
  bool negative = status == ARES_ENODATA || status == ARES_ENOTFOUND;
  const Message *m = (positive || negative) ? reply : nullptr;
  RecordSet *set = nullptr;
  Instance *in = nullptr;
  Host *h = nullptr;
  const std::string *name = &b->ptr_name;
  if (ask->kind == Kind::kPtr) {
    set = &b->ptr;
  } else if (ask->kind == Kind::kSrv || ask->kind == Kind::kTxt) {
    auto it = b->instances.find(ask->key);
    if (it != b->instances.end()) {
      in = &it->second;
      set = ask->kind == Kind::kSrv ? &in->srv : &in->txt;
      name = &in->fqdn;
    }
  } else {
    auto it = b->hosts.find(ask->key);
    if (it != b->hosts.end()) {
      h = &it->second;
      set = ask->kind == Kind::kA ? &h->a : &h->aaaa;
      name = &h->name;
    }
  }
  if (set) {  // else its instance or host went while the query was out
    if (!positive && !negative) {
      static const char *const types[] = {"PTR", "SRV", "TXT", "A", "AAAA"};
      note_failure(b, status, set, *name, types[static_cast<int>(ask->kind)]);
    } else {
      clear_failure(b, set, true);
      switch (ask->kind) {
        case Kind::kPtr:
          on_ptr(b, m, positive);
          break;
        case Kind::kSrv:
          on_srv(b, in, ask->key, m, positive);
          break;
        case Kind::kTxt:
          on_txt(b, in, ask->key, m, positive);
          break;
        case Kind::kA:
        case Kind::kAaaa:
          on_address(b, h, ask->kind == Kind::kAaaa, m, positive);
          break;
      }
    }
  }
  delete ask;
}

gboolean on_refresh(gpointer data) {
  auto *b = static_cast<UnicastBrowse *>(data);
  g_source_unref(b->timer);
  b->timer = nullptr;
  b->armed = G_MAXINT64;
  gint64 now = g_get_monotonic_time();
  gint64 next = G_MAXINT64;
  auto visit = [&](Kind kind, const std::string &key, const std::string &name, RecordSet *set) {
    if (set->in_flight) {
      return;
    }
    if (set->due <= now) {
      send(b, kind, key, name, set);
    } else {
      next = std::min(next, set->due);
    }
  };
  visit(Kind::kPtr, "", b->ptr_name, &b->ptr);
  for (auto &[key, in] : b->instances) {
    visit(Kind::kSrv, key, in.fqdn, &in.srv);
    visit(Kind::kTxt, key, in.fqdn, &in.txt);
  }
  for (auto &[key, h] : b->hosts) {
    visit(Kind::kA, key, h.name, &h.a);
    visit(Kind::kAaaa, key, h.name, &h.aaaa);
  }
  arm(b, next);
  return G_SOURCE_REMOVE;
}

void finish_free(void *data) {
  auto *b = static_cast<UnicastBrowse *>(data);
  for (Ask *a : b->asks) {
    delete a;
  }
  delete b;
}

// Called on the context's thread, with the context acquired.
void free_here(void *data) {
  auto *b = static_cast<UnicastBrowse *>(data);
  b->dead = true;
  destroy_source(&b->timer);
  resolver_free(b->resolver, finish_free, b);
}

}  // namespace

UnicastBrowse *unicast_browse_new(const BrowseConfig &config, const BrowseCallbacks &callbacks,
                                  std::string *error) {
  std::vector<std::string> domain;
  if (!config.context) {
    *error = "no main context";
    return nullptr;
  }
  if (dnswire::service_type_problem(config.type) != nullptr) {
    *error = "bad service type \"" + config.type + "\" (want _name._tcp or _name._udp)";
    return nullptr;
  }
  if (!config.subtype.empty() && dnswire::subtype_problem(config.subtype) != nullptr) {
    *error = "bad subtype \"" + config.subtype + "\"";
    return nullptr;
  }
  if (!name_labels(config.domain, &domain) || domain.empty()) {
    *error = "bad domain \"" + config.domain + "\"";
    return nullptr;
  }
  auto *b = new UnicastBrowse;
  b->config = config;
  if (b->config.min_refresh_ms == 0) {
    b->config.min_refresh_ms = 1;
  }
  b->config.max_refresh_ms = std::max(b->config.max_refresh_ms, b->config.min_refresh_ms);
  b->callbacks = callbacks;
  std::vector<std::string> type;
  name_labels(config.type, &type);
  b->suffix_labels = type;
  b->suffix_labels.insert(b->suffix_labels.end(), domain.begin(), domain.end());
  b->suffix = join(b->suffix_labels);
  b->domain_dot = join(domain) + ".";
  b->domain_labels = domain;
  b->ptr_name =
      config.subtype.empty() ? b->suffix : escape_label(config.subtype) + "._sub." + b->suffix;
  if (b->ptr_name.size() > 253) {
    *error = "service name too long: " + b->ptr_name;
    delete b;
    return nullptr;
  }
  b->resolver = resolver_new(
      resolver_config(config.servers, config.resolv_conf, config.context, config.query_timeout_ms),
      error);
  if (!b->resolver) {
    delete b;
    return nullptr;
  }
  b->ptr.due = 0;
  arm(b, 0);  // the first PTR query goes out from the context
  return b;
}

void unicast_browse_free(UnicastBrowse *b) {
  if (!b) {
    return;
  }
  call_on_context(b->config.context, free_here, b);
}

size_t unicast_browse_unsettled(const UnicastBrowse *b) {
  if (b->ptr.state == State::kPending) {
    return 1;
  }
  size_t n = 0;
  for (const auto &[key, in] : b->instances) {
    if (in.srv.state == State::kPending) {
      n++;
      continue;
    }
    if (in.srv.state != State::kPositive) {
      continue;
    }
    auto h = b->hosts.find(in.host_key);
    n += in.txt.state == State::kPending ||
         (h != b->hosts.end() &&
          (h->second.a.state == State::kPending || h->second.aaaa.state == State::kPending));
  }
  return n;
}

unsigned long unicast_browse_queries(UnicastBrowse *b) {
  return resolver_stats(b->resolver).queries;
}

}  // namespace lanpeek::unicast
