// SPDX-License-Identifier: MIT
// Argument checks, names and error codes of the dns_sd.h calls over avahi. Internal to
// liblanpeek-dnssd; none of these takes a lock.
#ifndef LANPEEK_DNSSD_NAMES_H
#define LANPEEK_DNSSD_NAMES_H

#include <dns_sd.h>

#include <string>

namespace lanpeek_dnssd {

// The name a registration takes after a conflict: "name (2)", then "name (3)", within 63 bytes.
std::string alternative_service_name(const std::string &name);
DNSServiceErrorType map_avahi_error(int error);
// Avahi names carry no trailing dot; dns_sd.h callers may pass one, and get one back.
std::string without_dot(const char *text);
std::string with_dot(const char *text);
bool valid_type(const std::string &type);
// Empty means the default domain. False for an invalid name.
bool normalise_domain(const char *domain, std::string *out);
// True, and logged, when error says the process ran out of descriptors or memory.
bool out_of_resources(int error);
DNSServiceErrorType check_interface(uint32_t interface);

}  // namespace lanpeek_dnssd

#endif
