// SPDX-License-Identifier: MIT
// Where our own mDNS engine may speak beside avahi-daemon: only on the interfaces the daemon
// serves, so that an interface it was told to leave alone (allow-interfaces, deny-interfaces)
// hears nothing of this host either. The daemon says which those are by where it holds its
// own host name: an address query for that name through the daemon reports each interface the
// daemon publishes it on, and keeps reporting as interfaces come and go. The queries live as
// long as the process; what they last reported stays while the daemon is away (it comes back
// with the same configuration), and they are asked again when it is back.
//
// Lock order: the engine lock (the gate runs under it), then s_mutex; a query's ref mutex is
// taken by DNSServiceProcessResult with the engine lock held and s_mutex not held.

#include <dns_sd.h>
#include <glib.h>
#include <lanpeek_dnssd_ext.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "router.h"

// The daemon side's calls (router.cc declares the rest).
extern "C" {
DNSServiceErrorType lanpeek_avahi_DNSServiceGetAddrInfo(DNSServiceRef *, DNSServiceFlags, uint32_t,
                                                        DNSServiceProtocol, const char *,
                                                        DNSServiceGetAddrInfoReply, void *);
void lanpeek_avahi_DNSServiceRefDeallocate(DNSServiceRef);
}

namespace lanpeek_mdns {
using SendGate = bool (*)(uint32_t interface);
void net_set_send_gate(SendGate gate);
}  // namespace lanpeek_mdns

namespace lanpeek_dnssd_router {
namespace {

// How often the gate looks for news from the daemon; between looks it answers from the set.
constexpr int64_t kLookMs = 50;
// How long the first call waits for the daemon's first answer, so that the engine's first
// queries go where they may.
constexpr int kFirstAnswerMs = 500;
// How long after it the rest of the first burst may take.
constexpr int kBurstMs = 20;

std::mutex s_mutex;
// Guarded by s_mutex: per interface, the families the daemon holds its name on there.
std::map<uint32_t, unsigned> s_served;

// The gate's own, used on one thread at a time (the first call, then the engine thread).
std::mutex s_look_mutex;
std::string s_host;
DNSServiceRef s_query[2] = {nullptr, nullptr};  // IPv4, IPv6
bool s_failed[2] = {false, false};
int s_back = -1;  // the daemon back
int64_t s_last_look = 0;

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void DNSSD_API answered(DNSServiceRef, DNSServiceFlags flags, uint32_t interface,
                        DNSServiceErrorType error, const char *, const struct sockaddr *,
                        uint32_t, void *context) {
  const int family = static_cast<int>(reinterpret_cast<intptr_t>(context));
  if (error != kDNSServiceErr_NoError) {
    s_failed[family] = true;
    return;
  }
  std::lock_guard lock(s_mutex);
  if ((flags & kDNSServiceFlagsAdd) != 0) {
    s_served[interface] |= 1u << family;
  } else if (auto it = s_served.find(interface); it != s_served.end()) {
    it->second &= ~(1u << family);
    if (it->second == 0)
      s_served.erase(it);
  }
}

// With s_look_mutex held.
void ask(int family) {
  if (s_query[family] != nullptr)
    lanpeek_avahi_DNSServiceRefDeallocate(s_query[family]);
  s_query[family] = nullptr;
  s_failed[family] = false;
  const DNSServiceErrorType error = lanpeek_avahi_DNSServiceGetAddrInfo(
      &s_query[family], 0, kDNSServiceInterfaceIndexAny,
      family == 0 ? kDNSServiceProtocol_IPv4 : kDNSServiceProtocol_IPv6, s_host.c_str(), answered,
      reinterpret_cast<void *>(static_cast<intptr_t>(family)));
  if (error != kDNSServiceErr_NoError) {
    s_query[family] = nullptr;
    g_log(nullptr, G_LOG_LEVEL_WARNING,
          "DNS-SD: cannot ask avahi-daemon where it serves (error %d); our own mDNS engine "
          "sends only where it was last seen to",
          static_cast<int>(error));
  }
}

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return fd >= 0 && poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN) != 0;
}

// With s_look_mutex held: takes in what the daemon said, and asks again once it is back.
void look(int wait_ms) {
  if (readable(s_back, 0)) {
    lanpeek_dnssd_daemon_back_clear_if_known(s_back);
    for (int family = 0; family < 2; ++family) ask(family);
  }
  for (int family = 0; family < 2; ++family) {
    DNSServiceRef ref = s_query[family];
    if (ref == nullptr)
      continue;
    const int fd = DNSServiceRefSockFD(ref);
    // The IPv6 answer, where there is one, comes with the IPv4 one.
    const int first = family == 0 ? wait_ms : std::min(wait_ms, kBurstMs);
    for (int wait = first; readable(fd, wait); wait = kBurstMs) {
      if (DNSServiceProcessResult(ref) != kDNSServiceErr_NoError || s_failed[family])
        break;
    }
    if (s_failed[family]) {
      lanpeek_avahi_DNSServiceRefDeallocate(ref);
      s_query[family] = nullptr;
    }
  }
  s_last_look = now_ms();
}

bool may_send(uint32_t interface) {
  {
    std::unique_lock look_lock(s_look_mutex, std::try_to_lock);
    if (look_lock.owns_lock() && now_ms() - s_last_look >= kLookMs)
      look(0);
  }
  std::lock_guard lock(s_mutex);
  return s_served.count(interface) != 0;
}

}  // namespace

void served_start(const char *host) {
  std::lock_guard look_lock(s_look_mutex);
  s_host = host;
  s_back = lanpeek_dnssd_daemon_back_subscribe_if_known();
  for (int family = 0; family < 2; ++family) ask(family);
  // The daemon answers from its own records at once; a daemon without IPv6 answers the IPv4
  // query only, so the first answer of either is waited for.
  if (s_query[0] != nullptr)
    look(kFirstAnswerMs);
  lanpeek_mdns::net_set_send_gate(may_send);
  std::lock_guard lock(s_mutex);
  std::string list;
  for (const auto &[index, families] : s_served) list += " " + std::to_string(index);
  g_log(nullptr, G_LOG_LEVEL_INFO, "DNS-SD: our own mDNS engine sends on interfaces%s",
        list.empty() ? " (none yet)" : list.c_str());
}

bool served_may_send(uint32_t interface) {
  return may_send(interface);
}

}  // namespace lanpeek_dnssd_router
