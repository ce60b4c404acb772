// SPDX-License-Identifier: MIT
// The engine's tables of instances that wait: for a free request slot of a browse (one entry
// per instance, in the face's order, bounded), and for the end of a back-off before they are
// resolved again. No lock of their own: their owner's lock guards them.
#ifndef LANPEEK_ENGINE_WAITING_H
#define LANPEEK_ENGINE_WAITING_H

#include <glib.h>

#include <cstddef>
#include <cstdint>

#include "engine/policy.h"

namespace lanpeek_engine {

// What an instance is resolved with; a face that finds its instances by key alone leaves the
// rest empty.
struct WaitingEntry {
  char *name;
  char *regtype;
  char *domain;
  uint32_t interface_index;
};

struct WaitingSet {
  GQueue queue;         // WaitingEntry, the next to start at the head
  GHashTable *by_name;  // instance name -> its link in `queue`
  size_t limit;         // 0: no bound
  WaitOrder order;
};

void waiting_set_init(WaitingSet *waiting, size_t limit, WaitOrder order);
// Releases every entry; the set stays usable.
void waiting_set_clear(WaitingSet *waiting);
void waiting_set_destroy(WaitingSet *waiting);
inline size_t waiting_set_size(const WaitingSet *waiting) {
  return waiting->queue.length;
}
inline bool waiting_set_contains(const WaitingSet *waiting, const char *name) {
  return g_hash_table_contains(waiting->by_name, name);
}
// Queues the instance in the set's order: at the head (newest first) or at the tail (oldest
// first); an instance already waiting is queued again with the new arguments. Returns the
// entry that would start last when one was dropped to stay within the limit (the caller
// releases it with waiting_entry_free), else NULL.
WaitingEntry *waiting_set_push(WaitingSet *waiting, const char *name, const char *regtype,
                               const char *domain, uint32_t interface_index);
// Takes the instance's entry, or the next to start with name NULL, out of the set; NULL when
// there is none. The caller releases it with waiting_entry_free.
WaitingEntry *waiting_set_take(WaitingSet *waiting, const char *name);
void waiting_entry_free(WaitingEntry *entry);

// Instances whose resolve or address query gave way or went unanswered, each waiting out a
// back-off before it is resolved again. The back-off doubles with each failure, so that names
// nobody answers cost little, and ends only when the instance is answered or gone.
struct RetryEntry {
  WaitingEntry args;
  guint seconds;  // the back-off last armed
  guint source;   // its timer, or 0 while the instance is being resolved again
};

// Releases an entry whose timer its owner has removed. Owners keep entries in a table of
// name -> RetryEntry keyed by the entry's own name.
void retry_entry_release(RetryEntry *entry);
// The instance's entry with its next back-off (backoff.first for a new one, then doubled up
// to backoff.max) and the new arguments; the caller arms its timer. NULL when a new entry
// would exceed limit.
RetryEntry *retry_set_next(GHashTable *retries, const char *name, const char *regtype,
                           const char *domain, uint32_t interface_index, size_t limit,
                           Backoff backoff);

}  // namespace lanpeek_engine

#endif
