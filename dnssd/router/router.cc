// SPDX-License-Identifier: MIT
// The dns_sd.h calls of a build that holds both backends: our client of avahi-daemon
// (dnssd/src, its calls prefixed lanpeek_avahi_) and the embedded mDNS engine (dnssd/embedded,
// prefixed lanpeek_mdns_). Browses, resolves and address queries go to the engine's querier,
// which reads the LAN itself beside the daemon (multicast answers reach every socket bound to
// 5353); a registration goes to the daemon when one ran at first use, so that the host keeps
// one responder and one host name, else to the engine's responder. The choice is made once,
// at the first call, and logged once. A call's flags may force one side
// (LANPEEK_DNSSD_ROUTE_DAEMON/_ENGINE, lanpeek_dnssd_ext.h), and LANPEEK_DNSSD_ROUTE in the
// environment ("daemon" or "engine") does so for every call of the process.
//
// Every ref of either side is a RefCore (ref_delivery.h) whose backend name says whose it is;
// descriptors and reply delivery are RefCore's, so they need no routing. A shared connection
// is the router's own, and subordinates of either side share it.

#include <dbus/dbus.h>
#include <dns_sd.h>
#include <glib.h>
#include <lanpeek_dnssd_ext.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ref_delivery.h"
#include "router.h"

// The router's own refs are connections only.
struct _DNSServiceRef_t : lanpeek_dnssd_common::RefCore {};

extern "C" {
#define LANPEEK_ROUTED(side)                                                                   \
  DNSServiceErrorType side##_DNSServiceBrowse(DNSServiceRef *, DNSServiceFlags, uint32_t,       \
                                              const char *, const char *, DNSServiceBrowseReply, \
                                              void *);                                          \
  DNSServiceErrorType side##_DNSServiceResolve(DNSServiceRef *, DNSServiceFlags, uint32_t,      \
                                               const char *, const char *, const char *,        \
                                               DNSServiceResolveReply, void *);                 \
  DNSServiceErrorType side##_DNSServiceGetAddrInfo(DNSServiceRef *, DNSServiceFlags, uint32_t,  \
                                                   DNSServiceProtocol, const char *,            \
                                                   DNSServiceGetAddrInfoReply, void *);         \
  DNSServiceErrorType side##_DNSServiceRegister(                                                \
      DNSServiceRef *, DNSServiceFlags, uint32_t, const char *, const char *, const char *,     \
      const char *, uint16_t, uint16_t, const void *, DNSServiceRegisterReply, void *);         \
  DNSServiceErrorType side##_DNSServiceUpdateRecord(DNSServiceRef, DNSRecordRef,                \
                                                    DNSServiceFlags, uint16_t, const void *,    \
                                                    uint32_t);                                  \
  void side##_DNSServiceRefDeallocate(DNSServiceRef);                                         \
  DNSServiceErrorType side##_lanpeek_dnssd_register_more(                                      \
      DNSServiceRef *, DNSServiceFlags, uint32_t, const char *, const char *, const char *,     \
      const char *, uint16_t, uint16_t, const void *, const struct lanpeek_dnssd_register_extra *, \
      DNSServiceRegisterReply, void *);
LANPEEK_ROUTED(lanpeek_avahi)
LANPEEK_ROUTED(lanpeek_mdns)
#undef LANPEEK_ROUTED
DNSServiceErrorType lanpeek_avahi_lanpeek_dnssd_resolve_once(DNSServiceRef *, DNSServiceFlags,
                                                             uint32_t, const char *, const char *,
                                                             const char *, DNSServiceResolveReply,
                                                             void *);
}

namespace lanpeek_dnssd_router {
namespace {

constexpr DNSServiceFlags kRouteBits = LANPEEK_DNSSD_ROUTE_DAEMON | LANPEEK_DNSSD_ROUTE_ENGINE;
// The embedded engine names its refs so (dnssd/embedded/api.cc).
constexpr const char *kEngineName = "mDNS";

std::once_flag s_once;
Choice s_choice;

constexpr int kCallTimeoutMs = 2000;
// The daemon's host name, as it publishes it ("" while not known).
std::string s_daemon_host;

// The daemon's fully qualified host name, or "".
std::string host_name_of(DBusConnection *c) {
  DBusMessage *call = dbus_message_new_method_call(
      "org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server", "GetHostNameFqdn");
  if (call == nullptr)
    return "";
  DBusError error;
  dbus_error_init(&error);
  DBusMessage *reply =
      dbus_connection_send_with_reply_and_block(c, call, kCallTimeoutMs, &error);
  dbus_message_unref(call);
  std::string host;
  const char *text = nullptr;
  if (reply != nullptr &&
      dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
    host = text;
  }
  dbus_error_free(&error);
  if (reply != nullptr)
    dbus_message_unref(reply);
  return host;
}

// Whether avahi-daemon holds its name on the system bus now, and its host name in
// s_daemon_host. Asking does not start it.
bool daemon_on_bus() {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection *c = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
  if (c == nullptr) {
    dbus_error_free(&error);
    return false;
  }
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  const bool owned = dbus_bus_name_has_owner(c, "org.freedesktop.Avahi", &error);
  dbus_error_free(&error);
  if (owned)
    s_daemon_host = host_name_of(c);
  dbus_connection_close(c);
  dbus_connection_unref(c);
  return owned;
}

void choose() {
  const char *forced = getenv("LANPEEK_DNSSD_ROUTE");
  s_choice = choice_make(forced, [] { return daemon_on_bus(); });
  g_log(nullptr, G_LOG_LEVEL_INFO, "DNS-SD: %s", choice_describe(s_choice));
  // Beside the daemon, our engine speaks only where the daemon does.
  if (!s_choice.forced && s_choice.register_by_daemon)
    served_start(s_daemon_host.c_str());
}

const Choice &choice() {
  std::call_once(s_once, choose);
  return s_choice;
}

bool engine_side(DNSServiceFlags flags, bool registration) {
  if ((flags & LANPEEK_DNSSD_ROUTE_DAEMON) != 0)
    return false;
  if ((flags & LANPEEK_DNSSD_ROUTE_ENGINE) != 0)
    return true;
  const Choice &c = choice();
  return registration ? !c.register_by_daemon : !c.discover_by_daemon;
}

bool engine_ref(DNSServiceRef ref) {
  return strcmp(ref->backend, kEngineName) == 0;
}

}  // namespace

Choice choice_make(const char *forced, bool (*daemon_runs)()) {
  Choice c;
  if (forced != nullptr && strcmp(forced, "daemon") == 0) {
    c.forced = true;
    c.discover_by_daemon = c.register_by_daemon = true;
  } else if (forced != nullptr && strcmp(forced, "engine") == 0) {
    c.forced = true;
  } else {
    c.register_by_daemon = daemon_runs();
  }
  return c;
}

const char *choice_describe(const Choice &c) {
  if (c.discover_by_daemon)
    return "discovery and registration through avahi-daemon (LANPEEK_DNSSD_ROUTE=daemon)";
  if (c.forced)
    return "discovery and registration by our own mDNS engine (LANPEEK_DNSSD_ROUTE=engine)";
  if (c.register_by_daemon)
    return "discovery by our own mDNS querier beside avahi-daemon, registration through it";
  return "discovery and registration by our own mDNS engine (avahi-daemon is not running)";
}

}  // namespace lanpeek_dnssd_router

using namespace lanpeek_dnssd_router;

extern "C" {

int DNSServiceRefSockFD(DNSServiceRef sdRef) {
  return lanpeek_dnssd_common::ref_sock_fd(sdRef);
}

DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef) {
  return lanpeek_dnssd_common::ref_process_result(sdRef);
}

DNSServiceErrorType DNSServiceCreateConnection(DNSServiceRef *sdRef) {
  return lanpeek_dnssd_common::ref_create_connection(sdRef, "DNS-SD");
}

void DNSServiceRefDeallocate(DNSServiceRef sdRef) {
  if (sdRef == nullptr)
    return;
  if (sdRef->is_connection) {
    // Each subordinate goes through its own side, then the connection.
    lanpeek_dnssd_common::ref_deallocate_connection(sdRef, DNSServiceRefDeallocate);
    return;
  }
  if (engine_ref(sdRef))
    lanpeek_mdns_DNSServiceRefDeallocate(sdRef);
  else
    lanpeek_avahi_DNSServiceRefDeallocate(sdRef);
}

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                     uint32_t interfaceIndex, const char *regtype,
                                     const char *domain, DNSServiceBrowseReply callBack,
                                     void *context) {
  auto *call = engine_side(flags, false) ? lanpeek_mdns_DNSServiceBrowse
                                         : lanpeek_avahi_DNSServiceBrowse;
  return call(sdRef, flags & ~kRouteBits, interfaceIndex, regtype, domain, callBack, context);
}

DNSServiceErrorType DNSServiceResolve(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, const char *name,
                                      const char *regtype, const char *domain,
                                      DNSServiceResolveReply callBack, void *context) {
  auto *call = engine_side(flags, false) ? lanpeek_mdns_DNSServiceResolve
                                         : lanpeek_avahi_DNSServiceResolve;
  return call(sdRef, flags & ~kRouteBits, interfaceIndex, name, regtype, domain, callBack,
              context);
}

// The engine's resolve is already the cheap one: it answers from its cache and stays quiet
// until the records change.
DNSServiceErrorType lanpeek_dnssd_resolve_once(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                               uint32_t interfaceIndex, const char *name,
                                               const char *regtype, const char *domain,
                                               DNSServiceResolveReply callBack, void *context) {
  auto *call = engine_side(flags, false) ? lanpeek_mdns_DNSServiceResolve
                                         : lanpeek_avahi_lanpeek_dnssd_resolve_once;
  return call(sdRef, flags & ~kRouteBits, interfaceIndex, name, regtype, domain, callBack,
              context);
}

DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                          const char *hostname, DNSServiceGetAddrInfoReply callBack,
                                          void *context) {
  auto *call = engine_side(flags, false) ? lanpeek_mdns_DNSServiceGetAddrInfo
                                         : lanpeek_avahi_DNSServiceGetAddrInfo;
  return call(sdRef, flags & ~kRouteBits, interfaceIndex, protocol, hostname, callBack, context);
}

DNSServiceErrorType DNSServiceRegister(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                       uint32_t interfaceIndex, const char *name,
                                       const char *regtype, const char *domain, const char *host,
                                       uint16_t port, uint16_t txtLen, const void *txtRecord,
                                       DNSServiceRegisterReply callBack, void *context) {
  auto *call = engine_side(flags, true) ? lanpeek_mdns_DNSServiceRegister
                                        : lanpeek_avahi_DNSServiceRegister;
  return call(sdRef, flags & ~kRouteBits, interfaceIndex, name, regtype, domain, host, port,
              txtLen, txtRecord, callBack, context);
}

DNSServiceErrorType lanpeek_dnssd_register_more(
    DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex, const char *name,
    const char *regtype, const char *domain, const char *host, uint16_t port, uint16_t txtLen,
    const void *txtRecord, const struct lanpeek_dnssd_register_extra *extra,
    DNSServiceRegisterReply callBack, void *context) {
  auto *call = engine_side(flags, true) ? lanpeek_mdns_lanpeek_dnssd_register_more
                                        : lanpeek_avahi_lanpeek_dnssd_register_more;
  return call(sdRef, flags & ~kRouteBits, interfaceIndex, name, regtype, domain, host, port,
              txtLen, txtRecord, extra, callBack, context);
}

DNSServiceErrorType DNSServiceUpdateRecord(DNSServiceRef sdRef, DNSRecordRef recordRef,
                                           DNSServiceFlags flags, uint16_t rdlen,
                                           const void *rdata, uint32_t ttl) {
  if (sdRef == nullptr)
    return kDNSServiceErr_BadParam;
  auto *call = engine_ref(sdRef) ? lanpeek_mdns_DNSServiceUpdateRecord
                                 : lanpeek_avahi_DNSServiceUpdateRecord;
  return call(sdRef, recordRef, flags & ~kRouteBits, rdlen, rdata, ttl);
}

int lanpeek_dnssd_routes(void) {
  return 1;
}

}  // extern "C"
