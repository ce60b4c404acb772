// SPDX-License-Identifier: MIT
// The waiting set behind waiting_resolves.h.

#include "waiting_resolves.h"

#include "engine/pipeline.h"

namespace lanpeek_internal {

// Called with the owner's lock held, as is every function here.
void waiting_resolves_init(WaitingResolves *waiting, size_t limit) {
  g_queue_init(&waiting->queue);
  waiting->by_name = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
  waiting->limit = limit;
}

void waiting_resolve_free(WaitingResolve *entry) {
  if (entry == nullptr)
    return;
  g_free(entry->name);
  g_free(entry->regtype);
  g_free(entry->domain);
  g_slice_free(WaitingResolve, entry);
}

void waiting_resolves_clear(WaitingResolves *waiting) {
  g_hash_table_remove_all(waiting->by_name);
  while (!g_queue_is_empty(&waiting->queue))
    waiting_resolve_free(static_cast<WaitingResolve *>(g_queue_pop_head(&waiting->queue)));
}

void waiting_resolves_destroy(WaitingResolves *waiting) {
  waiting_resolves_clear(waiting);
  g_hash_table_destroy(g_steal_pointer(&waiting->by_name));
}

WaitingResolve *waiting_resolves_take(WaitingResolves *waiting, const char *name) {
  GList *link = name != nullptr ? static_cast<GList *>(g_hash_table_lookup(waiting->by_name, name))
                                : waiting->queue.head;
  if (link == nullptr)
    return nullptr;
  auto *entry = static_cast<WaitingResolve *>(link->data);
  g_hash_table_remove(waiting->by_name, entry->name);
  g_queue_delete_link(&waiting->queue, link);
  return entry;
}

WaitingResolve *waiting_resolves_push(WaitingResolves *waiting, const char *name,
                                      const char *regtype, const char *domain,
                                      uint32_t interface_index) {
  WaitingResolve *entry = waiting_resolves_take(waiting, name);
  if (entry == nullptr) {
    entry = g_slice_new0(WaitingResolve);
    entry->name = g_strdup(name);
  }
  g_free(entry->regtype);
  g_free(entry->domain);
  entry->regtype = g_strdup(regtype);
  entry->domain = g_strdup(domain);
  entry->interface_index = interface_index;
  g_queue_push_head(&waiting->queue, entry);
  g_hash_table_insert(waiting->by_name, g_strdup(entry->name), waiting->queue.head);
  if (waiting->queue.length <= waiting->limit)
    return nullptr;
  auto *oldest = static_cast<WaitingResolve *>(g_queue_peek_tail(&waiting->queue));
  return waiting_resolves_take(waiting, oldest->name);
}

void retry_resolve_free(RetryResolve *entry) {
  g_free(entry->args.name);
  g_free(entry->args.regtype);
  g_free(entry->args.domain);
  g_slice_free(RetryResolve, entry);
}

RetryResolve *retry_resolves_next(GHashTable *retries, const char *name, const char *regtype,
                                  const char *domain, uint32_t interface_index, size_t limit,
                                  guint first_seconds, guint max_seconds) {
  auto *entry = static_cast<RetryResolve *>(g_hash_table_lookup(retries, name));
  if (entry == nullptr) {
    if (g_hash_table_size(retries) >= limit)
      return nullptr;
    entry = g_slice_new0(RetryResolve);
    entry->args.name = g_strdup(name);
    // The key is the entry's own name, released with it.
    g_hash_table_insert(retries, entry->args.name, entry);
  }
  entry->seconds = lanpeek_engine::backoff_next(entry->seconds, first_seconds, max_seconds);
  if (entry->args.regtype != regtype) {
    g_free(entry->args.regtype);
    entry->args.regtype = g_strdup(regtype);
  }
  if (entry->args.domain != domain) {
    g_free(entry->args.domain);
    entry->args.domain = g_strdup(domain);
  }
  entry->args.interface_index = interface_index;
  return entry;
}

}  // namespace lanpeek_internal
