// SPDX-License-Identifier: MIT
// The request table behind request_table.h.

#include "engine/request_table.h"

namespace lanpeek_engine {

namespace {

// Called with the owner's lock held (the value-release function of `requests`).
void table_request_free(gpointer data) {
  auto *request = static_cast<TableRequest *>(data);
  if (request == nullptr)
    return;
  RequestTable *table = request->table;
  (request->older != nullptr ? request->older->newer : table->oldest) = request->newer;
  (request->newer != nullptr ? request->newer->older : table->newest) = request->older;
  if (request->index != nullptr &&
      g_hash_table_lookup(request->index, request->name.c_str()) == request)
    g_hash_table_remove(request->index, request->name.c_str());
  request_close(&request->io);
  if (request->query_free != nullptr && request->query != nullptr)
    request->query_free(request->query);
  delete request;
}

}  // namespace

void request_table_init(RequestTable *table, GMainContext *context) {
  table->requests =
      g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, table_request_free);
  table->context = context;
  table->oldest = table->newest = nullptr;
}

void request_table_destroy(RequestTable *table) {
  if (table->requests != nullptr)
    g_hash_table_destroy(g_steal_pointer(&table->requests));
}

size_t request_table_size(const RequestTable *table) {
  return g_hash_table_size(table->requests);
}

TableRequest *request_table_add(RequestTable *table, DNSServiceRef ref, GIOFunc dispatch,
                                gpointer data, void *query, GDestroyNotify query_free) {
  if (g_hash_table_contains(table->requests, ref))
    return nullptr;
  auto *request = new TableRequest;
  request_watch_with(&request->io, table->context, ref, dispatch, data);
  request->query = query;
  request->query_free = query_free;
  request->started_us = g_get_monotonic_time();
  request->table = table;
  request->older = table->newest;
  (table->newest != nullptr ? table->newest->newer : table->oldest) = request;
  table->newest = request;
  g_hash_table_insert(table->requests, ref, request);
  return request;
}

TableRequest *request_table_find(const RequestTable *table, DNSServiceRef ref) {
  return static_cast<TableRequest *>(g_hash_table_lookup(table->requests, ref));
}

void request_table_remove(RequestTable *table, TableRequest *request) {
  if (request != nullptr)
    g_hash_table_remove(table->requests, request->io.ref);
}

void request_table_end(RequestTable *table, DNSServiceRef ref) {
  g_hash_table_remove(table->requests, ref);
}

void request_table_clear(RequestTable *table) {
  g_hash_table_remove_all(table->requests);
}

void request_table_index(TableRequest *request, int kind, GHashTable *index, const char *name) {
  request->kind = kind;
  request->index = index;
  request->name = name;
  g_hash_table_insert(index, g_strdup(name), request);
}

void request_table_cancel(RequestTable *table, GHashTable *index, const char *name) {
  request_table_remove(table, static_cast<TableRequest *>(g_hash_table_lookup(index, name)));
}

TableRequest *request_table_overdue(const RequestTable *table, gint64 grace_us) {
  const gint64 now = g_get_monotonic_time();
  // Start times only grow along the list: the first request that may give way is the oldest,
  // and if it has not had its grace, none has.
  for (TableRequest *request = table->oldest; request != nullptr; request = request->newer) {
    if (request->kind == 0)
      continue;
    return now - request->started_us >= grace_us ? request : nullptr;
  }
  return nullptr;
}

}  // namespace lanpeek_engine
