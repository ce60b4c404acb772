/* SPDX-License-Identifier: MIT */
// A DNS-SD double for unit tests: implements the dns_sd.h service calls (the TXT calls come
// from the real library). Every ref owns a real socketpair, so GLib watches on
// DNSServiceRefSockFD really fire: the ref's descriptor is readable exactly while replies are
// queued. Thread-safe: tests queue replies from their own thread while the library's loop
// threads process them.
#ifndef LANPEEK_TESTS_DNSSD_DOUBLE_H
#define LANPEEK_TESTS_DNSSD_DOUBLE_H

#include <dns_sd.h>
#include <glib.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace dnssd_double {

enum class Kind { Browse, Resolve, AddrInfo, Register };

// A ref as it was made: the call's arguments.
struct RefInfo {
  DNSServiceRef ref = nullptr;
  Kind kind = Kind::Browse;
  uint64_t serial = 0;  // 1, 2, ... in creation order; never reused, unlike the address
  DNSServiceFlags flags = 0;
  uint32_t interface_index = 0;
  DNSServiceProtocol protocol = 0;  // AddrInfo
  std::string name;                 // Resolve, Register: instance name; AddrInfo: host name
  std::string regtype;              // Browse, Resolve, Register
  std::string domain;               // "" when the call passed none
  std::string host;                 // Register
  uint16_t port = 0;                // Register, network byte order as passed
  std::vector<uint8_t> txt;         // Register; replaced by DNSServiceUpdateRecord
  int txt_updates = 0;              // Register: DNSServiceUpdateRecord calls
  bool once = false;                // Resolve: asked for its first answer only
  int fd = -1;
};

// Clears all state; refs still live are reported by live_refs() before it and closed here.
void reset();

std::vector<RefInfo> live_refs();
std::vector<RefInfo> live_refs(Kind kind);
// The newest live ref of that kind, or a RefInfo with ref == nullptr.
RefInfo last_ref(Kind kind);
size_t created_count(Kind kind);      // refs ever made of that kind since reset()
size_t deallocated_count(Kind kind);  // DNSServiceRefDeallocate calls on refs of that kind
bool is_live(DNSServiceRef ref);

// The next `times` calls of that kind fail with `error` and create nothing.
void fail_next_call(Kind kind, DNSServiceErrorType error, int times = 1);
// The next DNSServiceProcessResult on ref returns `error` without delivering a reply
// (the queued reply stays queued).
void fail_next_process(DNSServiceRef ref, DNSServiceErrorType error);
// The next DNSServiceUpdateRecord returns `error` and changes nothing.
void fail_next_update(DNSServiceErrorType error);

// Replies. flags are delivered exactly as given (the double never adds MoreComing itself).
// Each queued reply makes the ref's descriptor readable until it is processed.
void queue_browse(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                  DNSServiceErrorType error, const std::string &name,
                  const std::string &regtype = "_kelo-video._tcp.",
                  const std::string &domain = "local.");
void queue_resolve(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                   DNSServiceErrorType error, const std::string &host_target,
                   const std::vector<uint8_t> &txt, uint16_t port_network_order = htons(80),
                   const std::string &fullname = "", const std::string &address = "",
                   uint32_t address_ttl = 120);
// The resolve's address (dotted IPv4, empty for none) is what lanpeek_dnssd_resolved_ipv4
// reports inside its callback.
// address: dotted IPv4 text ("198.18.0.7"); family lets a test send a non-AF_INET reply.
void queue_addr(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                DNSServiceErrorType error, const std::string &address, uint32_t ttl,
                const std::string &hostname = "", int family = AF_INET);
void queue_register(DNSServiceRef ref, DNSServiceFlags flags, DNSServiceErrorType error,
                    const std::string &name = "", const std::string &regtype = "",
                    const std::string &domain = "local.");
size_t queued_count(DNSServiceRef ref);
// True once no live ref has a reply queued and no reply callback is running: every reply
// queued so far has been delivered and its callback has returned.
bool all_delivered();

// Socket conditions on a ref's descriptor, as the library's watch will see them:
void hang_up(DNSServiceRef ref);      // peer end closed: G_IO_HUP (with G_IO_IN)
void raise_error(DNSServiceRef ref);  // descriptor now polls G_IO_ERR
void invalidate(DNSServiceRef ref);   // descriptor closed under the watch: G_IO_NVAL

// The daemon coming back (lanpeek_dnssd_daemon_back_subscribe): makes every subscriber's
// descriptor readable, as the client does when its daemon is usable again.
void daemon_back();
size_t daemon_back_subscribers();

// Whether the double says it routes between two sides (lanpeek_dnssd_routes), as the default
// build's library does; off after reset(), as a library of one backend.
void set_routes(bool on);

// Builds TXT record bytes from items written as "key=value" or "key" (bare key).
std::vector<uint8_t> txt(std::initializer_list<std::string> items);

// Polls pred every millisecond until it holds or the timeout passes; returns pred(). The
// default only bounds a failing test, and a sanitizer build on two loaded cores is slow.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return pred();
    g_usleep(1000);
  }
  return true;
}

}  // namespace dnssd_double

#endif
