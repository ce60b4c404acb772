// SPDX-License-Identifier: MIT
// The interface argument of the dns_sd.h calls, checked the same way by both backends of our
// own. Private to dnssd/; none of these takes a lock.
#ifndef LANPEEK_DNSSD_INTERFACE_CHECK_H
#define LANPEEK_DNSSD_INTERFACE_CHECK_H

#include <dns_sd.h>

#include <cstdint>

namespace lanpeek_dnssd_common {

// True, and logged, when error says the process ran out of descriptors or memory.
bool out_of_resources(int error);
// NoError for any interface or one that exists; Unsupported for local-only; NoMemory when
// the lookup could not be made for want of a descriptor; else BadInterfaceIndex.
DNSServiceErrorType check_interface(uint32_t interface);

}  // namespace lanpeek_dnssd_common

#endif
