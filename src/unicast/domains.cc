// SPDX-License-Identifier: MIT
#include "domains.h"

#include <ares.h>

#include <set>

#include "resolver.h"
#include "wire.h"

namespace lanpeek::unicast {

struct DomainLookup {
  Resolver *resolver = nullptr;
  GMainContext *context = nullptr;
  DomainsDone done = nullptr;
  void *user = nullptr;
  DomainsFound found;
  std::set<std::string> seen_browse, seen_legacy;
  std::set<void *> asks;
  GSource *start = nullptr;
  bool dead = false;
};

namespace {

struct Ask {
  DomainLookup *d;
  bool legacy;
  std::string name;
};

void add_found(DomainLookup *d, bool legacy, const Message &m, const std::string &name) {
  const std::string key = name_key(name);
  for (const Record &rr : m.answers) {
    if (rr.type != kTypePtr || dnswire::name_key(rr.name) != key || rr.target.empty()) {
      continue;
    }
    std::string domain = name_text(rr.target) + ".";
    auto &seen = legacy ? d->seen_legacy : d->seen_browse;
    if (seen.insert(dnswire::name_key(rr.target)).second) {
      (legacy ? d->found.legacy : d->found.browse).push_back(domain);
    }
  }
}

void on_answer(void *arg, int status, const Message *reply) {
  auto *ask = static_cast<Ask *>(arg);
  DomainLookup *d = ask->d;
  if (status == ARES_SUCCESS && reply) {
    add_found(d, ask->legacy, *reply, ask->name);
  } else if (status != ARES_ENODATA && status != ARES_ENOTFOUND) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "unicast: cannot look up %s: %s", ask->name.c_str(),
          ares_strerror(status));
  }
  d->asks.erase(ask);
  delete ask;
  if (d->asks.empty() && !d->dead && d->done) {
    d->done(d->found, d->user);
  }
}

gboolean on_start(gpointer data) {
  auto *d = static_cast<DomainLookup *>(data);
  g_source_unref(d->start);
  d->start = nullptr;
  d->done(d->found, d->user);  // nothing to look up
  return G_SOURCE_REMOVE;
}

void finish_free(void *data) {
  auto *d = static_cast<DomainLookup *>(data);
  for (void *a : d->asks) {
    delete static_cast<Ask *>(a);
  }
  delete d;
}

void free_here(void *data) {
  auto *d = static_cast<DomainLookup *>(data);
  d->dead = true;
  destroy_source(&d->start);
  resolver_free(d->resolver, finish_free, d);
}

}  // namespace

DomainLookup *unicast_domains_new(const DomainsConfig &config, DomainsDone done, void *user,
                                  std::string *error) {
  if (!config.context) {
    *error = "no main context";
    return nullptr;
  }
  auto *d = new DomainLookup;
  d->context = config.context;
  d->done = done;
  d->user = user;
  d->resolver = resolver_new(
      resolver_config(config.servers, config.resolv_conf, config.context, config.query_timeout_ms),
      error);
  if (!d->resolver) {
    delete d;
    return nullptr;
  }
  std::vector<std::string> search = config.search;
  if (search.empty()) {
    search = resolver_search_domains(d->resolver);
  }
  for (const std::string &s : search) {
    std::string base = s;
    if (!base.empty() && base.back() == '.') {
      base.pop_back();
    }
    for (bool legacy : {false, true}) {
      auto *ask = new Ask{d, legacy, std::string(legacy ? "lb" : "b") + "._dns-sd._udp." + base};
      if (resolver_query(d->resolver, ask->name, kTypePtr, on_answer, ask)) {
        d->asks.insert(ask);
      } else {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "unicast: bad search domain \"%s\"", s.c_str());
        delete ask;
      }
    }
  }
  if (d->asks.empty() && d->done) {
    d->start = g_idle_source_new();
    g_source_set_callback(d->start, on_start, d, nullptr);
    g_source_attach(d->start, d->context);
  }
  return d;
}

void unicast_domains_free(DomainLookup *d) {
  if (d) {
    call_on_context(d->context, free_here, d);
  }
}

}  // namespace lanpeek::unicast
