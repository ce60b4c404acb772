// SPDX-License-Identifier: MIT
// What the browser and service handles share: argument checks and error reporting.
#ifndef LANPEEK_HANDLES_INTERNAL_H
#define LANPEEK_HANDLES_INTERNAL_H

#include <dns_sd.h>
#include <glib.h>

#include <cstdint>

namespace lanpeek_handles {

// Needs no lock. One DNS label of 1..63 bytes; a service label starts with '_'.
bool valid_label(const char *label, bool underscore);
// "_name._tcp" or "_name._udp" (a trailing dot is fine).
bool valid_service_type(const char *type);
bool valid_domain(const char *domain);
// NULL name means all interfaces (0). False with LANPEEK_ERROR_INTERFACE_UNKNOWN.
bool interface_index(const char *name, uint32_t *index, GError **error);
// Maps a DNS-SD error to a LANPEEK_ERROR code and sets error with what happened.
void set_dnssd_error(GError **error, DNSServiceErrorType code, const char *what);

}  // namespace lanpeek_handles

#endif
