// SPDX-License-Identifier: MIT
// Browses in unicast DNS-SD domains as engine browses: the unicast engine runs on the engine
// context, and its peers become the same views and events, through the same filters, as the
// peers that mDNS finds.
#ifndef LANPEEK_ENGINE_UNICAST_H
#define LANPEEK_ENGINE_UNICAST_H

#include <string>
#include <vector>

#include "engine/engine.h"

namespace lanpeek_engine {

// A domain name that stands for "local." and every domain the search domains announce.
constexpr char kAutoDomains[] = "auto";

struct UnicastOptions {
  std::string type;                  // "_http._tcp"
  std::string subtype;               // "_printer" or empty
  std::vector<std::string> domains;  // names, and "auto" for the announced ones
  std::vector<std::string> servers;  // empty: the servers of resolv.conf
  unsigned families = LANPEEK_FAMILY_BOTH;
  PeerFilter filter;
};

struct UnicastBrowse;

// Called without engine_mutex() held, between engine_acquire and engine_release (the engine
// thread runs the unicast engine's first steps and waits here for them). Null with *error for
// a configuration the unicast engine refuses.
UnicastBrowse *unicast_start(const UnicastOptions &options, EmitFn emit, void *sink,
                             std::string *error);
// Called without engine_mutex() held: waits for the engine thread, whose callbacks take it.
// Nothing is emitted once it returns. NULL is fine.
void unicast_stop(UnicastBrowse *browse);
// Called without engine_mutex() held: asks the engine thread (see unicast_multi_unsettled).
size_t unicast_unsettled(UnicastBrowse *browse);
// Takes engine_mutex(). The announced peers, each with a reference for the caller.
std::vector<PeerView *> unicast_peers(UnicastBrowse *browse);

}  // namespace lanpeek_engine

#endif
