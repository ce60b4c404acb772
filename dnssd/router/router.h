// SPDX-License-Identifier: MIT
// Which side the router (router.cc) gives a call to, decided once per process.
#ifndef LANPEEK_DNSSD_ROUTER_H
#define LANPEEK_DNSSD_ROUTER_H

namespace lanpeek_dnssd_router {

struct Choice {
  bool forced = false;              // by LANPEEK_DNSSD_ROUTE
  bool discover_by_daemon = false;  // browses, resolves and address queries
  bool register_by_daemon = false;
};

// forced: LANPEEK_DNSSD_ROUTE's value or nullptr ("daemon", "engine"; anything else is the
// automatic choice); daemon_runs is asked only for the automatic choice.
Choice choice_make(const char *forced, bool (*daemon_runs)());
// The line the router logs once.
const char *choice_describe(const Choice &choice);

// Beside a running daemon: from now on our own engine sends only on the interfaces where the
// daemon holds host (its fully qualified host name, "" when unknown: then nowhere until it
// is known). Called once, before the engine starts.
void served_start(const char *host);

}  // namespace lanpeek_dnssd_router

#endif
