// SPDX-License-Identifier: MIT
// Force-included (-include) into every source of our avahi-daemon client when it is built
// for the router: its dns_sd.h calls, its ref type and the extension the router routes get a
// prefix of their own, so the client sits beside the embedded engine in one library and the
// router (router.cc) is the one dns_sd.h the rest of liblanpeek calls. The extensions it
// alone has (daemon back, stats, a resolve's address) keep their names.
#ifndef LANPEEK_DNSSD_PREFIX_AVAHI_H
#define LANPEEK_DNSSD_PREFIX_AVAHI_H
#define _DNSServiceRef_t lanpeek_avahi_ref_t
#define DNSServiceRefSockFD lanpeek_avahi_DNSServiceRefSockFD
#define DNSServiceProcessResult lanpeek_avahi_DNSServiceProcessResult
#define DNSServiceRefDeallocate lanpeek_avahi_DNSServiceRefDeallocate
#define DNSServiceCreateConnection lanpeek_avahi_DNSServiceCreateConnection
#define DNSServiceBrowse lanpeek_avahi_DNSServiceBrowse
#define DNSServiceResolve lanpeek_avahi_DNSServiceResolve
#define DNSServiceGetAddrInfo lanpeek_avahi_DNSServiceGetAddrInfo
#define DNSServiceRegister lanpeek_avahi_DNSServiceRegister
#define DNSServiceUpdateRecord lanpeek_avahi_DNSServiceUpdateRecord
#define lanpeek_dnssd_resolve_once lanpeek_avahi_lanpeek_dnssd_resolve_once
#endif
