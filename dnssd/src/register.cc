// SPDX-License-Identifier: MIT
// Registrations: DNSServiceRegister and DNSServiceUpdateRecord over the daemon's entry groups.
// A group's service is added, then committed, each call answered later on the poll thread;
// a name this daemon holds already takes the next alternative at once, one that the LAN holds
// is renamed when the group reports the collision.

#include <avahi-common/defs.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <dbus/dbus.h>
#include <dns_sd.h>

#include <arpa/inet.h>

#include <cstring>

#include <lanpeek_dnssd_ext.h>

#include "bus.h"
#include "client.h"
#include "names.h"
#include "ref.h"
#include "service_type.h"

namespace lanpeek_dnssd {

namespace {

// Names tried in a row for one local conflict before it is reported: "name (2)" .. "(101)".
constexpr unsigned kMaxLocalRenames = 100;

// A call of the ref's group about its service, with the arguments every such call starts
// with (interface, protocol, flags, name, type, domain); NULL when the group is gone.
// Called with the poll lock held.
DBusMessage *service_call(DNSServiceRef ref, Binding *b, const char *method) {
  DBusMessage *m =
      b != nullptr && b->object != nullptr ? bus_object_call(b->object, method) : nullptr;
  if (m == nullptr)
    return nullptr;
  const int32_t interface = avahi_interface(ref->interface), protocol = AVAHI_PROTO_UNSPEC;
  const uint32_t flags = 0;
  const char *name = ref->name.c_str(), *type = ref->type.c_str(), *domain = ref->domain.c_str();
  dbus_message_append_args(m, DBUS_TYPE_INT32, &interface, DBUS_TYPE_INT32, &protocol,
                           DBUS_TYPE_UINT32, &flags, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                           &type, DBUS_TYPE_STRING, &domain, DBUS_TYPE_INVALID);
  return m;
}

}  // namespace

// Asks the ref's group to add its service; the answer comes to group_answered.
// Called with the poll lock held.
bool add_service(DNSServiceRef ref, Binding *b) {
  // Another host's address goes into the group first, so that it is committed with the
  // service and withdrawn with it.
  if (!ref->address.empty() && b != nullptr && b->object != nullptr) {
    DBusMessage *a = bus_object_call(b->object, "AddAddress");
    if (a == nullptr)
      return false;
    const int32_t interface = avahi_interface(ref->interface), protocol = AVAHI_PROTO_UNSPEC;
    // The host answers reverse lookups for its address itself, if at all.
    const uint32_t flags = AVAHI_PUBLISH_NO_REVERSE;
    const char *host = ref->host.c_str(), *address = ref->address.c_str();
    dbus_message_append_args(a, DBUS_TYPE_INT32, &interface, DBUS_TYPE_INT32, &protocol,
                             DBUS_TYPE_UINT32, &flags, DBUS_TYPE_STRING, &host, DBUS_TYPE_STRING,
                             &address, DBUS_TYPE_INVALID);
    if (!bus_object_send(b->object, a, kAddAddress, true))
      return false;
  }
  DBusMessage *m = service_call(ref, b, "AddService");
  if (m == nullptr)
    return false;
  const char *host = ref->host.c_str();
  const uint16_t port = ref->port;
  DBusMessageIter it;
  dbus_message_append_args(m, DBUS_TYPE_STRING, &host, DBUS_TYPE_UINT16, &port, DBUS_TYPE_INVALID);
  dbus_message_iter_init_append(m, &it);
  if (!bus_append_txt(&it, ref->txt)) {
    dbus_message_unref(m);
    return false;
  }
  return bus_object_send(b->object, m, kAddService, true);
}

namespace {

// Asks the group to publish the service under each of its subtypes, which the daemon takes
// between the service and the commit. Called with the poll lock held.
bool add_subtypes(DNSServiceRef ref, Binding *b) {
  for (const std::string &subtype : ref->subtypes) {
    DBusMessage *m = service_call(ref, b, "AddServiceSubtype");
    if (m == nullptr)
      return false;
    const char *sub = subtype.c_str();
    dbus_message_append_args(m, DBUS_TYPE_STRING, &sub, DBUS_TYPE_INVALID);
    if (!bus_object_send(b->object, m, kAddSubtype, true))
      return false;
  }
  return true;
}

// Withdraws what the group holds and adds the service under its current name.
// Called with the poll lock held.
bool reset_and_add(DNSServiceRef ref, Binding *b) {
  DBusMessage *reset = bus_object_call(b->object, "Reset");
  return reset != nullptr && bus_object_send(b->object, reset, 0, false) && add_service(ref, b);
}

// Called with the poll lock held.
void take_alternative_name(DNSServiceRef ref) {
  ref->name = dnswire::next_instance_name(ref->name);
}

}  // namespace

// On the poll thread, with the poll lock held.
void group_answered(Binding *b, int call, int error) {
  DNSServiceRef ref = b->ref;
  if (ref == nullptr || ref->failed || call == kUpdateTxt)
    return;  // a TXT update that failed leaves the record as it was
  if (call == kAddAddress) {
    // The service's own answer follows; only a refusal of the address ends it here.
    if (error != AVAHI_OK)
      fail_ref(ref, error == AVAHI_ERR_COLLISION ? kDNSServiceErr_NameConflict : failure_of(error));
    return;
  }
  if (call == kAddService && error == AVAHI_ERR_COLLISION && !ref->no_auto_rename &&
      b->retries < kMaxLocalRenames) {
    // This daemon has the name already: the next alternative, as dns_sd.h does.
    ++b->retries;
    take_alternative_name(ref);
    if (!reset_and_add(ref, b))
      fail_ref(ref, failure_of(AVAHI_ERR_DISCONNECTED));
    return;
  }
  if (error != AVAHI_OK) {
    fail_ref(ref, failure_of(error));
    return;
  }
  if (call == kAddService) {
    DBusMessage *commit = add_subtypes(ref, b) ? bus_object_call(b->object, "Commit") : nullptr;
    if (commit == nullptr || !bus_object_send(b->object, commit, kCommit, true))
      fail_ref(ref, failure_of(AVAHI_ERR_DISCONNECTED));
  }
}

// On the poll thread, with the poll lock held.
void group_event(Binding *b, const char *member, DBusMessage *m) {
  DNSServiceRef ref = b->ref;
  int32_t state;
  const char *error = nullptr;
  if (ref->failed || strcmp(member, "StateChanged") != 0 ||
      !dbus_message_get_args(m, nullptr, DBUS_TYPE_INT32, &state, DBUS_TYPE_STRING, &error,
                             DBUS_TYPE_INVALID)) {
    return;
  }
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED: {
      Reply reply;
      reply.flags = kDNSServiceFlagsAdd;
      reply.name = ref->name;
      reply.type = with_dot(ref->type.c_str());
      reply.domain = with_dot(ref->domain.empty() ? "local" : ref->domain.c_str());
      ref_push(ref, std::move(reply), false);
      break;
    }
    case AVAHI_ENTRY_GROUP_COLLISION:
      // Someone on the LAN has the name: as dns_sd.h does without NoAutoRename, the service
      // takes the next alternative name, which the reply reports once it is established.
      if (ref->no_auto_rename) {
        fail_ref(ref, kDNSServiceErr_NameConflict);
        break;
      }
      take_alternative_name(ref);
      b->retries = 0;
      if (!reset_and_add(ref, b))
        fail_ref(ref, failure_of(AVAHI_ERR_DISCONNECTED));
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      fail_ref(ref, failure_of(bus_error_code(error)));
      break;
    default:
      break;
  }
}

}  // namespace lanpeek_dnssd

using namespace lanpeek_dnssd;

namespace {

DNSServiceErrorType register_service(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                     uint32_t interfaceIndex, const char *name,
                                     const char *regtype, const char *domain, const char *host,
                                     const char *address, uint16_t port, uint16_t txtLen,
                                     const void *txtRecord, DNSServiceRegisterReply callBack,
                                     void *context) {
  std::string address_text;
  if (address != nullptr) {
    // The daemon's own parser would take forms inet_pton refuses; the text it is handed is
    // the one inet_ntop writes.
    unsigned char bytes[sizeof(struct in6_addr)];
    char text[INET6_ADDRSTRLEN];
    const int family = strchr(address, ':') != nullptr ? AF_INET6 : AF_INET;
    if (host == nullptr || *host == '\0' || inet_pton(family, address, bytes) != 1 ||
        inet_ntop(family, bytes, text, sizeof(text)) == nullptr)
      return kDNSServiceErr_BadParam;
    address_text = text;
  }
  if (sdRef == nullptr || callBack == nullptr || regtype == nullptr ||
      (txtLen > 0 && txtRecord == nullptr)) {
    return kDNSServiceErr_BadParam;
  }
  std::string type, dom, target;
  std::vector<std::string> subtypes;
  if (!register_type(regtype, &type, &subtypes))
    return kDNSServiceErr_BadParam;
  if (domain != nullptr && *domain != '\0' && !normalise_domain(domain, &dom)) {
    return kDNSServiceErr_BadParam;
  }
  if (name != nullptr && *name != '\0' && !avahi_is_valid_service_name(name)) {
    return kDNSServiceErr_BadParam;
  }
  if (host != nullptr && *host != '\0') {
    target = without_dot(host);
    if (!avahi_is_valid_domain_name(target.c_str()))
      return kDNSServiceErr_BadParam;
  }
  if (txtLen > 0) {
    AvahiStringList *parsed = nullptr;
    if (avahi_string_list_parse(txtRecord, txtLen, &parsed) < 0)
      return kDNSServiceErr_BadParam;
    avahi_string_list_free(parsed);
  }
  if (auto e = check_interface(interfaceIndex); e != kDNSServiceErr_NoError)
    return e;
  if (!client_known())
    return kDNSServiceErr_ServiceNotRunning;
  std::string instance;
  if (name != nullptr && *name != '\0') {
    instance = name;
  } else {
    // The default name is the host's, which only a running daemon knows.
    PollLock lock;
    if (!client_usable())
      return kDNSServiceErr_ServiceNotRunning;
    instance = bus_host_name();
  }
  DNSServiceRef ref = new_ref_or_null(RefKind::registration, reinterpret_cast<void *>(callBack),
                                      context, interfaceIndex);
  if (ref == nullptr)
    return kDNSServiceErr_NoMemory;
  ref->name = std::move(instance);
  ref->type = std::move(type);
  ref->subtypes = std::move(subtypes);
  ref->domain = std::move(dom);
  ref->host = std::move(target);
  ref->port = ntohs(port);
  ref->address = std::move(address_text);
  ref->no_auto_rename = (flags & kDNSServiceFlagsNoAutoRename) != 0;
  if (txtLen > 0)
    ref->txt.assign(static_cast<const char *>(txtRecord), txtLen);
  return submit(ref, sdRef, flags);
}

}  // namespace

extern "C" {

DNSServiceErrorType DNSServiceRegister(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                       uint32_t interfaceIndex, const char *name,
                                       const char *regtype, const char *domain, const char *host,
                                       uint16_t port, uint16_t txtLen, const void *txtRecord,
                                       DNSServiceRegisterReply callBack, void *context) {
  return register_service(sdRef, flags, interfaceIndex, name, regtype, domain, host, nullptr,
                          port, txtLen, txtRecord, callBack, context);
}

DNSServiceErrorType lanpeek_dnssd_register_more(
    DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex, const char *name,
    const char *regtype, const char *domain, const char *host, uint16_t port, uint16_t txtLen,
    const void *txtRecord, const struct lanpeek_dnssd_register_extra *extra,
    DNSServiceRegisterReply callBack, void *context) {
  // The daemon's AddService sets its records' TTLs itself.
  if (extra != nullptr && extra->ttl != 0)
    return kDNSServiceErr_Unsupported;
  return register_service(sdRef, flags, interfaceIndex, name, regtype, domain, host,
                          extra != nullptr ? extra->address : nullptr, port, txtLen, txtRecord,
                          callBack, context);
}

DNSServiceErrorType DNSServiceUpdateRecord(DNSServiceRef sdRef, DNSRecordRef recordRef,
                                           DNSServiceFlags, uint16_t rdlen, const void *rdata,
                                           uint32_t) {
  if (sdRef == nullptr || recordRef != nullptr || (rdlen > 0 && rdata == nullptr))
    return kDNSServiceErr_BadParam;
  if (sdRef->kind != RefKind::registration)
    return kDNSServiceErr_BadReference;
  AvahiStringList *txt = nullptr;
  if (rdlen > 0 && avahi_string_list_parse(rdata, rdlen, &txt) < 0)
    return kDNSServiceErr_BadParam;
  if (!poll_started()) {
    avahi_string_list_free(txt);
    return kDNSServiceErr_ServiceNotRunning;
  }
  avahi_string_list_free(txt);
  PollLock lock;
  // A registration still waiting for its entry group (or for the daemon) starts with it. One
  // whose group exists has had its service added, or the call is on the way: the daemon takes
  // the update after it.
  sdRef->txt.assign(static_cast<const char *>(rdata), rdlen);
  Binding *b = sdRef->binding;
  DBusMessage *m = service_call(sdRef, b, "UpdateServiceTxt");
  if (m == nullptr)
    return kDNSServiceErr_NoError;
  DBusMessageIter it;
  dbus_message_iter_init_append(m, &it);
  if (!bus_append_txt(&it, sdRef->txt)) {
    dbus_message_unref(m);
    return kDNSServiceErr_NoMemory;
  }
  const bool sent = bus_object_send(b->object, m, kUpdateTxt, true);
  // The poll thread writes what the socket did not take at once.
  schedule_work();
  return sent ? kDNSServiceErr_NoError : kDNSServiceErr_ServiceNotRunning;
}

}  // extern "C"
