/* SPDX-License-Identifier: MIT */
// A DNSServiceRef of the Avahi client: the reply queue every backend's ref has (filled on the
// poll thread, emptied by DNSServiceProcessResult on the caller's thread) and what the poll
// thread keeps about its daemon object. Internal to liblanpeek-dnssd; the unit tests drive the
// queue directly, as the poll thread would.
#ifndef LANPEEK_DNSSD_REF_H
#define LANPEEK_DNSSD_REF_H

#include <dns_sd.h>
#include <netinet/in.h>

#include <string>
#include <vector>
#include <unordered_map>

#include "ref_delivery.h"

namespace lanpeek_dnssd {

using lanpeek_dnssd_common::RefKind;
using lanpeek_dnssd_common::Reply;

struct Binding;

}  // namespace lanpeek_dnssd

// The reply queue, its descriptor and its delivery are RefCore's; the rest is the Avahi side's.
struct _DNSServiceRef_t : lanpeek_dnssd_common::RefCore {
  // The poll thread's: written by the caller before the ref is handed over, then read and
  // written only on the poll thread, with the poll lock held.
  uint32_t interface = 0;
  std::string name, type, domain, host, txt;
  std::string address;  // registration: the host's address to publish with it ("" for none)
  std::vector<std::string> subtypes;  // registration: "_sub1._sub._svc._tcp", as avahi takes them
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
  bool once = false;                          // resolve: the first answer only is wanted
  bool by_call = false;                       // resolve: its object is a resolve call
  bool no_auto_rename = false;                // registration: a conflict is an error
  bool ipv6 = false;                          // address: AAAA records instead of A
};

namespace lanpeek_dnssd {

// A ref with its eventfd and nothing on the Avahi side; nullptr (errno set) if no memory or
// descriptor is left. Called with no lock held.
DNSServiceRef ref_new(RefKind kind, void *callback, void *context);
// Records that a protocol reports (added) or no longer reports a key; true when the key
// appears for its first protocol or goes with its last, which is when callers hear of it.
bool presence_changed(std::unordered_map<std::string, unsigned> &seen, std::string key,
                      unsigned protocol, bool added);

// The reply queue (ref_delivery.h): the poll thread fills it, with ref_hand_to_poll and
// ref_release_from_poll around its hold on the ref.
using lanpeek_dnssd_common::ref_deallocate;
using lanpeek_dnssd_common::ref_destroy;
using lanpeek_dnssd_common::ref_hand_to_poll;
using lanpeek_dnssd_common::ref_push;
using lanpeek_dnssd_common::ref_release_from_poll;
using lanpeek_dnssd_common::ref_release_held;

}  // namespace lanpeek_dnssd

#endif
