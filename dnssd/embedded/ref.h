// SPDX-License-Identifier: MIT
// A DNSServiceRef of the embedded engine: its reply queue (filled by the engine under the
// engine lock, emptied by DNSServiceProcessResult on the caller's thread) and what the engine
// keeps about it.
#ifndef LANPEEK_MDNS_REF_H
#define LANPEEK_MDNS_REF_H

#include <dns_sd.h>
#include <netinet/in.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "dnswire.h"

namespace lanpeek_mdns {

enum class RefKind { browse, resolve, address, registration };

struct Reply {
  DNSServiceFlags flags = 0;  // without kDNSServiceFlagsMoreComing, added when delivered
  uint32_t interface = 0;
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  std::string name;  // browse: instance; resolve: full name; address: host; register: instance
  std::string type;  // browse, register: the type; resolve: target host
  std::string domain;
  uint16_t port = 0;  // network byte order
  std::string txt;
  sockaddr_in6 address{};  // sockaddr_in or sockaddr_in6, by its family
  uint32_t ttl = 0;
};

struct Entity;

// A ref whose caller does not read its replies holds at most this many. Past it the queue is
// folded to what the caller needs to know (the latest reply of a resolve, a registration, an
// address; a browse's instance that came and went is nothing), and if that is not enough the
// oldest are dropped, counted and logged. It is above the cache's record cap, so that a
// browse of a full cache fits whole however late its caller reads.
constexpr size_t kReplyCap = 16384;

}  // namespace lanpeek_mdns

struct _DNSServiceRef_t {
  lanpeek_mdns::RefKind kind;
  int fd = -1;  // eventfd, readable exactly while a reply is queued
  void *callback = nullptr;
  void *context = nullptr;

  std::mutex mutex;
  // Guarded by mutex.
  std::deque<lanpeek_mdns::Reply> replies;
  bool signalled = false;
  int dispatching = 0;
  bool deallocated = false;
  uint64_t dropped = 0;  // replies dropped past kReplyCap

  // Guarded by the engine lock; set before the ref is handed to the engine.
  uint32_t interface = 0;
  DNSServiceFlags flags = 0;
  uint32_t protocols = 0;  // address: kDNSServiceProtocol_IPv4 | _IPv6
  dnswire::Name name;      // browse: type.domain; resolve: the instance; address: the host
  std::string label;       // registration: the instance label asked for
  dnswire::Name type;      // registration, browse: type.domain (without any subtype)
  std::vector<std::string> subtypes;  // registration
  dnswire::Name host;                 // registration: the SRV target; empty for our own host name
  uint16_t port = 0;                  // registration, network byte order
  std::string txt;                    // registration
  lanpeek_mdns::Entity *entity = nullptr;  // registration, while the engine holds it
  bool in_engine = false;
};

namespace lanpeek_mdns {

// nullptr if no descriptor is left. Called with no lock held.
DNSServiceRef ref_new(RefKind kind, void *callback, void *context);
// Queues replies as one batch, so that all but the last carry MoreComing; bounded by
// kReplyCap. Called with ref->mutex not held.
void ref_push(DNSServiceRef ref, std::deque<Reply> &&batch);
// Called with no lock held; the ref is in no engine table any more.
void ref_destroy(DNSServiceRef ref);

}  // namespace lanpeek_mdns

#endif
