// SPDX-License-Identifier: MIT
// The poll thread: an AvahiPoll of our own on one thread, for the D-Bus connection and the
// client's timers. Avahi's threaded poll runs one callback per turn and writes to its wake-up
// pipe on every change of a watch or timeout, even from its own thread; with a reply, a
// signal and a free per daemon object that was most of the client's CPU time. This one runs
// every ready watch and every due timeout in a turn and is woken only by other threads.
// Internal to liblanpeek-dnssd.
#ifndef LANPEEK_DNSSD_POLL_LOOP_H
#define LANPEEK_DNSSD_POLL_LOOP_H

#include <avahi-common/watch.h>

namespace lanpeek_dnssd {

// Starts the thread, named name, once; false when it could not be started. Called with no
// lock held, by one thread at a time.
bool poll_loop_start(const char *name);
// The loop's API, valid once started. Its calls are made with the loop's lock held, from any
// thread; callbacks run on the loop's thread with the lock held.
const AvahiPoll *poll_loop_api();
void poll_loop_lock();
void poll_loop_unlock();

}  // namespace lanpeek_dnssd

#endif
