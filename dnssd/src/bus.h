// SPDX-License-Identifier: MIT
// The daemon's service resolvers over a D-Bus connection of our own, with the calls sent
// without waiting: a creation's reply and the resolver's signals come back later on the poll
// thread, and a free is sent without waiting for its reply at all. Internal to
// liblanpeek-dnssd; everything here runs on the poll thread with the poll lock held.
#ifndef LANPEEK_DNSSD_BUS_H
#define LANPEEK_DNSSD_BUS_H

#include <avahi-common/address.h>
#include <avahi-common/watch.h>

#include <cstdint>
#include <string>

namespace lanpeek_dnssd {

struct Binding;
struct BusResolver;

// Makes the poll thread the owner of the context that the connection's replies and signals
// are dispatched on, and has the poll run that context when it has work. On the poll thread,
// once, before any other call here.
void bus_attach(const AvahiPoll *api);
// Creations sent and not yet answered. They never exceed kBusMaxPending.
unsigned bus_pending();
constexpr unsigned kBusMaxPending = 100;
// Asks the daemon for a resolver whose events go to owner; nullptr when no connection can be
// had, and the caller takes another way.
BusResolver *bus_resolver_new(Binding *owner, int interface, const char *name, const char *type,
                              const char *domain, uint32_t flags);
// The owner lets go: the resolver is freed on the daemon once it has its path, and no event
// reaches the owner any more.
void bus_resolver_free(BusResolver *resolver);
// Runs what the connection has delivered already.
void bus_dispatch();

// The events, defined by the client. The answer to a creation: AVAHI_OK or Avahi's error,
// after which the resolver is gone for the owner (bus_resolver_free must not follow).
void bus_resolver_created(Binding *owner, int avahi_error);
void bus_resolver_found(Binding *owner, int interface, const char *name, const char *type,
                        const char *domain, const char *host, const AvahiAddress *address,
                        uint16_t port, std::string txt);
void bus_resolver_failed(Binding *owner, int avahi_error);

}  // namespace lanpeek_dnssd

#endif
