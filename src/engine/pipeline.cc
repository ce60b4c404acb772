// SPDX-License-Identifier: MIT
// The shared steps behind pipeline.h.

#include "engine/pipeline.h"

#include <string.h>
#include <sys/socket.h>

#include "engine/address.h"
#include "engine/timers.h"
#include "lanpeek_dnssd_ext.h"
#include "maincontext_extras.h"

namespace lanpeek_engine {

void request_watch_with(Request *request, GMainContext *context, DNSServiceRef ref,
                        GIOFunc dispatch, gpointer data) {
  request->ref = ref;
  request->context = context;
  request->channel = g_io_channel_unix_new(DNSServiceRefSockFD(ref));
  request->watch =
      g_io_add_watch_to_context(context, request->channel, kRequestConditions, dispatch, data);
}

void request_close(Request *request) {
  // The watch goes before the socket that it polls.
  source_remove(request->context, &request->watch);
  source_remove(request->context, &request->timeout);
  if (request->channel != nullptr)
    g_io_channel_unref(g_steal_pointer(&request->channel));
  if (request->ref != nullptr)
    DNSServiceRefDeallocate(g_steal_pointer(&request->ref));
}

Activity request_process(DNSServiceRef ref, GIOCondition condition, DNSServiceErrorType *error) {
  if (condition & (G_IO_ERR | G_IO_HUP | G_IO_NVAL))
    return Activity::Broken;
  *error = DNSServiceProcessResult(ref);
  // The reply handler may have released the request (and with it its watch); its ref may even
  // have been deallocated and handed out again, so only the watch tells.
  if (*error == kDNSServiceErr_NoError || source_is_stale())
    return Activity::Replied;
  return Activity::Failed;
}

bool source_is_stale() {
  GSource *source = g_main_current_source();
  return source != nullptr && g_source_is_destroyed(source);
}

void source_remove(GMainContext *context, guint *id) {
  if (*id != 0) {
    if (timers_is_timer(*id))
      timers_remove(*id);  // the engine's timer queue (engine_timeout_add)
    else
      g_source_remove_from_context(context, *id);
    *id = 0;
  }
}

guint retry_arm(GMainContext *context, guint *source, guint *backoff, guint first, guint max,
                GSourceFunc fn, gpointer data) {
  if (*source != 0)
    return 0;
  const guint wait = backoff != nullptr ? (*backoff = backoff_next(*backoff, first, max)) : first;
  *source = g_timeout_add_seconds_to_context(context, wait, fn, data);
  return wait;
}

bool retry_cut_short(GMainContext *context, guint *source) {
  if (*source == 0)
    return false;
  source_remove(context, source);
  return true;
}

Resolved resolve_read(const PeerFilter &filter, const char *host, uint16_t port_network_order,
                      uint16_t txt_len, const unsigned char *txt) {
  Resolved r;
  r.host = host != nullptr ? host : "";
  r.port = ntohs(port_network_order);
  const size_t length = txt != nullptr ? txt_len : 0;
  r.txt_bytes.assign(reinterpret_cast<const char *>(txt), length);
  r.txt = txt_parse(txt, length, &r.txt_truncated);
  r.wanted = txt_passes(filter, r.txt);
  return r;
}

DNSServiceErrorType resolve_begin(DNSServiceRef *ref, uint32_t interface_index, const char *name,
                                  const char *type, const char *domain, bool first_answer_only,
                                  DNSServiceResolveReply reply, void *context,
                                  DNSServiceRef shared, DNSServiceFlags route) {
  const DNSServiceFlags flags = (shared != nullptr ? kDNSServiceFlagsShareConnection : 0) | route;
  *ref = shared;
  if (first_answer_only) {
    return lanpeek_dnssd_resolve_first_answer(ref, flags, interface_index, name, type, domain,
                                              reply, context);
  }
  return DNSServiceResolve(ref, flags, interface_index, name, type, domain, reply, context);
}

bool resolver_routable_ipv4(struct in_addr *address, uint32_t *ttl) {
  return lanpeek_dnssd_resolved_ipv4_if_known(address, ttl) && !ipv4_is_link_local(address->s_addr);
}

bool sockaddr_ipv4(const struct sockaddr *address, uint32_t *network_order) {
  if (address == nullptr || address->sa_family != AF_INET)
    return false;
  // Copied, not read in place: the sockaddr need not be aligned for a sockaddr_in.
  struct sockaddr_in in;
  memcpy(&in, address, sizeof(in));
  *network_order = in.sin_addr.s_addr;
  return true;
}

DNSServiceErrorType address_query_begin(DNSServiceRef *ref, uint32_t interface_index, int family,
                                        const char *host, DNSServiceGetAddrInfoReply reply,
                                        void *context, DNSServiceRef shared,
                                        DNSServiceFlags route) {
  const DNSServiceProtocol protocol =
      family == AF_INET6 ? kDNSServiceProtocol_IPv6 : kDNSServiceProtocol_IPv4;
  const DNSServiceFlags flags = (shared != nullptr ? kDNSServiceFlagsShareConnection : 0) | route;
  *ref = shared;
  return DNSServiceGetAddrInfo(ref, flags, interface_index, protocol, host, reply, context);
}

}  // namespace lanpeek_engine
