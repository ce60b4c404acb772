// SPDX-License-Identifier: MIT
// TXT record building and parsing with the documented dns_sd.h semantics: a record is a run
// of strings, each preceded by its length in one byte; keys compare case-insensitively
// (RFC 6763 section 6.4); a record whose last item runs past its end holds no items.

#include <dns_sd.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "service_type.h"

namespace {

// Lives inside the caller's TXTRecordRef.
struct TxtState {
  uint8_t *buffer;
  uint16_t capacity;
  uint16_t length;
  bool owned;  // buffer is ours (grown with realloc), not the caller's
};
static_assert(sizeof(TxtState) <= sizeof(TXTRecordRef));
static_assert(alignof(TxtState) <= alignof(TXTRecordRef));

constexpr size_t kMaxRecordLength = 0xFFFF;

TxtState *state_of(TXTRecordRef *ref) {
  return reinterpret_cast<TxtState *>(ref);
}
const TxtState *state_of(const TXTRecordRef *ref) {
  return reinterpret_cast<const TxtState *>(ref);
}

bool key_is_valid(const char *key) {
  if (key == nullptr || *key == '\0')
    return false;
  for (const char *p = key; *p; ++p) {
    if (*p < 0x20 || *p > 0x7E || *p == '=')
      return false;
  }
  return true;
}

// The item whose key matches, or nullptr. Items that run past the end never match, and no
// key holds '=': a lookup of "k=" must not find the item "k=".
const uint8_t *find_item(uint16_t len, const void *record, const char *key) {
  if (record == nullptr || key == nullptr || *key == '\0' || strchr(key, '=') != nullptr)
    return nullptr;
  const size_t key_len = strlen(key);
  const auto *p = static_cast<const uint8_t *>(record);
  const uint8_t *end = p + len;
  while (p < end) {
    const uint8_t *next = p + 1 + p[0];
    if (next > end)
      return nullptr;
    if ((p[0] == key_len || (p[0] > key_len && p[1 + key_len] == '=')) &&
        strncasecmp(key, reinterpret_cast<const char *>(p + 1), key_len) == 0) {
      return p;
    }
    p = next;
  }
  return nullptr;
}

}  // namespace

extern "C" {

void TXTRecordCreate(TXTRecordRef *txtRecord, uint16_t bufferLen, void *buffer) {
  if (txtRecord == nullptr)
    return;
  memset(txtRecord, 0, sizeof(*txtRecord));
  TxtState *s = state_of(txtRecord);
  s->buffer = static_cast<uint8_t *>(buffer);
  s->capacity = buffer ? bufferLen : 0;
  s->owned = buffer == nullptr;
}

void TXTRecordDeallocate(TXTRecordRef *txtRecord) {
  if (txtRecord == nullptr)
    return;
  TxtState *s = state_of(txtRecord);
  if (s->owned)
    free(s->buffer);
  memset(txtRecord, 0, sizeof(*txtRecord));
}

DNSServiceErrorType TXTRecordRemoveValue(TXTRecordRef *txtRecord, const char *key) {
  if (txtRecord == nullptr || key == nullptr)
    return kDNSServiceErr_BadParam;
  // The same rule as for setting: "zz=" names no key, and must not remove the item "zz=".
  if (!key_is_valid(key))
    return kDNSServiceErr_Invalid;
  TxtState *s = state_of(txtRecord);
  const uint8_t *item = find_item(s->length, s->buffer, key);
  if (item == nullptr)
    return kDNSServiceErr_NoSuchKey;
  uint8_t *start = s->buffer + (item - s->buffer);
  const size_t item_len = 1 + start[0];
  const size_t tail = s->length - (start - s->buffer) - item_len;
  memmove(start, start + item_len, tail);
  s->length = static_cast<uint16_t>(s->length - item_len);
  return kDNSServiceErr_NoError;
}

DNSServiceErrorType TXTRecordSetValue(TXTRecordRef *txtRecord, const char *key, uint8_t valueSize,
                                      const void *value) {
  if (txtRecord == nullptr)
    return kDNSServiceErr_BadParam;
  if (!key_is_valid(key))
    return kDNSServiceErr_Invalid;
  if (value == nullptr && valueSize != 0)
    return kDNSServiceErr_BadParam;
  const size_t key_len = strlen(key);
  const size_t item_len = key_len + (value ? 1 + valueSize : 0);
  if (item_len > 255)
    return kDNSServiceErr_Invalid;

  TxtState *s = state_of(txtRecord);
  // Make room before touching the old item, so that a failure leaves the record unchanged.
  const uint8_t *old = find_item(s->length, s->buffer, key);
  const size_t old_len = old ? 1 + old[0] : 0;
  const size_t needed = s->length - old_len + 1 + item_len;
  if (needed > kMaxRecordLength)
    return kDNSServiceErr_NoMemory;
  if (needed > s->capacity) {
    size_t grown = s->capacity ? s->capacity : 64;
    while (grown < needed) grown *= 2;
    if (grown > kMaxRecordLength)
      grown = kMaxRecordLength;
    // A caller's buffer that is too small is left alone; the record moves to the heap.
    uint8_t *buffer;
    if (s->owned) {
      buffer = static_cast<uint8_t *>(realloc(s->buffer, grown));
    } else {
      buffer = static_cast<uint8_t *>(malloc(grown));
      if (buffer != nullptr && s->length > 0)
        memcpy(buffer, s->buffer, s->length);
    }
    if (buffer == nullptr)
      return kDNSServiceErr_NoMemory;
    s->owned = true;
    s->buffer = buffer;
    s->capacity = static_cast<uint16_t>(grown);
  }
  if (old)
    TXTRecordRemoveValue(txtRecord, key);

  uint8_t *p = s->buffer + s->length;
  p[0] = static_cast<uint8_t>(item_len);
  memcpy(p + 1, key, key_len);
  if (value) {
    p[1 + key_len] = '=';
    memcpy(p + 2 + key_len, value, valueSize);
  }
  s->length = static_cast<uint16_t>(s->length + 1 + item_len);
  return kDNSServiceErr_NoError;
}

uint16_t TXTRecordGetLength(const TXTRecordRef *txtRecord) {
  return txtRecord ? state_of(txtRecord)->length : 0;
}

const void *TXTRecordGetBytesPtr(const TXTRecordRef *txtRecord) {
  return txtRecord ? state_of(txtRecord)->buffer : nullptr;
}

int TXTRecordContainsKey(uint16_t txtLen, const void *txtRecord, const char *key) {
  return find_item(txtLen, txtRecord, key) != nullptr;
}

const void *TXTRecordGetValuePtr(uint16_t txtLen, const void *txtRecord, const char *key,
                                 uint8_t *valueLen) {
  const uint8_t *item = find_item(txtLen, txtRecord, key);
  if (item == nullptr)
    return nullptr;
  const size_t key_len = strlen(key);
  if (item[0] <= key_len)
    return nullptr;  // a bare key has no value
  if (valueLen)
    *valueLen = static_cast<uint8_t>(item[0] - key_len - 1);
  return item + 1 + key_len + 1;
}

uint16_t TXTRecordGetCount(uint16_t txtLen, const void *txtRecord) {
  const auto *p = static_cast<const uint8_t *>(txtRecord);
  if (p == nullptr || !dnswire::txt_items_fit(p, txtLen))
    return 0;
  uint16_t count = 0;
  for (const uint8_t *end = p + txtLen; p < end; p += 1 + p[0]) ++count;
  return count;
}

DNSServiceErrorType TXTRecordGetItemAtIndex(uint16_t txtLen, const void *txtRecord,
                                            uint16_t itemIndex, uint16_t keyBufLen, char *key,
                                            uint8_t *valueLen, const void **value) {
  if (itemIndex >= TXTRecordGetCount(txtLen, txtRecord))
    return kDNSServiceErr_Invalid;
  const auto *p = static_cast<const uint8_t *>(txtRecord);
  for (uint16_t i = 0; i < itemIndex; ++i) p += 1 + p[0];
  const uint8_t item_len = p[0];
  const auto *text = reinterpret_cast<const char *>(p + 1);
  const auto *eq = static_cast<const char *>(memchr(text, '=', item_len));
  const size_t key_len = eq ? static_cast<size_t>(eq - text) : item_len;
  if (key == nullptr || key_len + 1 > keyBufLen)
    return kDNSServiceErr_NoMemory;
  memcpy(key, text, key_len);
  key[key_len] = '\0';
  if (eq) {
    if (value)
      *value = eq + 1;
    if (valueLen)
      *valueLen = static_cast<uint8_t>(item_len - key_len - 1);
  } else {
    if (value)
      *value = nullptr;
    if (valueLen)
      *valueLen = 0;
  }
  return kDNSServiceErr_NoError;
}

}  // extern "C"
