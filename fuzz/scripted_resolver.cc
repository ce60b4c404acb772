// SPDX-License-Identifier: MIT
// The resolver's calls without c-ares or a socket: queries wait in a list until the fuzz
// target answers them, in any order, with any reply. Linked in place of resolver.cc.

#include "scripted_resolver.h"

#include <ares.h>

#include <algorithm>

namespace lanpeek::unicast {

struct Resolver {
  GMainContext *context = nullptr;
  std::vector<scripted::Query> pending;
  ResolverStats stats;
};

namespace {
Resolver *s_last = nullptr;
}  // namespace

Resolver *resolver_new(const ResolverConfig &config, std::string * /*error*/) {
  auto *r = new Resolver;
  s_last = r;
  r->context = config.context;
  r->stats.channels = 1;
  return r;
}

void resolver_free(Resolver *r, void (*finish)(void *), void *arg) {
  if (r == s_last) {
    s_last = nullptr;
  }
  delete r;
  if (finish) {
    finish(arg);
  }
}

bool resolver_query(Resolver *r, std::string_view name, uint16_t type, QueryDone done, void *arg) {
  scripted::Query q;
  if (!name_labels(name, &q.name)) {
    return false;
  }
  q.type = type;
  q.done = done;
  q.arg = arg;
  r->pending.push_back(std::move(q));
  r->stats.queries++;
  return true;
}

std::vector<std::string> resolver_search_domains(Resolver *) {
  return {};
}

const char *status_text(int status) {
  return ares_strerror(status);
}

void call_on_context(GMainContext *context, void (*fn)(void *), void *arg) {
  g_main_context_acquire(context);
  fn(arg);
  g_main_context_release(context);
}

ResolverStats resolver_stats(const Resolver *r) {
  return r->stats;
}

}  // namespace lanpeek::unicast

namespace scripted {

std::vector<Query> *pending() {
  return lanpeek::unicast::s_last ? &lanpeek::unicast::s_last->pending : nullptr;
}

}  // namespace scripted
