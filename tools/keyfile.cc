// SPDX-License-Identifier: MIT
// The TSIG key of advertise --key: read from the key file that BIND's tools write and read
// (tsig-keygen, nsupdate -k), so that one file serves the server's configuration and us.

#include <glib.h>
#include <string.h>

#include <string>

#include "cli.h"

namespace lanpeek_tool {

namespace {

// Reads the first key block of a file with three regular expressions: one finds the name and body,
// the other two search that body for algorithm and secret. On success name and secret are set, on
// failure only error, and the file's text is wiped before it is freed.
constexpr gsize kMaxKeyFile = 64 * 1024;

}  // namespace

bool read_key_file(const char *path, std::string *name, std::string *secret, std::string *error) {
  g_autofree char *text = nullptr;
  gsize size = 0;
  g_autoptr(GError) e = nullptr;
  if (!g_file_get_contents(path, &text, &size, &e)) {
    *error = std::string("cannot read the key file: ") + e->message;
    return false;
  }
  bool ok = false;
  // Checked after the read; it keeps a large file away from the regular expressions.
  if (size > kMaxKeyFile) {
    *error = std::string("not a key file (over 64 KiB): ") + path;
  } else {
    // The quotes around the name are optional, and the body ends at the first closing brace, so
    // nested braces are not understood.
    g_autoptr(GRegex) key = g_regex_new(
        "key\\s+\"?([^\"\\s{]+)\"?\\s*\\{([^}]*)\\}", G_REGEX_DOTALL, GRegexMatchFlags(0), nullptr);
    g_autoptr(GRegex) algorithm =
        g_regex_new("algorithm\\s+\"?([\\w.-]+)\"?\\s*;", GRegexCompileFlags(0),
                    GRegexMatchFlags(0), nullptr);
    g_autoptr(GRegex) secret_re = g_regex_new("secret\\s+\"([^\"]*)\"\\s*;", GRegexCompileFlags(0),
                                              GRegexMatchFlags(0), nullptr);
    g_autoptr(GMatchInfo) m = nullptr;
    g_autoptr(GMatchInfo) a = nullptr;
    g_autoptr(GMatchInfo) s = nullptr;
    if (!g_regex_match(key, text, GRegexMatchFlags(0), &m)) {
      *error = std::string("no key \"NAME\" { ... }; in the key file ") + path;
    } else {
      g_autofree char *key_name = g_match_info_fetch(m, 1);
      g_autofree char *body = g_match_info_fetch(m, 2);
      g_autofree char *alg = nullptr;
      // Searches the body and not the whole text, so another key's algorithm cannot match.
      if (g_regex_match(algorithm, body, GRegexMatchFlags(0), &a))
        alg = g_match_info_fetch(a, 1);
      if (alg == nullptr || g_ascii_strcasecmp(alg, "hmac-sha256") != 0) {
        *error = std::string("the key in ") + path + " is not an hmac-sha256 key" +
                 (alg ? std::string(" (") + alg + ")" : std::string());
      } else if (!g_regex_match(secret_re, body, GRegexMatchFlags(0), &s)) {
        *error = std::string("the key in ") + path + " has no secret";
      } else {
        g_autofree char *value = g_match_info_fetch(s, 1);
        *name = key_name;
        *secret = value;
        // Has to follow the copy into secret and precede the end of the block, where g_autofree
        // releases the memory without clearing it.
        explicit_bzero(value, strlen(value));
        explicit_bzero(body, strlen(body));
        ok = true;
      }
    }
  }
  // Uses the file's size, since strlen would stop at a NUL byte inside it.
  explicit_bzero(text, size);
  return ok;
}

}  // namespace lanpeek_tool
