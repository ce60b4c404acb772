// SPDX-License-Identifier: MIT
// The engine's one timer structure: every cache refresh and expiry and every question's next
// send sits here by its deadline, so that finding what is due, and the poll timeout after it,
// costs the same at ten thousand peers as at ten. Keys are the engine's own objects; each has
// at most one deadline, and arming it again moves it. Deadlines that are equal come due in the
// order they were armed.
#ifndef LANPEEK_MDNS_DEADLINE_QUEUE_H
#define LANPEEK_MDNS_DEADLINE_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace lanpeek_mdns {

template <typename Key>
class DeadlineQueue {
 public:
  static constexpr int64_t kNone = INT64_MAX;

  void arm(Key key, int64_t when) {
    auto [it, fresh] = where_.try_emplace(key, Slot{when, 0});
    if (!fresh)
      order_.erase({it->second.when, it->second.seq, key});
    it->second = Slot{when, ++seq_};
    order_.insert({when, it->second.seq, key});
  }

  void cancel(Key key) {
    auto it = where_.find(key);
    if (it == where_.end())
      return;
    order_.erase({it->second.when, it->second.seq, key});
    where_.erase(it);
  }

  bool armed(Key key) const { return where_.count(key) != 0; }

  // The earliest deadline; kNone when nothing is armed.
  int64_t next() const { return order_.empty() ? kNone : std::get<0>(*order_.begin()); }

  // Takes the earliest key whose deadline is at or before `now` off the queue; false when
  // none is due.
  bool pop_due(int64_t now, Key *key) {
    if (order_.empty() || std::get<0>(*order_.begin()) > now)
      return false;
    *key = std::get<2>(*order_.begin());
    order_.erase(order_.begin());
    where_.erase(*key);
    return true;
  }

  size_t size() const { return where_.size(); }
  void clear() {
    order_.clear();
    where_.clear();
  }

 private:
  struct Slot {
    int64_t when;
    uint64_t seq;
  };
  std::set<std::tuple<int64_t, uint64_t, Key>> order_;
  std::unordered_map<Key, Slot> where_;
  uint64_t seq_ = 0;
};

}  // namespace lanpeek_mdns

#endif
