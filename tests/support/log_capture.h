/* SPDX-License-Identifier: MIT */
// Captures every GLib log record of the test process (the test main installs the writer).
// Records are also echoed to stderr when LANPEEK_TEST_LOG=1.
#ifndef LANPEEK_TESTS_LOG_CAPTURE_H
#define LANPEEK_TESTS_LOG_CAPTURE_H

#include <glib.h>

#include <string>
#include <vector>

namespace log_capture {

struct Entry {
  // Without G_LOG_FLAG_* bits; 256 for the first user level. Not a GLogLevelFlags: 256 lies
  // outside that enum's range in C++, and UBSan rejects every load of it from such a variable.
  guint level;
  std::string domain;  // "" for none
  std::string message;
};

// Installs the capturing writer; only errors stay fatal. The test main calls it.
void install();

void clear();
std::vector<Entry> entries();
// Exact message match at that level.
size_t count(GLogLevelFlags level, const std::string &message);
bool contains(GLogLevelFlags level, const std::string &message);
// Substring match, any level.
bool contains_text(const std::string &fragment);
// Waits (polling, up to timeout_ms) until count(level, message) >= n. The default only bounds
// a failing test.
bool wait_for(GLogLevelFlags level, const std::string &message, size_t n = 1,
              int timeout_ms = 30000);
// Human-readable dump for assertion messages.
std::string dump();

constexpr GLogLevelFlags kUserLevel = static_cast<GLogLevelFlags>(1 << G_LOG_LEVEL_USER_SHIFT);

}  // namespace log_capture

#endif
