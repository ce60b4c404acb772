/* SPDX-License-Identifier: MIT */
// The reply queue of a DNSServiceRef, shared by the Avahi side (which fills it on the poll
// thread) and DNSServiceProcessResult (which empties it on the caller's thread). Internal to
// liblanpeek-dnssd; the unit tests drive it directly, as the poll thread would.
#ifndef LANPEEK_DNSSD_REF_H
#define LANPEEK_DNSSD_REF_H

#include <dns_sd.h>
#include <netinet/in.h>

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace lanpeek_dnssd {

enum class RefKind { browse, resolve, address, registration };

// Every field a reply of any kind can carry; each kind reads its own.
struct Reply {
  DNSServiceFlags flags = 0;  // without kDNSServiceFlagsMoreComing, added when delivered
  uint32_t interface = 0;
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  std::string name;  // instance name; resolve: full name; address: host name
  std::string type;  // resolve: target host
  std::string domain;
  uint16_t port = 0;  // network byte order
  std::string txt;
  sockaddr_in address{};
  sockaddr_in6 address6{};  // address: an IPv6 answer (sin6_family set) instead of address
  uint32_t ttl = 0;
};

struct Binding;

}  // namespace lanpeek_dnssd

struct _DNSServiceRef_t {
  lanpeek_dnssd::RefKind kind;
  int fd = -1;  // eventfd, readable exactly while a reply can be delivered
  void *callback = nullptr;
  void *context = nullptr;

  std::mutex mutex;
  // Guarded by mutex.
  std::deque<lanpeek_dnssd::Reply> replies;
  bool hold_last = false;  // the newest reply waits for the end of its batch
  bool signalled = false;  // the eventfd counter is non-zero
  int dispatching = 0;     // DNSServiceProcessResult calls inside a callback of this ref
  bool deallocated = false;
  bool poll_owned = false;  // handed to the poll thread, which has not let go of it yet

  // The poll thread's: written by the caller before the ref is handed over, then read and
  // written only on the poll thread, with the poll lock held.
  uint32_t interface = 0;
  std::string name, type, domain, host, txt;
  uint16_t port = 0;
  lanpeek_dnssd::Binding *binding = nullptr;  // the Avahi object, while one exists
  bool live = false;                          // in the set of refs that see daemon loss
  bool waiting = false;                       // in the start queue for an Avahi object
  bool freeing = false;                       // its free is in the batch being handled
  bool failed = false;                        // its terminal error reply has been queued
  bool batch_done = false;                    // address: Avahi has answered for now
  bool without_address = false;               // resolve: asked for the service alone
  unsigned resolve_restarts = 0;              // resolve: resolvers started again after that
  bool answered = false;                      // resolve: found once; the resolver watches
  bool no_auto_rename = false;                // registration: a conflict is an error
  bool ipv6 = false;                          // address: AAAA records instead of A
};

namespace lanpeek_dnssd {

// A ref with its eventfd and nothing on the Avahi side; nullptr if no descriptor is left.
DNSServiceRef ref_new(RefKind kind, void *callback, void *context);
// Queues a reply. With hold, it is not deliverable until another reply follows it or
// ref_release_held is called, so a batch's last reply can wait for the batch's end.
// Called with ref->mutex not held.
void ref_push(DNSServiceRef ref, Reply reply, bool hold);
// Records that a protocol reports (added) or no longer reports a key; true when the key
// appears for its first protocol or goes with its last, which is when callers hear of it.
bool presence_changed(std::unordered_map<std::string, unsigned> &seen, std::string key,
                      unsigned protocol, bool added);
// Makes a held reply deliverable. Called with ref->mutex not held.
void ref_release_held(DNSServiceRef ref);
// For a ref that never reached the poll thread. Called with no lock held.
void ref_destroy(DNSServiceRef ref);
// Before the ref's start is queued for the poll thread; from then on the poll thread keeps
// the ref alive until ref_release_from_poll. Called with ref->mutex not held.
void ref_hand_to_poll(DNSServiceRef ref);
// On the poll thread, once it has forgotten the ref. Called with ref->mutex not held.
void ref_release_from_poll(DNSServiceRef ref);
// The caller's side of DNSServiceRefDeallocate: no reply is delivered any more and the
// descriptor is closed. True when the poll thread still holds the ref and must be told.
// Called with ref->mutex not held.
bool ref_deallocate(DNSServiceRef ref);

}  // namespace lanpeek_dnssd

#endif
