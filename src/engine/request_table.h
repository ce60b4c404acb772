// SPDX-License-Identifier: MIT
// A bounded table of the requests of one discovery run: every request by its ref, each entered
// at most once under an instance name in one of the run's per-instance tables (so that an
// instance has one resolve and one address query), and at the limit the oldest request left
// unanswered past a grace period found to give way. The limit, the grace and what giving way
// means (logs, retries) are the owner's policy; no lock of its own: its owner's lock guards it.
#ifndef LANPEEK_ENGINE_REQUEST_TABLE_H
#define LANPEEK_ENGINE_REQUEST_TABLE_H

#include <glib.h>

#include <cstddef>
#include <string>

#include "engine/pipeline.h"

namespace lanpeek_engine {
struct RequestTable;
}

namespace lanpeek_engine {

struct TableRequest {
  Request io;             // its timeout is the owner's deadline, if any
  void *query = nullptr;  // the owner's record of what was asked
  GDestroyNotify query_free = nullptr;
  int kind = 0;                 // the owner's; kind 0 never gives way
  gint64 started_us = 0;        // monotonic time of the start, for the grace
  GHashTable *index = nullptr;  // the per-instance table that names this request, or none
  std::string name;             // its key there
  // Its place in the table's list in start order, oldest first.
  RequestTable *table = nullptr;
  TableRequest *older = nullptr, *newer = nullptr;
};

// A plain record, so that it may live in zeroed memory until request_table_init.
struct RequestTable {
  GHashTable *requests;  // DNSServiceRef -> TableRequest
  GMainContext *context;
  // Every request in start order, so that the oldest one past its grace is found at the head
  // instead of by a walk over the table at each request that finds the run full.
  TableRequest *oldest, *newest;
};

// Called with the owner's lock held, as is every function here.
void request_table_init(RequestTable *table, GMainContext *context);
// Releases every request: each takes itself out of its per-instance table as it goes.
void request_table_destroy(RequestTable *table);
size_t request_table_size(const RequestTable *table);
// Watches the ref with dispatch(data) and enters the request; NULL (the ref left to the caller)
// when a request of that ref is already in the table.
TableRequest *request_table_add(RequestTable *table, DNSServiceRef ref, GIOFunc dispatch,
                                gpointer data, void *query, GDestroyNotify query_free);
TableRequest *request_table_find(const RequestTable *table, DNSServiceRef ref);
// Ends the request (NULL-safe); releases its query unless taken first (request->query NULL).
void request_table_remove(RequestTable *table, TableRequest *request);
// Ends the request of the ref, if any.
void request_table_end(RequestTable *table, DNSServiceRef ref);
void request_table_clear(RequestTable *table);
// Enters the request under name in index (a table of name -> TableRequest the owner keeps).
void request_table_index(TableRequest *request, int kind, GHashTable *index, const char *name);
// Ends the request that index names for name, if any.
void request_table_cancel(RequestTable *table, GHashTable *index, const char *name);
// The oldest request other than kind 0 unanswered for grace_us, or NULL.
TableRequest *request_table_overdue(const RequestTable *table, gint64 grace_us);

}  // namespace lanpeek_engine

#endif
