// SPDX-License-Identifier: MIT
// The service handle: one registration on the engine thread, its state told to the caller's
// context, a TXT record replaced in place, names renamed as dns_sd.h clients do ("name (2)")
// or a conflict reported, and the registration restored when the daemon returns.

#include <arpa/inet.h>
#include <dns_sd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "engine/daemon_back.h"
#include "engine/dispatch.h"
#include "engine/engine.h"
#include "handles_internal.h"
#include "options_internal.h"
#include "internal.h"
#include "lanpeek_browser.h"
#include "log_escape.h"
#include "service_type.h"
#include "service_update.h"

using namespace lanpeek_engine;

namespace {

constexpr size_t kMaxNameBytes = kDNSServiceMaxServiceName - 1;
// A LAN that answers every name with a conflict must not keep the engine renaming forever.
constexpr unsigned kMaxRenames = 100;
// A service's subtypes each cost a record on every backend (and a daemon call through avahi).
constexpr size_t kMaxSubtypes = 32;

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
  uint16_t port = 0;
  bool no_rename = false;
  DNSServiceFlags route = 0;  // LANPEEK_DNSSD_ROUTE_* of lanpeek_service_options::backend
  Request *request = nullptr;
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

// Called with engine_mutex() held: the registration is gone; it comes back by itself.
void registration_lost(lanpeek_service *service, DNSServiceErrorType error) {
  request_free(g_steal_pointer(&service->request));
  if (error == kDNSServiceErr_ServiceNotRunning) {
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
  registration_lost(static_cast<lanpeek_service *>(request->owner), error);
}

// Called with engine_mutex() held, from the dispatch of the registration.
void register_reply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char *name,
                    const char *, const char *, void *context) {
  auto *request = static_cast<Request *>(context);
  auto *service = static_cast<lanpeek_service *>(request->owner);
  if (error == kDNSServiceErr_NameConflict) {
    request_free(g_steal_pointer(&service->request));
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
    registration_lost(service, error);
    return;
  }
  // A client that renames by itself reports the name it took.
  const std::string taken = name != nullptr && *name != '\0' ? name : service->name;
  const bool renamed = taken != (service->confirmed.empty() ? service->asked : service->confirmed);
  service->name = taken;
  service->confirmed = taken;
  service->down = false;
  service->retry.backoff = 0;
  post_state(service, renamed ? LANPEEK_SERVICE_RENAMED : LANPEEK_SERVICE_REGISTERED, taken);
}

// Called with engine_mutex() held and no registration running.
DNSServiceErrorType register_start(lanpeek_service *service) {
  Request *request = request_new(request_lost, service, 0);
  DNSServiceRef ref = nullptr;
  const DNSServiceErrorType error = DNSServiceRegister(
      &ref, (service->no_rename ? kDNSServiceFlagsNoAutoRename : 0) | service->route,
      service->interface_index,
      service->name.c_str(), service->regtype.c_str(),
      service->domain.empty() ? nullptr : service->domain.c_str(),
      service->host.empty() ? nullptr : service->host.c_str(), htons(service->port),
      static_cast<uint16_t>(service->txt.size()), service->txt.data(), register_reply, request);
  if (error != kDNSServiceErr_NoError) {
    request_free(request);
    if (error == kDNSServiceErr_ServiceNotRunning && !service->down) {
      service->down = true;
      post_state(service, LANPEEK_SERVICE_DAEMON_DOWN, service->confirmed);
    }
    schedule_retry(service);
    return error;
  }
  request_watch(request, ref);
  service->request = request;
  return error;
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

// Called with engine_mutex() held, by the unicast face.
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
      !lanpeek_handles::backend_route(o.backend, &service->route, error)) {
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
  if (service->request != nullptr) {
    const DNSServiceErrorType e = DNSServiceUpdateRecord(
        service->request->ref, nullptr, 0, static_cast<uint16_t>(bytes.size()), bytes.data(), 0);
    if (e != kDNSServiceErr_NoError && e != kDNSServiceErr_ServiceNotRunning) {
      lanpeek_handles::set_dnssd_error(error, e, "Could not update the TXT record");
      return FALSE;
    }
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
    request_free(g_steal_pointer(&service->request));
    engine_source_remove(&service->retry.source);
  }
  dispatcher_close(service->dispatcher);
  engine_release();
  delete service;
}
