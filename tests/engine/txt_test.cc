// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "engine/txt.h"

namespace {

using lanpeek_engine::txt_build;
using lanpeek_engine::txt_mac;
using lanpeek_engine::txt_parse;
using lanpeek_engine::txt_passes;

// Encodes each item as in a TXT record: one length byte, then the item's bytes, so "a=1" becomes
// 3, 'a', '=', '1'. An empty item becomes a lone zero byte. The length is cut to eight bits, so
// items must stay within 255 bytes.
std::vector<uint8_t> wire(std::initializer_list<std::string> items) {
  std::vector<uint8_t> out;
  for (const auto &item : items) {
    out.push_back(static_cast<uint8_t>(item.size()));
    out.insert(out.end(), item.begin(), item.end());
  }
  return out;
}

// The parsed items as one line of text. An item without a value prints as "b;" and one with an
// empty value as "c=;", so a parser that mixed up the two would be noticed.
std::string flat(const std::vector<uint8_t> &bytes) {
  std::string out;
  for (const auto &item : txt_parse(bytes.data(), bytes.size())) {
    out += item.key + (item.value ? "=" + *item.value : "") + ";";
  }
  return out;
}

TEST(Txt, ParsesAsRfc6763Says) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char *items;
  } cases[] = {
      {wire({"a=1", "b", "c="}), "a=1;b;c=;"},
      {wire({"Key=first", "KEY=second", "key"}), "Key=first;"},  // first wins, any case
      {wire({"=orphan", "", "x=1"}), "x=1;"},                    // items without a key
      {wire({"v=a=b"}), "v=a=b;"},                               // only the first '=' splits
      {{5, 'a', '=', '1'}, ""},                                  // truncated item
      {{}, ""},
  };
  for (const Case &c : cases) EXPECT_EQ(flat(c.bytes), c.items);
}

TEST(Txt, MacAndFilters) {
  auto items = [](std::initializer_list<std::string> l) {
    auto b = wire(l);
    return txt_parse(b.data(), b.size());
  };
  // The key matches in any case and the digits come back in upper case.
  EXPECT_EQ(txt_mac(items({"MacAddress=0a1b2c3d4e5f"})), "0A1B2C3D4E5F");
  // Eleven digits here, and below twelve characters of which the last is no hex digit: both give
  // an empty string, not part of an address.
  EXPECT_EQ(txt_mac(items({"macaddress=0a1b2c3d4e5"})), "");
  EXPECT_EQ(txt_mac(items({"macaddress=0a1b2c3d4e5g"})), "");

  // Each filter sets one criterion, so a failure points at one rule. The item "cam" does not pass
  // for "Cam-X", so products match whole, though in any case; "Floor" alone satisfies the two
  // keys, so one listed key is enough.
  lanpeek_engine::PeerFilter none, mac, products, keys;
  mac.require_mac = true;
  products.products = {"Cam-X", "Door"};
  keys.keys = {"zone", "floor"};
  const auto cam = items({"macaddress=021a2b3c4d5e", "PRODUCT=cam-x", "Floor=2"});
  const auto bare = items({"product=cam"});
  EXPECT_TRUE(txt_passes(none, bare));
  EXPECT_TRUE(txt_passes(mac, cam));
  EXPECT_FALSE(txt_passes(mac, bare));
  EXPECT_TRUE(txt_passes(products, cam));
  EXPECT_FALSE(txt_passes(products, bare));
  EXPECT_TRUE(txt_passes(keys, cam));
  EXPECT_FALSE(txt_passes(keys, bare));

  // A list given without entries rejects everything; no list at all filters nothing.
  lanpeek_engine::PeerFilter listed, absent;
  const char *const empty[] = {nullptr};
  lanpeek_engine::filter_set_list(&listed.products, &listed.products_listed, empty);
  lanpeek_engine::filter_set_list(&absent.products, &absent.products_listed, nullptr);
  EXPECT_FALSE(txt_passes(listed, cam));
  EXPECT_TRUE(txt_passes(absent, cam));
  // Cleared first, so that the rejection below comes from the empty key list and not from the
  // product list set above.
  listed = {};
  lanpeek_engine::filter_set_list(&listed.keys, &listed.keys_listed, empty);
  EXPECT_FALSE(txt_passes(listed, cam));
}

TEST(Txt, BuildRejectsWhatNoPeerCouldRead) {
  std::string out, why;
  const char *ok[] = {"a=1", "flag", nullptr};
  ASSERT_TRUE(txt_build(ok, &out, &why));
  // The literal is split after each length byte, because 'a' and 'f' are hex digits and would be
  // read as part of the escape.
  EXPECT_EQ(out, std::string("\x03"
                             "a=1\x04"
                             "flag"));
  ASSERT_TRUE(txt_build(nullptr, &out, &why));
  // No items still give one zero byte, the length of an empty string, rather than no data at all.
  EXPECT_EQ(out, std::string(1, '\0'));
  // 2 + 254 = 256 bytes, one more than a length byte can hold.
  const std::string long_item = "k=" + std::string(254, 'v');
  const char *too_long[] = {long_item.c_str(), nullptr};
  const char *no_key[] = {"=v", nullptr};
  EXPECT_FALSE(txt_build(too_long, &out, &why));
  EXPECT_FALSE(txt_build(no_key, &out, &why));
}

}  // namespace
