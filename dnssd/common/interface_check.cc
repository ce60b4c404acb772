// SPDX-License-Identifier: MIT
#include "interface_check.h"

#include <glib.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

namespace {

// The socket the name lookup asks through, opened at the first lookup and kept: the C
// library's lookup opens and closes one for every call, three system calls for each resolve
// of a discovery. -1 until one could be opened. Like any socket it belongs to the network
// namespace of the thread that opened it.
std::atomic<int> s_lookup_fd{-1};

// Thread-safe: a race opens two sockets and keeps one.
int lookup_socket() {
  int fd = s_lookup_fd.load(std::memory_order_acquire);
  if (fd >= 0)
    return fd;
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int expected = -1;
  if (!s_lookup_fd.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
    close(fd);
    return expected;
  }
  return fd;
}

}  // namespace

DNSServiceErrorType check_interface(uint32_t interface) {
  if (interface == kDNSServiceInterfaceIndexAny)
    return kDNSServiceErr_NoError;
  if (interface == kDNSServiceInterfaceIndexLocalOnly)
    return kDNSServiceErr_Unsupported;
  if (const int fd = lookup_socket(); fd >= 0) {
    ifreq request{};
    request.ifr_ifindex = static_cast<int>(interface);
    if (ioctl(fd, SIOCGIFNAME, &request) == 0)
      return kDNSServiceErr_NoError;
    if (errno == ENODEV)
      return kDNSServiceErr_BadInterfaceIndex;
  }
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
