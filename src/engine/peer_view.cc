// SPDX-License-Identifier: MIT
// Peer views: the immutable, reference-counted records that callers see of a peer.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/address.h"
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
  std::vector<PeerAddress> addresses;
  std::vector<std::string> interface_names;  // one per address; "" for none
  std::vector<lanpeek_peer_address> addresses_pub;
  bool merged = false;  // of every interface the instance is seen on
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

namespace {

// Needs no lock. The public record and the address table, from the view's own strings.
void publish(PeerView *view, uint16_t port, uint32_t interface_index) {
  for (const std::string &a : view->ipv4) view->ipv4_ptrs.push_back(a.c_str());
  view->ipv4_ptrs.push_back(nullptr);
  for (const std::string &a : view->ipv6) view->ipv6_ptrs.push_back(a.c_str());
  view->ipv6_ptrs.push_back(nullptr);
  // Each lookup asks the kernel; a view has an interface or two.
  std::map<uint32_t, std::string> names;
  for (const PeerAddress &a : view->addresses) {
    auto [it, created] = names.try_emplace(a.interface_index);
    char name[IF_NAMESIZE];
    if (created && a.interface_index != 0 && if_indextoname(a.interface_index, name) != nullptr)
      it->second = name;
    view->interface_names.push_back(it->second);
  }
  for (size_t i = 0; i < view->addresses.size(); ++i) {
    const PeerAddress &a = view->addresses[i];
    const std::string &name = view->interface_names[i];
    view->addresses_pub.push_back(
        {a.text.c_str(),
         a.family == AF_INET6 ? unsigned{LANPEEK_FAMILY_IPV6} : unsigned{LANPEEK_FAMILY_IPV4},
         a.interface_index, name.empty() ? nullptr : name.c_str()});
  }
  view->addresses_pub.push_back({nullptr, 0, 0, nullptr});
  lanpeek_peer &p = view->pub;
  p.name = view->name.c_str();
  p.type = view->type.c_str();
  p.domain = view->domain.c_str();
  p.host = view->host.c_str();
  p.port = port;
  p.interface_index = interface_index;
  p.txt = view->txt;
  p.txt_bytes = reinterpret_cast<const uint8_t *>(view->txt_bytes.data());
  p.txt_length = view->txt_bytes.size();
  p.mac = view->mac.empty() ? nullptr : view->mac.c_str();
  p.product = view->product.empty() ? nullptr : view->product.c_str();
  p.ipv4 = view->ipv4_ptrs.data();
  p.ipv6 = view->ipv6_ptrs.data();
}

// Needs no lock. An address text of the family (an IPv6 one perhaps with a "%scope").
bool text_is_link_local(int family, const std::string &text) {
  if (family == AF_INET) {
    struct in_addr in;
    return inet_pton(AF_INET, text.c_str(), &in) == 1 && ipv4_is_link_local(in.s_addr);
  }
  struct in6_addr in6;
  const std::string bare = text.substr(0, text.find('%'));
  return inet_pton(AF_INET6, bare.c_str(), &in6) == 1 && IN6_IS_ADDR_LINKLOCAL(&in6);
}

// Needs no lock. IPv4 before IPv6, routable before link-local, the order otherwise kept.
void order_addresses(std::vector<PeerAddress> *addresses) {
  std::stable_sort(addresses->begin(), addresses->end(),
                   [](const PeerAddress &a, const PeerAddress &b) {
                     const bool a6 = a.family == AF_INET6, b6 = b.family == AF_INET6;
                     return a6 != b6 ? !a6 : (!a.link_local && b.link_local);
                   });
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
  for (const std::string &a : view->ipv4)
    view->addresses.push_back({a, AF_INET, f.interface_index, text_is_link_local(AF_INET, a)});
  for (const std::string &a : view->ipv6)
    view->addresses.push_back({a, AF_INET6, f.interface_index, text_is_link_local(AF_INET6, a)});
  publish(view, f.port, f.interface_index);
  return view;
}

PeerView *peer_view_merged(const std::vector<const PeerView *> &views) {
  const PeerView *first = views.front();
  auto *view = new PeerView;
  view->merged = true;
  view->name = first->name;
  view->type = first->type;
  view->domain = first->domain;
  view->host = first->host;
  view->txt_bytes = first->txt_bytes;
  view->mac = first->mac;
  view->product = first->product;
  view->txt = g_hash_table_ref(first->txt);  // never changed once made
  for (const PeerView *v : views) {
    if (g_ascii_strcasecmp(v->host.c_str(), first->host.c_str()) == 0)
      view->addresses.insert(view->addresses.end(), v->addresses.begin(), v->addresses.end());
  }
  order_addresses(&view->addresses);
  std::set<std::string> listed;
  for (const PeerAddress &a : view->addresses) {
    if (listed.insert(a.text).second)
      (a.family == AF_INET6 ? view->ipv6 : view->ipv4).push_back(a.text);
  }
  publish(view, first->pub.port, first->pub.interface_index);
  return view;
}

const std::vector<PeerAddress> &peer_view_addresses(const PeerView *view) {
  return view->addresses;
}

const lanpeek_peer_address *peer_view_address_table(const PeerView *view) {
  return view->addresses_pub.data();
}

std::string peer_view_identity(const PeerView *view) {
  const lanpeek_peer &p = view->pub;
  return (view->merged ? std::string("*") : std::to_string(p.interface_index)) + "/" + p.domain +
         "/" + p.name;
}

bool peer_view_same(const PeerView *a, const PeerView *b) {
  return a->host == b->host && a->pub.port == b->pub.port && a->txt_bytes == b->txt_bytes &&
         a->ipv4 == b->ipv4 && a->ipv6 == b->ipv6 &&
         a->pub.interface_index == b->pub.interface_index &&
         std::equal(a->addresses.begin(), a->addresses.end(), b->addresses.begin(),
                    b->addresses.end(), [](const PeerAddress &x, const PeerAddress &y) {
                      return x.text == y.text && x.interface_index == y.interface_index;
                    });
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
