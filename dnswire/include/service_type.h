// SPDX-License-Identifier: MIT
// The rules for DNS-SD names that every face and backend applies, so that a service type, a
// subtype or a TXT record gets the same answer wherever it is given: the handles, the
// singleton (through its backend), the command and both backends of our own.
#ifndef LANPEEK_DNSWIRE_SERVICE_TYPE_H
#define LANPEEK_DNSWIRE_SERVICE_TYPE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dnswire {

// "_NAME._tcp" or "_NAME._udp" (RFC 6763 section 7): a service name of 1 to 62 bytes without
// a dot, a comma or a control byte (RFC 6763 asks for 15 letters, digits and hyphens, but
// longer names and underscores are in use, and daemons browse them); the protocol label in
// any letter case, as DNS compares names; one trailing dot allowed.
// Returns what is wrong, or nullptr for a valid type.
const char *service_type_problem(std::string_view type);

// A subtype label (RFC 6763 section 7.1): "_" and 1 to 62 more bytes, none of them a dot, a
// comma (dns_sd.h's separator) or a control byte. Returns what is wrong, or nullptr.
const char *subtype_problem(std::string_view label);

struct ServiceType {
  std::string type;  // "_NAME._tcp", without a trailing dot
  std::vector<std::string> subtypes;
};

// Reads "_NAME._tcp" or the subtype form "_SUB._sub._NAME._tcp" ("_sub" in any case); at most
// one subtype. Returns what is wrong, or nullptr with *out set.
const char *service_type_parse(std::string_view text, ServiceType *out);
// Reads dns_sd.h's form, "_NAME._tcp" or "_NAME._tcp,_SUB1,_SUB2", with at most max_subtypes
// subtypes. Returns what is wrong, or nullptr with *out set.
const char *regtype_parse(std::string_view text, size_t max_subtypes, ServiceType *out);
// dns_sd.h's form of a type and its subtypes.
std::string regtype_text(const ServiceType &type);

// True when the bytes are a run of length-prefixed strings that ends exactly where they end
// (an empty run is true); a last item that runs past the end makes the record unreadable.
bool txt_items_fit(const uint8_t *bytes, size_t length);

// The name a service takes when its own is held by another: "NAME (2)", then "NAME (3)" for
// "NAME (2)", as dns_sd.h client libraries rename (avahi's own rule, "NAME #2", is not used, so
// that every backend and face renames alike), within a DNS label's 63 bytes and without
// splitting a UTF-8 character.
std::string next_instance_name(const std::string &name);

}  // namespace dnswire

#endif
