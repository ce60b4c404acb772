// SPDX-License-Identifier: MIT
// c-ares channels driven from a GLib context: the unicast engine's only way to the network.
// Every call here and every callback runs on the thread that iterates the context (or with the
// context acquired); nothing is locked.
#ifndef LANPEEK_UNICAST_RESOLVER_H
#define LANPEEK_UNICAST_RESOLVER_H

#include <glib.h>

#include <string>
#include <string_view>
#include <vector>

#include "wire.h"

namespace lanpeek::unicast {

// Per try; c-ares doubles it on each round through the servers.
constexpr unsigned kQueryTimeoutMs = 1500;
constexpr unsigned kQueryTries = 3;
// Queries in flight at once; the rest wait in order. Keeps a burst of refreshes from flooding
// the server or running out of descriptors.
constexpr size_t kMaxInFlight = 64;
// c-ares 1.18 keeps one UDP socket per server for as long as a channel has queries out, so
// every query it sends meanwhile leaves from the same source port, and an off-path spoofer who
// learns that port needs to guess only the 16-bit ID. As resolvers do, each query leaves from a
// port of its own: a channel per query (a fresh socket, its port drawn at random by the
// kernel), retired once its answer is in. Its sockets are bounded by kMaxInFlight per server.
constexpr unsigned kQueriesPerChannel = 1;

struct ResolverConfig {
  // "ADDR", "ADDR:PORT" or "[ADDR6]:PORT"; empty for the servers of resolv.conf.
  std::vector<std::string> servers;
  std::string resolv_conf;  // empty for /etc/resolv.conf
  GMainContext *context = nullptr;
  unsigned timeout_ms = kQueryTimeoutMs;
  unsigned tries = kQueryTries;
};

struct Resolver;

// status is an ARES_* code. reply is the parsed answer when there is one (also for NXDOMAIN,
// NODATA, SERVFAIL, REFUSED), else null; it lives only during the call.
using QueryDone = void (*)(void *arg, int status, const Message *reply);

Resolver *resolver_new(const ResolverConfig &config, std::string *error);

// Drops every pending query without calling back. Called inside one of the resolver's own
// callbacks, the resolver goes once that callback returns; finish(arg) runs when it has gone (at
// once, or then).
void resolver_free(Resolver *r, void (*finish)(void *), void *arg);

// Queues a query; done runs later, never inside this call. False (and no callback) when the
// name is malformed.
bool resolver_query(Resolver *r, std::string_view name, uint16_t type, QueryDone done, void *arg);

// A message of the caller's own (an UPDATE) sent as it is, but for the ID the resolver draws;
// prepare, when given, then finishes it (a signature over the ID). done gets ARES_SUCCESS
// with the parsed reply and its raw bytes whenever a reply came, whatever its rcode; else the
// transport's status with neither. Never called back inside this call.
using Prepare = void (*)(void *arg, std::vector<unsigned char> *message);
using RawDone = void (*)(void *arg, int status, const Message *reply, const unsigned char *raw,
                         size_t len);
void resolver_send(Resolver *r, std::vector<unsigned char> message, Prepare prepare, RawDone done,
                   void *arg);

// The search domains of the channel's configuration (resolv.conf's search or domain line).
std::vector<std::string> resolver_search_domains(Resolver *r);

// What went wrong, for a log line: "SERVFAIL", "REFUSED", "no answer (timeout)", ...
const char *status_text(int status);

// The configuration of a user's resolver: query_timeout_ms 0 keeps the default timeout.
ResolverConfig resolver_config(const std::vector<std::string> &servers,
                               const std::string &resolv_conf, GMainContext *context,
                               unsigned query_timeout_ms);

// Destroys and drops *s if there is one, and clears it.
void destroy_source(GSource **s);

// Runs fn(arg) on the context's thread, or here with the context acquired when no other thread
// is iterating it, and returns when it has run. Never call it with a lock that the loop takes.
void call_on_context(GMainContext *context, void (*fn)(void *), void *arg);

// Counters for tests and benchmarks.
struct ResolverStats {
  unsigned long queries = 0;
  unsigned long channels = 0;
};
ResolverStats resolver_stats(const Resolver *r);

}  // namespace lanpeek::unicast

#endif
