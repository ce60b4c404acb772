// SPDX-License-Identifier: MIT
#include "engine/txt.h"

#include <glib.h>

#include <algorithm>
#include <cstring>

namespace lanpeek_engine {

std::vector<TxtItem> txt_parse(const uint8_t *bytes, size_t length, bool *truncated) {
  std::vector<TxtItem> items;
  size_t at = 0;
  if (truncated != nullptr)
    *truncated = false;
  while (bytes != nullptr && at < length) {
    const size_t n = bytes[at++];
    if (n > length - at) {
      if (truncated != nullptr)
        *truncated = true;
      break;  // a truncated last item is not an item
    }
    std::string_view item(reinterpret_cast<const char *>(bytes + at), n);
    at += n;
    const size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    if (key.empty() || txt_find(items, key) != nullptr)
      continue;
    TxtItem parsed;
    parsed.key = std::string(key);
    if (eq != std::string_view::npos)
      parsed.value = std::string(item.substr(eq + 1));
    items.push_back(std::move(parsed));
  }
  return items;
}

const TxtItem *txt_find(const std::vector<TxtItem> &items, std::string_view key) {
  for (const TxtItem &item : items) {
    if (item.key.size() == key.size() &&
        g_ascii_strncasecmp(item.key.data(), key.data(), key.size()) == 0)
      return &item;
  }
  return nullptr;
}

std::string txt_mac(const std::vector<TxtItem> &items) {
  const TxtItem *mac = txt_find(items, "macaddress");
  if (mac == nullptr || !mac->value || !mac_is_valid(*mac->value))
    return "";
  std::string digits = *mac->value;
  for (char &c : digits) c = g_ascii_toupper(c);
  return digits;
}

bool mac_is_valid(std::string_view text) {
  return text.size() == 12 &&
         std::all_of(text.begin(), text.end(), [](char c) { return g_ascii_isxdigit(c); });
}

void filter_set_list(std::vector<std::string> *list, bool *listed, const char *const *items) {
  list->clear();
  *listed = items != nullptr;
  for (const char *const *item = items; item != nullptr && *item != nullptr; ++item)
    list->emplace_back(*item);
}

bool txt_passes(const PeerFilter &filter, const std::vector<TxtItem> &items) {
  if (filter.require_mac && txt_mac(items).empty())
    return false;
  if (filter.keys_listed || !filter.keys.empty()) {
    bool any = false;
    for (const std::string &key : filter.keys) any = any || txt_find(items, key) != nullptr;
    if (!any)
      return false;
  }
  if (filter.products_listed || !filter.products.empty()) {
    const TxtItem *product = txt_find(items, "product");
    if (product == nullptr || !product->value || product->value->empty())
      return false;
    for (const std::string &want : filter.products) {
      if (g_ascii_strcasecmp(want.c_str(), product->value->c_str()) == 0 &&
          want.size() == product->value->size())
        return true;
    }
    return false;
  }
  return true;
}

bool txt_build(const char *const *items, std::string *out, std::string *why) {
  out->clear();
  for (const char *const *item = items; item != nullptr && *item != nullptr; ++item) {
    const size_t n = strlen(*item);
    if (n == 0 || **item == '=') {
      *why = "TXT item without a key";
      return false;
    }
    if (n > 255) {
      *why = "TXT item longer than 255 bytes";
      return false;
    }
    if (out->size() + 1 + n > 65535) {
      *why = "TXT record longer than 65535 bytes";
      return false;
    }
    out->push_back(static_cast<char>(n));
    out->append(*item, n);
  }
  // An empty TXT record is one empty string on the wire (RFC 6763 section 6.1).
  if (out->empty())
    out->push_back('\0');
  return true;
}

}  // namespace lanpeek_engine
