// SPDX-License-Identifier: MIT
// Peers from the network through discovery on the DNS-SD and libnet doubles: browse, resolve
// reply with the fuzzer's TXT bytes, filters, peer cache, address reply, and the list, by-MAC
// and by-IP snapshots. Every snapshot item must carry what the TXT record says under RFC 6763
// section 6.4 (the first occurrence of a key, compared without regard to case), which is also
// what the filters read.
//
// Input: one byte of filter choice, then per peer: a name length and name, a TXT length (two
// bytes) and the TXT bytes, and a byte of flags (bit 0: MoreComing on the resolve reply; bit 1:
// an address reply; bit 2: a browse removal afterwards; the rest: the address's last octet).

#include <dns_sd.h>
#include <glib.h>
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dnssd_double.h"
#include "lanpeek.h"
#include "lanpeek_internal.h"
#include "libnet_double.h"
#include "manual_clock.h"

namespace {

using dnssd_double::Kind;

constexpr uint32_t kInterface = 7;
constexpr size_t kMaxPeers = 12;

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "peer builder: %s\n", what);
    abort();
  }
}

// Warnings are what hostile input earns; a critical is a broken call inside the library.
GLogWriterOutput quiet_writer(GLogLevelFlags level, const GLogField *, gsize, gpointer) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
    abort();
  return G_LOG_WRITER_HANDLED;
}

struct Reader {
  const uint8_t *data;
  size_t size;
  uint8_t byte() {
    if (size == 0)
      return 0;
    --size;
    return *data++;
  }
  std::vector<uint8_t> bytes(size_t n) {
    n = n < size ? n : size;
    std::vector<uint8_t> out(data, data + n);
    data += n;
    size -= n;
    return out;
  }
};

// Every reply queued so far handled, and the dispatch that handled the last one over.
void settle() {
  while (!dnssd_double::all_delivered()) std::this_thread::yield();
  lanpeek_internal::discovery_state();
}

std::optional<std::string> txt_value(const std::vector<uint8_t> &txt, const char *key) {
  uint8_t length = 0;
  const void *value =
      TXTRecordGetValuePtr(static_cast<uint16_t>(txt.size()), txt.data(), key, &length);
  if (value == nullptr)
    return std::nullopt;
  return std::string(static_cast<const char *>(value), length);
}

bool is_mac(const std::optional<std::string> &text) {
  if (!text || text->size() != 12)
    return false;
  for (char c : *text) {
    if (!g_ascii_isxdigit(c))
      return false;
  }
  return true;
}

struct Expected {
  std::vector<uint8_t> txt;
  std::string mac;                     // upper case
  std::optional<std::string> product;  // none when absent or empty
  std::string ip;
};

void check_item(const lanpeek_delivery_item *item, const Expected &peer) {
  check(peer.mac == item->mac_address, "MAC is the first macaddress, as filtered");
  if (peer.product)
    check(item->product != nullptr && *peer.product == item->product, "product is the first");
  else
    check(item->product == nullptr, "no product");
  check(peer.ip == item->ip_address, "address");
  check(item->txt != nullptr, "txt table");

  const auto txt_len = static_cast<uint16_t>(peer.txt.size());
  std::set<std::string> folded;
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init(&iter, item->txt);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    const auto *k = static_cast<const char *>(key);
    check(*k != '\0', "no empty key");
    std::string lower(k);
    for (char &c : lower) c = g_ascii_tolower(c);
    check(folded.insert(lower).second, "one entry per key, whatever its case");
    check(TXTRecordContainsKey(txt_len, peer.txt.data(), k), "every key was sent");
    check(g_ascii_strcasecmp(k, "macaddress") != 0, "the MAC is not repeated in txt");
    const std::optional<std::string> sent = txt_value(peer.txt, k);
    if (value == nullptr) {
      check(!sent || sent->empty() || (*sent)[0] == '\0', "bare or empty value");
    } else {
      check(sent && std::string(sent->c_str()) == static_cast<const char *>(value),
            "value is the first, up to a NUL");
    }
  }
}

void run(Reader in) {
  const uint8_t choice = in.byte();
  char cam[] = "cam", door[] = "Door", k[] = "k", mac_key[] = "MacAddress";
  char *products[] = {cam, door, nullptr};
  char *keys[] = {k, mac_key, nullptr};
  check(lanpeek_init(nullptr, nullptr, (choice & 1) ? products : nullptr,
                     (choice & 2) ? keys : nullptr) == 0,
        "init");
  check(lanpeek_discover() == nullptr, "first snapshot is empty");
  const DNSServiceRef browse = dnssd_double::last_ref(Kind::Browse).ref;
  check(browse != nullptr, "browsing");

  std::map<std::string, Expected> expected;
  std::set<std::string> names;
  for (size_t i = 0; i < kMaxPeers && in.size > 0; ++i) {
    std::vector<uint8_t> raw_name = in.bytes(in.byte() % 32);
    std::string name(raw_name.begin(), raw_name.end());
    for (char &c : name) c = c == '\0' ? '?' : c;
    const size_t txt_length = (in.byte() | (in.byte() << 8)) % 2048;
    const std::vector<uint8_t> txt = in.bytes(txt_length);
    const uint8_t flags = in.byte();
    // A name seen again updates the cached peer instead of building it; the model keeps to
    // first announcements.
    if (!names.insert(name).second)
      continue;

    const std::string host = "h" + std::to_string(i) + ".local";
    dnssd_double::queue_browse(browse, kDNSServiceFlagsAdd, kInterface, 0, name);
    settle();
    const dnssd_double::RefInfo resolve = dnssd_double::last_ref(Kind::Resolve);
    check(resolve.ref != nullptr && resolve.name == name, "a resolve for each added instance");
    dnssd_double::queue_resolve(resolve.ref, (flags & 1) ? kDNSServiceFlagsMoreComing : 0,
                                kInterface, 0, host, txt);
    settle();

    DNSServiceRef query = nullptr;
    for (const auto &info : dnssd_double::live_refs(Kind::AddrInfo)) {
      if (info.name == host)
        query = info.ref;
    }
    const std::optional<std::string> mac = txt_value(txt, "macaddress");
    const std::optional<std::string> product = txt_value(txt, "product");
    // A record torn by an item that runs past its end builds no peer, whatever the lookups
    // found before the tear.
    bool wanted = is_mac(mac) && TXTRecordGetCount(static_cast<uint16_t>(txt.size()), txt.data());
    if (choice & 1) {
      wanted = wanted && product &&
               (g_ascii_strcasecmp(product->c_str(), "cam") == 0 ||
                g_ascii_strcasecmp(product->c_str(), "door") == 0) &&
               product->find('\0') == std::string::npos;
    }
    if (choice & 2) {
      const auto len = static_cast<uint16_t>(txt.size());
      wanted = wanted && (TXTRecordContainsKey(len, txt.data(), "k") ||
                          TXTRecordContainsKey(len, txt.data(), "MacAddress"));
    }
    check((query != nullptr) == wanted, "an address query exactly for a wanted peer");
    if (query == nullptr || !(flags & 2))
      continue;
    const std::string ip = "198.18." + std::to_string(i) + "." + std::to_string(flags >> 3);
    dnssd_double::queue_addr(query, kDNSServiceFlagsAdd, kInterface, 0, ip, 120);
    settle();
    std::string upper = *mac;
    for (char &c : upper) c = g_ascii_toupper(c);
    Expected peer{txt, upper, std::nullopt, ip};
    if (product && !product->empty())
      peer.product = std::string(product->c_str());
    expected[name] = peer;
    if (flags & 4) {
      // Gone again: the cache drops it with its address query and refresh timer.
      dnssd_double::queue_browse(browse, 0, kInterface, 0, name);
      settle();
      expected.erase(name);
    }
  }

  GList *list = lanpeek_discover();
  check(g_list_length(list) == expected.size(), "list holds every addressed peer");
  std::set<std::string> macs, ips;
  for (GList *l = list; l; l = l->next) {
    const auto *item = static_cast<const lanpeek_delivery_item *>(l->data);
    auto it = expected.find(item->name);
    check(it != expected.end(), "only expected peers");
    check_item(item, it->second);
    macs.insert(item->mac_address);
    ips.insert(item->ip_address);
  }
  const struct {
    int by_mac;
    size_t size;
  } hashes[] = {{1, macs.size()}, {0, ips.size()}};
  for (const auto &h : hashes) {
    GHashTable *table = lanpeek_discover_hash(h.by_mac);
    check(table != nullptr && g_hash_table_size(table) == h.size, "one entry per MAC or address");
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, table);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
      const auto *item = static_cast<const lanpeek_delivery_item *>(value);
      check(g_strcmp0(static_cast<const char *>(key),
                      h.by_mac ? item->mac_address : item->ip_address) == 0,
            "keyed by its own MAC or address");
      auto it = expected.find(item->name);
      check(it != expected.end(), "hash holds only expected peers");
      check_item(item, it->second);
    }
    g_hash_table_destroy(table);
  }
  g_list_free_full(list, [](gpointer p) {
    lanpeek_delivery_item_free(static_cast<lanpeek_delivery_item *>(p));
  });
  lanpeek_destroy();
  check(dnssd_double::live_refs().empty(), "no DNS-SD operation outlives discovery");
  check(manual_clock::pending() == 0, "no timer outlives discovery");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_log_set_writer_func(quiet_writer, nullptr, nullptr);
  manual_clock::enable();
  libnet_double::set_active_devices({std::string("eth0")});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(Reader{data, size});
  return 0;
}
