// SPDX-License-Identifier: MIT
// The dns_sd.h queries of the Avahi client: DNSServiceBrowse, DNSServiceResolve (and the resolve
// that answers once), DNSServiceGetAddrInfo. Each checks its arguments and hands a new ref to the
// poll thread (client.cc).

#include <avahi-common/domain.h>
#include <dns_sd.h>
#include <lanpeek_dnssd_ext.h>

#include <string>

#include "client.h"
#include "names.h"
#include "ref.h"

using namespace lanpeek_dnssd;

extern "C" {

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                     uint32_t interfaceIndex,
                                     const char *regtype, const char *domain,
                                     DNSServiceBrowseReply callBack, void *context) {
  if (sdRef == nullptr || callBack == nullptr || regtype == nullptr)
    return kDNSServiceErr_BadParam;
  std::string type, dom;
  if (!browse_type(regtype, &type) || !normalise_domain(domain, &dom))
    return kDNSServiceErr_BadParam;
  if (auto e = check_interface(interfaceIndex); e != kDNSServiceErr_NoError)
    return e;
  DNSServiceRef ref =
      new_ref_or_null(RefKind::browse, reinterpret_cast<void *>(callBack), context, interfaceIndex);
  if (ref == nullptr)
    return kDNSServiceErr_NoMemory;
  ref->type = std::move(type);
  ref->domain = std::move(dom);
  return submit(ref, sdRef, flags);
}

}  // extern "C"

namespace {

// Called with no lock held.
DNSServiceErrorType start_resolve(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                  uint32_t interfaceIndex, const char *name,
                                  const char *regtype, const char *domain,
                                  DNSServiceResolveReply callBack, void *context, bool once) {
  if (sdRef == nullptr || callBack == nullptr || name == nullptr || regtype == nullptr) {
    return kDNSServiceErr_BadParam;
  }
  std::string type = without_dot(regtype), dom;
  if (!avahi_is_valid_service_name(name) || !valid_type(type) || !normalise_domain(domain, &dom)) {
    return kDNSServiceErr_BadParam;
  }
  if (auto e = check_interface(interfaceIndex); e != kDNSServiceErr_NoError)
    return e;
  DNSServiceRef ref = new_ref_or_null(RefKind::resolve, reinterpret_cast<void *>(callBack), context,
                                      interfaceIndex);
  if (ref == nullptr)
    return kDNSServiceErr_NoMemory;
  ref->name = name;
  ref->type = std::move(type);
  ref->domain = std::move(dom);
  ref->once = once;
  return submit(ref, sdRef, flags);
}

}  // namespace

extern "C" {

DNSServiceErrorType DNSServiceResolve(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, const char *name,
                                      const char *regtype, const char *domain,
                                      DNSServiceResolveReply callBack, void *context) {
  return start_resolve(sdRef, flags, interfaceIndex, name, regtype, domain, callBack, context,
                       false);
}

// The daemon's one-call resolve: the call and its reply, where a resolver costs its creation,
// the creation's reply, its Found signal and its Free.
DNSServiceErrorType lanpeek_dnssd_resolve_once(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                               uint32_t interfaceIndex, const char *name,
                                               const char *regtype, const char *domain,
                                               DNSServiceResolveReply callBack, void *context) {
  return start_resolve(sdRef, flags, interfaceIndex, name, regtype, domain, callBack, context,
                       true);
}

DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                          const char *hostname, DNSServiceGetAddrInfoReply callBack,
                                          void *context) {
  if (sdRef == nullptr || callBack == nullptr || hostname == nullptr || *hostname == '\0') {
    return kDNSServiceErr_BadParam;
  }
  // One family per query: both at once would need two record browsers behind one ref.
  if (protocol != kDNSServiceProtocol_IPv4 && protocol != kDNSServiceProtocol_IPv6)
    return kDNSServiceErr_Unsupported;
  std::string host = without_dot(hostname);
  if (!avahi_is_valid_domain_name(host.c_str()))
    return kDNSServiceErr_BadParam;
  if (auto e = check_interface(interfaceIndex); e != kDNSServiceErr_NoError)
    return e;
  DNSServiceRef ref = new_ref_or_null(RefKind::address, reinterpret_cast<void *>(callBack), context,
                                      interfaceIndex);
  if (ref == nullptr)
    return kDNSServiceErr_NoMemory;
  ref->host = std::move(host);
  ref->ipv6 = protocol == kDNSServiceProtocol_IPv6;
  return submit(ref, sdRef, flags);
}

}  // extern "C"
