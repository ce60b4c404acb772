// SPDX-License-Identifier: MIT
#include "multi.h"

#include <set>

#include "domains.h"
#include "resolver.h"
#include "wire.h"

namespace lanpeek::unicast {

struct UnicastMulti {
  MultiConfig config;
  BrowseCallbacks callbacks;
  std::vector<UnicastBrowse *> browses;
  std::vector<std::string> names;  // of browses, with trailing dots
  std::set<std::string> keys;      // name_key of names
  DomainLookup *lookup = nullptr;
  DomainsConfig lookup_config;
  GSource *refresh = nullptr;
  bool told_none = false;
  bool domains_known = false;  // the lookup has answered
};

namespace {

// On the context's thread, or before the first callback can run.
bool add_domain(UnicastMulti *m, const std::string &domain, std::string *error) {
  std::string key = name_key(domain);
  if (m->keys.count(key)) {
    return true;
  }
  BrowseConfig c = m->config.base;
  c.domain = domain;
  UnicastBrowse *b = unicast_browse_new(c, m->callbacks, error);
  if (!b) {
    return false;
  }
  m->keys.insert(key);
  m->browses.push_back(b);
  m->names.push_back(domain.back() == '.' ? domain : domain + ".");
  return true;
}

void on_domains(const DomainsFound &found, void *user);

gboolean on_refresh(gpointer data) {
  auto *m = static_cast<UnicastMulti *>(data);
  g_source_unref(m->refresh);
  m->refresh = nullptr;
  unicast_domains_free(m->lookup);
  std::string error;
  m->lookup = unicast_domains_new(m->lookup_config, on_domains, m, &error);
  if (!m->lookup) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "unicast: cannot look up the browse domains again: %s",
          error.c_str());
  }
  return G_SOURCE_REMOVE;
}

void schedule_refresh(UnicastMulti *m) {
  destroy_source(&m->refresh);
  m->refresh = g_timeout_source_new(m->config.domains_refresh_ms);
  g_source_set_callback(m->refresh, on_refresh, m, nullptr);
  g_source_attach(m->refresh, m->config.base.context);
}

void on_domains(const DomainsFound &found, void *user) {
  auto *m = static_cast<UnicastMulti *>(user);
  schedule_refresh(m);
  m->domains_known = true;
  size_t before = m->browses.size();
  for (const auto *list : {&found.browse, &found.legacy}) {
    for (const std::string &d : *list) {
      if (name_key(d) == name_key("local")) {
        continue;  // multicast DNS's, not ours
      }
      std::string error;
      if (!add_domain(m, d, &error)) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "unicast: cannot browse announced domain %s: %s",
              d.c_str(), error.c_str());
      }
    }
  }
  if (m->browses.size() == before && found.browse.empty() && found.legacy.empty() &&
      !m->told_none) {
    m->told_none = true;
    g_log(nullptr, G_LOG_LEVEL_MESSAGE,
          "unicast: the search domains announce no browse domains (b._dns-sd._udp)");
  }
}

void free_here(void *data) {
  auto *m = static_cast<UnicastMulti *>(data);
  destroy_source(&m->refresh);
  unicast_domains_free(m->lookup);
  for (UnicastBrowse *b : m->browses) {
    unicast_browse_free(b);
  }
  delete m;
}

}  // namespace

UnicastMulti *unicast_multi_new(const MultiConfig &config, const BrowseCallbacks &callbacks,
                                std::string *error) {
  if (config.domains.empty()) {
    *error = "no domain";
    return nullptr;
  }
  if (!config.base.context) {
    *error = "no main context";
    return nullptr;
  }
  auto *m = new UnicastMulti;
  m->config = config;
  m->callbacks = callbacks;
  bool want_auto = false;
  for (const std::string &d : config.domains) {
    if (d == kAutoDomains) {
      want_auto = true;
    } else if (!add_domain(m, d, error)) {
      free_here(m);
      return nullptr;
    }
  }
  if (want_auto) {
    DomainsConfig dc;
    dc.servers = config.base.servers;
    dc.context = config.base.context;
    dc.resolv_conf = config.base.resolv_conf;
    dc.query_timeout_ms = config.base.query_timeout_ms;
    m->lookup_config = dc;
    m->lookup = unicast_domains_new(dc, on_domains, m, error);
    if (!m->lookup) {
      free_here(m);
      return nullptr;
    }
  }
  return m;
}

void unicast_multi_free(UnicastMulti *m) {
  if (m) {
    call_on_context(m->config.base.context, free_here, m);
  }
}

std::vector<std::string> unicast_multi_domains(const UnicastMulti *m) {
  return m->names;
}

size_t unicast_multi_unsettled(const UnicastMulti *m) {
  size_t n = m->lookup && !m->domains_known;
  for (const UnicastBrowse *b : m->browses) {
    n += unicast_browse_unsettled(b);
  }
  return n;
}

unsigned long unicast_multi_queries(const UnicastMulti *m) {
  unsigned long n = 0;
  for (UnicastBrowse *b : m->browses) {
    n += unicast_browse_queries(b);
  }
  return n;
}

}  // namespace lanpeek::unicast
