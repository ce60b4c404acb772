// SPDX-License-Identifier: MIT
// What the browser and service options share: the interface, by name or by index.
#ifndef LANPEEK_OPTIONS_INTERNAL_H
#define LANPEEK_OPTIONS_INTERNAL_H

#include <dns_sd.h>
#include <net/if.h>

#include <cstdint>

#include "handles_internal.h"
#include "lanpeek_browser.h"

namespace lanpeek_handles {

// Needs no lock. An interface named or given by index (not both), as its index; 0 for all.
inline bool interface_choice(const char *name, uint32_t given, uint32_t *index, GError **error) {
  if (given == 0)
    return interface_index(name, index, error);
  *index = 0;
  if (name != nullptr) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                "Set either interface_name or interface_index, not both");
    return false;
  }
  char buffer[IF_NAMESIZE];
  if (if_indextoname(given, buffer) == nullptr) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INTERFACE_UNKNOWN, "No interface of index %u",
                given);
    return false;
  }
  *index = given;
  return true;
}

// Needs no lock. The route bits (lanpeek_dnssd_ext.h) a handle's DNS-SD calls carry for its
// LANPEEK_BACKEND_* choice; a forced side is refused by a library that does not route, which
// has one side only.
bool backend_route(int backend, DNSServiceFlags *route, GError **error);

}  // namespace lanpeek_handles

#endif
