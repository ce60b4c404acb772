// SPDX-License-Identifier: MIT
// The waiting and retry tables behind waiting.h.

#include "engine/waiting.h"

#include "engine/pipeline.h"

namespace lanpeek_engine {

// Called with the owner's lock held, as is every function here.
void waiting_set_init(WaitingSet *waiting, size_t limit, WaitOrder order) {
  g_queue_init(&waiting->queue);
  // The table owns its copies of the names, but its values are links that belong to the queue,
  // hence no destroy function for them.
  waiting->by_name = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
  waiting->limit = limit;
  waiting->order = order;
}

void waiting_entry_free(WaitingEntry *entry) {
  if (entry == nullptr)
    return;
  g_free(entry->name);
  g_free(entry->regtype);
  g_free(entry->domain);
  g_slice_free(WaitingEntry, entry);
}

void waiting_set_clear(WaitingSet *waiting) {
  g_hash_table_remove_all(waiting->by_name);
  while (!g_queue_is_empty(&waiting->queue))
    waiting_entry_free(static_cast<WaitingEntry *>(g_queue_pop_head(&waiting->queue)));
}

void waiting_set_destroy(WaitingSet *waiting) {
  waiting_set_clear(waiting);
  // Leaves by_name NULL, so the set needs waiting_set_init before it is used again.
  g_hash_table_destroy(g_steal_pointer(&waiting->by_name));
}

WaitingEntry *waiting_set_take(WaitingSet *waiting, const char *name) {
  // The stored link lets an entry leave the middle of the queue without a walk.
  GList *link = name != nullptr ? static_cast<GList *>(g_hash_table_lookup(waiting->by_name, name))
                                : waiting->queue.head;
  if (link == nullptr)
    return nullptr;
  auto *entry = static_cast<WaitingEntry *>(link->data);
  // Looks up by the entry's own name, as name may be NULL. The mapping must go together with the
  // link, or a later lookup would return a freed one.
  g_hash_table_remove(waiting->by_name, entry->name);
  g_queue_delete_link(&waiting->queue, link);
  return entry;
}

WaitingEntry *waiting_set_push(WaitingSet *waiting, const char *name, const char *regtype,
                               const char *domain, uint32_t interface_index) {
  // Taking out an instance that already waits keeps one entry per name and moves it to its new
  // place, without lengthening the queue.
  WaitingEntry *entry = waiting_set_take(waiting, name);
  if (entry == nullptr) {
    // Zeroed, so that the frees below do nothing for a new entry.
    entry = g_slice_new0(WaitingEntry);
    entry->name = g_strdup(name);
  }
  g_free(entry->regtype);
  g_free(entry->domain);
  entry->regtype = g_strdup(regtype);
  entry->domain = g_strdup(domain);
  entry->interface_index = interface_index;
  if (waiting->order == WaitOrder::NewestFirst) {
    g_queue_push_head(&waiting->queue, entry);
    g_hash_table_insert(waiting->by_name, g_strdup(entry->name), waiting->queue.head);
  } else {
    g_queue_push_tail(&waiting->queue, entry);
    g_hash_table_insert(waiting->by_name, g_strdup(entry->name), waiting->queue.tail);
  }
  // With limit 2 and A, B waiting, oldest first, pushing C returns C itself. Newest first, the
  // queue B, A becomes C, B, A and A is returned.
  if (waiting->limit == 0 || waiting->queue.length <= waiting->limit)
    return nullptr;
  auto *last = static_cast<WaitingEntry *>(g_queue_peek_tail(&waiting->queue));
  return waiting_set_take(waiting, last->name);
}

void retry_entry_release(RetryEntry *entry) {
  g_free(entry->args.name);
  g_free(entry->args.regtype);
  g_free(entry->args.domain);
  g_slice_free(RetryEntry, entry);
}

RetryEntry *retry_set_next(GHashTable *retries, const char *name, const char *regtype,
                           const char *domain, uint32_t interface_index, size_t limit,
                           Backoff backoff) {
  auto *entry = static_cast<RetryEntry *>(g_hash_table_lookup(retries, name));
  if (entry == nullptr) {
    // Only new names are refused; a known one goes on backing off in a full table. Unlike in a
    // WaitingSet, a limit of 0 admits nothing.
    if (g_hash_table_size(retries) >= limit)
      return nullptr;
    entry = g_slice_new0(RetryEntry);
    entry->args.name = g_strdup(name);
    // The key is the entry's own name, released with it.
    g_hash_table_insert(retries, entry->args.name, entry);
  }
  entry->seconds = backoff_next(entry->seconds, backoff.first, backoff.max);
  // The caller may pass the entry's own strings back. Freeing first would then leave g_strdup
  // reading freed memory, so the same pointer is left alone.
  if (entry->args.regtype != regtype) {
    g_free(entry->args.regtype);
    entry->args.regtype = g_strdup(regtype);
  }
  if (entry->args.domain != domain) {
    g_free(entry->args.domain);
    entry->args.domain = g_strdup(domain);
  }
  // The name stays as it is, being the table's key, and source is left for the caller, who arms
  // the timer.
  entry->args.interface_index = interface_index;
  return entry;
}

}  // namespace lanpeek_engine
