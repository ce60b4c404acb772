// SPDX-License-Identifier: MIT
// A resolver for the unicast browse machine that a fuzz target drives by hand (see
// scripted_resolver.cc): no network, no timers of its own.
#ifndef LANPEEK_FUZZ_SCRIPTED_RESOLVER_H
#define LANPEEK_FUZZ_SCRIPTED_RESOLVER_H

#include <vector>

#include "resolver.h"

namespace scripted {

struct Query {
  lanpeek::unicast::Name name;
  uint16_t type = 0;
  lanpeek::unicast::QueryDone done = nullptr;
  void *arg = nullptr;
};

// The queries of the newest resolver not yet freed that nobody has answered, oldest first;
// null when there is no such resolver. Whoever answers one takes it out first.
std::vector<Query> *pending();

}  // namespace scripted

#endif
