// SPDX-License-Identifier: MIT
// Between the two sides of the host's one engine: an attached process's (host.cc) and the
// owner's (host_owner.cc).
#ifndef LANPEEK_MDNS_HOST_INTERNAL_H
#define LANPEEK_MDNS_HOST_INTERNAL_H

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

namespace lanpeek_mdns::host_side {

// The host's socket: an abstract name, so one per network namespace.
sockaddr_un socket_address(socklen_t *len);
// The peer runs as this process's user or as root.
bool peer_trusted(int fd, pid_t *pid);
// Binds the socket's name, listening: this process may own the engine. -1 when another has it.
int owner_listen();
// This process owns the engine from now on, on fd (from owner_listen), its sockets open.
void owner_begin(int fd);
// The owner's thread, for as long as the process lives.
void owner_loop();

}  // namespace lanpeek_mdns::host_side

#endif
