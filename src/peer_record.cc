// SPDX-License-Identifier: MIT
// Peer-cache entries: built from a resolve's TXT reading by the run (discovery_peers.cc),
// read by the snapshots of lanpeek.cc, released with the run's peer table.

#include "peer_record.h"

#include <dns_sd.h>
#include <string.h>

namespace lanpeek_internal {

// Called with s_discovery_mutex held, or on a record no run can reach yet. Reads the record as
// the filters do (RFC 6763 section 6.4): keys compare case-insensitively and the first
// occurrence of a key wins, so a peer is cached with the values it was accepted on. Keys stay
// in `txt` as the peer sent them.
PeerRecord *peer_record_new_from_txt(const char *host_name, uint16_t txt_len, const void *txt) {
  const uint16_t count = TXTRecordGetCount(txt_len, txt);
  bool truncated = false;
  std::vector<lanpeek_engine::TxtItem> items;
  if (count != 0)
    items = lanpeek_engine::txt_parse(static_cast<const uint8_t *>(txt), txt_len, &truncated);
  return peer_record_new_from_items(host_name, count, items, truncated);
}

// Called with s_discovery_mutex held, or on a record no run can reach yet.
PeerRecord *peer_record_new_from_items(const char *host_name, uint16_t count,
                                       const std::vector<lanpeek_engine::TxtItem> &items,
                                       bool truncated) {
  auto *record = g_slice_new0(PeerRecord);
  record->host_name = g_strdup(host_name);
  record->txt = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  if (count == 0) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sNot enough elements in txt records", "");
    peer_record_free(record);
    return nullptr;
  }
  // Our TXT calls count no items in such a record (above); a client library that counts the
  // item it cannot read would otherwise have it dropped without a word.
  if (truncated) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to retreive next record", "");
    peer_record_free(record);
    return nullptr;
  }
  // The record counted its items, so each of them is read, first occurrence of a key first.
  for (const lanpeek_engine::TxtItem &item : items) {
    if (item.key.find('\0') != std::string::npos) {
      // A lookup by name never finds such a key, so the filters never saw it.
      g_log(nullptr, G_LOG_LEVEL_DEBUG, "%sTXT item ignored: its key holds a NUL byte", "");
      continue;
    }
    const char *key = item.key.c_str();
    const char *text = item.value ? item.value->data() : nullptr;
    const size_t length = item.value ? item.value->size() : 0;
    const size_t text_length = text ? strnlen(text, length) : 0;
    if (text_length < length) {
      g_log(nullptr, G_LOG_LEVEL_DEBUG, "%sTXT value holds a NUL byte; kept up to it", "");
    }
    if (g_ascii_strcasecmp(key, "macaddress") == 0 && length == kMacLength &&
        text_length == kMacLength) {
      memcpy(record->mac_address, text, kMacLength);
      record->mac_address[kMacLength] = '\0';
    } else if (g_ascii_strcasecmp(key, "product") == 0 && length != 0) {
      record->product = g_strndup(text, length);
    } else {
      g_hash_table_insert(record->txt, g_strdup(key), length ? g_strndup(text, length) : nullptr);
    }
  }
  return record;
}

// Needs no lock: the record's owner has ended its refresh timer.
void peer_record_free(PeerRecord *record) {
  if (record == nullptr)
    return;
  g_free(record->host_name);
  g_free(record->product);
  if (record->txt)
    g_hash_table_unref(record->txt);
  g_slice_free(PeerRecord, record);
}

}  // namespace lanpeek_internal
