// SPDX-License-Identifier: MIT
// Browse-domain enumeration (RFC 6763 §11): which unicast domains a site announces under its
// search domains, through b._dns-sd._udp.<domain> and lb._dns-sd._udp.<domain>.
#ifndef LANPEEK_UNICAST_DOMAINS_H
#define LANPEEK_UNICAST_DOMAINS_H

#include <glib.h>

#include <string>
#include <vector>

namespace lanpeek::unicast {

struct DomainsConfig {
  // Where to look; empty for the search list of resolv.conf.
  std::vector<std::string> search;
  std::vector<std::string> servers;  // as BrowseConfig's
  GMainContext *context = nullptr;
  std::string resolv_conf;  // empty for /etc/resolv.conf
  unsigned query_timeout_ms = 0;
};

struct DomainsFound {
  std::vector<std::string> browse;  // from b._dns-sd._udp, with trailing dots, no repeats
  std::vector<std::string> legacy;  // from lb._dns-sd._udp
};

// Runs once, on the context's thread, when every lookup has answered or failed.
using DomainsDone = void (*)(const DomainsFound &found, void *user);

struct DomainLookup;

// Starts the lookups (no callback inside this call). Null with *error when unusable.
DomainLookup *unicast_domains_new(const DomainsConfig &config, DomainsDone done, void *user,
                                  std::string *error);
// No callback after it returns; from any thread, also from inside the callback.
void unicast_domains_free(DomainLookup *d);

}  // namespace lanpeek::unicast

#endif
