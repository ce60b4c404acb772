// SPDX-License-Identifier: MIT
// One service type in several unicast domains: an explicit list, and "auto" for every browse
// domain (and legacy browse domain) that the resolv.conf search domains announce. What the
// browser handle's domain option will hand over; the mDNS "local." part stays with mDNS.
#ifndef LANPEEK_UNICAST_MULTI_H
#define LANPEEK_UNICAST_MULTI_H

#include <string>
#include <vector>

#include "browse.h"

namespace lanpeek::unicast {

constexpr char kAutoDomains[] = "auto";
// The announced domains are looked up again this often, so that a domain a site starts to
// announce is browsed while running. One announced no longer stays browsed (its peers go as
// its zone drops them).
constexpr unsigned kDomainsRefreshMs = 60 * 1000;

struct MultiConfig {
  BrowseConfig base;                 // everything but the domain
  std::vector<std::string> domains;  // names, and kAutoDomains for the announced ones
  unsigned domains_refresh_ms = kDomainsRefreshMs;  // a knob for tests
};

struct UnicastMulti;

// Explicit domains are browsed at once, the announced ones once the lookup has answered (and
// those announced later after the next lookup).
// Peers carry their domain in PeerView::domain. Null with *error for a bad configuration.
UnicastMulti *unicast_multi_new(const MultiConfig &config, const BrowseCallbacks &callbacks,
                                std::string *error);
// As unicast_browse_free.
void unicast_multi_free(UnicastMulti *m);

// The domains being browsed so far, with trailing dots. On the context's thread.
std::vector<std::string> unicast_multi_domains(const UnicastMulti *m);
// The sum of unicast_browse_unsettled over its browses, and 1 while "auto" has not yet learnt
// its domains. On the context's thread.
size_t unicast_multi_unsettled(const UnicastMulti *m);
// Queries sent by its browses so far (the domain lookup's not counted).
unsigned long unicast_multi_queries(const UnicastMulti *m);

}  // namespace lanpeek::unicast

#endif
