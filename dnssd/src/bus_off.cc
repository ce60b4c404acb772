// SPDX-License-Identifier: MIT
// The resolvers' pipelined D-Bus path when it is not built in (-DLANPEEK_DNSSD_PIPELINED=OFF,
// the default): every resolver goes through avahi-client, and the library does not link GIO.
#include "bus.h"

namespace lanpeek_dnssd {

void bus_attach(const AvahiPoll *) {}
unsigned bus_pending() {
  return 0;
}
BusResolver *bus_resolver_new(Binding *, int, const char *, const char *, const char *,
                              uint32_t) {
  return nullptr;
}
// Never reached: no resolver is ever made on the bus.
void bus_resolver_free(BusResolver *) {}
void bus_dispatch() {}

}  // namespace lanpeek_dnssd
