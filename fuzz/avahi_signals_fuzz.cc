// SPDX-License-Identifier: MIT
// The Avahi client against a daemon that says anything: refs made through the dns_sd.h calls,
// their creations answered (or not, or wrongly, by anyone) and signals with any path,
// interface, member, sender and arguments, in any order, through the client's bus seam. The
// client's poll thread runs as in a program; each step waits until it has taken the step in.
//
// Input: a sequence of steps, each an opcode byte and its operands (missing bytes read as 0):
//   0 browse    type        1 resolve  name type once   2 address  host protocol
//   3 register  name txt-len txt...                      6 deallocate ref
//   4 answer    index how   [path | error | args]        7 deliver the replies queued
//   5 signal    path interface member sender args
// args: count, then per argument a type byte and its value: 0 int32, 1 uint32, 2 string
// (length, bytes), 3 byte, 4 byte array (length, bytes), 5 array of byte arrays (count, then
// length and bytes each), 6 uint16, 7 object path (path).
// What must hold: no crash or leak, callbacks only for refs that exist and are not
// deallocated, TXT records handed to callbacks well formed, addresses of the family asked.

#include <dns_sd.h>
#include <lanpeek_dnssd_ext.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bus.h"
#include "bus_seam.h"
#include "client.h"

namespace {

constexpr const char *kDaemon = ":1.7";
constexpr size_t kMaxRefs = 16;
constexpr size_t kMaxSteps = 256;

class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
  std::string bytes(size_t n) {
    std::string out;
    while (n-- > 0 && !done()) out += static_cast<char>(byte());
    return out;
  }
  // Text the bus would have let through: valid UTF-8 without NUL.
  std::string text() {
    std::string out = bytes(byte() % 64);
    for (char &c : out) {
      c = static_cast<char>(c & 0x7f);
      if (c == '\0')
        c = '.';
    }
    return out;
  }

 private:
  const uint8_t *data_;
  size_t size_, at_ = 0;
};

// A ref the input made; live until the input deallocates it.
struct Slot {
  DNSServiceRef ref = nullptr;
  bool live = false;
  DNSServiceProtocol protocol = 0;  // address queries
};

Slot g_slots[kMaxRefs];
size_t g_count = 0;
std::vector<std::string> g_paths;  // the paths given in answers, in order

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "fuzz_avahi_signals: %s\n", what);
  abort();
}

// A callback's ref must be one the input holds.
Slot *slot_of(DNSServiceRef ref, void *context) {
  auto *slot = static_cast<Slot *>(context);
  if (slot < g_slots || slot >= g_slots + kMaxRefs || !slot->live || slot->ref != ref)
    fail("a callback for a ref that is not there");
  return slot;
}

void check_text(const char *s) {
  if (s == nullptr)
    fail("a name argument is null");
  (void)strlen(s);  // read to its end: ASan sees a missing terminator
}

void check_txt(uint16_t size, const unsigned char *txt) {
  if (size > 0 && txt == nullptr)
    fail("a TXT length without its record");
  for (size_t at = 0; at < size; at += 1 + txt[at]) {
    if (at + 1 + txt[at] > size)
      fail("a TXT item runs past the record");
  }
}

void DNSSD_API on_browse(DNSServiceRef ref, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
                         const char *name, const char *type, const char *domain, void *context) {
  slot_of(ref, context);
  if (error == kDNSServiceErr_NoError) {
    check_text(name);
    check_text(type);
    check_text(domain);
  }
}

void DNSSD_API on_resolve(DNSServiceRef ref, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
                          const char *fullname, const char *host, uint16_t, uint16_t txt_size,
                          const unsigned char *txt, void *context) {
  slot_of(ref, context);
  if (error == kDNSServiceErr_NoError) {
    check_text(fullname);
    check_text(host);
    check_txt(txt_size, txt);
  }
}

void DNSSD_API on_address(DNSServiceRef ref, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
                          const char *host, const struct sockaddr *address, uint32_t,
                          void *context) {
  Slot *slot = slot_of(ref, context);
  if (error != kDNSServiceErr_NoError)
    return;
  check_text(host);
  if (address == nullptr)
    fail("an address answer without its address");
  const int family = slot->protocol == kDNSServiceProtocol_IPv6 ? AF_INET6 : AF_INET;
  if (slot->protocol != 0 && address->sa_family != family)
    fail("an address of the family not asked for");
  if (address->sa_family != AF_INET && address->sa_family != AF_INET6)
    fail("an address of no family");
}

void DNSSD_API on_register(DNSServiceRef ref, DNSServiceFlags, DNSServiceErrorType error,
                           const char *name, const char *type, const char *domain, void *context) {
  slot_of(ref, context);
  if (error == kDNSServiceErr_NoError) {
    check_text(name);
    check_text(type);
    check_text(domain);
  }
}

// Until the poll thread has taken in what was handed to it.
void settle() {
  for (;;) {
    lanpeek_dnssd::poll_lock();
    const bool idle = lanpeek_dnssd::client_seam_idle();
    lanpeek_dnssd::poll_unlock();
    if (idle)
      return;
    sched_yield();
  }
}

constexpr const char *kTypes[] = {"_lpk._tcp", "_printer._tcp", "_x._udp", "_sub1._sub._lpk._tcp"};
constexpr const char *kNames[] = {"cam-a", "Meter 02:1a", "n\xc3\xa9"};
constexpr const char *kHosts[] = {"cam-a.local", "gw.local", "x"};

Slot *new_slot() {
  if (g_count >= kMaxRefs)
    return nullptr;
  Slot *slot = &g_slots[g_count];
  *slot = Slot{};
  return slot;
}

void keep(Slot *slot, DNSServiceErrorType error) {
  if (error == kDNSServiceErr_NoError) {
    slot->live = true;
    ++g_count;
  }
}

void make_ref(Input &in, uint8_t op) {
  Slot *slot = new_slot();
  const uint8_t a = in.byte(), b = in.byte(), c = in.byte();
  if (slot == nullptr)
    return;
  DNSServiceErrorType error = kDNSServiceErr_Unknown;
  switch (op) {
    case 0:
      error = DNSServiceBrowse(&slot->ref, 0, 0, kTypes[a % 4], nullptr, on_browse, slot);
      break;
    case 1:
      error = ((c & 1) ? lanpeek_dnssd_resolve_once : DNSServiceResolve)(
          &slot->ref, 0, 0, kNames[a % 3], kTypes[b % 3], "local", on_resolve, slot);
      break;
    case 2:
      slot->protocol = b % 3 == 0 ? 0 : b % 3 == 1 ? kDNSServiceProtocol_IPv4
                                                  : kDNSServiceProtocol_IPv6;
      error = DNSServiceGetAddrInfo(&slot->ref, 0, 0, slot->protocol, kHosts[a % 3], on_address,
                                    slot);
      break;
    case 3: {
      const std::string txt = in.bytes(b);
      error = DNSServiceRegister(&slot->ref, 0, 0, (a & 4) ? nullptr : kNames[a % 3],
                                 kTypes[c % 4], nullptr, nullptr, htons(8080),
                                 static_cast<uint16_t>(txt.size()), txt.data(), on_register, slot);
      break;
    }
  }
  keep(slot, error);
  settle();
}

// Appends the arguments the input describes.
void append_args(Input &in, DBusMessage *m) {
  DBusMessageIter it;
  dbus_message_iter_init_append(m, &it);
  const unsigned count = in.byte() % 16;
  for (unsigned i = 0; i < count && !in.done(); ++i) {
    switch (in.byte() % 8) {
      case 0: {
        const int32_t v = static_cast<int32_t>(in.u32() % 5) - 1;  // interfaces, protocols
        dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &v);
        break;
      }
      case 1: {
        const uint32_t v = in.u32();
        dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &v);
        break;
      }
      case 2: {
        const std::string s = in.text();
        const char *p = s.c_str();
        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &p);
        break;
      }
      case 3: {
        const uint8_t v = in.byte();
        dbus_message_iter_append_basic(&it, DBUS_TYPE_BYTE, &v);
        break;
      }
      case 4: {
        const std::string s = in.bytes(in.byte());
        const char *p = s.data();
        DBusMessageIter bytes;
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "y", &bytes);
        dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &p, static_cast<int>(s.size()));
        dbus_message_iter_close_container(&it, &bytes);
        break;
      }
      case 5: {
        DBusMessageIter list;
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "ay", &list);
        const unsigned items = in.byte() % 32;
        for (unsigned k = 0; k < items; ++k) {
          const uint8_t size = in.byte();
          // A size byte of 0xff asks for an item longer than a TXT item may be.
          const std::string s = size == 0xff ? std::string(300, 'k') : in.bytes(size);
          const char *p = s.data();
          DBusMessageIter bytes;
          dbus_message_iter_open_container(&list, DBUS_TYPE_ARRAY, "y", &bytes);
          dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &p,
                                               static_cast<int>(s.size()));
          dbus_message_iter_close_container(&list, &bytes);
        }
        dbus_message_iter_close_container(&it, &list);
        break;
      }
      case 6: {
        const uint16_t v = static_cast<uint16_t>(in.u32());
        dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT16, &v);
        break;
      }
      case 7: {
        const uint8_t k = in.byte();
        const std::string path = g_paths.empty() || k == 0 ? "/" : g_paths[k % g_paths.size()];
        const char *p = path.c_str();
        dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &p);
        break;
      }
    }
  }
}

constexpr const char *kSenders[] = {kDaemon, ":1.99", "org.freedesktop.DBus", nullptr};
constexpr const char *kErrors[] = {
    "org.freedesktop.Avahi.TooManyObjectsError", "org.freedesktop.Avahi.NotFoundError",
    "org.freedesktop.Avahi.TimeoutError", "org.freedesktop.DBus.Error.NoReply",
    "org.freedesktop.Avahi.CollisionError", "org.freedesktop.Avahi.Bogus"};

// The reply to an awaited call, in the form the input asks for.
void answer(Input &in) {
  const uint8_t index = in.byte(), how = in.byte();
  lanpeek_dnssd::poll_lock();
  const unsigned awaited = lanpeek_dnssd::bus_seam_awaited();
  DBusMessage *reply = nullptr;
  if (awaited > 0 && how % 6 != 0) {
    const bool error = how % 6 == 2;
    reply = dbus_message_new(error ? DBUS_MESSAGE_TYPE_ERROR : DBUS_MESSAGE_TYPE_METHOD_RETURN);
    if (reply == nullptr)
      fail("no memory for a reply");
    const char *sender = (how & 0x80) ? kSenders[in.byte() % 4] : kDaemon;
    if (sender != nullptr)
      dbus_message_set_sender(reply, sender);
    if (error) {
      dbus_message_set_error_name(reply, kErrors[in.byte() % 6]);
    } else if (how % 6 == 1) {
      // A path of its own, or one given before.
      const uint8_t k = in.byte();
      if (k < 0xc0 || g_paths.empty())
        g_paths.push_back("/Client1/Object" + std::to_string(g_paths.size() + 1));
      const std::string path = k < 0xc0 || g_paths.empty() ? g_paths.back()
                                                           : g_paths[k % g_paths.size()];
      const char *p = path.c_str();
      dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_INVALID);
    } else if (how % 6 == 3) {
      append_args(in, reply);
    }  // 4, 5: no arguments
  }
  if (awaited > 0)
    lanpeek_dnssd::bus_seam_answer(index % awaited, reply);  // nullptr: the reply is lost
  lanpeek_dnssd::poll_unlock();
  if (reply != nullptr)
    dbus_message_unref(reply);
  settle();
}

constexpr const char *kInterfaces[] = {
    "org.freedesktop.Avahi.ServiceBrowser", "org.freedesktop.Avahi.ServiceResolver",
    "org.freedesktop.Avahi.RecordBrowser",  "org.freedesktop.Avahi.EntryGroup",
    "org.freedesktop.Avahi.Server",         "org.freedesktop.DBus",
    "org.freedesktop.DBus.Local"};
constexpr const char *kMembers[] = {"ItemNew",   "ItemRemove",  "Failure",     "Found",
                                    "AllForNow", "CacheExhausted", "StateChanged",
                                    "NameOwnerChanged", "Disconnected", "Bogus"};

void signal(Input &in) {
  const uint8_t path_pick = in.byte(), iface = in.byte(), member = in.byte(),
                sender = in.byte();
  std::string path = "/";
  if (path_pick % 8 == 1)
    path = "/Client1/Object" + std::to_string(path_pick / 8 + 1);  // maybe not answered yet
  else if (path_pick % 8 == 2)
    path = "/org/freedesktop/DBus/Local";
  else if (path_pick % 8 > 2 && !g_paths.empty())
    path = g_paths[path_pick / 8 % g_paths.size()];
  DBusMessage *m = dbus_message_new_signal(path.c_str(), kInterfaces[iface % 7],
                                           kMembers[member % 10]);
  if (m == nullptr)
    fail("no memory for a signal");
  if (kSenders[sender % 4] != nullptr)
    dbus_message_set_sender(m, kSenders[sender % 4]);
  append_args(in, m);
  lanpeek_dnssd::poll_lock();
  lanpeek_dnssd::bus_seam_signal(m);
  lanpeek_dnssd::poll_unlock();
  dbus_message_unref(m);
  settle();
}

void deliver() {
  for (Slot &slot : g_slots) {
    if (!slot.live)
      continue;
    pollfd p = {DNSServiceRefSockFD(slot.ref), POLLIN, 0};
    if (poll(&p, 1, 0) == 1)
      DNSServiceProcessResult(slot.ref);
  }
}

void deallocate(Slot &slot) {
  if (!slot.live)
    return;
  slot.live = false;
  DNSServiceRefDeallocate(slot.ref);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The seam stands in for the bus: nothing reaches a real one.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lanpeek-fuzz", 1);
  lanpeek_dnssd::bus_seam_attach(kDaemon, "fuzzhost");
  // The first call starts the client's poll thread, which every step after expects.
  DNSServiceRef ref = nullptr;
  if (DNSServiceBrowse(&ref, 0, 0, "_lpk._tcp", nullptr, on_browse, nullptr) !=
      kDNSServiceErr_NoError) {
    fail("the client does not start on the seam");
  }
  DNSServiceRefDeallocate(ref);
  settle();
  lanpeek_dnssd::poll_lock();
  while (lanpeek_dnssd::bus_seam_awaited() > 0) lanpeek_dnssd::bus_seam_answer(0, nullptr);
  lanpeek_dnssd::poll_unlock();
  settle();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  g_count = 0;
  g_paths.clear();
  for (Slot &slot : g_slots) slot = Slot{};
  {
    // The last input may have had the daemon go away or change hands.
    lanpeek_dnssd::poll_lock();
    lanpeek_dnssd::bus_seam_attach(kDaemon, "fuzzhost");
    lanpeek_dnssd::bus_daemon_changed();
    lanpeek_dnssd::poll_unlock();
    settle();
  }
  for (size_t steps = 0; steps < kMaxSteps && !in.done(); ++steps) {
    const uint8_t op = in.byte() % 8;
    switch (op) {
      case 0: case 1: case 2: case 3:
        make_ref(in, op);
        break;
      case 4:
        answer(in);
        break;
      case 5:
        signal(in);
        break;
      case 6:
        if (g_count > 0) {
          deallocate(g_slots[in.byte() % g_count]);
          settle();
        }
        break;
      case 7:
        deliver();
        break;
    }
  }
  deliver();
  for (Slot &slot : g_slots) deallocate(slot);
  settle();
  // What the daemon never answered is lost with it, and what it sent for paths nobody knows
  // goes too: every object is then freed.
  {
    lanpeek_dnssd::poll_lock();
    while (lanpeek_dnssd::bus_seam_awaited() > 0) lanpeek_dnssd::bus_seam_answer(0, nullptr);
    lanpeek_dnssd::bus_seam_forget_early();
    lanpeek_dnssd::poll_unlock();
    settle();
  }
  // With every ref gone and the daemon's answers in, no object keeps a place in the budget.
  lanpeek_dnssd_stats stats{};
  if (lanpeek_dnssd_get_stats(&stats) && (stats.objects != 0 || stats.waiting != 0)) {
    fprintf(stderr, "objects %u waiting %u\n", unsigned(stats.objects), unsigned(stats.waiting));
    fail("the budget holds places of refs that are gone");
  }
  return 0;
}
