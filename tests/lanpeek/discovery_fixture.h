/* SPDX-License-Identifier: MIT */
// Shared fixture of the discovery tests: the DNS-SD, libnet and clock doubles reset for every
// test, helpers that play a peer through browse, resolve and address replies, and a teardown
// that checks nothing outlived discovery.
#ifndef LANPEEK_TESTS_DISCOVERY_FIXTURE_H
#define LANPEEK_TESTS_DISCOVERY_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnssd_double.h"
#include "lanpeek.h"
#include "lanpeek_internal.h"
#include "libnet_double.h"
#include "log_capture.h"
#include "manual_clock.h"

namespace discovery_test {

using dnssd_double::Kind;

constexpr uint32_t kBrowseInterface = 7;

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // lanpeek_init with the given filters, then the first snapshot, which starts the run.
  void start(const char *interface_name = nullptr, const char *service_type = nullptr,
             std::vector<std::string> products = {}, bool with_products = false,
             std::vector<std::string> keys = {}, bool with_keys = false);
  DNSServiceRef browse_ref() const;

  // Waits until every queued reply has been handled and the discovery lock is free again.
  void settle() const;

  // Browse Add for name, then a resolve reply; returns the resolve ref (maybe no longer live).
  DNSServiceRef announce(const std::string &name, const std::vector<std::string> &txt_items,
                         const std::string &host, DNSServiceFlags resolve_flags = 0);
  DNSServiceRef announce_raw(const std::string &name, const std::vector<uint8_t> &txt_bytes,
                             const std::string &host, DNSServiceFlags resolve_flags = 0);
  // lanpeek_destroy and a fresh start, for tests that walk through several configurations.
  void restart(const char *interface_name = nullptr, std::vector<std::string> products = {},
               bool with_products = false, std::vector<std::string> keys = {},
               bool with_keys = false);
  // The live address query for host, or nullptr.
  DNSServiceRef addr_ref(const std::string &host) const;
  // A peer announced and given address text as one routable Add.
  void add_addressed_peer(const std::string &name, const std::string &mac, const std::string &host,
                          const std::string &address, const char *product = "cam",
                          uint32_t ttl = 120);

  static std::vector<uint8_t> txt(const std::vector<std::string> &items);
};

// Every lanpeek_delivery_item of a list snapshot, released with the list.
struct Snapshot {
  GList *list = nullptr;
  Snapshot() : list(lanpeek_discover()) {}
  ~Snapshot() {
    g_list_free_full(list, [](gpointer p) {
      lanpeek_delivery_item_free(static_cast<lanpeek_delivery_item *>(p));
    });
  }
  Snapshot(const Snapshot &) = delete;
  Snapshot &operator=(const Snapshot &) = delete;
  size_t size() const { return g_list_length(list); }
  const lanpeek_delivery_item *find(const std::string &name) const;
};

// Waits until the thread named comm (or with that id) has found the discovery lock taken and
// waits for it, so that a test holding the lock knows a callback is queued up behind it.
bool wait_thread_blocked(const char *comm);
bool wait_thread_blocked_tid(int tid);
// Threads of this process named comm.
std::vector<int> threads_named(const char *comm);
// True once no thread of the process is named comm. A joined thread can stay listed in /proc
// for a moment after the join returns (under qemu-user, for many milliseconds).
bool no_thread_named(const char *comm);

}  // namespace discovery_test

#endif
