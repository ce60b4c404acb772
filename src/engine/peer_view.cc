// SPDX-License-Identifier: MIT
// Peer views: the immutable, reference-counted records that callers see of a peer.

#include <atomic>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace lanpeek_engine {

// Standard-layout, so that the public record (its first member) converts back to it.
struct PeerHandle {
  lanpeek_peer pub;
  PeerView *view;
};
static_assert(std::is_standard_layout_v<PeerHandle> && offsetof(PeerHandle, pub) == 0);

struct PeerView {
  PeerHandle handle{{}, this};
  lanpeek_peer &pub = handle.pub;
  std::atomic<int> refs{1};
  std::atomic<int> removed_reason{0};
  std::string name, type, domain, host, mac, product, txt_bytes;
  GHashTable *txt = nullptr;
  std::vector<std::string> ipv4, ipv6;
  std::vector<const char *> ipv4_ptrs, ipv6_ptrs;
};

const lanpeek_peer *peer_view_public(PeerView *view) {
  return view != nullptr ? &view->pub : nullptr;
}

PeerView *peer_view_from_public(const lanpeek_peer *peer) {
  return peer != nullptr ? reinterpret_cast<const PeerHandle *>(peer)->view : nullptr;
}

PeerView *peer_view_ref(PeerView *view) {
  if (view != nullptr)
    view->refs.fetch_add(1);
  return view;
}

void peer_view_unref(PeerView *view) {
  if (view == nullptr || view->refs.fetch_sub(1) != 1)
    return;
  if (view->txt != nullptr)
    g_hash_table_unref(view->txt);
  delete view;
}

namespace {

// Needs no lock. TXT keys compare without letter case.
guint ascii_case_hash(gconstpointer key) {
  guint hash = 5381;
  for (const char *p = static_cast<const char *>(key); *p != '\0'; ++p)
    hash = hash * 33 + static_cast<guchar>(g_ascii_tolower(*p));
  return hash;
}

gboolean ascii_case_equal(gconstpointer a, gconstpointer b) {
  return g_ascii_strcasecmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

}  // namespace

PeerView *peer_view_new(PeerFields f) {
  auto *view = new PeerView;
  view->ipv4 = std::move(f.ipv4);
  view->ipv6 = std::move(f.ipv6);
  view->name = std::move(f.name);
  view->type = std::move(f.type);
  view->domain = std::move(f.domain);
  view->host = std::move(f.host);
  view->txt_bytes = std::move(f.txt_bytes);
  view->mac = txt_mac(f.txt);
  if (const TxtItem *product = txt_find(f.txt, "product"); product && product->value)
    view->product = *product->value;
  view->txt = g_hash_table_new_full(ascii_case_hash, ascii_case_equal, g_free, g_free);
  for (const TxtItem &item : f.txt) {
    g_hash_table_insert(view->txt, g_strdup(item.key.c_str()),
                        item.value ? g_strndup(item.value->data(), item.value->size()) : nullptr);
  }
  for (const std::string &a : view->ipv4) view->ipv4_ptrs.push_back(a.c_str());
  view->ipv4_ptrs.push_back(nullptr);
  for (const std::string &a : view->ipv6) view->ipv6_ptrs.push_back(a.c_str());
  view->ipv6_ptrs.push_back(nullptr);
  lanpeek_peer &p = view->pub;
  p.name = view->name.c_str();
  p.type = view->type.c_str();
  p.domain = view->domain.c_str();
  p.host = view->host.c_str();
  p.port = f.port;
  p.interface_index = f.interface_index;
  p.txt = view->txt;
  p.txt_bytes = reinterpret_cast<const uint8_t *>(view->txt_bytes.data());
  p.txt_length = view->txt_bytes.size();
  p.mac = view->mac.empty() ? nullptr : view->mac.c_str();
  p.product = view->product.empty() ? nullptr : view->product.c_str();
  p.ipv4 = view->ipv4_ptrs.data();
  p.ipv6 = view->ipv6_ptrs.data();
  return view;
}

bool peer_view_same(const PeerView *a, const PeerView *b) {
  return a->host == b->host && a->pub.port == b->pub.port && a->txt_bytes == b->txt_bytes &&
         a->ipv4 == b->ipv4 && a->ipv6 == b->ipv6 &&
         a->pub.interface_index == b->pub.interface_index;
}

void peer_view_set_removed_reason(PeerView *view, int reason) {
  view->removed_reason.store(reason, std::memory_order_relaxed);
}

int peer_view_removed_reason(const PeerView *view) {
  return view != nullptr ? view->removed_reason.load(std::memory_order_relaxed) : 0;
}

void view_advance(PeerView **slot, PeerView *next, EmitFn emit, void *sink, int reason) {
  PeerView *last = *slot;
  if (next == nullptr) {
    if (last != nullptr) {
      *slot = nullptr;
      peer_view_set_removed_reason(last, reason);
      emit(sink, Event::Removed, last);
      peer_view_unref(last);
    }
    return;
  }
  if (last != nullptr && peer_view_same(last, next)) {
    peer_view_unref(next);
    return;
  }
  *slot = next;
  emit(sink, last != nullptr ? Event::Changed : Event::Added, next);
  peer_view_unref(last);
}

}  // namespace lanpeek_engine
