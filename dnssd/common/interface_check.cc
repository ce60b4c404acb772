// SPDX-License-Identifier: MIT
#include "interface_check.h"

#include <glib.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace lanpeek_dnssd_common {

// dns_sd.h has no code for a lack of descriptors or memory: NoMemory is the closest, and the
// log names the real cause.
bool out_of_resources(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
      g_log(nullptr, G_LOG_LEVEL_WARNING, "DNS-SD client: out of descriptors: %s",
            g_strerror(error));
      return true;
    case ENOMEM:
    case ENOBUFS:
      g_log(nullptr, G_LOG_LEVEL_WARNING, "DNS-SD client: out of memory: %s", g_strerror(error));
      return true;
    default:
      return false;
  }
}

DNSServiceErrorType check_interface(uint32_t interface) {
  if (interface == kDNSServiceInterfaceIndexAny)
    return kDNSServiceErr_NoError;
  if (interface == kDNSServiceInterfaceIndexLocalOnly)
    return kDNSServiceErr_Unsupported;
  char name[IF_NAMESIZE];
  if (if_indextoname(interface, name) != nullptr)
    return kDNSServiceErr_NoError;
  // The lookup needs a socket of its own, so a full descriptor table fails it too, and its
  // errno does not say so: whether a descriptor can be had does.
  const int probe = eventfd(0, EFD_CLOEXEC);
  if (probe < 0)
    return out_of_resources(errno) ? kDNSServiceErr_NoMemory : kDNSServiceErr_BadInterfaceIndex;
  close(probe);
  return kDNSServiceErr_BadInterfaceIndex;
}

}  // namespace lanpeek_dnssd_common
