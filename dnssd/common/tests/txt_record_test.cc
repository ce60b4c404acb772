// SPDX-License-Identifier: MIT
#include <dns_sd.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Owns a TXTRecordRef for the length of a test.
struct Txt {
  TXTRecordRef ref;
  // With no buffer passed, the record starts at capacity 0 and owns its storage: the first
  // successful set allocates it, and the destructor frees it.
  Txt() { TXTRecordCreate(&ref, 0, nullptr); }
  ~Txt() { TXTRecordDeallocate(&ref); }
  DNSServiceErrorType set(const char *key, const char *value) {
    // A null value makes a bare key, while "" makes "key=", so the null must reach the library as
    // it is. The length is cut to one byte, so a value of 256 characters would be passed as 0;
    // keep values here to 255 or fewer.
    return TXTRecordSetValue(&ref, key, value ? static_cast<uint8_t>(strlen(value)) : 0, value);
  }
  std::string bytes() const {
    return std::string(static_cast<const char *>(TXTRecordGetBytesPtr(&ref)),
                       TXTRecordGetLength(&ref));
  }
};

// Builds the expected bytes apart from the library under test: {"a=1", "b"} becomes 3, 'a', '=',
// '1', 1, 'b'. An item must stay within 255 bytes, or its length byte wraps.
std::string wire(std::initializer_list<std::string> items) {
  std::string out;
  for (const auto &item : items) {
    out += static_cast<char>(item.size());
    out += item;
  }
  return out;
}

TEST(TxtRecord, BuildsItemsInInsertionOrder) {
  struct Case {
    const char *name;
    const char *key;
    const char *value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"bare key", "flag", nullptr, wire({"flag"})},
      {"empty value", "key", "", wire({"key="})},
      {"value", "macaddress", "02AABBCCDDEE", wire({"macaddress=02AABBCCDDEE"})},
  };
  for (const auto &c : cases) {
    Txt txt;
    ASSERT_EQ(txt.set(c.key, c.value), kDNSServiceErr_NoError) << c.name;
    EXPECT_EQ(txt.bytes(), c.expected) << c.name;
  }

  // Items of different shapes in one record show that each set appends after the last and that a
  // bare key leaves its neighbours intact.
  Txt txt;
  ASSERT_EQ(txt.set("a", "1"), kDNSServiceErr_NoError);
  ASSERT_EQ(txt.set("b", nullptr), kDNSServiceErr_NoError);
  ASSERT_EQ(txt.set("c", "3"), kDNSServiceErr_NoError);
  EXPECT_EQ(txt.bytes(), wire({"a=1", "b", "c=3"}));
}

TEST(TxtRecord, ItemLengthLimitAndInvalidKeys) {
  struct Case {
    const char *name;
    std::string key;
    size_t value_len;
    DNSServiceErrorType expected;
  };
  // One length byte: "key=value" may take 255 bytes, no more.
  const std::vector<Case> cases = {
      {"item of 255", "k", 253, kDNSServiceErr_NoError},
      {"item of 256", "k", 254, kDNSServiceErr_Invalid},
      {"value of 255", "k", 255, kDNSServiceErr_Invalid},
      {"key with =", "a=b", 1, kDNSServiceErr_Invalid},
      {"empty key", "", 1, kDNSServiceErr_Invalid},
      {"control char in key", "a\tb", 1, kDNSServiceErr_Invalid},
  };
  for (const auto &c : cases) {
    Txt txt;
    // The item is key, '=' and value: 1 + 1 + 253 = 255 fits, one more byte does not, though the
    // value alone would still fit its uint8_t size.
    const std::string value(c.value_len, 'v');
    EXPECT_EQ(
        TXTRecordSetValue(&txt.ref, c.key.c_str(), static_cast<uint8_t>(c.value_len), value.data()),
        c.expected)
        << c.name;
    // Key and length are checked before anything is written, so a refused set leaves the new
    // record empty.
    if (c.expected != kDNSServiceErr_NoError) {
      EXPECT_EQ(TXTRecordGetLength(&txt.ref), 0) << c.name;
    }
  }
}

TEST(TxtRecord, RemovalChecksItsKeyAsSettingDoes) {
  Txt txt;
  ASSERT_EQ(txt.set("zz", ""), kDNSServiceErr_NoError);
  ASSERT_EQ(txt.set("k", "v"), kDNSServiceErr_NoError);
  for (const char *key : {"zz=", "", "z\tz"}) {
    EXPECT_EQ(TXTRecordRemoveValue(&txt.ref, key), kDNSServiceErr_Invalid) << key;
  }
  EXPECT_EQ(txt.bytes(), wire({"zz=", "k=v"}));
  // Null is tested before the key's characters are, hence BadParam and not the Invalid that an
  // empty key gets.
  EXPECT_EQ(TXTRecordRemoveValue(&txt.ref, nullptr), kDNSServiceErr_BadParam);
}

TEST(TxtRecord, ReplacingAKeyKeepsOneItemWhateverItsCase) {
  Txt txt;
  ASSERT_EQ(txt.set("product", "old"), kDNSServiceErr_NoError);
  ASSERT_EQ(txt.set("other", "x"), kDNSServiceErr_NoError);
  ASSERT_EQ(txt.set("PRODUCT", "new"), kDNSServiceErr_NoError);
  EXPECT_EQ(TXTRecordGetCount(TXTRecordGetLength(&txt.ref), TXTRecordGetBytesPtr(&txt.ref)), 2);
  // Replacing removes the old item and appends the new one, so the key moves to the end and takes
  // the spelling of the latest call.
  EXPECT_EQ(txt.bytes(), wire({"other=x", "PRODUCT=new"}));
  EXPECT_EQ(TXTRecordRemoveValue(&txt.ref, "Other"), kDNSServiceErr_NoError);
  EXPECT_EQ(TXTRecordRemoveValue(&txt.ref, "other"), kDNSServiceErr_NoSuchKey);
  EXPECT_EQ(txt.bytes(), wire({"PRODUCT=new"}));
}

TEST(TxtRecord, CallerBufferTooSmallMovesToTheHeap) {
  // "a=1" takes 4 of the 8 bytes with its length byte. The second item takes 1 + 17 more, 22 in
  // all, so the capacity doubles from 8 to 32 in a new heap block.
  char small[8];
  TXTRecordRef ref;
  TXTRecordCreate(&ref, sizeof small, small);
  ASSERT_EQ(TXTRecordSetValue(&ref, "a", 1, "1"), kDNSServiceErr_NoError);
  EXPECT_EQ(TXTRecordGetBytesPtr(&ref), static_cast<const void *>(small));
  ASSERT_EQ(TXTRecordSetValue(&ref, "longer", 10, "0123456789"), kDNSServiceErr_NoError);
  EXPECT_NE(TXTRecordGetBytesPtr(&ref), static_cast<const void *>(small));
  EXPECT_EQ(
      std::string(static_cast<const char *>(TXTRecordGetBytesPtr(&ref)), TXTRecordGetLength(&ref)),
      wire({"a=1", "longer=0123456789"}));
  // Frees the heap block only; the stack buffer stopped being the record's storage when it moved.
  TXTRecordDeallocate(&ref);
}

TEST(TxtRecord, LookupIsCaseInsensitiveAndTellsBareFromEmpty) {
  const std::string rec = wire({"MacAddress=02aabbccddee", "bare", "empty=", "x=1=2"});
  const auto len = static_cast<uint16_t>(rec.size());
  uint8_t vlen = 99;

  const void *v = TXTRecordGetValuePtr(len, rec.data(), "macaddress", &vlen);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(static_cast<const char *>(v), vlen), "02aabbccddee");
  EXPECT_TRUE(TXTRecordContainsKey(len, rec.data(), "MACADDRESS"));

  EXPECT_TRUE(TXTRecordContainsKey(len, rec.data(), "BARE"));
  // The same null as for an absent key, so only TXTRecordContainsKey tells the two apart.
  EXPECT_EQ(TXTRecordGetValuePtr(len, rec.data(), "bare", &vlen), nullptr);

  v = TXTRecordGetValuePtr(len, rec.data(), "empty", &vlen);
  EXPECT_NE(v, nullptr);
  // The length still held 12 from "macaddress", as the bare lookup writes none; 0 shows that this
  // call stored it.
  EXPECT_EQ(vlen, 0);

  // The key ends at the first '=', and later ones belong to the value.
  v = TXTRecordGetValuePtr(len, rec.data(), "x", &vlen);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(static_cast<const char *>(v), vlen), "1=2");

  // A key never holds '=': "x=1" must not find the item "x=1=2", nor "empty=" the item "empty=".
  for (const char *absent : {"mac", "macaddress2", "", "emp", "x=1", "empty="}) {
    // "mac" and "emp" are mere prefixes: a match needs the item to end right after the key or to
    // have '=' there.
    EXPECT_FALSE(TXTRecordContainsKey(len, rec.data(), absent)) << absent;
    EXPECT_EQ(TXTRecordGetValuePtr(len, rec.data(), absent, &vlen), nullptr) << absent;
  }
}

TEST(TxtRecord, CountsItemsAndZeroForMalformedRecords) {
  struct Case {
    const char *name;
    std::string record;
    uint16_t expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"three items", wire({"a=1", "b", "c="}), 3},
      {"empty string item", std::string("\0", 1), 1},
      {"last item runs past the end",
       wire({"a=1"}) + "\x05"
                       "ab",
       0},
      {"only item runs past the end",
       "\x10"
       "abc",
       0},
  };
  for (const auto &c : cases) {
    // One bad item voids the whole count: "a=1" is well formed, but the next item claims 5 bytes
    // and has 2, so the result is 0 and not 1. A lone zero length byte still counts as an item.
    EXPECT_EQ(TXTRecordGetCount(static_cast<uint16_t>(c.record.size()), c.record.data()),
              c.expected)
        << c.name;
  }
  EXPECT_EQ(TXTRecordGetCount(5, nullptr), 0);
}

TEST(TxtRecord, GetItemAtIndex) {
  const std::string rec = wire({"key=val", "bare", "e="});
  const auto len = static_cast<uint16_t>(rec.size());
  // Room for the longest possible key, a bare one of 255 bytes, and its NUL.
  char key[256];
  uint8_t vlen = 99;
  const void *value = &vlen;

  ASSERT_EQ(TXTRecordGetItemAtIndex(len, rec.data(), 0, sizeof key, key, &vlen, &value),
            kDNSServiceErr_NoError);
  EXPECT_STREQ(key, "key");
  EXPECT_EQ(std::string(static_cast<const char *>(value), vlen), "val");

  ASSERT_EQ(TXTRecordGetItemAtIndex(len, rec.data(), 1, sizeof key, key, &vlen, &value),
            kDNSServiceErr_NoError);
  EXPECT_STREQ(key, "bare");
  // Both outputs still held the results for "val", so null and 0 must have been written for the
  // bare key.
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(vlen, 0);

  ASSERT_EQ(TXTRecordGetItemAtIndex(len, rec.data(), 2, sizeof key, key, &vlen, &value),
            kDNSServiceErr_NoError);
  EXPECT_STREQ(key, "e");
  EXPECT_NE(value, nullptr);
  EXPECT_EQ(vlen, 0);

  // Three items have indexes 0 to 2, so an index equal to the count is already out of range.
  EXPECT_EQ(TXTRecordGetItemAtIndex(len, rec.data(), 3, sizeof key, key, &vlen, &value),
            kDNSServiceErr_Invalid);
  // "key" needs four bytes with its NUL.
  EXPECT_EQ(TXTRecordGetItemAtIndex(len, rec.data(), 0, 3, key, &vlen, &value),
            kDNSServiceErr_NoMemory);
  EXPECT_EQ(TXTRecordGetItemAtIndex(len, rec.data(), 0, 4, key, &vlen, &value),
            kDNSServiceErr_NoError);
  // The literal is split because "\x09ab" would be read as a single hex escape. The item claims 9
  // bytes and has 2, so the record counts as empty and even index 0 is refused.
  const std::string bad =
      "\x09"
      "ab";
  EXPECT_EQ(TXTRecordGetItemAtIndex(3, bad.data(), 0, sizeof key, key, &vlen, &value),
            kDNSServiceErr_Invalid);
}

}  // namespace
