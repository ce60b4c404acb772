// SPDX-License-Identifier: MIT
#include <net/if.h>

#include <cstring>

#include "handles_internal.h"
#include "lanpeek_browser.h"

G_DEFINE_QUARK(lanpeek - error - quark, lanpeek_error)

const char *lanpeek_strerror(int code) {
  switch (code) {
    case 0:
      return "success";
    case LANPEEK_ERROR_INVALID_ARGUMENT:
      return "invalid argument";
    case LANPEEK_ERROR_DAEMON_NOT_RUNNING:
      return "the DNS-SD daemon is not running";
    case LANPEEK_ERROR_INTERFACE_UNKNOWN:
      return "unknown network interface";
    case LANPEEK_ERROR_NO_RESOURCES:
      return "out of resources";
    default:
      return "unknown error";
  }
}

namespace lanpeek_handles {

bool valid_label(const char *label, bool underscore) {
  const size_t n = label != nullptr ? strlen(label) : 0;
  if (n == 0 || n > 63 || (underscore && label[0] != '_'))
    return false;
  for (size_t i = 0; i < n; ++i) {
    if (label[i] == '.' || label[i] == ',' || static_cast<unsigned char>(label[i]) < 0x20)
      return false;
  }
  return true;
}

bool valid_service_type(const char *type) {
  if (type == nullptr)
    return false;
  g_auto(GStrv) labels = g_strsplit(type, ".", -1);
  const guint n = g_strv_length(labels);
  // A trailing dot leaves one empty label at the end.
  const guint used = (n == 3 && labels[2][0] == '\0') ? 2 : n;
  if (used != 2 || !valid_label(labels[0], true) || strlen(labels[0]) < 2)
    return false;
  return strcmp(labels[1], "_tcp") == 0 || strcmp(labels[1], "_udp") == 0;
}

bool valid_domain(const char *domain) {
  if (domain == nullptr || *domain == '\0' || strlen(domain) > 253)
    return false;
  g_auto(GStrv) labels = g_strsplit(domain, ".", -1);
  for (guint i = 0; labels[i] != nullptr; ++i) {
    const bool last = labels[i + 1] == nullptr;
    if (labels[i][0] == '\0' ? !(last && i > 0) : !valid_label(labels[i], false))
      return false;
  }
  return true;
}

bool interface_index(const char *name, uint32_t *index, GError **error) {
  *index = 0;
  if (name == nullptr)
    return true;
  *index = if_nametoindex(name);
  if (*index == 0) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INTERFACE_UNKNOWN, "No interface \"%s\"", name);
    return false;
  }
  return true;
}

void set_dnssd_error(GError **error, DNSServiceErrorType code, const char *what) {
  int mapped = LANPEEK_ERROR_NO_RESOURCES;
  if (code == kDNSServiceErr_ServiceNotRunning)
    mapped = LANPEEK_ERROR_DAEMON_NOT_RUNNING;
  else if (code == kDNSServiceErr_BadParam || code == kDNSServiceErr_Invalid)
    mapped = LANPEEK_ERROR_INVALID_ARGUMENT;
  else if (code == kDNSServiceErr_BadInterfaceIndex)
    mapped = LANPEEK_ERROR_INTERFACE_UNKNOWN;
  g_set_error(error, LANPEEK_ERROR, mapped, "%s: %s (DNS-SD error %d)", what,
              lanpeek_strerror(mapped), code);
}

}  // namespace lanpeek_handles
