// SPDX-License-Identifier: MIT
#include "engine/interfaces.h"

#include <net/if.h>

#include <cstdlib>
#include <cstring>

#include "lanpeek_browser.h"

namespace lanpeek_engine {

namespace {

// A NULL list runs the loop zero times and succeeds. On a bad entry the ones before it are already
// in out, so a false return leaves a partly filled list.
bool copy_list(const char *const *list, std::vector<std::string> *out, GError **error) {
  for (; list != nullptr && *list != nullptr; ++list) {
    const size_t n = strlen(*list);
    // IF_NAMESIZE counts the terminating NUL, so a text of exactly that length is already too
    // long.
    if (n == 0 || n >= IF_NAMESIZE) {
      g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                  "Not an interface name: \"%s\"", *list);
      return false;
    }
    out->emplace_back(*list);
  }
  return true;
}

bool entry_matches(const std::string &entry, uint32_t index, const char *name) {
  if (name != nullptr && entry == name)
    return true;
  char *end = nullptr;
  const unsigned long n = strtoul(entry.c_str(), &end, 10);
  // The whole entry has to be digits to count as an index: "3" matches index 3, while "3x" stops
  // at the x and matches nothing.
  return end != entry.c_str() && *end == '\0' && n == index;
}

bool any_matches(const std::vector<std::string> &entries, uint32_t index, const char *name) {
  for (const std::string &e : entries) {
    if (entry_matches(e, index, name))
      return true;
  }
  return false;
}

}  // namespace

bool interface_set_from(const char *single_name, const char *const *include,
                        const char *const *exclude, InterfaceSet *set, GError **error) {
  // Checked before the lists are cleared, so this failure leaves the set as it was.
  if (single_name != nullptr && include != nullptr) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                "An interface name and a list of interfaces exclude each other");
    return false;
  }
  set->include.clear();
  set->exclude.clear();
  return copy_list(include, &set->include, error) && copy_list(exclude, &set->exclude, error);
}

bool interface_set_allows(const InterfaceSet &set, uint32_t index) {
  if (set.all())
    return true;
  char buf[IF_NAMESIZE];
  // Index 0 has no name, so only an entry that reads as the number 0 matches it; a set with any
  // other include list refuses it.
  const char *name = index != 0 ? if_indextoname(index, buf) : nullptr;
  if (!set.include.empty() && !any_matches(set.include, index, name))
    return false;
  // Tested after the include list, so an interface named in both lists is refused.
  return !any_matches(set.exclude, index, name);
}

}  // namespace lanpeek_engine
