// SPDX-License-Identifier: MIT
// Argument checks, names and error codes of the dns_sd.h calls over avahi.

#include "names.h"

#include <avahi-common/domain.h>
#include <avahi-common/error.h>

#include <cstdint>
#include <cstdlib>

#include "service_type.h"

namespace lanpeek_dnssd {


DNSServiceErrorType map_avahi_error(int error) {
  switch (error) {
    case AVAHI_OK:
      return kDNSServiceErr_NoError;
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DISCONNECTED:
    case AVAHI_ERR_DBUS_ERROR:
    case AVAHI_ERR_BAD_STATE:
      return kDNSServiceErr_ServiceNotRunning;
    case AVAHI_ERR_COLLISION:
      return kDNSServiceErr_NameConflict;
    case AVAHI_ERR_TIMEOUT:
      return kDNSServiceErr_Timeout;
    case AVAHI_ERR_NO_MEMORY:
      return kDNSServiceErr_NoMemory;
    case AVAHI_ERR_NOT_FOUND:
      return kDNSServiceErr_NoSuchRecord;
    case AVAHI_ERR_INVALID_INTERFACE:
      return kDNSServiceErr_BadInterfaceIndex;
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_SERVICE_NAME:
    case AVAHI_ERR_INVALID_SERVICE_TYPE:
    case AVAHI_ERR_INVALID_PORT:
    case AVAHI_ERR_INVALID_KEY:
    case AVAHI_ERR_INVALID_RECORD:
    case AVAHI_ERR_INVALID_ARGUMENT:
    case AVAHI_ERR_INVALID_FLAGS:
    case AVAHI_ERR_INVALID_PROTOCOL:
      return kDNSServiceErr_BadParam;
    case AVAHI_ERR_ACCESS_DENIED:
    case AVAHI_ERR_NOT_PERMITTED:
      return kDNSServiceErr_NoAuth;
    case AVAHI_ERR_NOT_SUPPORTED:
      return kDNSServiceErr_Unsupported;
    default:
      return kDNSServiceErr_Unknown;
  }
}

// Avahi names carry no trailing dot; dns_sd.h callers may pass one.
std::string without_dot(const char *text) {
  std::string s = text;
  if (s.size() > 1 && s.back() == '.' && s[s.size() - 2] != '\\')
    s.pop_back();
  return s;
}

std::string with_dot(const char *text) {
  std::string s = text ? text : "";
  if (s.empty() || s.back() != '.')
    s += '.';
  return s;
}

bool valid_type(const std::string &type) {
  return dnswire::service_type_problem(type) == nullptr;
}

namespace {

// dns_sd.h's "_http._tcp,_printer" as avahi's type and "_printer._sub._http._tcp".
bool avahi_type(const char *regtype, size_t max_subtypes, std::string *type,
                std::vector<std::string> *subtypes) {
  dnswire::ServiceType parsed;
  if (regtype == nullptr || dnswire::regtype_parse(regtype, max_subtypes, &parsed) != nullptr)
    return false;
  *type = parsed.type;
  subtypes->clear();
  for (const std::string &sub : parsed.subtypes) subtypes->push_back(sub + "._sub." + *type);
  return true;
}

}  // namespace

bool browse_type(const char *regtype, std::string *out) {
  std::vector<std::string> subtypes;
  if (!avahi_type(regtype, 1, out, &subtypes))
    return false;
  if (!subtypes.empty())
    *out = subtypes[0];
  return true;
}

bool register_type(const char *regtype, std::string *type, std::vector<std::string> *subtypes) {
  return avahi_type(regtype, SIZE_MAX, type, subtypes);
}

std::string reported_type(const char *type) {
  const std::string t = type ? type : "";
  const size_t at = t.find("._sub.");
  return with_dot(at == std::string::npos ? t.c_str() : t.c_str() + at + 6);
}

// Empty means the default domain.
bool normalise_domain(const char *domain, std::string *out) {
  *out = (domain == nullptr || *domain == '\0') ? std::string("local") : without_dot(domain);
  return avahi_is_valid_domain_name(out->c_str());
}

}  // namespace lanpeek_dnssd
