// SPDX-License-Identifier: MIT
// The TXT record calls against a model of RFC 6763 section 6. The first byte picks the mode:
// even, the rest is a record received from the network, read with every lookup call; odd, the
// rest is a list of set and remove operations applied to a TXTRecordRef and to the model,
// whose bytes must agree after every step.

#include <dns_sd.h>
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "model mismatch: %s\n", what);
    abort();
  }
}

// Hands out the input's bytes; zeros once it is used up.
struct Reader {
  const uint8_t *data;
  size_t size;
  bool empty() const { return size == 0; }
  uint8_t byte() {
    if (size == 0)
      return 0;
    --size;
    return *data++;
  }
  std::string bytes(size_t n) {
    n = n < size ? n : size;
    std::string out(reinterpret_cast<const char *>(data), n);
    data += n;
    size -= n;
    return out;
  }
};

struct Item {
  std::string key;  // up to '=', as sent (may hold NUL bytes)
  std::optional<std::string> value;
  const uint8_t *start;  // the length byte
};

// The items of a received record, up to one that runs past the end (*malformed then).
std::vector<Item> model_parse(const uint8_t *record, size_t length, bool *malformed) {
  std::vector<Item> items;
  size_t at = 0;
  *malformed = false;
  while (at < length) {
    const size_t item_length = record[at];
    if (at + 1 + item_length > length) {
      *malformed = true;
      return items;
    }
    const std::string text(reinterpret_cast<const char *>(record + at + 1), item_length);
    const size_t eq = text.find('=');
    Item item{text.substr(0, eq), std::nullopt, record + at};
    if (eq != std::string::npos)
      item.value = text.substr(eq + 1);
    items.push_back(item);
    at += 1 + item_length;
  }
  return items;
}

bool same_key(const std::string &a, const std::string &b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0 &&
         a.find('\0') == std::string::npos && b.find('\0') == std::string::npos;
}

// A key that the lookup calls can be asked for: a C string without '='.
bool lookup_key(const std::string &key) {
  return !key.empty() && key.find('\0') == std::string::npos && key.find('=') == std::string::npos;
}

void check_received(const uint8_t *record, uint16_t length) {
  bool malformed = false;
  const std::vector<Item> items = model_parse(record, length, &malformed);
  const uint16_t count = TXTRecordGetCount(length, record);
  check(count == (malformed ? 0 : items.size()), "item count");
  for (uint16_t i = 0; i < count; ++i) {
    char key[256];
    uint8_t value_length = 0xAA;
    const void *value = &value;
    check(TXTRecordGetItemAtIndex(length, record, i, sizeof key, key, &value_length, &value) ==
              kDNSServiceErr_NoError,
          "item at index");
    const Item &item = items[i];
    check(strcmp(key, item.key.c_str()) == 0, "key at index");
    // A key buffer one byte short is refused and left unwritten (a heap block of exactly that
    // size, so that the sanitizers see a write past it).
    const size_t short_length = item.key.size();
    char *short_key = static_cast<char *>(malloc(short_length ? short_length : 1));
    check(TXTRecordGetItemAtIndex(length, record, i, static_cast<uint16_t>(short_length), short_key,
                                  nullptr, nullptr) == kDNSServiceErr_NoMemory,
          "short key buffer");
    free(short_key);
    if (item.value) {
      check(value == item.start + 1 + item.key.size() + 1 && value_length == item.value->size(),
            "value at index");
    } else {
      check(value == nullptr && value_length == 0, "bare key at index");
    }
  }
  char key[256];
  check(TXTRecordGetItemAtIndex(length, record, count, sizeof key, key, nullptr, nullptr) ==
            kDNSServiceErr_Invalid,
        "index past the end");

  // Every key of the record, and its upper-case form, finds the first item of that key. In a
  // record torn by an item that runs past its end, the lookups still find the items before it
  // (the count says none): the filters then accept what the peer builder refuses.
  for (const Item &asked : items) {
    if (!lookup_key(asked.key))
      continue;
    std::string upper = asked.key;
    for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const Item *first = nullptr;
    for (const Item &item : items) {
      if (same_key(item.key, asked.key)) {
        first = &item;
        break;
      }
    }
    for (const std::string &k : {asked.key, upper}) {
      check(TXTRecordContainsKey(length, record, k.c_str()) == (first != nullptr), "contains");
      uint8_t value_length = 0;
      const void *value = TXTRecordGetValuePtr(length, record, k.c_str(), &value_length);
      if (first == nullptr || !first->value) {
        check(value == nullptr, "no value");
      } else {
        check(value == first->start + 1 + first->key.size() + 1 &&
                  value_length == first->value->size(),
              "first value wins");
      }
    }
  }
}

bool key_is_valid(const std::string &key) {
  if (key.empty())
    return false;
  for (char c : key) {
    if (c < 0x20 || c > 0x7E || c == '=')
      return false;
  }
  return true;
}

std::string serialise(const std::vector<std::pair<std::string, std::optional<std::string>>> &m) {
  std::string out;
  for (const auto &[key, value] : m) {
    const std::string text = value ? key + "=" + *value : key;
    out += static_cast<char>(text.size());
    out += text;
  }
  return out;
}

void check_building(Reader in) {
  const uint8_t mode = in.byte();
  uint8_t caller_buffer[256];
  TXTRecordRef ref;
  if (mode & 1)
    TXTRecordCreate(&ref, mode, caller_buffer);
  else
    TXTRecordCreate(&ref, 0, nullptr);
  std::vector<std::pair<std::string, std::optional<std::string>>> model;
  size_t model_length = 0;

  for (int step = 0; !in.empty() && step < 2000; ++step) {
    const uint8_t op = in.byte() % 3;
    // Short keys, so that the same key (in another case) comes back often.
    std::string key = in.bytes(in.byte() % 12);
    key = key.c_str();
    auto found = model.end();
    for (auto it = model.begin(); it != model.end(); ++it) {
      if (strcasecmp(it->first.c_str(), key.c_str()) == 0 && key_is_valid(key))
        found = it;
    }
    if (op == 2) {
      DNSServiceErrorType expected = !key_is_valid(key)     ? kDNSServiceErr_Invalid
                                     : found == model.end() ? kDNSServiceErr_NoSuchKey
                                                            : kDNSServiceErr_NoError;
      check(TXTRecordRemoveValue(&ref, key.c_str()) == expected, "remove result");
      if (expected == kDNSServiceErr_NoError) {
        model_length -= serialise({*found}).size();
        model.erase(found);
      }
    } else {
      std::optional<std::string> value;
      if (op == 0)
        value = in.bytes(in.byte());
      const size_t item_length = key.size() + (value ? 1 + value->size() : 0);
      const size_t old_length = found == model.end() ? 0 : serialise({*found}).size();
      DNSServiceErrorType expected = kDNSServiceErr_NoError;
      if (!key_is_valid(key) || item_length > 255)
        expected = kDNSServiceErr_Invalid;
      else if (model_length - old_length + 1 + item_length > 0xFFFF)
        expected = kDNSServiceErr_NoMemory;
      const DNSServiceErrorType got =
          TXTRecordSetValue(&ref, key.c_str(), value ? static_cast<uint8_t>(value->size()) : 0,
                            value ? value->data() : nullptr);
      check(got == expected, "set result");
      if (expected == kDNSServiceErr_NoError) {
        if (found != model.end())
          model.erase(found);
        model.emplace_back(key, value);
        model_length = model_length - old_length + 1 + item_length;
      }
    }
    const std::string bytes(static_cast<const char *>(TXTRecordGetBytesPtr(&ref)),
                            TXTRecordGetLength(&ref));
    check(bytes == serialise(model), "record bytes");
  }
  check_received(static_cast<const uint8_t *>(TXTRecordGetBytesPtr(&ref)),
                 TXTRecordGetLength(&ref));
  TXTRecordDeallocate(&ref);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  Reader in{data + 1, size - 1};
  if (data[0] & 1) {
    check_building(in);
  } else {
    const size_t length = in.size < 0xFFFF ? in.size : 0xFFFF;
    check_received(in.data, static_cast<uint16_t>(length));
  }
  return 0;
}
