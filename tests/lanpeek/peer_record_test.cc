// SPDX-License-Identifier: MIT
// Turning a resolved TXT record into a peer-cache entry.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dnssd_double.h"
#include "engine/txt.h"
#include "lanpeek_internal.h"
#include "log_capture.h"

namespace {

using lanpeek_internal::PeerRecord;
using TxtMap = std::map<std::string, std::optional<std::string>>;

TxtMap txt_of(const PeerRecord *record) {
  TxtMap out;
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init(&iter, record->txt);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    out[static_cast<const char *>(key)] =
        value ? std::optional<std::string>(static_cast<const char *>(value)) : std::nullopt;
  }
  return out;
}

// The bytes end right where an inaccessible page begins, so that reading past the record's
// last value faults (inside GLib, too, where the sanitizers do not look).
struct GuardedBytes {
  explicit GuardedBytes(const std::vector<uint8_t> &bytes) {
    page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    map = static_cast<uint8_t *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(map + page, page, PROT_NONE);
    data = map + page - bytes.size();
    memcpy(data, bytes.data(), bytes.size());
  }
  ~GuardedBytes() { munmap(map, 2 * page); }
  GuardedBytes(const GuardedBytes &) = delete;
  GuardedBytes &operator=(const GuardedBytes &) = delete;
  size_t page;
  uint8_t *map;
  uint8_t *data;
};

struct BuildCase {
  const char *what;
  std::vector<std::string> items;
  const char *mac;
  const char *product;  // nullptr: none
  TxtMap txt;
};

TEST(PeerRecordTest, BuildsFieldsFromTxtItems) {
  const std::vector<BuildCase> cases = {
      {"all kinds",
       {"macaddress=a2B2c3D4e5F6", "product=Cam", "k=v", "bare"},
       "a2B2c3D4e5F6",
       "Cam",
       {{"k", "v"}, {"bare", std::nullopt}}},
      {"11-character mac",
       {"macaddress=a2b2c3d4e5f"},
       "",
       nullptr,
       {{"macaddress", "a2b2c3d4e5f"}}},
      {"13-character mac",
       {"macaddress=a2b2c3d4e5f6a"},
       "",
       nullptr,
       {{"macaddress", "a2b2c3d4e5f6a"}}},
      {"empty product", {"product="}, "", nullptr, {{"product", std::nullopt}}},
      {"bare product", {"product"}, "", nullptr, {{"product", std::nullopt}}},
      {"empty value", {"k="}, "", nullptr, {{"k", std::nullopt}}},
      {"mac last in the record",
       {"k=v", "macaddress=0223456789ab"},
       "0223456789ab",
       nullptr,
       {{"k", "v"}}},
      {"NUL inside the mac refuses it, the text before it stays",
       {std::string("macaddress=01234\0"
                    "6789ab",
                    23)},
       "",
       nullptr,
       {{"macaddress", "01234"}}},
      {"NUL inside another value", {std::string("k=ab\0c", 6)}, "", nullptr, {{"k", "ab"}}},
      {"keys compare without regard to case, kept as sent",
       {"MacAddress=a2b2c3d4e5f6", "PRODUCT=x", "Key=v"},
       "a2b2c3d4e5f6",
       "x",
       {{"Key", "v"}}},
      // RFC 6763 section 6.4: the filters read the first occurrence, so the record must too.
      {"first item wins",
       {"product=one", "product=two", "k=1", "K=2", "macaddress=161111111111",
        "MACADDRESS=222222222222"},
       "161111111111",
       "one",
       {{"k", "1"}}},
      {"a first MAC that is not one keeps a later one out",
       {"macaddress=1611", "macaddress=222222222222"},
       "",
       nullptr,
       {{"macaddress", "1611"}}},
      {"items without a key, or with a NUL in it, are ignored",
       {"=v", "=", std::string("macaddress\0x=222222222222", 25), "k=v"},
       "",
       nullptr,
       {{"k", "v"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> wire;
    for (const auto &item : c.items) {
      wire.push_back(static_cast<uint8_t>(item.size()));
      wire.insert(wire.end(), item.begin(), item.end());
    }
    GuardedBytes guarded(wire);
    PeerRecord *record = lanpeek_internal::peer_record_new_from_txt(
        "host.local", static_cast<uint16_t>(wire.size()), guarded.data);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->host_name, "host.local");
    EXPECT_STREQ(record->mac_address, c.mac);
    if (c.product) {
      EXPECT_STREQ(record->product, c.product);
    } else {
      EXPECT_EQ(record->product, nullptr);
    }
    EXPECT_EQ(txt_of(record), c.txt);
    EXPECT_EQ(record->ip_address[0], '\0');
    EXPECT_EQ(record->ipv4_address, 0u);
    EXPECT_EQ(record->refresh_source, 0u);
    lanpeek_internal::peer_record_free(record);
  }
}

TEST(PeerRecordTest, ValueCutAtANulIsLoggedAtDebug) {
  const std::vector<uint8_t> wire = dnssd_double::txt({std::string("k=ab\0c", 6), "j=cd"});
  log_capture::clear();
  PeerRecord *record = lanpeek_internal::peer_record_new_from_txt(
      "h", static_cast<uint16_t>(wire.size()), wire.data());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(log_capture::count(G_LOG_LEVEL_DEBUG, "TXT value holds a NUL byte; kept up to it"), 1u)
      << log_capture::dump();
  lanpeek_internal::peer_record_free(record);
}

TEST(PeerRecordTest, UnreadableRecordBuildsNothing) {
  // The second item claims more bytes than the record holds: such a record counts no items.
  const std::vector<uint8_t> overrun = {3, 'k', '=', 'v', 40, 'x'};
  const struct {
    const char *what;
    std::vector<uint8_t> bytes;
  } cases[] = {{"empty", {}}, {"item overruns the record", overrun}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    log_capture::clear();
    EXPECT_EQ(lanpeek_internal::peer_record_new_from_txt("h", static_cast<uint16_t>(c.bytes.size()),
                                                         c.bytes.data()),
              nullptr);
    EXPECT_EQ(log_capture::count(G_LOG_LEVEL_WARNING, "Not enough elements in txt records"), 1u)
        << log_capture::dump();
  }
  lanpeek_internal::peer_record_free(nullptr);
}

// A client library that counts the item it cannot read (ours counts none, above): the record
// is not built from the items before it, and the log says an item could not be read.
TEST(PeerRecordTest, ACountedItemThatCannotBeReadBuildsNothing) {
  const std::vector<uint8_t> bytes = {23,  'm', 'a', 'c', 'a', 'd', 'd', 'r', 'e',
                                      's', 's', '=', '0', '2', '1', 'A', '2', 'B',
                                      '3', 'C', '4', 'D', '5', 'E', 40,  'x'};
  bool truncated = false;
  const auto items = lanpeek_engine::txt_parse(bytes.data(), bytes.size(), &truncated);
  ASSERT_TRUE(truncated);
  ASSERT_EQ(items.size(), 1u);
  log_capture::clear();
  EXPECT_EQ(lanpeek_internal::peer_record_new_from_items("h", 2, items, truncated), nullptr);
  EXPECT_EQ(log_capture::count(G_LOG_LEVEL_WARNING, "Failed to retreive next record"), 1u)
      << log_capture::dump();
  EXPECT_EQ(log_capture::count(G_LOG_LEVEL_WARNING, "Not enough elements in txt records"), 0u);
  // The same items, all read: the record is built.
  PeerRecord *record = lanpeek_internal::peer_record_new_from_items("h", 1, items, false);
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->mac_address, "021A2B3C4D5E");
  lanpeek_internal::peer_record_free(record);
}

}  // namespace
