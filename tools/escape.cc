// SPDX-License-Identifier: MIT
#include "escape.h"

#include <glib.h>

#include "log_escape.h"

namespace lanpeek_tool {

using lanpeek_internal::for_each_char;
using lanpeek_internal::is_unsafe_char;
using lanpeek_internal::kInvalidByte;

// Makes text from the network fit to show: printable hands it to the shared escape_text, while
// json_string walks it character by character and builds a quoted literal.
std::string printable(std::string_view s) {
  return lanpeek_internal::escape_text(s);
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for_each_char(s, [&out](gunichar c, std::string_view bytes) {
    const char *short_form = nullptr;
    // Quote and backslash need this step, as ordinary printable characters would be copied
    // unchanged below.
    switch (c) {
      case '"':
        short_form = "\\\"";
        break;
      case '\\':
        short_form = "\\\\";
        break;
      case '\n':
        short_form = "\\n";
        break;
      case '\t':
        short_form = "\\t";
        break;
      case '\r':
        short_form = "\\r";
        break;
      default:
        break;
    }
    if (short_form) {
      out += short_form;
      return;
    }
    if (c != kInvalidByte && !is_unsafe_char(c)) {
      out += bytes;
      return;
    }
    char buf[8];
    g_snprintf(buf, sizeof buf, "\\u%04x",
               c == kInvalidByte ? static_cast<unsigned char>(bytes[0]) : c);
    out += buf;
  });
  return out + "\"";
}

}  // namespace lanpeek_tool
