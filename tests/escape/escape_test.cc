// SPDX-License-Identifier: MIT
// Text from the network on a terminal, in JSON and in log lines: what a hostile peer can put in a
// name or a TXT value must come out inert, one line, valid UTF-8 and valid JSON.
#include <gtest/gtest.h>

#include <string>

#include "escape.h"
#include "log_escape.h"

namespace {

using lanpeek_tool::json_string;
using lanpeek_tool::printable;
using namespace std::string_literals;

struct Case {
  const char *what;
  std::string in;
  std::string terminal;
  std::string json;  // without the quotes
};

const Case kCases[] = {
    {"plain", "cam-1 KV 210", "cam-1 KV 210", "cam-1 KV 210"},
    {"ESC sequence", "a\x1b[2Jb", "a\\x1B[2Jb", "a\\u001b[2Jb"},
    {"NUL inside", "a\0b"s, "a\\x00b", "a\\u0000b"},
    {"newline, tab, CR", "a\nb\tc\r", "a\\x0Ab\\x09c\\x0D", "a\\nb\\tc\\r"},
    {"BEL and unit separator", "\x07\x1f", "\\x07\\x1F", "\\u0007\\u001f"},
    {"DEL", "x\x7f", "x\\x7F", "x\\u007f"},
    {"C1 CSI (U+009B)",
     "\xc2\x9b"
     "31m",
     "\\u009B31m", "\\u009b31m"},
    {"C1 first and last", "\xc2\x80\xc2\x9f", "\\u0080\\u009F", "\\u0080\\u009f"},
    {"NBSP after C1 is text", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
    {"bidi override (U+202E)",
     "cam\xe2\x80\xae"
     "gpj.exe",
     "cam\\u202Egpj.exe", "cam\\u202egpj.exe"},
    {"bidi embeddings", "\xe2\x80\xaa\xe2\x80\xac", "\\u202A\\u202C", "\\u202a\\u202c"},
    {"bidi isolates", "\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069", "\\u2066x\\u2069"},
    {"beside the bidi ranges", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa",
     "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa"},
    {"not UTF-8", "\xff\xfe", "\\xFF\\xFE", "\\u00ff\\u00fe"},
    {"truncated at the end", "ok\xe2\x80", "ok\\xE2\\x80", "ok\\u00e2\\u0080"},
    {"overlong slash", "\xc0\xaf", "\\xC0\\xAF", "\\u00c0\\u00af"},
    {"encoded surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80", "\\u00ed\\u00a0\\u0080"},
    {"stray continuation, then text", "\x9b[0m", "\\x9B[0m", "\\u009b[0m"},
    {"backslash cannot forge an escape", "\\x1B", "\\\\x1B", "\\\\x1B"},
    {"quote", "say \"hi\"", "say \"hi\"", "say \\\"hi\\\""},
    {"other scripts and emoji", "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb7",
     "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb7", "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb7"},
    {"empty", "", "", ""},
};

TEST(EscapeTest, HostileStringsOnTheTerminalAndInJson) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(printable(c.in), c.terminal);
    EXPECT_EQ(json_string(c.in), "\"" + c.json + "\"");
    // The library's log lines use the terminal form.
    EXPECT_EQ(lanpeek_internal::log_escape(c.in.c_str()), printable(c.in.c_str()));
    EXPECT_TRUE(g_utf8_validate(printable(c.in).data(), -1, nullptr));
  }
  EXPECT_EQ(lanpeek_internal::log_escape(nullptr), "(null)");
}

// A whole log line may already hold the library's escapes: those stay as they are, raw controls
// from elsewhere do not.
TEST(EscapeTest, LogLineKeepsItsOwnEscapes) {
  EXPECT_EQ(lanpeek_internal::escape_text("peer: a\\x1Bb \x1b\xe2\x80\xae\xff",
                                          lanpeek_internal::kKeepBackslash),
            "peer: a\\x1Bb \\x1B\\u202E\\xFF");
}

}  // namespace
