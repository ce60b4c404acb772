// SPDX-License-Identifier: MIT
// Peer discovery: lanpeek_init's configuration and lifecycle, the snapshots callers take of the
// peer cache, and the test hooks; the run that fills the cache is discovery_run.cc, on the
// engine's thread and context.

#include "lanpeek.h"

#include <dns_sd.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "address_change_internal.h"
#include "discovery_run.h"
#include "engine/callback_scope.h"
#include "engine/engine.h"
#include "engine/txt.h"
#include "internal.h"
#include "lanpeek_internal.h"
#include "maincontext_extras.h"

using lanpeek_internal::discovery_run_start;
using lanpeek_internal::discovery_run_stop;
using lanpeek_internal::DiscoveryConfig;
using lanpeek_internal::DiscoveryRun;
using lanpeek_internal::PeerRecord;
using lanpeek_internal::restart_browsing;
using lanpeek_internal::restart_browsing_locked;
using lanpeek_internal::s_config;
using lanpeek_internal::s_discovery_mutex;
using lanpeek_internal::WatchedMutex;
using lanpeek_internal::s_run;
using lanpeek_internal::s_thread_main_context;

namespace {

constexpr const char kDefaultServiceType[] = "_kelo-video._tcp";

// Serialises lanpeek_init and lanpeek_destroy through s_lifecycle_busy. The mutex itself is
// held only to test and set the flag, never across a subscribe, an unsubscribe or a join: a
// host callback that calls lanpeek_destroy while another thread's lanpeek_destroy waits for
// that very callback would otherwise wait for the lock for ever. Taken before
// s_discovery_mutex.
std::mutex s_lifecycle_mutex;
std::condition_variable s_lifecycle_idle;
bool s_lifecycle_busy;
// Discovery runs on the engine's thread and context, which the browser handles share; the
// singleton holds one engine reference from its first lanpeek_init to lanpeek_destroy.
bool s_engine_held;

// ---- configuration

// Needs no lock: the record is not, or no longer, reachable from s_config.
void discovery_config_release(DiscoveryConfig *config) {
  if (config == nullptr)
    return;
  g_free(config->interface_name);
  g_free(config->service_type);
  delete config;
}

// Called with s_discovery_mutex held.
void discovery_config_free() {
  DiscoveryConfig *config = s_config;
  s_config = nullptr;
  discovery_config_release(config);
}

// Needs no lock.
DiscoveryConfig *discovery_config_new(const char *interface_name, const char *service_type,
                                      char **products, char **keys) {
  auto *config = new DiscoveryConfig;
  config->interface_name = g_strdup(interface_name);
  config->service_type = g_strdup(service_type ? service_type : kDefaultServiceType);
  config->filter.require_mac = true;
  lanpeek_engine::filter_set_list(&config->filter.products, &config->filter.products_listed,
                                  products);
  lanpeek_engine::filter_set_list(&config->filter.keys, &config->filter.keys_listed, keys);
  return config;
}

// Needs no lock: an item is the caller's alone.
void delivery_item_destroy(gpointer item) {
  lanpeek_delivery_item_free(static_cast<lanpeek_delivery_item *>(item));
}

// ---- snapshots

// Called with s_discovery_mutex held. Fills every field at once, so the item is not cleared.
lanpeek_delivery_item *delivery_item_new(const char *name, const PeerRecord *record) {
  auto *item = g_new(lanpeek_delivery_item, 1);
  item->ip_address = g_strdup(record->ip_address);
  item->mac_address = g_ascii_strup(record->mac_address, -1);
  item->name = g_strdup(name);
  item->product = g_strdup(record->product);
  item->txt = g_hash_table_ref(record->txt);
  return item;
}

// Called with s_discovery_mutex held. Without hash, returns a GList; with it, a GHashTable
// keyed by MAC (key_by_mac) or by address text.
gpointer peer_snapshot(DiscoveryRun *run, bool hash, bool key_by_mac) {
  if (run == nullptr)
    return nullptr;
  GList *list = nullptr;
  GHashTable *table = nullptr;
  if (hash) {
    table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, delivery_item_destroy);
  }
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init(&iter, run->peers);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    const auto *record = static_cast<const PeerRecord *>(value);
    if (record->ip_address[0] == '\0')
      continue;
    lanpeek_delivery_item *item = delivery_item_new(static_cast<const char *>(key), record);
    if (table) {
      g_hash_table_insert(table, g_strdup(key_by_mac ? item->mac_address : item->ip_address), item);
    } else {
      // The order is undefined anyway; prepending keeps the walk linear.
      list = g_list_prepend(list, item);
    }
  }
  return table ? static_cast<gpointer>(table) : static_cast<gpointer>(list);
}

// Called with s_discovery_mutex held.
gpointer discover(bool hash, bool key_by_mac) {
  if (s_config == nullptr)
    return nullptr;
  if (s_run == nullptr)
    s_run = discovery_run_start(s_config);
  return peer_snapshot(s_run, hash, key_by_mac);
}
}  // namespace

namespace lanpeek_internal {

// Takes s_discovery_mutex.
DiscoveryState discovery_state() {
  std::lock_guard<WatchedMutex> lock(s_discovery_mutex);
  DiscoveryState state;
  state.thread = s_engine_held;
  state.config = s_config != nullptr;
  state.run = s_run != nullptr;
  if (s_run) {
    state.requests = lanpeek_engine::request_table_size(&s_run->requests);
    state.peers = g_hash_table_size(s_run->peers);
    state.idle_timer = s_run->idle_source != 0;
    state.resolves = g_hash_table_size(s_run->resolves);
    state.address_queries = g_hash_table_size(s_run->addresses);
    state.waiting = lanpeek_engine::waiting_set_size(&s_run->waiting);
    state.retrying = g_hash_table_size(s_run->retries);
    state.browse_retry = s_run->browse_retry_source != 0;
  }
  return state;
}
// Takes s_discovery_mutex.
PeerInfo peer_info(const char *name) {
  std::lock_guard<WatchedMutex> lock(s_discovery_mutex);
  PeerInfo info;
  const PeerRecord *record =
      s_run ? static_cast<const PeerRecord *>(g_hash_table_lookup(s_run->peers, name)) : nullptr;
  if (record == nullptr)
    return info;
  info.found = true;
  info.host_name = record->host_name;
  info.ip_address = record->ip_address;
  info.ipv4_address = record->ipv4_address;
  info.ipv4_link_local = record->ipv4_link_local;
  info.refresh_pending = record->refresh_source != 0;
  return info;
}

// Takes s_discovery_mutex.
void with_discovery_lock(const std::function<void()> &fn) {
  std::lock_guard<WatchedMutex> lock(s_discovery_mutex);
  fn();
}

// Called with s_discovery_mutex held.
void replace_run_locked() {
  restart_browsing_locked();
}

// Called with s_discovery_mutex held.
void stop_run_locked() {
  discovery_run_stop(&s_run);
}
}  // namespace lanpeek_internal

// ---- set-up and tear-down

namespace {

// Takes s_lifecycle_mutex. Waits until no other lanpeek_init or lanpeek_destroy is under way
// and claims the lifecycle. Inside a library callback it does not wait: the call under way may
// be waiting for this very callback. Returns false then.
bool lifecycle_claim() {
  std::unique_lock<std::mutex> lock(s_lifecycle_mutex);
  if (s_lifecycle_busy && lanpeek_engine::CallbackScope::active())
    return false;
  s_lifecycle_idle.wait(lock, [] { return !s_lifecycle_busy; });
  s_lifecycle_busy = true;
  return true;
}

// Takes s_lifecycle_mutex; called by the claimant.
void lifecycle_release() {
  std::lock_guard<std::mutex> lock(s_lifecycle_mutex);
  s_lifecycle_busy = false;
  s_lifecycle_idle.notify_all();
}

// Called with the lifecycle claimed and no lock held.
int init_claimed(const char *interface_name, const char *service_type, char **products,
                 char **keys) {
  // Only the claimant changes s_engine_held, so it reads it without the lock. The engine is
  // acquired outside s_discovery_mutex, which engine_mutex() may never wait behind.
  if (!s_engine_held) {
    lanpeek_engine::engine_acquire();
    GMainContext *context;
    {
      std::lock_guard<std::mutex> engine_lock(lanpeek_engine::engine_mutex());
      context = lanpeek_engine::engine_context();
    }
    LANPEEK_ASSERT(context != NULL);
    std::lock_guard<WatchedMutex> lock(s_discovery_mutex);
    s_thread_main_context = context;
    s_engine_held = true;
  }
  {
    std::lock_guard<WatchedMutex> lock(s_discovery_mutex);
    if (s_config != nullptr) {
      if (s_run != nullptr) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sInvalid init call during discover process", "");
        return -1;
      }
      discovery_config_free();
    }
  }
  // Subscribing outside s_discovery_mutex: an address event delivered meanwhile runs
  // restart_browsing, which takes that lock, and the platform may wait for it. Without a
  // configuration no run can start in between, and the claimed lifecycle keeps other
  // lanpeek_init and lanpeek_destroy calls out.
  DiscoveryConfig *config = discovery_config_new(interface_name, service_type, products, keys);
  if (!lanpeek_internal::subscribe_library_address_changed(restart_browsing)) {
    g_log(nullptr, LANPEEK_LOG_LEVEL_USER, "%sCould not subscribe to address changes.", "");
    discovery_config_release(config);
    return -1;
  }
  std::lock_guard<WatchedMutex> lock(s_discovery_mutex);
  s_config = config;
  return 0;
}

// Called with the lifecycle claimed and no lock held.
void destroy_claimed() {
  bool held;
  {
    std::lock_guard<WatchedMutex> lock(s_discovery_mutex);
    discovery_run_stop(&s_run);
    discovery_config_free();
    held = std::exchange(s_engine_held, false);
    s_thread_main_context = nullptr;
  }
  // Neither step may hold s_discovery_mutex: the platform waits for a running address event,
  // and the engine's last release joins its thread, whose callbacks may be waiting for it.
  // Both find no run and return.
  lanpeek_internal::unsubscribe_library_address_changed();
  if (held)
    lanpeek_engine::engine_release();
}

}  // namespace

// ---- public calls

int lanpeek_init(const char *interface_name, const char *service_type, char **products,
                 char **keys) {
  if (!lifecycle_claim()) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sInvalid init call during tear-down", "");
    return -1;
  }
  const int result = init_claimed(interface_name, service_type, products, keys);
  lifecycle_release();
  return result;
}

void lanpeek_destroy(void) {
  // From a callback while another call tears down or sets up: that call finishes the job, and
  // it may be waiting for this callback to return.
  if (!lifecycle_claim())
    return;
  destroy_claimed();
  lifecycle_release();
}

GList *lanpeek_discover(void) {
  std::lock_guard<WatchedMutex> lock(s_discovery_mutex);
  return static_cast<GList *>(discover(false, false));
}

GHashTable *lanpeek_discover_hash(int key_by_mac) {
  std::lock_guard<WatchedMutex> lock(s_discovery_mutex);
  return static_cast<GHashTable *>(discover(true, key_by_mac != 0));
}

void lanpeek_delivery_item_free(lanpeek_delivery_item *item) {
  if (item == nullptr)
    return;
  g_free(item->ip_address);
  g_free(item->mac_address);
  g_free(item->name);
  g_free(item->product);
  if (item->txt)
    g_hash_table_unref(item->txt);
  g_free(item);
}
