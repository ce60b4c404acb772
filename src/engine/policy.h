// SPDX-License-Identifier: MIT
// What one face of discovery decides for itself over the shared steps of pipeline.h: a plain
// record of figures and modes, one per face, so that the browse machinery reads its limits,
// orders, time-outs and back-offs from the face that started it instead of from constants of
// its own. The handle face's record is kHandlePolicy; the singleton's is kSingletonPolicy.
#ifndef LANPEEK_ENGINE_POLICY_H
#define LANPEEK_ENGINE_POLICY_H

#include <glib.h>

#include <cstddef>

namespace lanpeek_engine {

// A doubling back-off: first seconds, then twice the last, up to max (backoff_next).
struct Backoff {
  guint first = 1;
  guint max = 1;
};

// Which requests count against a face's in-flight limit.
enum class InFlight {
  Resolves,     // resolves in flight per browse; answered ones kept as watches do not count
  AllRequests,  // every request of the run: its browse, resolves and address queries
};

// Which waiting instance gets the next free slot.
enum class WaitOrder {
  OldestFirst,  // in the order the browse reported them
  NewestFirst,  // so that a flood of names cannot keep a peer that came after it waiting
};

// What a resolve does once answered.
enum class ResolveMode {
  Watch,        // stays open (within the watch limit), so changes arrive as events
  FirstAnswer,  // ends at its first answer
};

// Who asks for a peer's address.
enum class AddressMode {
  SharedPerHost,  // one query per host, family and interface, shared by the host's peers
  PerPeer,        // one query per peer, IPv4 only, routable addresses over link-local ones
};

// When a peer's address is asked for again, and what its TTL ending means.
enum class RefreshMode {
  BeforeExpiry,  // resolve again at 80 % of the TTL, forget the address at 100 %
  AtTtl,         // ask again at the TTL; the address stays until an answer replaces it
};

struct BrowsePolicy {
  // In-flight limits and what counts.
  size_t max_in_flight = 0;
  InFlight counts = InFlight::Resolves;
  // Instances waiting for a slot: their order and bound (0: as many as the browse has peers).
  WaitOrder waiting_order = WaitOrder::OldestFirst;
  size_t max_waiting = 0;
  // At the limit, the oldest request unanswered for this long gives its slot to waiting work;
  // 0: no request gives way (a resolve ends at its own time-out instead).
  gint64 give_way_us = 0;
  ResolveMode resolve_mode = ResolveMode::Watch;
  guint resolve_timeout_seconds = 0;  // 0: the client's own deadline
  Backoff resolve_retry;              // {0, 0}: a failed resolve waits for the browse
  AddressMode address_mode = AddressMode::SharedPerHost;
  guint address_timeout_seconds = 0;
  guint other_family_grace_seconds = 0;  // after the other family answered
  RefreshMode refresh_mode = RefreshMode::BeforeExpiry;
  guint refresh_defer_seconds = 0;  // a refresh that finds no free slot asks again after this
  Backoff browse_retry;
  // The browse starts again after this long without news; 0: never.
  guint idle_restart_seconds = 0;
  // After the daemon returns, peers it does not report again within this long are gone.
  guint stale_grace_seconds = 0;
  size_t max_peers = 0;  // 0: no cap
};

// The handle face: 32 resolves in flight per browser, the rest waiting in order; answered
// resolves kept open as watches; one address query per host with a 10 s time-out; refresh at
// 80 % of the TTL and expiry at 100 %; the browse retried after 1 to 30 s; 1,024 peers.
inline constexpr BrowsePolicy kHandlePolicy = {
    .max_in_flight = 32,
    .counts = InFlight::Resolves,
    .waiting_order = WaitOrder::OldestFirst,
    .max_waiting = 0,
    .give_way_us = 0,
    .resolve_mode = ResolveMode::Watch,
    .resolve_timeout_seconds = 10,
    .resolve_retry = {0, 0},
    .address_mode = AddressMode::SharedPerHost,
    .address_timeout_seconds = 10,
    .other_family_grace_seconds = 2,
    .refresh_mode = RefreshMode::BeforeExpiry,
    .refresh_defer_seconds = 0,
    .browse_retry = {1, 30},
    .idle_restart_seconds = 0,
    .stale_grace_seconds = 10,
    .max_peers = 1024,
};

// The singleton's run. Our client allows itself 512 daemon objects for the whole process;
// discovery keeps to half, so that registrations always find room, and each instance holds at
// most one resolve and one address query. A responder answers from its cache or within a few
// hundred milliseconds (RFC 6762 section 6), so only requests nobody answers give way after
// 2 s. The daemon reports only what its cache holds, 16,384 entries where it is tuned for large
// LANs, so a LAN the daemon can hold never loses a waiting instance. A resolve that gave way or
// went unanswered is tried again after 2 to 64 s, a peer the daemon knows never given up. An
// address query nobody answers (a host without an A record sends nothing) ends after twice
// the host-record TTL of 120 s.
inline constexpr BrowsePolicy kSingletonPolicy = {
    .max_in_flight = 256,
    .counts = InFlight::AllRequests,
    .waiting_order = WaitOrder::NewestFirst,
    .max_waiting = 16384,
    .give_way_us = 2 * G_USEC_PER_SEC,
    .resolve_mode = ResolveMode::FirstAnswer,
    .resolve_timeout_seconds = 0,
    .resolve_retry = {2, 64},
    .address_mode = AddressMode::PerPeer,
    .address_timeout_seconds = 240,
    .other_family_grace_seconds = 0,
    .refresh_mode = RefreshMode::AtTtl,
    .refresh_defer_seconds = 5,
    .browse_retry = {1, 32},
    .idle_restart_seconds = 600,
    .stale_grace_seconds = 0,
    .max_peers = 0,
};

}  // namespace lanpeek_engine

#endif
