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
#include "engine/registration.h"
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
  std::string type;  // the type without its subtypes, for log lines
  // Guarded by engine_mutex(); its context is the engine's.
  Registration reg;
  // Set for a unicast domain: the registration is the unicast face's, reg never runs.
  lanpeek_service_update::Face *update = nullptr;
};

namespace {

// Called with engine_mutex() held: only queues.
void post_state(lanpeek_service *service, lanpeek_service_state state, const std::string &name) {
  dispatcher_post(service->dispatcher, [service, state, name] {
    service->callback(service, state, name.c_str(), service->user_data);
  });
}

lanpeek_service *owner_of(Registration *reg) {
  return static_cast<lanpeek_service *>(reg->owner);
}

// Called with engine_mutex() held, on the engine thread: the daemon is back, so a registration
// waiting out its back-off need not wait for the rest of it.
void daemon_back(void *data) {
  registration_daemon_back(&static_cast<lanpeek_service *>(data)->reg);
}

// ---- the face: states told to the caller and log lines. Every hook runs with engine_mutex()
// held.

void face_registered(Registration *reg, const std::string &previous, bool) {
  // A client that renames by itself reports the name it took.
  const bool renamed = reg->confirmed != (previous.empty() ? reg->asked : previous);
  post_state(owner_of(reg), renamed ? LANPEEK_SERVICE_RENAMED : LANPEEK_SERVICE_REGISTERED,
             reg->confirmed);
}

void face_lost(Registration *reg, RegistrationLoss loss, DNSServiceErrorType error, GIOCondition,
               const char *, const char *) {
  if (loss == RegistrationLoss::Failed)
    g_log(nullptr, G_LOG_LEVEL_WARNING, "DNS-SD request failed: %d", error);
  if (error != kDNSServiceErr_ServiceNotRunning) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Registration of %s.%s failed: %d",
          lanpeek_internal::log_escape(reg->name.c_str()).c_str(),
          lanpeek_internal::log_escape(owner_of(reg)->type.c_str()).c_str(), error);
  }
}

void face_daemon_down(Registration *reg) {
  post_state(owner_of(reg), LANPEEK_SERVICE_DAEMON_DOWN, reg->confirmed);
}

void face_renaming(Registration *reg) {
  g_log(nullptr, G_LOG_LEVEL_INFO, "Name taken; trying %s",
        lanpeek_internal::log_escape(reg->name.c_str()).c_str());
}

void face_conflict(Registration *reg) {
  g_log(nullptr, G_LOG_LEVEL_WARNING, "The name %s.%s is taken on the LAN",
        lanpeek_internal::log_escape(reg->name.c_str()).c_str(),
        lanpeek_internal::log_escape(owner_of(reg)->type.c_str()).c_str());
  post_state(owner_of(reg), LANPEEK_SERVICE_CONFLICT, reg->name);
}

// Back-off 1, 2, 4 ... kRetryMaxSeconds; names renamed as dns_sd.h clients do, and the name
// taken kept.
const RegistrationFace kFace = {
    .lock = &engine_mutex(),
    .retry_first = 1,
    .retry_max = kRetryMaxSeconds,
    .renames = true,
    .max_renames = kMaxRenames,
    .keeps_taken_name = true,
    .registered = face_registered,
    .start_failed = nullptr,
    .lost = face_lost,
    .daemon_down = face_daemon_down,
    .renaming = face_renaming,
    .conflict = face_conflict,
};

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
  if (o.address != nullptr && !lanpeek_handles::valid_host_address(o.host, o.address, error))
    return nullptr;
  if (o.interfaces != nullptr || o.exclude_interfaces != nullptr) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                "Interface lists are not supported for services yet");
    return nullptr;
  }
  auto *service = new lanpeek_service;
  Registration &reg = service->reg;
  if (!build_txt(txt, &reg.txt, error) ||
      !lanpeek_handles::interface_choice(o.interface_name, o.interface_index,
                                         &reg.interface_index, error) ||
      !lanpeek_handles::backend_route(o.backend, &reg.route, error)) {
    delete service;
    return nullptr;
  }
  reg.face = &kFace;
  reg.owner = service;
  reg.asked = name;
  reg.name = name;
  service->type = parsed.type;
  reg.regtype = dnswire::regtype_text(parsed);
  reg.domain = o.domain != nullptr ? o.domain : "";
  reg.host = o.host != nullptr ? o.host : "";
  reg.address = o.address != nullptr ? o.address : "";
  reg.ttl = o.ttl;
  reg.port = port;
  reg.no_rename = o.no_rename != 0;
  service->callback = callback;
  service->user_data = user_data;
  service->dispatcher = dispatcher_new(context);
  engine_acquire();
  // A unicast domain is the unicast face's, from here to lanpeek_service_free.
  const bool unicast = lanpeek_service_update::is_unicast_domain(reg.domain);
  if (unicast || update != nullptr) {
    lanpeek_service_update::Args args{reg.name,   service->type,
                                      reg.domain, reg.host,
                                      o.interface_name ? o.interface_name : "",
                                      reg.txt,    port,
                                      reg.no_rename};
    if (!unicast)
      g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                  "A registration by update needs a unicast domain");
    else if (!reg.address.empty() || reg.ttl != 0)
      g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                  "Another host's address and a TTL of its own are published by mDNS only");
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
    reg.context = engine_context();
    dnssd_error = registration_begin(&reg);
    daemon_back_listen(daemon_back, service);
  }
  if (dnssd_error == kDNSServiceErr_Unsupported) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                "This DNS-SD backend cannot publish %s",
                o.address != nullptr ? "another host's address" : "records of that TTL");
    lanpeek_service_free(service);
    return nullptr;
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
  // Without a registration running, the next one starts with the new record.
  const DNSServiceErrorType e = registration_set_txt(&service->reg, std::move(bytes));
  if (e != kDNSServiceErr_NoError) {
    lanpeek_handles::set_dnssd_error(error, e, "Could not update the TXT record");
    return FALSE;
  }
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
    if (service->reg.context != nullptr)
      registration_end(&service->reg);
  }
  dispatcher_close(service->dispatcher);
  engine_release();
  delete service;
}
