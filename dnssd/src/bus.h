// SPDX-License-Identifier: MIT
// The one D-Bus connection to avahi-daemon. Every daemon object is made by a method call sent
// without waiting: its reply, and the object's signals, come back later on the poll thread; a
// free is sent flagged as wanting no reply. The connection follows the daemon's bus name, so
// a restarted daemon is found again and a vanished one is reported. Internal to
// liblanpeek-dnssd; everything here runs with the poll lock held, on the poll thread unless
// said otherwise.
#ifndef LANPEEK_DNSSD_BUS_H
#define LANPEEK_DNSSD_BUS_H

#include <avahi-common/address.h>
#include <avahi-common/watch.h>
#include <dbus/dbus.h>

#include <cstdint>
#include <string>

namespace lanpeek_dnssd {

struct Binding;
struct BusObject;

// A resolve call is the daemon's one-call resolve: its reply is the answer, and the daemon
// holds its resolver from the call until that reply, with no path and no Free.
enum class BusKind { service_browser, service_resolver, record_browser, entry_group, resolve_call };

// Replies awaited at once: dbus-daemon allows 128 per connection.
constexpr unsigned kBusMaxPending = 100;

// Opens the connection when there is none (or the one there is was lost) and learns whether
// the daemon is there, waiting for the answers. From any thread, with the poll lock held.
// False when the bus cannot be reached.
bool bus_open(const AvahiPoll *api);
// Lets go of a connection the bus has closed; the next bus_open makes a new one. On the poll
// thread, outside the connection's dispatch.
void bus_close_if_lost();
// A connection to the bus is open (the daemon may not be there). From any thread, with the
// poll lock held.
bool bus_connected();
// The bus is connected and the daemon is there and running.
bool bus_daemon_running();
// The daemon's host name, empty while it is not running.
const std::string &bus_host_name();
// Calls sent whose reply has not come yet; never more than kBusMaxPending.
unsigned bus_pending();
// Of those, resolve calls.
unsigned bus_resolve_calls();
// A call to the daemon's server object, for the caller to append the arguments to.
DBusMessage *bus_server_call(const char *method);
// Sends a creation call (taking it) whose object's events go to owner; nullptr when there is
// no room for another reply or no connection, and the call is dropped.
BusObject *bus_object_new(Binding *owner, BusKind kind, DBusMessage *call);
// The owner lets go: the object is freed on the daemon (once its path is known) and nothing
// reaches the owner any more. True when the daemon holds nothing of it any more that it has
// not been told to free; false while its creation is still on the way, in which case
// bus_object_settled follows once the Free has gone out or the object is known to be gone.
bool bus_object_free(BusObject *object);
// A call to the object itself, or nullptr while its path is not known.
DBusMessage *bus_object_call(BusObject *object, const char *method);
// Sends a call made by bus_object_call (taking it). With a reply wanted, bus_call_answered
// gets tag and the answer; false when it could not be sent.
bool bus_object_send(BusObject *object, DBusMessage *call, int tag, bool want_reply);
// The TXT items of a signal or call in dns_sd.h's wire form, and back.
std::string bus_read_txt(DBusMessageIter *items);
bool bus_append_txt(DBusMessageIter *into, const std::string &wire);
// Avahi's error code for a D-Bus error name.
int bus_error_code(const char *name);

// The events, defined by the client. The answer to a creation: AVAHI_OK, or Avahi's error
// after which the object is gone for the owner (bus_object_free must not follow).
void bus_object_created(Binding *owner, int avahi_error);
void bus_object_signal(Binding *owner, const char *member, DBusMessage *signal);
void bus_call_answered(Binding *owner, int tag, int avahi_error);
// The reply to a resolve call: AVAHI_OK and the reply, or Avahi's error and null. Either way
// the object is gone for the owner (bus_object_free must not follow).
void bus_object_resolved(Binding *owner, int avahi_error, DBusMessage *reply);
// An object of this kind let go of before its creation was answered is freed on the daemon,
// or was never made, or went with its daemon.
void bus_object_settled(BusKind kind);
// The daemon came, went or changed state, or the bus was lost: bus_daemon_running() tells.
// Objects of a daemon that went are dead; freeing them sends nothing.
void bus_daemon_changed();

}  // namespace lanpeek_dnssd

#endif
