// SPDX-License-Identifier: MIT
// DNS-SD over unicast DNS (RFC 6763 on an ordinary DNS server): one service type in one domain,
// kept current by re-querying every record set at its TTL and diffing into added / changed /
// removed events, like an mDNS browser's. Internal to the library.
#ifndef LANPEEK_UNICAST_BROWSE_H
#define LANPEEK_UNICAST_BROWSE_H

#include <glib.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lanpeek::unicast {

// Every record set is re-queried at its TTL, bounded to [kMinRefreshMs, kMaxRefreshMs]; a
// negative answer counts with its SOA's negative TTL, a failed query is retried after the floor.
constexpr unsigned kMinRefreshMs = 5 * 1000;
constexpr unsigned kMaxRefreshMs = 60 * 60 * 1000;
// A zone that lists more instances than this gets the first ones and a warning.
constexpr size_t kMaxInstances = 10000;
// Addresses kept per host and family.
constexpr size_t kMaxAddresses = 16;

struct PeerView {
  std::string instance;  // the instance label, raw bytes (dots and any byte as published)
  std::string type;      // "_kelo-video._tcp"
  std::string domain;    // "site.example."
  std::string host;      // the SRV target, presentation form with a trailing dot
  uint16_t port = 0;
  std::string txt;  // TXT RDATA as on the wire; empty when absent or malformed
  std::vector<in_addr> ipv4;
  std::vector<in6_addr> ipv6;
};

struct BrowseCallbacks {
  void (*added)(const PeerView &peer, void *user) = nullptr;
  void (*changed)(const PeerView &peer, void *user) = nullptr;
  void (*removed)(const PeerView &peer, void *user) = nullptr;
  void *user = nullptr;
};

struct BrowseConfig {
  std::string type;     // "_name._tcp" or "_name._udp"
  std::string subtype;  // "_sub" or empty
  std::string domain;   // "site.example" or "site.example."
  // "ADDR", "ADDR:PORT" or "[ADDR6]:PORT"; empty for the servers of resolv.conf.
  std::vector<std::string> servers;
  // Callbacks run on the thread that iterates it.
  GMainContext *context = nullptr;
  // Knobs for tests.
  unsigned min_refresh_ms = kMinRefreshMs;
  unsigned max_refresh_ms = kMaxRefreshMs;
  unsigned query_timeout_ms = 0;  // 0 for the resolver's default
  std::string resolv_conf;        // empty for /etc/resolv.conf
};

struct UnicastBrowse;

// Starts browsing from the context (no callback runs inside this call). Null with *error set
// when the configuration is unusable.
UnicastBrowse *unicast_browse_new(const BrowseConfig &config, const BrowseCallbacks &callbacks,
                                  std::string *error);

// No callback runs after this returns. Callable from any thread, also from inside a callback;
// from another thread while the context is being iterated it waits for the loop to take it down.
void unicast_browse_free(UnicastBrowse *b);

// Queries sent so far, for tests and benchmarks.
unsigned long unicast_browse_queries(UnicastBrowse *b);

// What the browse still waits for: 1 while the instance list has had no answer (nor failed),
// else the listed instances whose SRV, TXT or host addresses have had none yet. A record set
// that failed or timed out counts as settled; so does an instance with no usable SRV. On the
// context's thread.
size_t unicast_browse_unsettled(const UnicastBrowse *b);

}  // namespace lanpeek::unicast

#endif
