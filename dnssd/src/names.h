// SPDX-License-Identifier: MIT
// Argument checks, names and error codes of the dns_sd.h calls over avahi. Internal to
// liblanpeek-dnssd; none of these takes a lock.
#ifndef LANPEEK_DNSSD_NAMES_H
#define LANPEEK_DNSSD_NAMES_H

#include <dns_sd.h>

#include <string>
#include <vector>

#include "interface_check.h"

namespace lanpeek_dnssd {

DNSServiceErrorType map_avahi_error(int error);
// Avahi names carry no trailing dot; dns_sd.h callers may pass one, and get one back.
std::string without_dot(const char *text);
std::string with_dot(const char *text);
// The house's rule for a service type (dnswire/service_type.h), which every face applies too.
bool valid_type(const std::string &type);
// dns_sd.h names a browse of a subtype "_http._tcp,_printer"; Avahi browses
// "_printer._sub._http._tcp". Gives Avahi's form of regtype (no trailing dot), or false when
// the type or the subtype is malformed. dns_sd.h allows one subtype in a browse.
bool browse_type(const char *regtype, std::string *out);
// A registration's "_http._tcp,_s1,_s2": the type, and each subtype in Avahi's form.
bool register_type(const char *regtype, std::string *type, std::vector<std::string> *subtypes);
// The service type of a type Avahi reports, without its "_x._sub." prefix, with a dot.
std::string reported_type(const char *type);
// Empty means the default domain. False for an invalid name.
bool normalise_domain(const char *domain, std::string *out);
// Shared with the embedded engine.
using lanpeek_dnssd_common::check_interface;
using lanpeek_dnssd_common::out_of_resources;

}  // namespace lanpeek_dnssd

#endif
