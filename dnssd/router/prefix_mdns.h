// SPDX-License-Identifier: MIT
// Force-included (-include) into every source of the embedded mDNS engine when it is built
// for the router: its dns_sd.h calls, its ref type and the extensions the Avahi client also
// defines get a prefix of their own (see prefix_avahi.h).
#ifndef LANPEEK_DNSSD_PREFIX_MDNS_H
#define LANPEEK_DNSSD_PREFIX_MDNS_H
#define _DNSServiceRef_t lanpeek_mdns_ref_t
#define DNSServiceRefSockFD lanpeek_mdns_DNSServiceRefSockFD
#define DNSServiceProcessResult lanpeek_mdns_DNSServiceProcessResult
#define DNSServiceRefDeallocate lanpeek_mdns_DNSServiceRefDeallocate
#define DNSServiceCreateConnection lanpeek_mdns_DNSServiceCreateConnection
#define DNSServiceBrowse lanpeek_mdns_DNSServiceBrowse
#define DNSServiceResolve lanpeek_mdns_DNSServiceResolve
#define DNSServiceGetAddrInfo lanpeek_mdns_DNSServiceGetAddrInfo
#define DNSServiceRegister lanpeek_mdns_DNSServiceRegister
#define DNSServiceUpdateRecord lanpeek_mdns_DNSServiceUpdateRecord
#define lanpeek_dnssd_resolved_ipv4 lanpeek_mdns_lanpeek_dnssd_resolved_ipv4
#define lanpeek_dnssd_get_stats lanpeek_mdns_lanpeek_dnssd_get_stats
#endif
