// SPDX-License-Identifier: MIT
// Advertisement of the local device's services: one private loop thread serves the daemon's
// replies for every service and restarts any registration that fails after a successful start.
//
// Locks, always taken in this order:
//   s_lifecycle_mutex  serialises the public calls that create or tear down s_context, so a
//                      teardown can join the loop thread without s_register_mutex while no other
//                      call creates or reaches a context. Callbacks never take it.
//   s_register_mutex   guards s_context, its table and every field of every service; taken by
//                      the public calls and by every callback on the loop thread.
// Sources of a service are only destroyed under s_register_mutex, so a callback that waited for
// the lock finds out whether its service still exists by asking whether its own source was
// destroyed meanwhile.

#include "dns_register.h"

#include <dns_sd.h>
#include <sys/prctl.h>

#include <cstring>
#include <mutex>
#include <string>

#include "dns_register_internal.h"
#include "engine/daemon_back.h"
#include "engine/registration.h"
#include "internal.h"
#include "log_escape.h"
#include "maincontext_extras.h"

namespace {

using lanpeek_engine::Registration;
using lanpeek_engine::RegistrationLoss;

constexpr uint16_t kServicePort = 80;
constexpr size_t kMaxTxtValueLength = 255;
constexpr size_t kMacDigits = 12;
constexpr guint kRetryIntervalSeconds = 1;
constexpr gulong kReregisterPauseMicroseconds = 500000;
constexpr const char kThreadName[] = "lanpeek-register";

struct RegisterContext {
  GMainContext *thread_main_ctx;
  GMainLoop *loop;
  GThread *thread;
  GHashTable *services;
  // Services waiting for their retry start at once when the daemon is back.
  lanpeek_engine::DaemonBackWatch daemon_back;
};

struct RegisteredService {
  Registration reg;  // reg.asked and reg.regtype: the name and type the caller gave
  int error = 0;
};

RegisterContext *s_context;
std::mutex s_lifecycle_mutex;
std::mutex s_register_mutex;

// A daemon reply may carry no name or type; printf's %s must never see NULL.
const char *or_empty(const char *text) {
  return text != nullptr ? text : "";
}

// Returns the 12 upper-case digits, or NULL when the text does not hold exactly 12 before the
// first character that is neither a digit nor ':'. Takes no lock.
char *normalise_mac(const char *mac_address) {
  char *digits = g_strdup(mac_address);
  size_t count = 0;
  for (const char *p = mac_address; *p != '\0'; ++p) {
    if (*p == ':')
      continue;
    if (!g_ascii_isxdigit(*p))
      break;
    // The write position never passes the read position, so the copy has room.
    digits[count++] = g_ascii_toupper(*p);
  }
  if (count != kMacDigits) {
    g_free(digits);
    return nullptr;
  }
  digits[kMacDigits] = '\0';
  return digits;
}

// Touches only the record of a service that is not yet in the table.
void add_txt_entry(TXTRecordRef *txt, int *failed, const char *key, const char *value) {
  DNSServiceErrorType error;
  if (value == nullptr) {
    error = TXTRecordSetValue(txt, key, 0, nullptr);
  } else {
    const size_t length = strlen(value);
    if (length > kMaxTxtValueLength) {
      *failed = -1;
      g_log(nullptr, G_LOG_LEVEL_WARNING, "%sValue length bigger than %u for key:%s", "",
            static_cast<unsigned>(kMaxTxtValueLength), lanpeek_internal::log_escape(key).c_str());
      return;
    }
    error = TXTRecordSetValue(txt, key, static_cast<uint8_t>(length), value);
  }
  if (error != kDNSServiceErr_NoError) {
    *failed = -1;
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to set record (%s: %s), error:%d", "",
          lanpeek_internal::log_escape(key).c_str(), lanpeek_internal::log_escape(value).c_str(),
          error);
  }
}

struct TxtBuild {
  TXTRecordRef record;
  int error = 0;
};

// GHFunc over the caller's TXT table.
void add_txt_value(gpointer key, gpointer value, gpointer build) {
  auto *b = static_cast<TxtBuild *>(build);
  add_txt_entry(&b->record, &b->error, static_cast<const char *>(key),
                static_cast<const char *>(value));
}

// ---- the face: what the registration machine does for these services, and their log lines.
// Every hook runs with s_register_mutex held.

void face_registered(Registration *reg, const std::string &previous, bool was_registered) {
  // The client library renames a service whose name is taken on the LAN; callers keep
  // asking by the name they gave.
  if ((!was_registered || reg->confirmed != previous) && reg->confirmed != reg->asked) {
    g_log(nullptr, G_LOG_LEVEL_INFO, "Service %s.%s renamed to %s after a name conflict",
          lanpeek_internal::log_escape(reg->asked.c_str()).c_str(),
          lanpeek_internal::log_escape(reg->regtype.c_str()).c_str(),
          lanpeek_internal::log_escape(reg->confirmed.c_str()).c_str());
  }
}

void face_start_failed(Registration *reg, DNSServiceErrorType error) {
  g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to register service %s.%s, error %d", "",
        lanpeek_internal::log_escape(reg->asked.c_str()).c_str(),
        lanpeek_internal::log_escape(reg->regtype.c_str()).c_str(), error);
}

void face_lost(Registration *, RegistrationLoss loss, DNSServiceErrorType error,
               GIOCondition condition, const char *name, const char *type) {
  switch (loss) {
    case RegistrationLoss::Refused:
      g_log(nullptr, LANPEEK_LOG_LEVEL_USER, "%sregister call for %s %s failed: %d", "",
            lanpeek_internal::log_escape(or_empty(name)).c_str(),
            lanpeek_internal::log_escape(or_empty(type)).c_str(), error);
      break;
    case RegistrationLoss::Failed:
      g_log(nullptr, LANPEEK_LOG_LEVEL_USER, "%sFailed to process DNS service result, error:%d",
            "", error);
      break;
    case RegistrationLoss::Broken: {
      const bool hangup_or_error = (condition & (G_IO_ERR | G_IO_HUP)) != 0;
      g_log(nullptr, LANPEEK_LOG_LEVEL_USER, "%s%s detected (condition: %02x)", "",
            hangup_or_error ? "Hangup/error" : "Unknown", static_cast<unsigned>(condition));
      break;
    }
  }
}

// A fixed retry interval; the client renames by itself, and a retry asks for the caller's name.
const lanpeek_engine::RegistrationFace kFace = {
    .lock = &s_register_mutex,
    .retry_first = kRetryIntervalSeconds,
    .retry_max = kRetryIntervalSeconds,
    .renames = false,
    .max_renames = 0,
    .keeps_taken_name = false,
    .registered = face_registered,
    .start_failed = face_start_failed,
    .lost = face_lost,
    .daemon_down = nullptr,
    .renaming = nullptr,
    .conflict = nullptr,
};

// Touches only the new service; every entry is tried even after one has failed.
RegisteredService *registered_service_new(const char *name, const char *type, const char *mac,
                                          const char *product, GHashTable *txt) {
  TxtBuild build;
  TXTRecordCreate(&build.record, 0, nullptr);
  if (txt != nullptr)
    g_hash_table_foreach(txt, add_txt_value, &build);
  // Set after the caller's entries so that these replace any of the same key.
  if (mac != nullptr)
    add_txt_entry(&build.record, &build.error, "macaddress", mac);
  if (product != nullptr)
    add_txt_entry(&build.record, &build.error, "product", product);

  auto *service = new RegisteredService;
  service->error = build.error;
  Registration &reg = service->reg;
  reg.face = &kFace;
  reg.owner = service;
  reg.asked = name;
  reg.name = name;
  reg.regtype = type;
  reg.interface_index = kDNSServiceInterfaceIndexAny;
  reg.port = kServicePort;
  reg.txt.assign(static_cast<const char *>(TXTRecordGetBytesPtr(&build.record)),
                 TXTRecordGetLength(&build.record));
  TXTRecordDeallocate(&build.record);
  return service;
}

// Called with s_register_mutex held and s_context present: the context the service runs on.
int start_registration(RegisteredService *service) {
  service->reg.context = s_context->thread_main_ctx;
  return lanpeek_engine::registration_begin(&service->reg) == kDNSServiceErr_NoError ? 0 : -1;
}

// Called with s_register_mutex held (a GDestroyNotify: the table's value destructor).
void registered_service_free(gpointer data) {
  auto *service = static_cast<RegisteredService *>(data);
  if (service->reg.context != nullptr)
    lanpeek_engine::registration_end(&service->reg);
  delete service;
}

// On the advertisement thread; takes s_register_mutex. The daemon is back: every service that
// waits for its retry is started now, as the timer would, with the same lines logged; one that
// still fails waits for the timer again.
gboolean daemon_back_event(GIOChannel *, GIOCondition, gpointer data) {
  std::lock_guard<std::mutex> lock(s_register_mutex);
  // A context being torn down is detached first; its thread is being stopped.
  auto *context = static_cast<RegisterContext *>(data);
  if (g_source_is_destroyed(g_main_current_source()) || context != s_context)
    return G_SOURCE_REMOVE;
  lanpeek_engine::daemon_back_clear(&context->daemon_back);
  GHashTableIter it;
  gpointer value;
  g_hash_table_iter_init(&it, context->services);
  while (g_hash_table_iter_next(&it, nullptr, &value))
    lanpeek_engine::registration_daemon_back(&static_cast<RegisteredService *>(value)->reg);
  return G_SOURCE_CONTINUE;
}

// On the advertisement thread; takes no lock. The kernel keeps 15 bytes of a thread name and
// GLib drops a longer one altogether, leaving the thread under the program's name; PR_SET_NAME
// keeps what fits.
gboolean name_thread(gpointer) {
  prctl(PR_SET_NAME, kThreadName);
  return G_SOURCE_REMOVE;
}

// Called with both locks held and s_context absent.
void register_context_create() {
  s_context = new RegisterContext{};
  s_context->thread_main_ctx = g_main_context_new();
  LANPEEK_ASSERT(s_context->thread_main_ctx != NULL);
  s_context->loop = g_main_loop_new(s_context->thread_main_ctx, FALSE);
  // The new thread runs nothing that takes s_register_mutex before the start-up handshake.
  s_context->thread = new_main_loop_thread(s_context->loop, kThreadName);
  g_idle_add_to_context(s_context->thread_main_ctx, name_thread, nullptr);
  s_context->services =
      g_hash_table_new_full(g_str_hash, g_str_equal, g_free, registered_service_free);
  lanpeek_engine::daemon_back_watch_start(&s_context->daemon_back, s_context->thread_main_ctx,
                                          G_SOURCE_FUNC(daemon_back_event), s_context);
}

// Called with s_lifecycle_mutex held and s_register_mutex NOT held: the join waits for any
// callback that is blocked on s_register_mutex. The context is already detached from
// s_context and its table is empty, so such a callback finds its source destroyed.
void register_context_free(RegisterContext *context) {
  stop_main_loop_thread(context->loop, context->thread);
  lanpeek_engine::daemon_back_watch_stop(&context->daemon_back);
  g_main_loop_unref(context->loop);
  g_main_context_unref(context->thread_main_ctx);
  g_hash_table_unref(context->services);
  delete context;
}

char *service_key(const char *name, const char *type) {
  return g_strjoin("|", name, type, NULL);
}

int register_service_locked(const char *name, const char *type, const char *mac,
                            const char *product, GHashTable *txt, RegisterContext **detached);

}  // namespace

int dns_register_service(const char *name, const char *type, const char *mac_address,
                         const char *product, GHashTable *txt) {
  if (name == nullptr || type == nullptr)
    return -1;
  g_autofree char *mac = nullptr;
  if (mac_address != nullptr) {
    mac = normalise_mac(mac_address);
    if (mac == nullptr)
      return -1;
  }

  std::lock_guard<std::mutex> lifecycle(s_lifecycle_mutex);
  RegisterContext *detached = nullptr;
  const int result = register_service_locked(name, type, mac, product, txt, &detached);
  // A failure that leaves nothing registered takes the thread and its descriptors with it, as
  // the last dns_stop_service would.
  if (detached != nullptr)
    register_context_free(detached);
  return result;
}

namespace {

// Called with s_lifecycle_mutex held; takes s_register_mutex. Hands back in *detached the
// context to free once the lock is dropped.
int register_service_locked(const char *name, const char *type, const char *mac,
                            const char *product, GHashTable *txt, RegisterContext **detached) {
  std::lock_guard<std::mutex> lock(s_register_mutex);
  if (s_context == nullptr)
    register_context_create();

  // The new TXT record is built before anything is withdrawn: a record the caller cannot have
  // leaves the working registration as it is.
  RegisteredService *service = registered_service_new(name, type, mac, product, txt);
  if (service->error == -1) {
    registered_service_free(service);
    if (g_hash_table_size(s_context->services) == 0)
      *detached = g_steal_pointer(&s_context);
    return -1;
  }
  char *key = service_key(name, type);
  gpointer old_key = nullptr, old_value = nullptr;
  auto *old = g_hash_table_steal_extended(s_context->services, key, &old_key, &old_value)
                  ? static_cast<RegisteredService *>(old_value)
                  : nullptr;
  if (old != nullptr) {
    g_free(old_key);
    lanpeek_engine::registration_end(&old->reg);
    g_log(nullptr, G_LOG_LEVEL_INFO, "Service %s.%s %s", lanpeek_internal::log_escape(name).c_str(),
          lanpeek_internal::log_escape(type).c_str(), "re-registered");
    // Gives the daemon time to withdraw the old registration before the new one arrives.
    g_usleep(kReregisterPauseMicroseconds);
  } else {
    g_log(nullptr, G_LOG_LEVEL_INFO, "Service %s.%s %s", lanpeek_internal::log_escape(name).c_str(),
          lanpeek_internal::log_escape(type).c_str(), "registered");
  }

  const int result = start_registration(service);
  if (result == 0) {
    g_hash_table_insert(s_context->services, key, service);
    if (old != nullptr)
      registered_service_free(old);
  } else if (old != nullptr) {
    // The daemon refused the new one: the old one comes back as after any failure.
    registered_service_free(service);
    g_hash_table_insert(s_context->services, key, old);
    lanpeek_engine::registration_retry_later(&old->reg);
  } else {
    registered_service_free(service);
    g_free(key);
    if (g_hash_table_size(s_context->services) == 0)
      *detached = g_steal_pointer(&s_context);
  }
  return result;
}

}  // namespace

int dns_stop_service(const char *name, const char *type) {
  if (name == nullptr || type == nullptr)
    return -1;

  std::lock_guard<std::mutex> lifecycle(s_lifecycle_mutex);
  RegisterContext *detached = nullptr;
  bool removed;
  {
    std::lock_guard<std::mutex> lock(s_register_mutex);
    if (s_context == nullptr)
      return -1;
    char *key = service_key(name, type);
    removed = g_hash_table_remove(s_context->services, key);
    g_free(key);
    g_log(nullptr, G_LOG_LEVEL_INFO, "Service %s.%s %s", lanpeek_internal::log_escape(name).c_str(),
          lanpeek_internal::log_escape(type).c_str(), removed ? "stopped" : "not found (to stop)");
    if (g_hash_table_size(s_context->services) == 0) {
      g_log(nullptr, G_LOG_LEVEL_DEBUG, "last item, cleaning up register process...");
      detached = g_steal_pointer(&s_context);
    }
  }
  if (detached != nullptr)
    register_context_free(detached);
  return removed ? 0 : -1;
}

char *lanpeek_dns_register_service_name(const char *name, const char *type) {
  if (name == nullptr || type == nullptr)
    return nullptr;
  std::lock_guard<std::mutex> lock(s_register_mutex);
  if (s_context == nullptr)
    return nullptr;
  char *key = service_key(name, type);
  auto *service = static_cast<RegisteredService *>(g_hash_table_lookup(s_context->services, key));
  g_free(key);
  return service != nullptr && service->reg.registered ? g_strdup(service->reg.confirmed.c_str())
                                                       : nullptr;
}

int dns_register_service_done(const char *name, const char *type) {
  std::lock_guard<std::mutex> lock(s_register_mutex);
  if (s_context == nullptr)
    return 0;
  char *key = service_key(name, type);
  auto *service = static_cast<RegisteredService *>(g_hash_table_lookup(s_context->services, key));
  g_free(key);
  return service != nullptr && service->reg.registered ? 1 : 0;
}

bool dns_register_has_context() {
  std::lock_guard<std::mutex> lock(s_register_mutex);
  return s_context != nullptr;
}
