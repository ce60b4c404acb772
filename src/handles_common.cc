// SPDX-License-Identifier: MIT
#include <lanpeek_dnssd_ext.h>
#include <net/if.h>

#include <cstring>

#include "handles_internal.h"
#include "lanpeek_browser.h"
#include "options_internal.h"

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

namespace {

// One DNS label of 1..63 bytes.
bool valid_label(const char *label) {
  const size_t n = label != nullptr ? strlen(label) : 0;
  if (n == 0 || n > 63)
    return false;
  for (size_t i = 0; i < n; ++i) {
    if (label[i] == '.' || label[i] == ',' || static_cast<unsigned char>(label[i]) < 0x20)
      return false;
  }
  return true;
}

}  // namespace

bool read_service_type(const char *type, const char *const *subtypes, size_t max_subtypes,
                       dnswire::ServiceType *out, GError **error) {
  const char *problem =
      type != nullptr ? dnswire::service_type_parse(type, out) : "no service type given";
  for (const char *const *sub = subtypes; problem == nullptr && sub != nullptr && *sub != nullptr;
       ++sub) {
    problem = dnswire::subtype_problem(*sub);
    bool seen = false;
    for (const std::string &have : out->subtypes)
      seen = seen || g_ascii_strcasecmp(have.c_str(), *sub) == 0;
    if (problem == nullptr && !seen)
      out->subtypes.emplace_back(*sub);
  }
  if (problem == nullptr && out->subtypes.size() > max_subtypes)
    problem = "too many subtypes";
  if (problem != nullptr) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                "Not a service type: \"%s\" (%s)", type != nullptr ? type : "(null)", problem);
    return false;
  }
  return true;
}

bool valid_domain(const char *domain) {
  if (domain == nullptr || *domain == '\0' || strlen(domain) > 253)
    return false;
  g_auto(GStrv) labels = g_strsplit(domain, ".", -1);
  for (guint i = 0; labels[i] != nullptr; ++i) {
    const bool last = labels[i + 1] == nullptr;
    if (labels[i][0] == '\0' ? !(last && i > 0) : !valid_label(labels[i]))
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

bool backend_route(int backend, DNSServiceFlags *route, GError **error) {
  *route = 0;
  if (backend == LANPEEK_BACKEND_AUTO)
    return true;
  if (backend != LANPEEK_BACKEND_DAEMON && backend != LANPEEK_BACKEND_ENGINE) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT, "Unknown backend: %d",
                backend);
    return false;
  }
  if (!lanpeek_dnssd_routes_if_known()) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                "This build has one DNS-SD backend, which cannot be chosen");
    return false;
  }
  *route = backend == LANPEEK_BACKEND_DAEMON ? LANPEEK_DNSSD_ROUTE_DAEMON : LANPEEK_DNSSD_ROUTE_ENGINE;
  return true;
}

}  // namespace lanpeek_handles
