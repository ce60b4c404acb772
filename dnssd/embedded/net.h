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

}  // namespace lanpeek_mdns

#endif
