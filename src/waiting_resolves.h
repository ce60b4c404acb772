// SPDX-License-Identifier: MIT
// Service instances that wait for a free request slot of a discovery run: one entry per
// instance, newest first, bounded. No lock of its own: its owner's lock guards it.
#ifndef LANPEEK_WAITING_RESOLVES_H
#define LANPEEK_WAITING_RESOLVES_H

#include <glib.h>

#include <cstddef>
#include <cstdint>

namespace lanpeek_internal {

struct WaitingResolve {
  char *name;
  char *regtype;
  char *domain;
  uint32_t interface_index;
};

struct WaitingResolves {
  GQueue queue;         // WaitingResolve, newest first
  GHashTable *by_name;  // instance name -> its link in `queue`
  size_t limit;
};

void waiting_resolves_init(WaitingResolves *waiting, size_t limit);
// Releases every entry; the set stays usable.
void waiting_resolves_clear(WaitingResolves *waiting);
void waiting_resolves_destroy(WaitingResolves *waiting);
// Puts the instance first (an instance already waiting moves there with the new arguments).
// Returns the oldest entry when it was dropped to stay within the limit (the caller releases
// it with waiting_resolve_free), else NULL.
WaitingResolve *waiting_resolves_push(WaitingResolves *waiting, const char *name,
                                      const char *regtype, const char *domain,
                                      uint32_t interface_index);
// Takes the instance's entry, or the newest with name NULL, out of the set; NULL when there
// is none. The caller releases it with waiting_resolve_free.
WaitingResolve *waiting_resolves_take(WaitingResolves *waiting, const char *name);
void waiting_resolve_free(WaitingResolve *entry);

// Instances whose resolve or address query gave way or went unanswered, each waiting out a
// back-off before it is resolved again. The back-off doubles with each failure, so that names
// nobody answers cost little, and ends only when the instance is answered or gone.
struct RetryResolve {
  WaitingResolve args;
  guint seconds;  // the back-off last armed
  guint source;   // its timer, or 0 while the instance is being resolved again
};

// Releases an entry whose timer its owner has removed. Owners keep entries in a table of
// name -> RetryResolve keyed by the entry's own name.
void retry_resolve_free(RetryResolve *entry);
// The instance's entry with its next back-off (first_seconds for a new one, then doubled up
// to max_seconds) and the new arguments; the caller arms its timer. NULL when a new entry
// would exceed limit.
RetryResolve *retry_resolves_next(GHashTable *retries, const char *name, const char *regtype,
                                  const char *domain, uint32_t interface_index, size_t limit,
                                  guint first_seconds, guint max_seconds);

}  // namespace lanpeek_internal

#endif
