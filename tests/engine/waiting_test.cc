// SPDX-License-Identifier: MIT
// The waiting table both faces queue in: the policy's order, one entry per instance (queued
// again with its new arguments), and at its bound the entry that would start last given up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/waiting.h"

namespace {

using lanpeek_engine::WaitOrder;

struct Case {
  const char *what;
  WaitOrder order;
  size_t limit;
  std::vector<std::string> pushed;
  std::string dropped;               // comma-separated, in the order they were given up
  std::vector<std::string> started;  // what the set then hands out, in turn
};

std::string take_name(lanpeek_engine::WaitingEntry *entry) {
  std::string name = entry ? entry->name : "";
  lanpeek_engine::waiting_entry_free(entry);
  return name;
}

TEST(WaitingSetTest, HandsOutInThePolicysOrderWithinItsBound) {
  const std::vector<Case> cases = {
      {"oldest first, unbounded", WaitOrder::OldestFirst, 0, {"a", "b", "c"}, "", {"a", "b", "c"}},
      {"newest first, unbounded", WaitOrder::NewestFirst, 0, {"a", "b", "c"}, "", {"c", "b", "a"}},
      {"newest first drops the oldest",
       WaitOrder::NewestFirst,
       2,
       {"a", "b", "c", "d"},
       "a,b",
       {"d", "c"}},
      {"oldest first drops the newcomer",
       WaitOrder::OldestFirst,
       2,
       {"a", "b", "c"},
       "c",
       {"a", "b"}},
      {"an instance queued again moves, not doubles",
       WaitOrder::NewestFirst,
       0,
       {"a", "b", "a"},
       "",
       {"a", "b"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    lanpeek_engine::WaitingSet set;
    lanpeek_engine::waiting_set_init(&set, c.limit, c.order);
    std::string dropped;
    for (const std::string &name : c.pushed) {
      const std::string gone =
          take_name(lanpeek_engine::waiting_set_push(&set, name.c_str(), "_x._tcp", "local.", 1));
      if (!gone.empty())
        dropped += (dropped.empty() ? "" : ",") + gone;
    }
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(lanpeek_engine::waiting_set_size(&set), c.started.size());
    for (const std::string &name : c.started)
      EXPECT_EQ(take_name(lanpeek_engine::waiting_set_take(&set, nullptr)), name);
    EXPECT_EQ(lanpeek_engine::waiting_set_take(&set, nullptr), nullptr);
    lanpeek_engine::waiting_set_destroy(&set);
  }
}

// Taken by name, an entry leaves wherever it stands; the rest keep their order.
TEST(WaitingSetTest, TakesAnInstanceByName) {
  lanpeek_engine::WaitingSet set;
  lanpeek_engine::waiting_set_init(&set, 0, WaitOrder::OldestFirst);
  for (const char *name : {"a", "b", "c"})
    lanpeek_engine::waiting_set_push(&set, name, nullptr, nullptr, 0);
  EXPECT_EQ(take_name(lanpeek_engine::waiting_set_take(&set, "b")), "b");
  EXPECT_FALSE(lanpeek_engine::waiting_set_contains(&set, "b"));
  EXPECT_EQ(lanpeek_engine::waiting_set_take(&set, "b"), nullptr);
  EXPECT_EQ(take_name(lanpeek_engine::waiting_set_take(&set, nullptr)), "a");
  EXPECT_EQ(take_name(lanpeek_engine::waiting_set_take(&set, nullptr)), "c");
  lanpeek_engine::waiting_set_destroy(&set);
}

}  // namespace
