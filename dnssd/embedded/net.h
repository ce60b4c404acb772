// SPDX-License-Identifier: MIT
// The engine's sockets and thread.
#ifndef LANPEEK_MDNS_NET_H
#define LANPEEK_MDNS_NET_H

#include <cstdint>

namespace lanpeek_mdns {

int64_t now_ms();
// Opens the sockets and starts the engine thread on first use; false when UDP 5353 cannot be
// had. Called with no lock held.
bool net_start();
// The engine thread looks at its deadlines again. Safe from any thread, with or without the
// engine lock.
void net_wake();
// Tells the engine whether another socket of the host holds UDP 5353 too, at most every
// 100 ms unless `now`: before a new ref's first query. Called with no lock held, after
// net_start.
void net_check_port(bool now = false);

// Beside a daemon: whether the engine may send on an interface (nullptr, the default: on
// every one). Called on the engine thread with the engine lock held, before each packet; a
// packet it refuses is not sent. Set before net_start, or from any thread after it.
using SendGate = bool (*)(uint32_t interface);
void net_set_send_gate(SendGate gate);

}  // namespace lanpeek_mdns

#endif
