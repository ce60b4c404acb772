/* SPDX-License-Identifier: MIT */
// Internals of the discovery unit that its unit tests reach directly. Nothing here is
// exported from liblanpeek.so.1 (the units are built with hidden visibility).
#ifndef LANPEEK_LANPEEK_INTERNAL_H
#define LANPEEK_LANPEEK_INTERNAL_H

#include <glib.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "discovery_run.h"
#include "engine/txt.h"
#include "peer_record.h"

namespace lanpeek_internal {

// What the module holds right now, read under the discovery lock.
struct DiscoveryState {
  bool thread = false;
  bool config = false;
  bool run = false;
  size_t requests = 0;
  size_t peers = 0;
  bool idle_timer = false;
  size_t resolves = 0;         // live resolves, one per instance at most
  size_t address_queries = 0;  // live address queries, one per peer at most
  size_t waiting = 0;          // instances waiting for a free request slot
  size_t retrying = 0;         // instances to be resolved again after a back-off
  bool browse_retry = false;   // the browse has ended and a new one is due
};
DiscoveryState discovery_state();

// A copy of one cached peer of the current run.
struct PeerInfo {
  bool found = false;
  std::string host_name;
  std::string ip_address;
  uint32_t ipv4_address = 0;
  uint32_t ipv4_link_local = 0;
  bool refresh_pending = false;
};
PeerInfo peer_info(const char *name);

// Runs fn with s_discovery_mutex held, so that a test can line up a callback behind it.
void with_discovery_lock(const std::function<void()> &fn);
// Called with s_discovery_mutex held: what an address change does (a new run replaces the
// current one), or only the stop.
void replace_run_locked();
void stop_run_locked();

}  // namespace lanpeek_internal

#endif
