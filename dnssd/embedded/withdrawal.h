// SPDX-License-Identifier: MIT
// The responder's withdrawal side: goodbyes (TTL 0) for what we no longer own. The responder
// (responder.cc) decides when a name, a service or an address goes; this says what goes with
// it, repeats a deregistration's goodbye and keeps those repeats until they are due.
// Everything here expects core_mutex() held.
#ifndef LANPEEK_MDNS_WITHDRAWAL_H
#define LANPEEK_MDNS_WITHDRAWAL_H

#include <cstdint>
#include <vector>

#include "core_internal.h"

namespace lanpeek_mdns {

// Goodbyes for the records on the interface, forgotten by our own cache as a peer's would be.
void say_goodbye(uint32_t interface, const std::vector<dnswire::Record> &records, int64_t now);
// A registration about to go: goodbyes for its records (what another service still has
// stays), a second goodbye 250 ms later, and its answers that wait dropped.
void withdraw_service(const Entity &e, int64_t now);
// Called with core().host still under the name it loses: goodbyes for what named it.
void withdraw_host_name(int64_t now);
// A response heard on the interface: what it asserts is left out of the second goodbyes.
void withdrawal_on_response(const dnswire::Message &m, uint32_t interface);
void withdrawal_tick(int64_t now);
int64_t withdrawal_deadline();
// The process is going: every second goodbye at once, then goodbyes for all we answer for.
void withdraw_all();
void withdrawal_reset();

}  // namespace lanpeek_mdns

#endif
