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

#include <arpa/inet.h>
#include <dns_sd.h>
#include <lanpeek_dnssd_ext.h>
#include <sys/prctl.h>

#include <cstring>
#include <mutex>

#include "dns_register_internal.h"
#include "engine/pipeline.h"
#include "internal.h"
#include "log_escape.h"
#include "maincontext_extras.h"

namespace {

constexpr uint16_t kServicePort = 80;
constexpr size_t kMaxTxtValueLength = 255;
constexpr size_t kMacDigits = 12;
constexpr guint kRetryIntervalSeconds = 1;
constexpr gulong kReregisterPauseMicroseconds = 500000;
// The conditions that tell a readable reply from a failed socket.
constexpr GIOCondition kSocketConditions = static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP);
// GLib dispatches a watch only for the conditions it asked for, even G_IO_NVAL: without it a
// closed descriptor would make the loop spin on poll and the service would never restart.
constexpr GIOCondition kWatchConditions = static_cast<GIOCondition>(kSocketConditions | G_IO_NVAL);
constexpr const char kThreadName[] = "lanpeek-register";

struct RegisterContext {
  GMainContext *thread_main_ctx;
  GMainLoop *loop;
  GThread *thread;
  GHashTable *services;
  // The DNS-SD client's word that its daemon is back (-1 and none without it): services
  // waiting for their retry start at once instead of at the next tick.
  int daemon_back_fd;
  GIOChannel *daemon_back_channel;
  GSource *daemon_back_watch;  // a reference of our own, so that it is ended once only
};

struct RegisteredService {
  DNSServiceRef ref;
  GIOChannel *channel;
  guint watch_source;
  guint retry_source;
  TXTRecordRef txt;
  int error;
  char *name;
  char *type;
  int registered;
  char *registered_name;  // as confirmed; differs from name after a conflict
};

RegisterContext *s_context;
std::mutex s_lifecycle_mutex;
std::mutex s_register_mutex;

gboolean register_socket_event(GIOChannel *channel, GIOCondition condition, gpointer data);
gboolean retry_registration(gpointer data);
void restart_registration_later(RegisteredService *service);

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

// Touches only a service that is not yet in the table.
void add_txt_entry(RegisteredService *service, const char *key, const char *value) {
  DNSServiceErrorType error;
  if (value == nullptr) {
    error = TXTRecordSetValue(&service->txt, key, 0, nullptr);
  } else {
    const size_t length = strlen(value);
    if (length > kMaxTxtValueLength) {
      service->error = -1;
      g_log(nullptr, G_LOG_LEVEL_WARNING, "%sValue length bigger than %u for key:%s", "",
            static_cast<unsigned>(kMaxTxtValueLength), lanpeek_internal::log_escape(key).c_str());
      return;
    }
    error = TXTRecordSetValue(&service->txt, key, static_cast<uint8_t>(length), value);
  }
  if (error != kDNSServiceErr_NoError) {
    service->error = -1;
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to set record (%s: %s), error:%d", "",
          lanpeek_internal::log_escape(key).c_str(), lanpeek_internal::log_escape(value).c_str(),
          error);
  }
}

// GHFunc over the caller's TXT table; touches only a service that is not yet in the table.
void add_txt_value(gpointer key, gpointer value, gpointer service) {
  add_txt_entry(static_cast<RegisteredService *>(service), static_cast<const char *>(key),
                static_cast<const char *>(value));
}

// Touches only the new service; every entry is tried even after one has failed.
RegisteredService *registered_service_new(const char *name, const char *type, const char *mac,
                                          const char *product, GHashTable *txt) {
  auto *service = g_new0(RegisteredService, 1);
  service->name = g_strdup(name);
  service->type = g_strdup(type);
  TXTRecordCreate(&service->txt, 0, nullptr);
  if (txt != nullptr)
    g_hash_table_foreach(txt, add_txt_value, service);
  // Set after the caller's entries so that these replace any of the same key.
  if (mac != nullptr)
    add_txt_entry(service, "macaddress", mac);
  if (product != nullptr)
    add_txt_entry(service, "product", product);
  return service;
}

// Runs inside DNSServiceProcessResult in register_socket_event, with s_register_mutex held.
void DNSSD_API register_reply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                              const char *name, const char *type, const char *, void *context) {
  auto *service = static_cast<RegisteredService *>(context);
  if (error == kDNSServiceErr_NoError) {
    service->registered = 1;
    // The client library renames a service whose name is taken on the LAN; callers keep
    // asking by the name they gave.
    const char *confirmed = name != nullptr && *name != '\0' ? name : service->name;
    if (g_strcmp0(confirmed, service->registered_name) != 0) {
      g_free(service->registered_name);
      service->registered_name = g_strdup(confirmed);
      if (strcmp(confirmed, service->name) != 0) {
        g_log(nullptr, G_LOG_LEVEL_INFO, "Service %s.%s renamed to %s after a name conflict",
              lanpeek_internal::log_escape(service->name).c_str(),
              lanpeek_internal::log_escape(service->type).c_str(),
              lanpeek_internal::log_escape(confirmed).c_str());
      }
    }
    return;
  }
  g_log(nullptr, LANPEEK_LOG_LEVEL_USER, "%sregister call for %s %s failed: %d", "",
        lanpeek_internal::log_escape(or_empty(name)).c_str(),
        lanpeek_internal::log_escape(or_empty(type)).c_str(), error);
  restart_registration_later(service);
}

// Called with s_register_mutex held, s_context present and nothing running for the service.
int start_registration(RegisteredService *service) {
  DNSServiceRef ref = nullptr;
  const DNSServiceErrorType error =
      DNSServiceRegister(&ref, 0, kDNSServiceInterfaceIndexAny, service->name, service->type,
                         nullptr, nullptr, htons(kServicePort), TXTRecordGetLength(&service->txt),
                         TXTRecordGetBytesPtr(&service->txt), register_reply, service);
  if (error != kDNSServiceErr_NoError) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to register service %s.%s, error %d", "",
          lanpeek_internal::log_escape(service->name).c_str(),
          lanpeek_internal::log_escape(service->type).c_str(), error);
    return -1;
  }
  service->ref = ref;
  service->channel = g_io_channel_unix_new(DNSServiceRefSockFD(ref));
  service->watch_source =
      g_io_add_watch_to_context(s_context->thread_main_ctx, service->channel, kWatchConditions,
                                register_socket_event, service);
  return 0;
}

// Called with s_register_mutex held; s_context is present whenever anything is running.
void stop_registration(RegisteredService *service) {
  if (service->watch_source != 0) {
    g_source_remove_from_context(s_context->thread_main_ctx, service->watch_source);
    service->watch_source = 0;
  }
  if (service->channel != nullptr) {
    g_io_channel_unref(g_steal_pointer(&service->channel));
  }
  if (service->ref != nullptr) {
    // Withdraws the registration from the daemon and closes the socket.
    DNSServiceRefDeallocate(g_steal_pointer(&service->ref));
  }
  lanpeek_engine::source_remove(s_context->thread_main_ctx, &service->retry_source);
  service->registered = 0;
  g_clear_pointer(&service->registered_name, g_free);
}

// Called with s_register_mutex held. Stopping first removes any timer already armed, so a
// service never has more than one retry timer nor more than one registration.
void restart_registration_later(RegisteredService *service) {
  stop_registration(service);
  lanpeek_engine::retry_arm(s_context->thread_main_ctx, &service->retry_source, nullptr,
                            kRetryIntervalSeconds, kRetryIntervalSeconds, retry_registration,
                            service);
}

// Called with s_register_mutex held (a GDestroyNotify: the table's value destructor).
void registered_service_free(gpointer data) {
  auto *service = static_cast<RegisteredService *>(data);
  stop_registration(service);
  TXTRecordDeallocate(&service->txt);
  g_free(service->name);
  g_free(service->type);
  g_free(service);
}

// On the advertisement thread; takes s_register_mutex.
gboolean register_socket_event(GIOChannel *, GIOCondition condition, gpointer data) {
  std::lock_guard<std::mutex> lock(s_register_mutex);
  // Withdrawing the service destroys this watch under the lock before freeing the service.
  if (g_source_is_destroyed(g_main_current_source()))
    return G_SOURCE_REMOVE;
  auto *service = static_cast<RegisteredService *>(data);

  if ((condition & kSocketConditions) == G_IO_IN) {
    const DNSServiceErrorType error = DNSServiceProcessResult(service->ref);
    // An error reply has already stopped the registration (this watch with it) and armed the
    // retry; restarting again here would send a second request.
    if (g_source_is_destroyed(g_main_current_source()))
      return G_SOURCE_REMOVE;
    if (error == kDNSServiceErr_NoError)
      return G_SOURCE_CONTINUE;
    g_log(nullptr, LANPEEK_LOG_LEVEL_USER, "%sFailed to process DNS service result, error:%d", "",
          error);
  } else {
    const bool hangup_or_error = (condition & (G_IO_ERR | G_IO_HUP)) != 0;
    g_log(nullptr, LANPEEK_LOG_LEVEL_USER, "%s%s detected (condition: %02x)", "",
          hangup_or_error ? "Hangup/error" : "Unknown", static_cast<unsigned>(condition));
  }
  // Destroys this watch as well.
  restart_registration_later(service);
  return G_SOURCE_CONTINUE;
}

// On the advertisement thread; takes s_register_mutex. Without the lock a withdrawal on a
// caller's thread could free the service, or a teardown the context, under the restart.
gboolean retry_registration(gpointer data) {
  std::lock_guard<std::mutex> lock(s_register_mutex);
  if (g_source_is_destroyed(g_main_current_source()))
    return G_SOURCE_REMOVE;
  auto *service = static_cast<RegisteredService *>(data);
  if (start_registration(service) != 0)
    return G_SOURCE_CONTINUE;
  service->retry_source = 0;
  return G_SOURCE_REMOVE;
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
  lanpeek_dnssd_daemon_back_clear_if_known(context->daemon_back_fd);
  GHashTableIter it;
  gpointer value;
  g_hash_table_iter_init(&it, context->services);
  while (g_hash_table_iter_next(&it, nullptr, &value)) {
    auto *service = static_cast<RegisteredService *>(value);
    if (!lanpeek_engine::retry_cut_short(context->thread_main_ctx, &service->retry_source))
      continue;
    if (start_registration(service) != 0)
      restart_registration_later(service);
  }
  return G_SOURCE_CONTINUE;
}

// Called with both locks held, on the new context before its services. Without the client's
// extension the services rely on their timers alone.
void watch_daemon_back(RegisterContext *context) {
  context->daemon_back_fd = lanpeek_dnssd_daemon_back_subscribe_if_known();
  if (context->daemon_back_fd < 0)
    return;
  context->daemon_back_channel = g_io_channel_unix_new(context->daemon_back_fd);
  context->daemon_back_watch = g_io_create_watch(context->daemon_back_channel, G_IO_IN);
  g_source_set_callback(context->daemon_back_watch, G_SOURCE_FUNC(daemon_back_event), context,
                        nullptr);
  g_source_attach(context->daemon_back_watch, context->thread_main_ctx);
}

// Called once the context's thread has been joined: nothing polls the descriptor any more.
void unwatch_daemon_back(RegisterContext *context) {
  if (context->daemon_back_watch != nullptr) {
    g_source_destroy(context->daemon_back_watch);
    g_source_unref(context->daemon_back_watch);
  }
  if (context->daemon_back_channel != nullptr)
    g_io_channel_unref(context->daemon_back_channel);
  lanpeek_dnssd_daemon_back_unsubscribe_if_known(context->daemon_back_fd);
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
  s_context = g_new0(RegisterContext, 1);
  s_context->thread_main_ctx = g_main_context_new();
  LANPEEK_ASSERT(s_context->thread_main_ctx != NULL);
  s_context->loop = g_main_loop_new(s_context->thread_main_ctx, FALSE);
  // The new thread runs nothing that takes s_register_mutex before the start-up handshake.
  s_context->thread = new_main_loop_thread(s_context->loop, kThreadName);
  g_idle_add_to_context(s_context->thread_main_ctx, name_thread, nullptr);
  s_context->services =
      g_hash_table_new_full(g_str_hash, g_str_equal, g_free, registered_service_free);
  watch_daemon_back(s_context);
}

// Called with s_lifecycle_mutex held and s_register_mutex NOT held: the join waits for any
// callback that is blocked on s_register_mutex. The context is already detached from
// s_context and its table is empty, so such a callback finds its source destroyed.
void register_context_free(RegisterContext *context) {
  stop_main_loop_thread(context->loop, context->thread);
  unwatch_daemon_back(context);
  g_main_loop_unref(context->loop);
  g_main_context_unref(context->thread_main_ctx);
  g_hash_table_unref(context->services);
  g_free(context);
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
    stop_registration(old);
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
    restart_registration_later(old);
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
  return service != nullptr && service->registered ? g_strdup(service->registered_name) : nullptr;
}

int dns_register_service_done(const char *name, const char *type) {
  std::lock_guard<std::mutex> lock(s_register_mutex);
  if (s_context == nullptr)
    return 0;
  char *key = service_key(name, type);
  auto *service = static_cast<RegisteredService *>(g_hash_table_lookup(s_context->services, key));
  g_free(key);
  return service != nullptr ? service->registered : 0;
}

bool dns_register_has_context() {
  std::lock_guard<std::mutex> lock(s_register_mutex);
  return s_context != nullptr;
}
