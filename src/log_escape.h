// SPDX-License-Identifier: MIT
// Text from the network made safe to show: for the library's log lines and the CLI's output.
#ifndef LANPEEK_LOG_ESCAPE_H
#define LANPEEK_LOG_ESCAPE_H

#include <glib.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace lanpeek_internal {

// What for_each_char hands over for a byte that does not start a valid UTF-8 sequence.
constexpr gunichar kInvalidByte = 0xFFFFFFFFu;

// Code points that must never reach a terminal or a log viewer raw: C0 and DEL (cursor
// movement, ESC sequences), C1 (U+009B is a one-character CSI on many terminals), and the
// bidirectional embeddings, overrides and isolates, which reorder how the rest of a line reads.
constexpr bool is_unsafe_char(gunichar c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Walks s as UTF-8: f(code_point, bytes) per valid character, f(kInvalidByte, one_byte) per byte
// that is not part of one (a NUL, a stray continuation byte, an overlong or truncated sequence).
template <typename F>
void for_each_char(std::string_view s, F f) {
  const char *p = s.data();
  const char *end = p + s.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      f(kInvalidByte, std::string_view(p, 1));
      p++;
      continue;
    }
    const char *next = g_utf8_next_char(p);
    f(c, std::string_view(p, next - p));
    p = next;
  }
}

enum BackslashMode { kDoubleBackslash, kKeepBackslash };

// s with an unsafe code point as \xNN (C0, DEL) or \uNNNN (C1, bidi) and a byte that is not UTF-8
// as \xNN: always valid UTF-8, and one line. A backslash is doubled, so that the escapes cannot be
// forged, unless the text may already hold escapes of its own (a whole log line).
std::string escape_text(std::string_view s, BackslashMode backslash = kDoubleBackslash);

// escape_text of a C string for a log argument; NULL becomes "(null)".
inline std::string log_escape(const char *s) {
  return s ? escape_text(s) : std::string("(null)");
}

}  // namespace lanpeek_internal

#endif
