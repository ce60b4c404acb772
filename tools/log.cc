// SPDX-License-Identifier: MIT
// How the lanpeek command reports: the library's log, DNS-SD error codes in words, failures.

#include <glib.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "cli.h"
#include "log_escape.h"

namespace lanpeek_tool {

bool s_verbose = false;

namespace {

// The last DNS-SD error code that a library log line carried (0: none yet). The library's
// calls only say -1; its log says why, and a failure line should too.
std::atomic<int> s_last_dnssd_error{0};

// --- DNS-SD error codes in words ---------------------------------------------------------------

struct DnssdError {
  int code;
  const char *name;
  const char *words;
};

constexpr DnssdError kDnssdErrors[] = {
    {-65537, "Unknown", "an unknown error"},
    {-65538, "NoSuchName", "no such name"},
    {-65539, "NoMemory", "out of memory"},
    {-65540, "BadParam", "a bad parameter"},
    {-65541, "BadReference", "a bad reference"},
    {-65542, "BadState", "a bad state"},
    {-65543, "BadFlags", "bad flags"},
    {-65544, "Unsupported", "not supported"},
    {-65545, "NotInitialized", "not initialised"},
    {-65547, "AlreadyRegistered", "already registered"},
    {-65548, "NameConflict", "the name is taken on the LAN"},
    {-65549, "Invalid", "invalid"},
    {-65550, "Firewall", "blocked by a firewall"},
    {-65551, "Incompatible", "the client library and the daemon do not match"},
    {-65552, "BadInterfaceIndex", "a bad interface index"},
    {-65553, "Refused", "refused by the daemon"},
    {-65554, "NoSuchRecord", "no such record"},
    {-65555, "NoAuth", "not authorised"},
    {-65556, "NoSuchKey", "no such key"},
    {-65557, "NATTraversal", "NAT traversal failed"},
    {-65558, "DoubleNAT", "behind a double NAT"},
    {-65559, "BadTime", "a bad time"},
    {-65560, "BadSig", "a bad signature"},
    {-65561, "BadKey", "a bad key"},
    {-65562, "Transient", "a transient failure"},
    {-65563, "ServiceNotRunning", "the DNS-SD daemon is not reachable"},
    {-65564, "NATPortMappingUnsupported", "NAT port mapping unsupported"},
    {-65565, "NATPortMappingDisabled", "NAT port mapping disabled"},
    {-65566, "NoRouter", "no router"},
    {-65567, "PollingMode", "polling mode"},
    {-65568, "Timeout", "timed out"},
};

const DnssdError *dnssd_error(int code) {
  for (const DnssdError &e : kDnssdErrors) {
    if (e.code == code)
      return &e;
  }
  return nullptr;
}

// Remembers the last DNS-SD error code in a library message ("err: -65563", "error -65548").
void note_dnssd_error(const char *message) {
  for (const char *p = strchr(message, '-'); p; p = strchr(p + 1, '-')) {
    char *end = nullptr;
    const long code = strtol(p, &end, 10);
    if (end != p && dnssd_error(static_cast<int>(code)))
      s_last_dnssd_error = static_cast<int>(code);
  }
}

}  // namespace

// Why the DNS-SD daemon said no, in words and with its code; without a code in the library's
// log, the two causes a caller can act on.
std::string dnssd_cause(const char *without_code) {
  const DnssdError *e = dnssd_error(s_last_dnssd_error);
  if (!e)
    return without_code;
  g_autofree char *text = g_strdup_printf("%s (kDNSServiceErr_%s, %d)", e->words, e->name, e->code);
  return text;
}

namespace {

// --- logging ---------------------------------------------------------------------------------

const char *level_name(GLogLevelFlags level) {
  if (level & G_LOG_LEVEL_ERROR)
    return "error";
  if (level & G_LOG_LEVEL_CRITICAL)
    return "critical";
  if (level & G_LOG_LEVEL_WARNING)
    return "warning";
  if (level & G_LOG_LEVEL_MESSAGE)
    return "message";
  if (level & G_LOG_LEVEL_INFO)
    return "info";
  if (level & G_LOG_LEVEL_DEBUG)
    return "debug";
  return "user";
}

}  // namespace

// The library's lines go to stderr only with -v, so that stdout and stderr carry the tool's own
// output; an error still shows, since GLib ends the process after it.
GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                            gpointer) {
  const char *message = "";
  for (gsize i = 0; i < n_fields; i++) {
    if (strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0) {
      message = static_cast<const char *>(fields[i].value);
    }
  }
  note_dnssd_error(message);
  if (!s_verbose && !(level & G_LOG_LEVEL_ERROR))
    return G_LOG_WRITER_HANDLED;
  g_autoptr(GDateTime) now = g_date_time_new_now_local();
  g_autofree char *stamp = g_date_time_format(now, "%H:%M:%S.%f");
  // The library escapes what it quotes from the network; this catches anything else (another
  // library's lines) without escaping the library's escapes a second time.
  const std::string line = lanpeek_internal::escape_text(message, lanpeek_internal::kKeepBackslash);
  fprintf(stderr, "%s lanpeek[%s]: %s\n", stamp, level_name(level), line.c_str());
  fflush(stderr);
  return G_LOG_WRITER_HANDLED;
}

void fail(const char *format, ...) G_GNUC_PRINTF(1, 2);
void fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree char *text = g_strdup_vprintf(format, args);
  va_end(args);
  // Arguments are echoed back: keep a control sequence in one from reaching the terminal.
  fprintf(stderr, "lanpeek: %s\n",
          lanpeek_internal::escape_text(text, lanpeek_internal::kKeepBackslash).c_str());
}

}  // namespace lanpeek_tool
