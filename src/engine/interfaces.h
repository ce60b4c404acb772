// SPDX-License-Identifier: MIT
// A set of interfaces that a browse or a registration uses: those listed (none listed: every
// one) less those left out. An entry names an interface or gives its index in decimal; it is
// matched when a reply arrives, so an interface that appears later is used when it is allowed.
#ifndef LANPEEK_ENGINE_INTERFACES_H
#define LANPEEK_ENGINE_INTERFACES_H

#include <glib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lanpeek_engine {

struct InterfaceSet {
  std::vector<std::string> include;  // empty: every interface
  std::vector<std::string> exclude;
  bool all() const { return include.empty() && exclude.empty(); }
};

// Copies the NULL-terminated lists (either may be NULL). False with error set
// (LANPEEK_ERROR_INVALID_ARGUMENT) for an empty entry, one too long for an interface name, or
// an include list beside single_name (the options' one interface).
bool interface_set_from(const char *single_name, const char *const *include,
                        const char *const *exclude, InterfaceSet *set, GError **error);
// Whether the interface of that index (0: every interface, as DNS-SD says) is in the set.
// Names are those the interface has now; an interface that is gone matches by index only.
bool interface_set_allows(const InterfaceSet &set, uint32_t index);

}  // namespace lanpeek_engine

#endif
