// SPDX-License-Identifier: MIT
// The service handle: one registration on the engine thread (one per interface when the
// options list interfaces), its state told to the caller's context, a TXT record replaced in
// place, names renamed as dns_sd.h clients do ("name (2)") or a conflict reported, and the
// registration restored when the daemon returns.

#include <arpa/inet.h>
#include <dns_sd.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "engine/daemon_back.h"
#include "engine/dispatch.h"
#include "engine/engine.h"
#include "handles_internal.h"
#include "options_internal.h"
#include "internal.h"
#include "lanpeek_browser.h"
#include "log_escape.h"
#include "maincontext_extras.h"
#include "service_type.h"
#include "service_update.h"

using namespace lanpeek_engine;

namespace {

constexpr size_t kMaxNameBytes = kDNSServiceMaxServiceName - 1;
// A LAN that answers every name with a conflict must not keep the engine renaming forever.
constexpr unsigned kMaxRenames = 100;
// A service's subtypes each cost a record on every backend (and a daemon call through avahi).
constexpr size_t kMaxSubtypes = 32;
// How often a service with interface lists looks for interfaces that came or went: often
// enough that a new one is announced on within a second.
constexpr guint kInterfacePollMs = 250;

}  // namespace

struct lanpeek_service {
  Dispatcher *dispatcher = nullptr;
  lanpeek_service_callback callback = nullptr;
  void *user_data = nullptr;
  // Guarded by engine_mutex().
  std::string asked;      // the caller's name
  std::string name;       // the name asked for now (the caller's, or a rename of it)
  std::string confirmed;  // the name last reported as registered
  std::string type, domain, host, txt;
  std::string regtype;  // dns_sd.h's form: the type and its subtypes, "_x._tcp,_s1,_s2"
  uint32_t interface_index = 0;
  // With interface lists, one registration per interface they allow, found again every
  // kInterfacePollMs; else one, on interface_index (0: every interface).
  bool listed = false;
  InterfaceSet interfaces;
  guint interface_poll = 0;
  std::map<uint32_t, Request *> requests;  // by interface index; the tag is the index too
  bool told = false;  // the current name was told since its registrations started
  uint16_t port = 0;
  bool no_rename = false;
  EngineRetry retry;  // of the registration, after it failed or the daemon went away
  bool down = false;
  unsigned renames = 0;
  // Set for a unicast domain: the registration is the unicast face's, none of the above runs.
  lanpeek_service_update::Face *update = nullptr;
};

namespace {

DNSServiceErrorType register_start(lanpeek_service *service);

// Called with engine_mutex() held: only queues.
void post_state(lanpeek_service *service, lanpeek_service_state state, const std::string &name) {
  dispatcher_post(service->dispatcher, [service, state, name] {
    service->callback(service, state, name.c_str(), service->user_data);
  });
}

// Called with engine_mutex() held, on the engine thread, when its retry is due.
void register_again(void *data) {
  register_start(static_cast<lanpeek_service *>(data));
}

// Called with engine_mutex() held, on the engine thread: the daemon is back, so a registration
// waiting out its back-off need not wait for the rest of it.
void daemon_back(void *data) {
  engine_retry_cut_short(&static_cast<lanpeek_service *>(data)->retry);
}

// Called with engine_mutex() held. Back-off 1, 2, 4 ... kRetryMaxSeconds.
void schedule_retry(lanpeek_service *service) {
  engine_retry_arm(&service->retry);
}

// Called with engine_mutex() held. Ends every registration of the service.
void registrations_end(lanpeek_service *service) {
  for (auto &[index, request] : service->requests) {
    request_free(request);
    (void)index;
  }
  service->requests.clear();
  service->told = false;
}

// Called with engine_mutex() held. Ends the one registration.
void registration_end(lanpeek_service *service, Request *request) {
  std::erase_if(service->requests, [request](const auto &e) { return e.second == request; });
  request_free(request);
}

// Called with engine_mutex() held: a registration is gone (with the daemon: all of them); it comes
// back by itself.
void registration_lost(lanpeek_service *service, DNSServiceErrorType error) {
  if (error == kDNSServiceErr_ServiceNotRunning) {
    registrations_end(service);
    if (!service->down) {
      service->down = true;
      service->retry.backoff = 0;
      post_state(service, LANPEEK_SERVICE_DAEMON_DOWN, service->confirmed);
    }
  } else {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Registration of %s.%s failed: %d",
          lanpeek_internal::log_escape(service->name.c_str()).c_str(),
          lanpeek_internal::log_escape(service->type.c_str()).c_str(), error);
  }
  schedule_retry(service);
}

// Called with engine_mutex() held, as the request's lost handler.
void request_lost(Request *request, DNSServiceErrorType error) {
  auto *service = static_cast<lanpeek_service *>(request->owner);
  registration_end(service, request);
  registration_lost(service, error);
}

// Called with engine_mutex() held, from the dispatch of the registration.
void register_reply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char *name,
                    const char *, const char *, void *context) {
  auto *request = static_cast<Request *>(context);
  auto *service = static_cast<lanpeek_service *>(request->owner);
  if (error == kDNSServiceErr_NameConflict) {
    // The name is taken on one interface: every interface takes the next one together.
    registrations_end(service);
    if (service->no_rename || ++service->renames > kMaxRenames) {
      g_log(nullptr, G_LOG_LEVEL_WARNING, "The name %s.%s is taken on the LAN",
            lanpeek_internal::log_escape(service->name.c_str()).c_str(),
            lanpeek_internal::log_escape(service->type.c_str()).c_str());
      post_state(service, LANPEEK_SERVICE_CONFLICT, service->name);
      return;
    }
    service->name = dnswire::next_instance_name(service->name);
    g_log(nullptr, G_LOG_LEVEL_INFO, "Name taken; trying %s",
          lanpeek_internal::log_escape(service->name.c_str()).c_str());
    if (register_start(service) != kDNSServiceErr_NoError)
      schedule_retry(service);
    return;
  }
  if (error != kDNSServiceErr_NoError) {
    registration_end(service, request);
    registration_lost(service, error);
    return;
  }
  // A client that renames by itself reports the name it took.
  const std::string taken = name != nullptr && *name != '\0' ? name : service->name;
  const bool renamed = taken != (service->confirmed.empty() ? service->asked : service->confirmed);
  // The registrations on further interfaces confirm a name already told.
  const bool news = !service->told || taken != service->confirmed;
  service->name = taken;
  service->confirmed = taken;
  service->told = true;
  service->down = false;
  service->retry.backoff = 0;
  if (news)
    post_state(service, renamed ? LANPEEK_SERVICE_RENAMED : LANPEEK_SERVICE_REGISTERED, taken);
}

// Called with engine_mutex() held. The interfaces the service is to be registered on now: the
// one of its options (0: all), or those its lists allow (the loopback only when listed).
std::set<uint32_t> wanted_interfaces(const lanpeek_service *service) {
  if (!service->listed)
    return {service->interface_index};
  std::set<uint32_t> out;
  struct ifaddrs *all = nullptr;
  if (getifaddrs(&all) != 0)
    return out;
  for (const struct ifaddrs *a = all; a != nullptr; a = a->ifa_next) {
    if ((a->ifa_flags & IFF_LOOPBACK) != 0 && service->interfaces.include.empty())
      continue;
    if (const uint32_t index = if_nametoindex(a->ifa_name);
        index != 0 && interface_set_allows(service->interfaces, index))
      out.insert(index);
  }
  freeifaddrs(all);
  return out;
}

// Called with engine_mutex() held. Registers on the interface (0: all of them).
DNSServiceErrorType register_one(lanpeek_service *service, uint32_t interface_index) {
  Request *request = request_new(request_lost, service, static_cast<int>(interface_index));
  DNSServiceRef ref = nullptr;
  // One name on every interface: the engine renames them together, never the client one alone.
  const DNSServiceFlags flags =
      service->no_rename || service->listed ? kDNSServiceFlagsNoAutoRename : 0;
  const DNSServiceErrorType error = DNSServiceRegister(
      &ref, flags, interface_index, service->name.c_str(), service->regtype.c_str(),
      service->domain.empty() ? nullptr : service->domain.c_str(),
      service->host.empty() ? nullptr : service->host.c_str(), htons(service->port),
      static_cast<uint16_t>(service->txt.size()), service->txt.data(), register_reply, request);
  if (error != kDNSServiceErr_NoError) {
    request_free(request);
    return error;
  }
  request_watch(request, ref);
  service->requests[interface_index] = request;
  return error;
}

// Called with engine_mutex() held. Registers on every interface wanted that has no registration
// yet, and ends those on interfaces no longer wanted (which says goodbye there).
DNSServiceErrorType register_start(lanpeek_service *service) {
  const std::set<uint32_t> wanted = wanted_interfaces(service);
  for (auto it = service->requests.begin(); it != service->requests.end();) {
    if (wanted.count(it->first) == 0) {
      request_free(it->second);
      it = service->requests.erase(it);
    } else {
      ++it;
    }
  }
  for (uint32_t index : wanted) {
    if (service->requests.count(index) != 0)
      continue;
    const DNSServiceErrorType error = register_one(service, index);
    if (error == kDNSServiceErr_NoError)
      continue;
    if (error == kDNSServiceErr_ServiceNotRunning && !service->down) {
      registrations_end(service);
      service->down = true;
      post_state(service, LANPEEK_SERVICE_DAEMON_DOWN, service->confirmed);
    }
    schedule_retry(service);
    return error;
  }
  return kDNSServiceErr_NoError;
}

// Runs on the engine thread; takes engine_mutex(). Follows the interfaces that come and go.
gboolean interface_poll(gpointer data) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  if (engine_source_is_stale())
    return G_SOURCE_REMOVE;
  auto *service = static_cast<lanpeek_service *>(data);
  if (!service->down && service->retry.source == 0)
    register_start(service);
  return G_SOURCE_CONTINUE;
}

// Needs no lock.
bool build_txt(const char *const *txt, std::string *out, GError **error) {
  std::string why;
  if (!txt_build(txt, out, &why)) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT, "%s", why.c_str());
    return false;
  }
  return true;
}

// Called with the engine lock held, by the unicast face.
void post_update_state(lanpeek_service *service, lanpeek_service_state state,
                       const std::string &name) {
  post_state(service, state, name);
}

// The 1.0 struct's fields end where interface_index begins (on LP64 its padding follows,
// which a 1.0 program may leave unset). Later fields go past the last struct's size.
constexpr size_t kServiceOptions10 = offsetof(lanpeek_service_options, interface_index);
// The struct as 1.1 has it, which lanpeek_service_new_with_update (new in 1.1) is handed
// whatever fields later versions add.
constexpr size_t kServiceOptions11 =
    offsetof(lanpeek_service_options, subtypes) + sizeof(lanpeek_service_options::subtypes);

lanpeek_service *service_new(const char *name, const char *type, uint16_t port,
                             const char *const *txt, const lanpeek_service_options *options,
                             size_t options_size, const lanpeek_update_options *update,
                             GMainContext *context, lanpeek_service_callback callback,
                             void *user_data, GError **error) {
  if (name == nullptr || *name == '\0' || strlen(name) > kMaxNameBytes ||
      !g_utf8_validate(name, -1, nullptr)) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                "A service name is 1 to %zu bytes of UTF-8", kMaxNameBytes);
    return nullptr;
  }
  if (callback == nullptr) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT, "A service needs a callback");
    return nullptr;
  }
  lanpeek_service_options o{};
  if (options != nullptr) {
    if (options_size < kServiceOptions10) {
      g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                  "Service options of %zu bytes are smaller than any version of them",
                  options_size);
      return nullptr;
    }
    memcpy(&o, options, std::min(options_size, sizeof(o)));
  }
  dnswire::ServiceType parsed;
  if (!lanpeek_handles::read_service_type(type, o.subtypes, kMaxSubtypes, &parsed, error))
    return nullptr;
  if ((o.domain != nullptr && !lanpeek_handles::valid_domain(o.domain)) ||
      (o.host != nullptr && !lanpeek_handles::valid_domain(o.host))) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT, "Not a domain name");
    return nullptr;
  }
  auto *service = new lanpeek_service;
  service->retry.again = register_again;
  service->retry.data = service;
  if (!build_txt(txt, &service->txt, error) ||
      !lanpeek_handles::interface_choice(o.interface_name, o.interface_index,
                                         &service->interface_index, error) ||
      !interface_set_from(o.interface_name, o.interfaces, o.exclude_interfaces,
                          &service->interfaces, error)) {
    delete service;
    return nullptr;
  }
  service->listed = !service->interfaces.all();
  if (service->listed && (service->interface_index != 0 ||
                          lanpeek_service_update::is_unicast_domain(o.domain ? o.domain : ""))) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                service->interface_index != 0
                    ? "One interface and a list of interfaces exclude each other"
                    : "Interface lists are for mDNS, not for a unicast domain");
    delete service;
    return nullptr;
  }
  service->asked = name;
  service->name = name;
  service->type = parsed.type;
  service->regtype = dnswire::regtype_text(parsed);
  service->domain = o.domain != nullptr ? o.domain : "";
  service->host = o.host != nullptr ? o.host : "";
  service->port = port;
  service->no_rename = o.no_rename != 0;
  service->callback = callback;
  service->user_data = user_data;
  service->dispatcher = dispatcher_new(context);
  engine_acquire();
  // A unicast domain is the unicast face's, from here to lanpeek_service_free.
  const bool unicast = lanpeek_service_update::is_unicast_domain(service->domain);
  if (unicast || update != nullptr) {
    lanpeek_service_update::Args args{service->name, service->type, service->domain,
                                      service->host, o.interface_name ? o.interface_name : "",
                                      service->txt, port, service->no_rename};
    if (!unicast)
      g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                  "A registration by update needs a unicast domain");
    else
      service->update =
          lanpeek_service_update::face_start(service, args, update, post_update_state, error);
    if (service->update == nullptr) {
      lanpeek_service_free(service);
      return nullptr;
    }
    return service;
  }
  DNSServiceErrorType dnssd_error;
  {
    std::lock_guard<std::mutex> lock(engine_mutex());
    // A refused first registration is the caller's to hear now, not a retry to wait for.
    service->down = true;
    dnssd_error = register_start(service);
    service->down = false;
    engine_source_remove(&service->retry.source);
    daemon_back_listen(daemon_back, service);
    if (service->listed && dnssd_error == kDNSServiceErr_NoError) {
      service->interface_poll =
          g_timeout_add_to_context(engine_context(), kInterfacePollMs, interface_poll, service);
    }
  }
  if (dnssd_error != kDNSServiceErr_NoError) {
    lanpeek_handles::set_dnssd_error(error, dnssd_error, "Could not register");
    lanpeek_service_free(service);
    return nullptr;
  }
  return service;
}

}  // namespace

lanpeek_service *(lanpeek_service_new)(const char *name, const char *type, uint16_t port,
                                       const char *const *txt,
                                       const lanpeek_service_options *options,
                                       GMainContext *context, lanpeek_service_callback callback,
                                       void *user_data, GError **error) {
  LANPEEK_RETURN_VAL_IF_FAIL("lanpeek_service_new", error == nullptr || *error == nullptr, nullptr);
  return service_new(name, type, port, txt, options, kServiceOptions10, nullptr, context,
                     callback, user_data, error);
}

lanpeek_service *lanpeek_service_new_sized(const char *name, const char *type, uint16_t port,
                                           const char *const *txt,
                                           const lanpeek_service_options *options,
                                           size_t options_size, GMainContext *context,
                                           lanpeek_service_callback callback, void *user_data,
                                           GError **error) {
  LANPEEK_RETURN_VAL_IF_FAIL("lanpeek_service_new", error == nullptr || *error == nullptr, nullptr);
  return service_new(name, type, port, txt, options, options_size, nullptr, context, callback,
                     user_data, error);
}

lanpeek_service *lanpeek_service_new_with_update(
    const char *name, const char *type, uint16_t port, const char *const *txt,
    const lanpeek_service_options *options, const lanpeek_update_options *update,
    GMainContext *context, lanpeek_service_callback callback, void *user_data, GError **error) {
  LANPEEK_RETURN_VAL_IF_FAIL("lanpeek_service_new_with_update",
                             error == nullptr || *error == nullptr, nullptr);
  const lanpeek_update_options none{};
  return service_new(name, type, port, txt, options, kServiceOptions11,
                     update != nullptr ? update : &none, context, callback, user_data, error);
}

char *lanpeek_service_failure(lanpeek_service *service) {
  LANPEEK_RETURN_VAL_IF_FAIL("lanpeek_service_failure", service != nullptr, nullptr);
  return service->update != nullptr ? lanpeek_service_update::face_failure(service->update)
                                    : nullptr;
}

gboolean lanpeek_service_set_txt(lanpeek_service *service, const char *const *txt, GError **error) {
  LANPEEK_RETURN_VAL_IF_FAIL("lanpeek_service_set_txt", service != nullptr, FALSE);
  std::string bytes;
  if (!build_txt(txt, &bytes, error))
    return FALSE;
  if (service->update != nullptr) {
    lanpeek_service_update::face_set_txt(service->update, bytes);
    return TRUE;
  }
  std::lock_guard<std::mutex> lock(engine_mutex());
  // Without a registration running, the next one starts with the new record. A record the
  // client refuses is not kept either: the next registration would otherwise carry it.
  for (auto &[index, request] : service->requests) {
    const DNSServiceErrorType e = DNSServiceUpdateRecord(
        request->ref, nullptr, 0, static_cast<uint16_t>(bytes.size()), bytes.data(), 0);
    if (e != kDNSServiceErr_NoError && e != kDNSServiceErr_ServiceNotRunning) {
      lanpeek_handles::set_dnssd_error(error, e, "Could not update the TXT record");
      return FALSE;
    }
    (void)index;
  }
  service->txt = std::move(bytes);
  return TRUE;
}

void lanpeek_service_free(lanpeek_service *service) {
  if (service == nullptr)
    return;
  if (service->update != nullptr)
    lanpeek_service_update::face_stop(g_steal_pointer(&service->update));
  {
    std::lock_guard<std::mutex> lock(engine_mutex());
    daemon_back_forget(service);
    registrations_end(service);
    engine_source_remove(&service->retry.source);
    engine_source_remove(&service->interface_poll);
  }
  dispatcher_close(service->dispatcher);
  engine_release();
  delete service;
}
