// SPDX-License-Identifier: MIT
#include "engine/connection.h"

#include <poll.h>

#include <utility>
#include <vector>

#include "engine/engine.h"
#include "maincontext_extras.h"

namespace lanpeek_engine {

namespace {

// Guarded by engine_mutex().
DNSServiceRef s_connection;
GIOChannel *s_channel;
GMainContext *s_context;
guint s_watch;
void (*s_broken)();
// Connections that failed: the requests made through them were freed by broken, but a
// request's ref may still be on its way out, so they go with the engine thread.
std::vector<std::pair<DNSServiceRef, GIOChannel *>> s_retired;

// Replies a burst holds are taken in one turn of the context, up to this many.
constexpr int kRepliesPerTurn = 64;

bool readable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Runs on the engine thread; takes engine_mutex() and holds it while the reply handlers run,
// as the dispatch of a request of its own does.
gboolean connection_dispatch(GIOChannel *, GIOCondition condition, gpointer) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  if (source_is_stale())
    return G_SOURCE_REMOVE;
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  if ((condition & (G_IO_ERR | G_IO_HUP | G_IO_NVAL)) != 0) {
    error = kDNSServiceErr_ServiceNotRunning;
  } else {
    const int fd = DNSServiceRefSockFD(s_connection);
    for (int i = 0; i < kRepliesPerTurn && error == kDNSServiceErr_NoError; ++i) {
      error = DNSServiceProcessResult(s_connection);
      if (!readable(fd))
        break;
    }
  }
  if (error == kDNSServiceErr_NoError)
    return G_SOURCE_CONTINUE;
  g_log(nullptr, G_LOG_LEVEL_WARNING, "DNS-SD connection failed: %d", error);
  s_watch = 0;  // returning REMOVE ends the watch
  s_retired.emplace_back(g_steal_pointer(&s_connection), g_steal_pointer(&s_channel));
  s_broken();  // the next request makes a fresh connection
  return G_SOURCE_REMOVE;
}

}  // namespace

DNSServiceRef shared_connection(GMainContext *context, void (*broken)()) {
  if (s_connection != nullptr)
    return s_connection;
  DNSServiceRef connection = nullptr;
  if (DNSServiceCreateConnection(&connection) != kDNSServiceErr_NoError)
    return nullptr;
  s_connection = connection;
  s_context = context;
  s_broken = broken;
  s_channel = g_io_channel_unix_new(DNSServiceRefSockFD(connection));
  s_watch = g_io_add_watch_to_context(context, s_channel, kRequestConditions, connection_dispatch,
                                      nullptr);
  return s_connection;
}

void request_adopt(Request *request, GMainContext *context, DNSServiceRef ref) {
  request->ref = ref;
  request->context = context;
}

void shared_connection_close() {
  if (s_connection != nullptr) {
    source_remove(s_context, &s_watch);
    s_retired.emplace_back(g_steal_pointer(&s_connection), g_steal_pointer(&s_channel));
  }
  for (auto &[connection, channel] : s_retired) {
    g_io_channel_unref(channel);
    DNSServiceRefDeallocate(connection);
  }
  s_retired.clear();
  s_context = nullptr;
}

}  // namespace lanpeek_engine
