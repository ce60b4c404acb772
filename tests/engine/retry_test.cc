// SPDX-License-Identifier: MIT
// The retry loop every face shares (browses, service handles, the singleton's services): one
// timer at a time, waits that double up to their cap or stay fixed, and the daemon's return
// cutting a wait short.
#include <gtest/gtest.h>

#include <vector>

#include "engine/pipeline.h"

namespace {

using lanpeek_engine::retry_arm;
using lanpeek_engine::retry_cut_short;

gboolean never(gpointer) {
  ADD_FAILURE() << "the timer ran";
  return G_SOURCE_REMOVE;
}

class Retry : public ::testing::Test {
 protected:
  void TearDown() override { g_main_context_unref(context_); }
  bool armed(guint source) { return g_main_context_find_source_by_id(context_, source) != nullptr; }
  GMainContext *context_ = g_main_context_new();
};

TEST_F(Retry, WaitsDoubleUpToTheirCapOneTimerAtATime) {
  guint source = 0, backoff = 0;
  std::vector<guint> waits;
  for (int i = 0; i < 7; ++i) {
    waits.push_back(retry_arm(context_, &source, &backoff, 1, 30, never, nullptr));
    ASSERT_TRUE(armed(source));
    // Armed already: nothing changes.
    const guint kept = source;
    EXPECT_EQ(retry_arm(context_, &source, &backoff, 1, 30, never, nullptr), 0u);
    EXPECT_EQ(source, kept);
    // The daemon returns: the wait ends now, the back-off stays for the next failure.
    EXPECT_TRUE(retry_cut_short(context_, &source));
    EXPECT_EQ(source, 0u);
    EXPECT_FALSE(armed(kept));
    EXPECT_FALSE(retry_cut_short(context_, &source));
  }
  EXPECT_EQ(waits, (std::vector<guint>{1, 2, 4, 8, 16, 30, 30}));
}

TEST_F(Retry, WithoutABackOffTheIntervalIsFixed) {
  guint source = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(retry_arm(context_, &source, nullptr, 1, 1, never, nullptr), 1u);
    EXPECT_TRUE(retry_cut_short(context_, &source));
  }
}

}  // namespace
