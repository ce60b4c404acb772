/* SPDX-License-Identifier: MIT */
// A private network for one test: the test thread moves into a fresh, unnamed network
// namespace, and a child process holds a second one for the far ends of veth pairs. Both
// vanish with the test process, however it ends: the namespaces have no names to leave behind,
// and the child is killed when the test thread dies.
#ifndef LANPEEK_NET_TEST_NETWORK_H
#define LANPEEK_NET_TEST_NETWORK_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace test_network {

// Why the test network cannot be made here (not root, no namespaces), or "" once it is.
std::string enter();
// Back to the namespace the test started in; stops the peer.
void leave();

// Runs a shell command in the test's namespace; true when it exits 0. Failures are printed.
bool run(const std::string &command);
// The same in the peer namespace.
bool run_in_peer(const std::string &command);
// Its standard output.
std::string output(const std::string &command);
// Where `ip link ... netns` should send a device to land in the peer namespace.
pid_t peer_pid();

// Creates veth `local` here with `peer` in the peer namespace, neither generating IPv6
// link-local addresses, both up unless peer_up is false.
bool add_veth(const std::string &local, const std::string &peer, bool peer_up = true);

size_t open_descriptors();
size_t threads();

// Polls `condition` until it holds or `timeout` passes.
bool wait_until(const std::function<bool()> &condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace test_network

#endif
