// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "log_capture.h"

namespace {

TEST(LogCapture, EveryLevelIsCapturedAndOnlyErrorsAreFatal) {
  log_capture::clear();
  // Levels stay constants: a table of GLogLevelFlags could not hold 256 (see Entry).
#define LOG_AND_COUNT(level, message)         \
  g_log(nullptr, level, "%s%s", "", message); \
  EXPECT_EQ(log_capture::count(level, message), 1u) << log_capture::dump()
  LOG_AND_COUNT(G_LOG_LEVEL_CRITICAL, "a critical");
  LOG_AND_COUNT(G_LOG_LEVEL_WARNING, "a warning");
  LOG_AND_COUNT(G_LOG_LEVEL_INFO, "an info");
  LOG_AND_COUNT(G_LOG_LEVEL_DEBUG, "a debug line");
  LOG_AND_COUNT(log_capture::kUserLevel, "level 256");
#undef LOG_AND_COUNT
  g_log("Other", G_LOG_LEVEL_WARNING, "with a domain");
  EXPECT_FALSE(log_capture::contains(G_LOG_LEVEL_WARNING, "a critical"));
  const auto all = log_capture::entries();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].domain, "");
  EXPECT_EQ(all[5].domain, "Other");
  EXPECT_TRUE(log_capture::contains_text("256"));
  // g_return_val_if_fail's own critical, from a failed guard inside GLib.
  EXPECT_EQ(g_strv_length(nullptr), 0u);
  EXPECT_TRUE(log_capture::contains_text("assertion 'str_array != NULL' failed"));
}

TEST(LogCaptureDeathTest, ErrorsStillEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(g_error("%sbroken invariant", ""), "broken invariant");
}

}  // namespace
