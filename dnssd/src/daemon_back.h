// SPDX-License-Identifier: MIT
// The subscribers that hear of the daemon coming back (lanpeek_dnssd_daemon_back_subscribe).
// Internal to liblanpeek-dnssd.
#ifndef LANPEEK_DNSSD_DAEMON_BACK_H
#define LANPEEK_DNSSD_DAEMON_BACK_H

namespace lanpeek_dnssd {

// Makes every subscriber's descriptor readable. Called with the poll lock held (or none); takes
// only the subscribers' own lock, so it never waits for a subscriber.
void daemon_back_notify();

}  // namespace lanpeek_dnssd

#endif
