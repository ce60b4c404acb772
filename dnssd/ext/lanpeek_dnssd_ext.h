// SPDX-License-Identifier: MIT
// Extensions of liblanpeek-dnssd beside the dns_sd.h calls. They are declared weak: a program
// built against another dns_sd.h library (a platform libdns_sd, a test double) still links,
// and finds the symbol null. Use the inline wrappers, which treat a missing symbol as "no".
#ifndef LANPEEK_DNSSD_EXT_H
#define LANPEEK_DNSSD_EXT_H

#include <dns_sd.h>
#include <netinet/in.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Inside a DNSServiceResolveReply callback, on the thread delivering it: 1 and the IPv4
// address of the target host (and the TTL to refresh it after) when the resolver found one
// together with the service, else 0. Outside such a callback it returns 0.
__attribute__((weak, visibility("default"))) int lanpeek_dnssd_resolved_ipv4(
    struct in_addr *address, uint32_t *ttl);

// What the client holds at the daemon, for diagnostics and tests.
struct lanpeek_dnssd_stats {
  uint32_t objects;       // Avahi objects made and not yet freed
  uint32_t peak_objects;  // the most ever held at once
  uint32_t budget;        // the most it will hold (discovery and registrations together)
  uint32_t waiting;       // refs waiting for room
  uint32_t refusals;      // creations the daemon refused for too many objects, then retried
};
// Fills *stats; 0 when the client has not been used yet.
__attribute__((weak, visibility("default"))) int lanpeek_dnssd_get_stats(
    struct lanpeek_dnssd_stats *stats);

// DNSServiceResolve for a caller that wants the first answer only and deallocates the ref
// after it: the answer (or the error) is the ref's one reply, and no change of the records is
// reported after it. The same arguments, replies and errors as DNSServiceResolve, and
// lanpeek_dnssd_resolved_ipv4 inside the reply; it costs the daemon less than a resolve that
// stays open.
__attribute__((weak, visibility("default"))) DNSServiceErrorType lanpeek_dnssd_resolve_once(
    DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex, const char *name,
    const char *regtype, const char *domain, DNSServiceResolveReply callBack, void *context);

// The daemon coming back. A subscriber gets a descriptor (nonblocking, close-on-exec) that the
// client makes readable each time the daemon becomes usable after it was not: it is on the
// bus again with its state and host name known, so that registrations and browses started now
// succeed. The client only writes to the descriptor (never calls into the subscriber), from
// its own thread; the subscriber polls it where it likes, drains it with
// lanpeek_dnssd_daemon_back_clear and retries what waits for the daemon. Readiness is a hint,
// not a state: a subscriber keeps its own timer for every other failure. Subscribe returns -1
// when the client cannot make one; unsubscribe closes the descriptor (stop polling it first).
// Any thread, no lock held.
__attribute__((weak, visibility("default"))) int lanpeek_dnssd_daemon_back_subscribe(void);
__attribute__((weak, visibility("default"))) void lanpeek_dnssd_daemon_back_clear(int fd);
__attribute__((weak, visibility("default"))) void lanpeek_dnssd_daemon_back_unsubscribe(int fd);

// A build that holds both our client of avahi-daemon and the embedded engine routes each call
// (discovery to the engine, registration to the daemon when one runs); one of these bits in a
// call's flags sends it to that side whatever the router would choose. A library that does not
// route has no lanpeek_dnssd_routes: the bits are not to be passed to it.
#define LANPEEK_DNSSD_ROUTE_DAEMON 0x10000000u
#define LANPEEK_DNSSD_ROUTE_ENGINE 0x20000000u
__attribute__((weak, visibility("default"))) int lanpeek_dnssd_routes(void);

static inline int lanpeek_dnssd_routes_if_known(void) {
  return lanpeek_dnssd_routes != 0 ? lanpeek_dnssd_routes() : 0;
}

// What a registration asks beyond DNSServiceRegister's arguments; all zero: nothing more.
struct lanpeek_dnssd_register_extra {
  // The host's IPv4 or IPv6 address (text), published as that host's beside the service and
  // withdrawn with it, for a service of another host; needs host. NULL: none.
  const char *address;
  // Seconds for the service's own records (SRV, TXT and its PTRs); 0: RFC 6762's (120 for
  // records that name a host, 4500 for the others).
  uint32_t ttl;
};
// DNSServiceRegister with extra (NULL: none): the same replies and errors, and
// kDNSServiceErr_BadParam for an address that is not one, kDNSServiceErr_Unsupported for what
// this backend cannot publish.
__attribute__((weak, visibility("default"))) DNSServiceErrorType lanpeek_dnssd_register_more(
    DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex, const char *name,
    const char *regtype, const char *domain, const char *host, uint16_t port, uint16_t txtLen,
    const void *txtRecord, const struct lanpeek_dnssd_register_extra *extra,
    DNSServiceRegisterReply callBack, void *context);
// Why the backend let a record go, for a browse or address reply that removes one.
enum lanpeek_dnssd_removal {
  LANPEEK_DNSSD_REMOVAL_UNKNOWN = 0,
  LANPEEK_DNSSD_REMOVAL_GOODBYE = 1,    // its owner sent it with a TTL of 0
  LANPEEK_DNSSD_REMOVAL_EXPIRED = 2,    // not refreshed within its TTL
  LANPEEK_DNSSD_REMOVAL_RECONFIRM = 3,  // unanswered after lanpeek_dnssd_reconfirm
  LANPEEK_DNSSD_REMOVAL_INTERFACE = 4,  // its interface went or lost its link
  LANPEEK_DNSSD_REMOVAL_UNANSWERED = 5  // others' queries for it went unanswered (RFC 6762 §10.5)
};
// Inside a DNSServiceBrowseReply or DNSServiceGetAddrInfoReply callback without
// kDNSServiceFlagsAdd, on the thread delivering it: a lanpeek_dnssd_removal. Outside such a
// callback, or when the backend does not know, LANPEEK_DNSSD_REMOVAL_UNKNOWN.
__attribute__((weak, visibility("default"))) int lanpeek_dnssd_removal_reason(void);

// DNSServiceReconfirmRecord for a service instance the caller doubts (name, "_type._tcp",
// domain, on an interface or 0 for every one): the backend asks the LAN again for the records
// it holds of it (its PTR, SRV and TXT, and its host's addresses) and forgets those that get
// no answer within about two seconds, which its browses and address queries report as removals
// with LANPEEK_DNSSD_REMOVAL_RECONFIRM. kDNSServiceErr_Unsupported from a backend whose cache
// is not its own (a daemon without such a call).
__attribute__((weak, visibility("default"))) DNSServiceErrorType lanpeek_dnssd_reconfirm(
    uint32_t interfaceIndex, const char *name, const char *regtype, const char *domain);

static inline int lanpeek_dnssd_removal_reason_if_known(void) {
  return lanpeek_dnssd_removal_reason != 0 ? lanpeek_dnssd_removal_reason() : 0;
}
static inline DNSServiceErrorType lanpeek_dnssd_reconfirm_if_known(uint32_t interfaceIndex,
                                                                   const char *name,
                                                                   const char *regtype,
                                                                   const char *domain) {
  return lanpeek_dnssd_reconfirm != 0
             ? lanpeek_dnssd_reconfirm(interfaceIndex, name, regtype, domain)
             : kDNSServiceErr_Unsupported;
}

static inline int lanpeek_dnssd_resolved_ipv4_if_known(struct in_addr *address, uint32_t *ttl) {
  return lanpeek_dnssd_resolved_ipv4 != 0 ? lanpeek_dnssd_resolved_ipv4(address, ttl) : 0;
}

// lanpeek_dnssd_resolve_once where the library has it, else DNSServiceResolve: either way the
// caller deallocates the ref at its first reply.
static inline DNSServiceErrorType lanpeek_dnssd_resolve_first_answer(
    DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex, const char *name,
    const char *regtype, const char *domain, DNSServiceResolveReply callBack, void *context) {
  if (lanpeek_dnssd_resolve_once != 0) {
    return lanpeek_dnssd_resolve_once(sdRef, flags, interfaceIndex, name, regtype, domain, callBack,
                                      context);
  }
  return DNSServiceResolve(sdRef, flags, interfaceIndex, name, regtype, domain, callBack, context);
}

// DNSServiceRegister where nothing extra is asked; kDNSServiceErr_Unsupported where something
// is and the client has no lanpeek_dnssd_register_more.
static inline DNSServiceErrorType lanpeek_dnssd_register_more_if_known(
    DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex, const char *name,
    const char *regtype, const char *domain, const char *host, uint16_t port, uint16_t txtLen,
    const void *txtRecord, const struct lanpeek_dnssd_register_extra *extra,
    DNSServiceRegisterReply callBack, void *context) {
  if (extra == 0 || (extra->address == 0 && extra->ttl == 0)) {
    return DNSServiceRegister(sdRef, flags, interfaceIndex, name, regtype, domain, host, port,
                              txtLen, txtRecord, callBack, context);
  }
  if (lanpeek_dnssd_register_more == 0)
    return kDNSServiceErr_Unsupported;
  return lanpeek_dnssd_register_more(sdRef, flags, interfaceIndex, name, regtype, domain, host,
                                     port, txtLen, txtRecord, extra, callBack, context);
}
// -1 from a client without the extension (a platform libdns_sd, the daemonless engine, which
// has no daemon to lose): nothing notifies, and the subscriber relies on its timers alone.
static inline int lanpeek_dnssd_daemon_back_subscribe_if_known(void) {
  return lanpeek_dnssd_daemon_back_subscribe != 0 ? lanpeek_dnssd_daemon_back_subscribe() : -1;
}
static inline void lanpeek_dnssd_daemon_back_clear_if_known(int fd) {
  if (fd >= 0 && lanpeek_dnssd_daemon_back_clear != 0)
    lanpeek_dnssd_daemon_back_clear(fd);
}
static inline void lanpeek_dnssd_daemon_back_unsubscribe_if_known(int fd) {
  if (fd >= 0 && lanpeek_dnssd_daemon_back_unsubscribe != 0)
    lanpeek_dnssd_daemon_back_unsubscribe(fd);
}

#ifdef __cplusplus
}
#endif

#endif
