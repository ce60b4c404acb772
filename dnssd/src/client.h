// SPDX-License-Identifier: MIT
// What the client's files share: the binding of a ref to its daemon object and the calls that
// registrations (register.cc) and the discovery objects' events (discovery_events.cc) take
// from the rest of the client (client.cc). Internal to liblanpeek-dnssd.
#ifndef LANPEEK_DNSSD_CLIENT_H
#define LANPEEK_DNSSD_CLIENT_H

#include <avahi-common/address.h>
#include <dbus/dbus.h>
#include <dns_sd.h>

#include <sys/time.h>

#include <list>
#include <string>
#include <unordered_map>

#include "bus.h"
#include "ref.h"

namespace lanpeek_dnssd {

// The daemon object of a ref. Its events get the binding, never the ref: a ref can be
// deallocated while its object still waits to be freed on the poll thread, and the binding's
// ref is cleared first, so a late event finds nothing.
struct Binding {
  DNSServiceRef ref;
  RefKind kind;
  BusObject *object;  // none while a record browser's retry waits
  // Browse: protocols seen per (interface, name, type, domain). Address: per (interface, A).
  std::unordered_map<std::string, unsigned> seen;
  struct AvahiTimeout *retry = nullptr;  // address: the next browser's start
  // Resolve: its place among the resolvers that wait for a first answer (client.cc).
  std::list<Binding *>::iterator deadline = {};
  std::list<Binding *> *deadlines = nullptr;  // the list it is in
  bool has_deadline = false;
  struct timeval deadline_at = {0, 0};
  unsigned retries = 0;       // address: browsers restarted; registration: local renames
  unsigned frees_before = 0;  // frees sent when its creation was sent
};

// The calls of an entry group whose answers matter (bus_call_answered's tag).
enum GroupCall { kAddService, kAddSubtype, kCommit, kUpdateTxt };

AvahiIfIndex avahi_interface(uint32_t interface);

// The poll lock, which every call below but the last three expects held.
void poll_lock();
void poll_unlock();
bool poll_started();
struct PollLock {
  PollLock() { poll_lock(); }
  ~PollLock() { poll_unlock(); }
  PollLock(const PollLock &) = delete;
  PollLock &operator=(const PollLock &) = delete;
};

// Has the poll thread start waiting refs and free dropped objects on its next turn.
void schedule_work();
// Queues the terminal error of a ref and ends its daemon side.
void fail_ref(DNSServiceRef ref, DNSServiceErrorType error);
// Ends the ref's daemon object, outside the object's own event, and gives its place to a
// waiting ref.
void drop_object(DNSServiceRef ref);
// An object that has lost its ref is freed on the poll thread's next turn.
void reap_object(RefKind kind, BusObject *object);
// A ref's object was made again outside the start queue: it counts against the budget.
void object_started(RefKind kind);
// The ref waits again for its object, first in line.
void requeue_first(DNSServiceRef ref);
// A resolver that waited for its first answer waits no more.
void clear_deadline(Binding *b);
// The daemon is there and running.
bool client_usable();
// dns_sd.h's error for an Avahi error; the daemon going away whatever the error while it is
// not running.
DNSServiceErrorType failure_of(int avahi_error);

// Discovery objects (discovery_events.cc), on the poll thread: a resolve failed (or its time
// ran out) or was answered; the call that makes an address query's record browser.
void resolve_failed(DNSServiceRef ref, int avahi_error);
void resolve_found(DNSServiceRef ref, DBusMessage *m);
DBusMessage *record_browser_call(DNSServiceRef ref);

// Registrations (register.cc), on the poll thread: the group's creation was answered, one of
// its calls was, or it signalled.
bool add_service(DNSServiceRef ref, Binding *b);
void group_answered(Binding *b, int call, int error);
void group_event(Binding *b, const char *member, DBusMessage *m);

// Called with no lock held: the connection exists (or the poll thread is looking for the
// daemon); a checked ref handed to the poll thread; a new ref or null (and logged).
bool client_known();
DNSServiceErrorType submit(DNSServiceRef ref, DNSServiceRef *out, DNSServiceFlags flags);
DNSServiceRef new_ref_or_null(RefKind kind, void *callback, void *context, uint32_t interface);

}  // namespace lanpeek_dnssd

#endif
