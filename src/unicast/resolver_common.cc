// SPDX-License-Identifier: MIT
// What a resolver is, whatever carries its queries: c-ares (resolver.cc) or the fuzz target's
// script, which links this file too.

#include "resolver.h"

namespace lanpeek::unicast {

ResolverConfig resolver_config(const std::vector<std::string> &servers,
                               const std::string &resolv_conf, GMainContext *context,
                               unsigned query_timeout_ms) {
  ResolverConfig rc;
  rc.servers = servers;
  rc.resolv_conf = resolv_conf;
  rc.context = context;
  if (query_timeout_ms) {
    rc.timeout_ms = query_timeout_ms;
  }
  return rc;
}

void destroy_source(GSource **s) {
  if (*s) {
    g_source_destroy(*s);
    g_source_unref(*s);
    *s = nullptr;
  }
}

}  // namespace lanpeek::unicast
