// SPDX-License-Identifier: MIT
// The one DNS-SD connection that the handle face's browses, resolves and address queries
// share (kDNSServiceFlagsShareConnection): the engine context polls its one descriptor however
// many requests the LAN's peers keep open, instead of one per request.
#ifndef LANPEEK_ENGINE_CONNECTION_H
#define LANPEEK_ENGINE_CONNECTION_H

#include <dns_sd.h>

#include "engine/pipeline.h"

namespace lanpeek_engine {

// Called with engine_mutex() held, on or for the engine context. The connection, made on
// first use with its watch on the context; nullptr when the client cannot make one (then each
// request polls its own descriptor, as request_watch sets up). broken runs, with the lock
// held, when the connection fails (its daemon went away, for a client whose connection is a
// socket): every request made through it is then to be freed; the next call makes a fresh one.
DNSServiceRef shared_connection(GMainContext *context, void (*broken)());
// Called with engine_mutex() held. A request whose ref replies through the shared connection:
// no watch of its own; request_close deallocates the ref as for any request.
void request_adopt(Request *request, GMainContext *context, DNSServiceRef ref);
// Called with engine_mutex() held once the engine thread has stopped and every request is
// freed. Deallocates the connection (and those that failed before).
void shared_connection_close();

}  // namespace lanpeek_engine

#endif
