// SPDX-License-Identifier: MIT
// For tests only (the fuzz target of the daemon's signals): the client's daemon side without
// a bus. Once attached, the client takes the named daemon for connected and running, the
// calls it sends that await a reply are kept here for the test to answer in any order, the
// messages it sends without one go nowhere, and the test hands in signals as the connection's
// filter would receive them. Nothing in the library calls these. With the poll lock held.
#ifndef LANPEEK_DNSSD_BUS_SEAM_H
#define LANPEEK_DNSSD_BUS_SEAM_H

#include <dbus/dbus.h>

namespace lanpeek_dnssd {

// Before the client's first call: daemon is the daemon's unique bus name.
void bus_seam_attach(const char *daemon, const char *host_name);
// Calls awaiting their reply, oldest first.
unsigned bus_seam_awaited();
// Answers the awaited call at index (not taking reply); nullptr is a reply lost with the bus.
void bus_seam_answer(unsigned index, DBusMessage *reply);
// A signal, as received from the bus.
void bus_seam_signal(DBusMessage *signal);
// Drops the signals kept for paths not known yet.
void bus_seam_forget_early();
// The client's poll thread has taken every call made of it and has no work due (client.cc).
bool client_seam_idle();

}  // namespace lanpeek_dnssd

#endif
