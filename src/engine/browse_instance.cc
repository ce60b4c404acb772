// SPDX-License-Identifier: MIT
// One view of an instance over every interface it is seen on. The Peers stay one per interface
// and name, each with its own resolve and address queries, as a daemon answers per interface;
// what callers see of an instance is folded from the views of its Peers. Guarded by
// engine_mutex().
#include <algorithm>
#include <string>
#include <vector>

#include "engine/browse_internal.h"

namespace lanpeek_engine::browsing {

namespace {

std::string peer_key(uint32_t interface_index, const std::string &name) {
  return std::to_string(interface_index) + "/" + name;
}

}  // namespace

void instance_join(Browse *browse, const Peer &peer) {
  browse->instances[peer.name].interfaces.insert(peer.interface_index);
}

void instance_leave(Browse *browse, const std::string &name, uint32_t interface_index,
                    int reason) {
  auto it = browse->instances.find(name);
  if (it == browse->instances.end())
    return;
  it->second.interfaces.erase(interface_index);
  instance_update(browse, name, reason);
}

void instance_update(Browse *browse, const std::string &name, int reason) {
  auto it = browse->instances.find(name);
  if (it == browse->instances.end())
    return;
  Instance &instance = it->second;
  // The interface seen longest leads: its SRV and TXT are the instance's, and a newer one
  // adds its addresses without changing what the instance is.
  std::vector<const Peer *> shown;
  for (uint32_t index : instance.interfaces) {
    auto p = browse->peers.find(peer_key(index, name));
    if (p != browse->peers.end() && p->second.view != nullptr)
      shown.push_back(&p->second);
  }
  std::stable_sort(shown.begin(), shown.end(),
                   [](const Peer *a, const Peer *b) { return a->seq < b->seq; });
  PeerView *next = nullptr;
  if (!shown.empty()) {
    std::vector<const PeerView *> views;
    for (const Peer *p : shown) views.push_back(p->view);
    next = peer_view_merged(views);
  }
  view_advance(&instance.view, next, browse->emit, browse->sink, reason);
  if (instance.interfaces.empty())
    browse->instances.erase(it);
}

std::vector<PeerView *> instance_views(const Browse *browse) {
  std::vector<PeerView *> views;
  for (const auto &[name, instance] : browse->instances) {
    if (instance.view != nullptr)
      views.push_back(peer_view_ref(instance.view));
    (void)name;
  }
  return views;
}

void instances_clear(Browse *browse) {
  for (auto &[name, instance] : browse->instances) {
    peer_view_unref(instance.view);
    (void)name;
  }
  browse->instances.clear();
}

}  // namespace lanpeek_engine::browsing
