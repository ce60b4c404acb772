// SPDX-License-Identifier: MIT
// How the lanpeek command shows names and TXT from the network.
#ifndef LANPEEK_TOOL_ESCAPE_H
#define LANPEEK_TOOL_ESCAPE_H

#include <string>
#include <string_view>

namespace lanpeek_tool {

// For a terminal: C0, DEL, C1 and bidi controls escaped, bytes that are not UTF-8 as \xNN.
std::string printable(std::string_view s);

// A JSON string literal, quotes included: valid JSON and valid UTF-8 whatever s holds. Unsafe
// code points become \uNNNN; a byte that is not UTF-8 is read as Latin-1 (\u00NN).
std::string json_string(std::string_view s);

}  // namespace lanpeek_tool

#endif
