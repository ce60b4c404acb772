// SPDX-License-Identifier: MIT
// TXT records as peers send them: items read once, keys matched without letter case and the
// first of equal keys winning (RFC 6763 section 6.4), and the filters that browsers apply.
#ifndef LANPEEK_ENGINE_TXT_H
#define LANPEEK_ENGINE_TXT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanpeek_engine {

struct TxtItem {
  std::string key;
  std::optional<std::string> value;  // none for a bare key; "" for "key="
};

// The items in wire order without later duplicates of a key. Items without a key (an empty
// string or one starting with '=') are skipped, as RFC 6763 says receivers must. A last item
// that runs past the end cannot be read: it is left out, and *truncated (when given) says so.
std::vector<TxtItem> txt_parse(const uint8_t *bytes, size_t length, bool *truncated = nullptr);
const TxtItem *txt_find(const std::vector<TxtItem> &items, std::string_view key);
// The "macaddress" value as 12 upper-case digits, or "" when it is not 12 hexadecimal digits.
std::string txt_mac(const std::vector<TxtItem> &items);
// Whether the text is a MAC as "macaddress" carries it: 12 hexadecimal digits.
bool mac_is_valid(std::string_view text);

struct PeerFilter {
  bool require_mac = false;
  std::vector<std::string> products;  // empty: any, unless listed
  std::vector<std::string> keys;      // empty: any, unless listed
  // A list given with no entries matches nothing: lanpeek_init tells "no filter" (NULL) from
  // an empty list, and its callers rely on that.
  bool products_listed = false;
  bool keys_listed = false;
};
// The filter of a NULL-terminated list as lanpeek_init takes it: NULL is no filter.
void filter_set_list(std::vector<std::string> *list, bool *listed, const char *const *items);
bool txt_passes(const PeerFilter &filter, const std::vector<TxtItem> &items);

// Builds TXT bytes from "key=value" or "key" items; false (with why) on an empty key, an item
// over 255 bytes or a record over 65535 bytes.
bool txt_build(const char *const *items, std::string *out, std::string *why);

}  // namespace lanpeek_engine

#endif
