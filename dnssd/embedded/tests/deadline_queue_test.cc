// SPDX-License-Identifier: MIT
// The engine's timer structure on its own: what comes due when, and in which order.
#include "deadline_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using lanpeek_mdns::DeadlineQueue;

std::vector<int> drain(DeadlineQueue<int> &q, int64_t now) {
  std::vector<int> out;
  int key;
  while (q.pop_due(now, &key)) out.push_back(key);
  return out;
}

TEST(DeadlineQueue, ComesDueByDeadlineThenByArmingOrder) {
  DeadlineQueue<int> q;
  EXPECT_EQ(q.next(), DeadlineQueue<int>::kNone);
  q.arm(1, 300);
  q.arm(2, 100);
  q.arm(3, 200);
  q.arm(4, 100);  // the same deadline as 2, armed after it
  q.arm(5, 100);
  EXPECT_EQ(q.next(), 100);
  EXPECT_EQ(drain(q, 99), std::vector<int>{});
  EXPECT_EQ(drain(q, 200), (std::vector<int>{2, 4, 5, 3}));
  EXPECT_EQ(q.next(), 300);
  EXPECT_EQ(drain(q, 1000), std::vector<int>{1});
  EXPECT_EQ(q.size(), 0u);
}

TEST(DeadlineQueue, ArmingAgainMovesTheOneDeadline) {
  DeadlineQueue<int> q;
  q.arm(1, 100);
  q.arm(2, 150);
  q.arm(1, 500);  // later: 2 is first now
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.next(), 150);
  q.arm(1, 50);  // earlier again
  EXPECT_EQ(q.next(), 50);
  // Re-armed at an equal deadline, a key goes behind those already waiting there.
  q.arm(3, 150);
  q.arm(2, 150);
  EXPECT_EQ(drain(q, 150), (std::vector<int>{1, 3, 2}));
}

TEST(DeadlineQueue, CancelTakesOnlyThatKey) {
  DeadlineQueue<int> q;
  q.arm(1, 100);
  q.arm(2, 100);
  q.arm(3, 200);
  q.cancel(1);
  q.cancel(1);   // twice is harmless
  q.cancel(42);  // as is a key never armed
  EXPECT_FALSE(q.armed(1));
  EXPECT_TRUE(q.armed(2));
  EXPECT_EQ(drain(q, 1000), (std::vector<int>{2, 3}));
  // What was popped is no longer armed, and may be armed again.
  EXPECT_FALSE(q.armed(2));
  q.arm(2, 5);
  EXPECT_EQ(drain(q, 5), std::vector<int>{2});
  q.arm(7, 1);
  q.clear();
  EXPECT_EQ(q.next(), DeadlineQueue<int>::kNone);
  EXPECT_FALSE(q.armed(7));
}

}  // namespace
