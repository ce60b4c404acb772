// SPDX-License-Identifier: MIT
// What the daemon's discovery objects signal, turned into replies on their refs: service
// browsers, service resolvers (and the resolve calls that answer as they do) and the record
// browsers behind address queries. Registrations' events are register.cc's; making, starting
// and freeing the objects is client.cc's.

#include <avahi-common/address.h>
#include <avahi-common/defs.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/timeval.h>
#include <dbus/dbus.h>
#include <dns_sd.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "bus.h"
#include "client.h"
#include "names.h"
#include "poll_loop.h"
#include "ref.h"

namespace lanpeek_dnssd {

namespace {

// RFC 6762's TTL for host address records; Avahi does not pass TTLs on.
constexpr uint32_t kAddressTtl = 120;
// A live daemon's record browser that fails is started again this often, each time a little
// later, before the address query reports the failure.
constexpr unsigned kRecordRetries = 3;
constexpr unsigned kRecordRetryMs = 200;
// The browse reports an instance once only, so a resolve that gives up loses a peer the daemon
// goes on listing: on a lossy LAN its answers can miss a resolver or two. One more resolver
// after the one for the service alone; an instance that is not there still fails in ~15 s.
constexpr unsigned kResolveRestarts = 1;

uint32_t reply_interface(AvahiIfIndex interface) {
  return interface < 0 ? 0 : static_cast<uint32_t>(interface);
}

unsigned protocol_bit(AvahiProtocol protocol) {
  return protocol == AVAHI_PROTO_INET ? 1u : protocol == AVAHI_PROTO_INET6 ? 2u : 4u;
}

}  // namespace

// Called with the poll lock held, inside the resolver's event or its deadline.
void resolve_failed(DNSServiceRef ref, int error) {
  const bool timed_out = client_usable() && (error == AVAHI_OK || error == AVAHI_ERR_TIMEOUT);
  if (ref->answered) {
    // A resolver that answered was watching the service's records: they are gone now.
    fail_ref(ref, timed_out ? kDNSServiceErr_Timeout : failure_of(error));
    return;
  }
  if (timed_out && !ref->without_address) {
    // The daemon's resolver waits for an address as long as for the service: a host with
    // none (not even IPv6) is asked again for the service alone, so that it is still
    // reported and its caller can query the address when one appears.
    ref->without_address = true;
    drop_object(ref);
    requeue_first(ref);
    return;
  }
  if (timed_out && ref->resolve_restarts < kResolveRestarts) {
    ++ref->resolve_restarts;
    drop_object(ref);
    requeue_first(ref);
    return;
  }
  fail_ref(ref, timed_out ? kDNSServiceErr_Timeout : failure_of(error));
}

// A resolver's Found signal or the reply to a resolve call, which carry the same arguments.
// On the poll thread, with the poll lock held.
void resolve_found(DNSServiceRef ref, DBusMessage *m) {
  if (!dbus_message_has_signature(m, "iissssisqaayu") || (ref->once && ref->answered))
    return;
  DBusMessageIter it;
  dbus_message_iter_init(m, &it);
  int32_t interface, protocol, aprotocol;
  const char *name, *type, *domain, *host, *text;
  uint16_t port;
  dbus_message_iter_get_basic(&it, &interface);
  dbus_message_iter_next(&it);
  dbus_message_iter_get_basic(&it, &protocol);
  for (const char **s : {&name, &type, &domain, &host}) {
    dbus_message_iter_next(&it);
    dbus_message_iter_get_basic(&it, s);
  }
  dbus_message_iter_next(&it);
  dbus_message_iter_get_basic(&it, &aprotocol);
  dbus_message_iter_next(&it);
  dbus_message_iter_get_basic(&it, &text);
  dbus_message_iter_next(&it);
  dbus_message_iter_get_basic(&it, &port);
  dbus_message_iter_next(&it);
  std::string txt = bus_read_txt(&it);

  Reply reply;
  reply.interface = reply_interface(interface);
  char full[AVAHI_DOMAIN_NAME_MAX];
  if (avahi_service_name_join(full, sizeof full, name, type, domain) == 0)
    reply.name = with_dot(full);
  reply.type = with_dot(host);
  reply.port = htons(port);
  // The resolver takes the first address it sees, IPv4 or IPv6; only IPv4 is handed on.
  AvahiAddress address;
  if (aprotocol == AVAHI_PROTO_INET && avahi_address_parse(text, AVAHI_PROTO_INET, &address)) {
    reply.ipv4()->sin_family = AF_INET;
    reply.ipv4()->sin_addr.s_addr = address.data.ipv4.address;
    reply.ttl = kAddressTtl;
  }
  reply.txt = std::move(txt);
  ref_push(ref, std::move(reply), false);
  // As dns_sd.h has it, a resolve answers again whenever the SRV or TXT record changes, until
  // it is deallocated: the resolver stays, and only the first answer had a deadline.
  if (!ref->answered) {
    ref->answered = true;
    if (Binding *b = ref->binding; b != nullptr)
      clear_deadline(b);
  }
  // One that wanted this answer only has no use for its resolver (when it had to take one).
  if (ref->once)
    drop_object(ref);
}

// Called with the poll lock held.
DBusMessage *record_browser_call(DNSServiceRef ref) {
  DBusMessage *m = bus_server_call("RecordBrowserNew");
  if (m == nullptr)
    return nullptr;
  const int32_t interface = avahi_interface(ref->interface), protocol = AVAHI_PROTO_UNSPEC;
  const char *host = ref->host.c_str();
  const uint16_t clazz = 1 /* IN */, type = ref->ipv6 ? 28 /* AAAA */ : 1 /* A */;
  const uint32_t flags = 0;
  dbus_message_append_args(m, DBUS_TYPE_INT32, &interface, DBUS_TYPE_INT32, &protocol,
                           DBUS_TYPE_STRING, &host, DBUS_TYPE_UINT16, &clazz, DBUS_TYPE_UINT16,
                           &type, DBUS_TYPE_UINT32, &flags, DBUS_TYPE_INVALID);
  return m;
}

namespace {

// The error named by a Failure signal's one argument.
int signalled_error(DBusMessage *m) {
  const char *name = nullptr;
  dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  return bus_error_code(name);
}

// On the poll thread, with the poll lock held.
void browse_event(Binding *b, const char *member, DBusMessage *m) {
  DNSServiceRef ref = b->ref;
  if (strcmp(member, "Failure") == 0) {
    fail_ref(ref, failure_of(signalled_error(m)));
    return;
  }
  const bool added = strcmp(member, "ItemNew") == 0;
  if (!added && strcmp(member, "ItemRemove") != 0)
    return;
  int32_t interface, protocol;
  const char *name, *type, *domain;
  uint32_t flags;
  if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_INT32, &interface, DBUS_TYPE_INT32, &protocol,
                             DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &type, DBUS_TYPE_STRING,
                             &domain, DBUS_TYPE_UINT32, &flags, DBUS_TYPE_INVALID)) {
    return;
  }
  std::string key = std::to_string(interface);
  for (const char *part : {name, type, domain}) {
    key += '\0';
    key += part;
  }
  if (!presence_changed(b->seen, std::move(key), protocol_bit(protocol), added))
    return;
  Reply reply;
  reply.flags = added ? kDNSServiceFlagsAdd : 0;
  reply.interface = reply_interface(interface);
  reply.name = name;
  reply.type = reported_type(type);
  reply.domain = with_dot(domain);
  ref_push(ref, std::move(reply), false);
}

// On the poll thread, with the poll lock held.
void resolve_event(Binding *b, const char *member, DBusMessage *m) {
  if (strcmp(member, "Failure") == 0) {
    resolve_failed(b->ref, signalled_error(m));
    return;
  }
  if (strcmp(member, "Found") == 0)
    resolve_found(b->ref, m);
}

// On the poll thread, with the poll lock held.
void retry_record_browser(AvahiTimeout *timeout, void *userdata) {
  auto *b = static_cast<Binding *>(userdata);
  poll_loop_api()->timeout_free(timeout);
  b->retry = nullptr;
  DNSServiceRef ref = b->ref;
  if (ref == nullptr)
    return;
  b->object = client_usable() ? bus_object_new(b, BusKind::record_browser, record_browser_call(ref))
                              : nullptr;
  if (b->object == nullptr) {
    fail_ref(ref, failure_of(AVAHI_ERR_DISCONNECTED));
    return;
  }
  object_started(RefKind::address);
}

// The daemon can fail one record browser while it runs on; the caller would then drop the
// peer until its service is announced again, so the browser is started again first. What it
// reports again is known already and stays unreported. A daemon going away is not retried.
// On the poll thread, with the poll lock held, inside the failed object's event.
void record_browser_failed(Binding *b, int avahi_error) {
  const DNSServiceErrorType error = failure_of(avahi_error);
  if (error == kDNSServiceErr_ServiceNotRunning || b->retries == kRecordRetries) {
    fail_ref(b->ref, error);
    return;
  }
  ++b->retries;
  reap_object(RefKind::address, b->object);
  b->object = nullptr;
  const AvahiPoll *api = poll_loop_api();
  struct timeval when;
  avahi_elapse_time(&when, kRecordRetryMs * b->retries, 0);
  b->retry = api->timeout_new(api, &when, retry_record_browser, b);
}

// On the poll thread, with the poll lock held.
void record_event(Binding *b, const char *member, DBusMessage *m) {
  DNSServiceRef ref = b->ref;
  if (strcmp(member, "Failure") == 0) {
    record_browser_failed(b, signalled_error(m));
    return;
  }
  if (strcmp(member, "CacheExhausted") == 0 || strcmp(member, "AllForNow") == 0) {
    // The cache has answered: that is the first batch, and waiting the second or so until
    // Avahi's network query is over would only delay it. An empty cache waits for that.
    if (member[0] == 'C' && b->seen.empty())
      return;
    if (!ref->batch_done) {
      ref->batch_done = true;
      ref_release_held(ref);
    }
    return;
  }
  const bool added = strcmp(member, "ItemNew") == 0;
  if ((!added && strcmp(member, "ItemRemove") != 0) || !dbus_message_has_signature(m, "iisqqayu")) {
    return;
  }
  DBusMessageIter it, bytes;
  dbus_message_iter_init(m, &it);
  int32_t interface, protocol;
  dbus_message_iter_get_basic(&it, &interface);
  dbus_message_iter_next(&it);
  dbus_message_iter_get_basic(&it, &protocol);
  for (int i = 0; i < 4; ++i) dbus_message_iter_next(&it);
  dbus_message_iter_recurse(&it, &bytes);
  const char *rdata = nullptr;
  int size = 0;
  dbus_message_iter_get_fixed_array(&bytes, &rdata, &size);

  const int length = ref->ipv6 ? 16 : 4;
  if (size != length)
    return;
  std::string key = std::to_string(interface) + '\0';
  key.append(rdata, length);
  if (!presence_changed(b->seen, std::move(key), protocol_bit(protocol), added))
    return;
  Reply reply;
  reply.flags = added ? kDNSServiceFlagsAdd : 0;
  reply.interface = reply_interface(interface);
  reply.name = with_dot(ref->host.c_str());
  if (ref->ipv6) {
    reply.address.sin6_family = AF_INET6;
    memcpy(&reply.address.sin6_addr, rdata, 16);
    if (IN6_IS_ADDR_LINKLOCAL(&reply.address.sin6_addr))
      reply.address.sin6_scope_id = reply.interface;
  } else {
    reply.ipv4()->sin_family = AF_INET;
    memcpy(&reply.ipv4()->sin_addr, rdata, 4);
  }
  reply.ttl = kAddressTtl;
  ref_push(ref, std::move(reply), !ref->batch_done);
}

}  // namespace

// On the poll thread, with the poll lock held, inside the connection's dispatch.
void bus_object_signal(Binding *b, const char *member, DBusMessage *m) {
  if (b->ref == nullptr || member == nullptr)
    return;
  switch (b->kind) {
    case RefKind::browse:
      browse_event(b, member, m);
      break;
    case RefKind::resolve:
      resolve_event(b, member, m);
      break;
    case RefKind::address:
      record_event(b, member, m);
      break;
    case RefKind::registration:
      group_event(b, member, m);
      break;
  }
}

}  // namespace lanpeek_dnssd
