// SPDX-License-Identifier: MIT
// One engine per host (per network namespace), shared by every process that links the
// library: the first to need it owns the network side (sockets, cache, probing, answers) and
// listens on an abstract local socket; later processes attach there and hand it their refs,
// receiving their replies. When the owner goes, an attached process takes over with the
// records it holds, announced as they stand, and the others attach to it. A process that
// cannot attach (another user's engine, another version) runs an engine of its own.
#ifndef LANPEEK_MDNS_HOST_H
#define LANPEEK_MDNS_HOST_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "ref.h"

namespace lanpeek_mdns {

// Attaches to the host's engine or becomes it, on first use; false when neither this process
// nor another can run it (UDP 5353 cannot be had). Called with no lock held.
bool host_start();
// When this process is attached to another's engine: hands it the ref and sets *error to how
// that went; true. False when the engine is this process's own (core_add it). Called with no
// lock held.
bool host_submit(DNSServiceRef ref, DNSServiceErrorType *error);
// The owner forgets the ref; true when it was handed over, false when the engine is ours.
// Called with no lock held.
bool host_cancel(DNSServiceRef ref);
// A registration's new TXT record to the owner; as host_submit. Called with no lock held.
bool host_update(DNSServiceRef ref, const std::string &txt, DNSServiceErrorType *error);
// The engine's replies for a ref another process handed over. Called with core_mutex() held.
void host_forward(DNSServiceRef proxy, std::deque<Reply> &&batch);
// True when other processes use this process's engine. Safe from any thread.
bool host_has_clients();
// What the owner does with bytes one client sent over the socket, start to end, as if it then
// closed the connection; into the engine as it stands, without its thread (the fuzz target).
// Called with no lock held, on a thread that stands in for the owner's.
void host_serve_bytes(const uint8_t *data, size_t size);

}  // namespace lanpeek_mdns

#endif
