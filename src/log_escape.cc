// SPDX-License-Identifier: MIT
#include "log_escape.h"

namespace lanpeek_internal {

std::string escape_text(std::string_view s, BackslashMode backslash) {
  std::string out;
  out.reserve(s.size());
  for_each_char(s, [&out, backslash](gunichar c, std::string_view bytes) {
    char buf[8];
    if (c == kInvalidByte) {
      g_snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(bytes[0]));
      out += buf;
    } else if (c == '\\' && backslash == kDoubleBackslash) {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      g_snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else if (is_unsafe_char(c)) {
      g_snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out += bytes;
    }
  });
  return out;
}

}  // namespace lanpeek_internal
