// SPDX-License-Identifier: MIT
// What the browser and service handles share: argument checks and error reporting.
#ifndef LANPEEK_HANDLES_INTERNAL_H
#define LANPEEK_HANDLES_INTERNAL_H

#include <dns_sd.h>
#include <glib.h>

#include <cstdint>

#include "service_type.h"

namespace lanpeek_handles {

// Needs no lock. A service type as every face reads it (dnswire's rules): "_NAME._tcp" or
// "_SUB._sub._NAME._tcp", then the subtypes listed (NULL-terminated, may be NULL), duplicates
// dropped; more than max_subtypes in all is refused. False with LANPEEK_ERROR_INVALID_ARGUMENT.
bool read_service_type(const char *type, const char *const *subtypes, size_t max_subtypes,
                       dnswire::ServiceType *out, GError **error);
bool valid_domain(const char *domain);
// Needs no lock. Whether address (IPv4 or IPv6 text) may be published for host: false, with
// *error set, without a host or for text that is not an address.
bool valid_host_address(const char *host, const char *address, GError **error);
// NULL name means all interfaces (0). False with LANPEEK_ERROR_INTERFACE_UNKNOWN.
bool interface_index(const char *name, uint32_t *index, GError **error);
// Maps a DNS-SD error to a LANPEEK_ERROR code and sets error with what happened.
void set_dnssd_error(GError **error, DNSServiceErrorType code, const char *what);

}  // namespace lanpeek_handles

#endif
