// SPDX-License-Identifier: MIT
// The command's escaping of network text. Whatever the bytes:
//  - the terminal form is valid UTF-8 with no C0, DEL, C1 or bidi control, and unescapes to the
//    input exactly (so no two inputs look alike and no escape can be forged);
//  - the JSON form is one valid JSON string literal whose value is the input, with each byte that
//    is not UTF-8 read as Latin-1, and with no C0, DEL, C1 or bidi control left raw.
#include <glib.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "escape.h"
#include "log_escape.h"

namespace {

using lanpeek_internal::for_each_char;
using lanpeek_internal::is_unsafe_char;
using lanpeek_internal::kInvalidByte;

void check(bool ok) {
  if (!ok)
    __builtin_trap();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// n hex digits at s[i], or -1.
long hex_at(std::string_view s, size_t i, size_t n) {
  if (i + n > s.size())
    return -1;
  long v = 0;
  for (size_t k = 0; k < n; k++) {
    const int d = hex_digit(s[i + k]);
    if (d < 0)
      return -1;
    v = v * 16 + d;
  }
  return v;
}

void append_utf8(std::string *out, gunichar c) {
  char buf[8];
  out->append(buf, g_unichar_to_utf8(c, buf));
}

// Every character of text is valid UTF-8 and safe on a terminal.
void check_inert(std::string_view text) {
  for_each_char(text, [](gunichar c, std::string_view) {
    check(c != kInvalidByte);
    check(!is_unsafe_char(c));
  });
}

std::string unescape_terminal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    check(i + 1 < s.size());
    const char kind = s[++i];
    if (kind == '\\') {
      out += '\\';
    } else if (kind == 'x') {
      const long v = hex_at(s, i + 1, 2);
      check(v >= 0);
      out += static_cast<char>(v);
      i += 2;
    } else {
      check(kind == 'u');
      const long v = hex_at(s, i + 1, 4);
      check(v >= 0 && is_unsafe_char(static_cast<gunichar>(v)) && v >= 0x80);
      append_utf8(&out, static_cast<gunichar>(v));
      i += 4;
    }
  }
  return out;
}

// Parses a JSON string literal (RFC 8259) and returns its value as UTF-8.
std::string parse_json_string(std::string_view s) {
  check(s.size() >= 2 && s.front() == '"' && s.back() == '"');
  const std::string_view body = s.substr(1, s.size() - 2);
  check_inert(std::string(body));
  std::string out;
  for (size_t i = 0; i < body.size(); i++) {
    const char c = body[i];
    check(c != '"');
    if (c != '\\') {
      out += c;
      continue;
    }
    check(i + 1 < body.size());
    switch (body[++i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        const long v = hex_at(body, i + 1, 4);
        // Surrogates would need a pair; the escaper never writes one.
        check(v >= 0 && (v < 0xd800 || v > 0xdfff));
        append_utf8(&out, static_cast<gunichar>(v));
        i += 4;
        break;
      }
      default:
        check(false);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view in(reinterpret_cast<const char *>(data), size);

  const std::string terminal = lanpeek_tool::printable(in);
  check_inert(terminal);
  check(unescape_terminal(terminal) == in);

  std::string latin1_read;
  for_each_char(in, [&latin1_read](gunichar c, std::string_view bytes) {
    if (c == kInvalidByte)
      append_utf8(&latin1_read, static_cast<unsigned char>(bytes[0]));
    else
      latin1_read += bytes;
  });
  check(parse_json_string(lanpeek_tool::json_string(in)) == latin1_read);
  return 0;
}
