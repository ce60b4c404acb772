// SPDX-License-Identifier: MIT
// The GLib log writer of the test binaries, and what tests read of the records it kept.

#include "log_capture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace log_capture {
namespace {

std::mutex s_mutex;
std::vector<Entry> s_entries;  // guarded by s_mutex

const char *level_name(guint level) {
  switch (level) {
    case G_LOG_LEVEL_ERROR:
      return "ERROR";
    case G_LOG_LEVEL_CRITICAL:
      return "CRITICAL";
    case G_LOG_LEVEL_WARNING:
      return "WARNING";
    case G_LOG_LEVEL_MESSAGE:
      return "MESSAGE";
    case G_LOG_LEVEL_INFO:
      return "INFO";
    case G_LOG_LEVEL_DEBUG:
      return "DEBUG";
    default:
      return level == guint{kUserLevel} ? "USER" : "LEVEL";
  }
}

std::string field_text(const GLogField &field) {
  if (field.value == nullptr)
    return "";
  if (field.length < 0)
    return static_cast<const char *>(field.value);
  return std::string(static_cast<const char *>(field.value), static_cast<size_t>(field.length));
}

GLogWriterOutput capture_writer(GLogLevelFlags log_level, const GLogField *fields, gsize n_fields,
                                gpointer) {
  Entry entry;
  entry.level = static_cast<guint>(log_level) & ~guint{G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION};
  for (gsize i = 0; i < n_fields; i++) {
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
      entry.message = field_text(fields[i]);
    } else if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
      entry.domain = field_text(fields[i]);
    }
  }
  // An error record ends the process: always show it, or a death would go unexplained.
  static const bool echo = g_strcmp0(std::getenv("LANPEEK_TEST_LOG"), "1") == 0;
  if (echo || entry.level == G_LOG_LEVEL_ERROR) {
    std::fprintf(stderr, "[log %s]%s%s %s\n", level_name(entry.level),
                 entry.domain.empty() ? "" : " ", entry.domain.c_str(), entry.message.c_str());
  }
  std::lock_guard<std::mutex> lock(s_mutex);
  s_entries.push_back(std::move(entry));
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install() {
  // Only errors stay fatal: tests assert criticals and warnings instead of dying on them.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK));
  g_log_set_fatal_mask(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR));
  g_log_set_writer_func(capture_writer, nullptr, nullptr);
}

void clear() {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_entries.clear();
}

std::vector<Entry> entries() {
  std::lock_guard<std::mutex> lock(s_mutex);
  return s_entries;
}

size_t count(GLogLevelFlags level, const std::string &message) {
  const guint wanted = static_cast<guint>(level);
  std::lock_guard<std::mutex> lock(s_mutex);
  size_t n = 0;
  for (const Entry &e : s_entries) {
    if (e.level == wanted && e.message == message)
      n++;
  }
  return n;
}

bool contains(GLogLevelFlags level, const std::string &message) {
  return count(level, message) > 0;
}

bool contains_text(const std::string &fragment) {
  std::lock_guard<std::mutex> lock(s_mutex);
  for (const Entry &e : s_entries) {
    if (e.message.find(fragment) != std::string::npos)
      return true;
  }
  return false;
}

bool wait_for(GLogLevelFlags level, const std::string &message, size_t n, int timeout_ms) {
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  while (count(level, message) < n) {
    if (g_get_monotonic_time() >= deadline)
      return count(level, message) >= n;
    g_usleep(1000);
  }
  return true;
}

std::string dump() {
  std::lock_guard<std::mutex> lock(s_mutex);
  std::string out;
  for (const Entry &e : s_entries) {
    out += "  [";
    out += level_name(e.level);
    out += "] ";
    if (!e.domain.empty())
      out += e.domain + ": ";
    out += e.message;
    out += "\n";
  }
  return out.empty() ? "  (no log records)\n" : out;
}

}  // namespace log_capture
