// SPDX-License-Identifier: MIT
#include "discovery_fixture.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include "discovery_run.h"
#include "watched_mutex.h"

namespace discovery_test {
namespace {

// Threads (by id) that have found the discovery lock taken and wait for it.
std::mutex s_waiters_mutex;
std::multiset<int> s_discovery_lock_waiters;

void note_lock_wait(const void *lock, bool waiting) {
  if (lock != &lanpeek_internal::s_discovery_mutex)
    return;
  const int tid = static_cast<int>(gettid());
  std::lock_guard<std::mutex> guard(s_waiters_mutex);
  if (waiting) {
    s_discovery_lock_waiters.insert(tid);
  } else if (auto it = s_discovery_lock_waiters.find(tid); it != s_discovery_lock_waiters.end()) {
    s_discovery_lock_waiters.erase(it);
  }
}

bool waits_for_discovery_lock(int tid) {
  std::lock_guard<std::mutex> guard(s_waiters_mutex);
  return s_discovery_lock_waiters.count(tid) != 0;
}

}  // namespace

void DiscoveryTest::SetUp() {
  lanpeek_internal::set_lock_wait_observer(note_lock_wait);
  dnssd_double::reset();
  libnet_double::reset();
  libnet_double::set_active_devices({std::string("eth0")});
  manual_clock::enable();
  log_capture::clear();
}

void DiscoveryTest::TearDown() {
  // Stopping the run must take every ref, watch and timer with it; only then does tear-down
  // take the thread and its context (which would hide a leaked source).
  lanpeek_internal::with_discovery_lock([] { lanpeek_internal::stop_run_locked(); });
  EXPECT_TRUE(dnssd_double::live_refs().empty()) << "live DNS-SD refs after the run stopped";
  EXPECT_EQ(manual_clock::pending(), 0u) << "timers after the run stopped";
  lanpeek_destroy();
  const auto state = lanpeek_internal::discovery_state();
  EXPECT_FALSE(state.thread || state.config || state.run);
  EXPECT_TRUE(libnet_double::subscriptions().empty());
  EXPECT_TRUE(no_thread_named("LANPEEK"));
  manual_clock::disable();
  dnssd_double::reset();
  libnet_double::reset();
  lanpeek_internal::set_lock_wait_observer(nullptr);
}

void DiscoveryTest::start(const char *interface_name, const char *service_type,
                          std::vector<std::string> products, bool with_products,
                          std::vector<std::string> keys, bool with_keys) {
  std::vector<char *> product_v, key_v;
  for (auto &p : products) product_v.push_back(p.data());
  for (auto &k : keys) key_v.push_back(k.data());
  product_v.push_back(nullptr);
  key_v.push_back(nullptr);
  ASSERT_EQ(lanpeek_init(interface_name, service_type, with_products ? product_v.data() : nullptr,
                         with_keys ? key_v.data() : nullptr),
            0);
  GList *first = lanpeek_discover();
  EXPECT_EQ(first, nullptr);
  ASSERT_NE(browse_ref(), nullptr);
}

DNSServiceRef DiscoveryTest::browse_ref() const {
  return dnssd_double::last_ref(Kind::Browse).ref;
}

void DiscoveryTest::settle() const {
  const bool drained = dnssd_double::wait_until([] {
    for (const auto &info : dnssd_double::live_refs()) {
      if (dnssd_double::queued_count(info.ref) != 0)
        return false;
    }
    return true;
  });
  EXPECT_TRUE(drained) << "replies left unprocessed";
  // The last reply is dequeued inside the dispatch, under the lock: taking it waits the
  // dispatch out.
  lanpeek_internal::discovery_state();
}

std::vector<uint8_t> DiscoveryTest::txt(const std::vector<std::string> &items) {
  std::vector<uint8_t> bytes;
  for (const auto &item : items) {
    bytes.push_back(static_cast<uint8_t>(item.size()));
    bytes.insert(bytes.end(), item.begin(), item.end());
  }
  return bytes;
}

void DiscoveryTest::restart(const char *interface_name, std::vector<std::string> products,
                            bool with_products, std::vector<std::string> keys, bool with_keys) {
  lanpeek_destroy();
  start(interface_name, nullptr, std::move(products), with_products, std::move(keys), with_keys);
}

DNSServiceRef DiscoveryTest::announce(const std::string &name,
                                      const std::vector<std::string> &txt_items,
                                      const std::string &host, DNSServiceFlags resolve_flags) {
  return announce_raw(name, txt(txt_items), host, resolve_flags);
}

DNSServiceRef DiscoveryTest::announce_raw(const std::string &name,
                                          const std::vector<uint8_t> &txt_bytes,
                                          const std::string &host, DNSServiceFlags resolve_flags) {
  const size_t before = dnssd_double::created_count(Kind::Resolve);
  dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, name);
  EXPECT_TRUE(dnssd_double::wait_until([&] {
    return dnssd_double::created_count(Kind::Resolve) > before;
  })) << "no resolve for "
      << name;
  settle();
  const DNSServiceRef resolve = dnssd_double::last_ref(Kind::Resolve).ref;
  if (resolve == nullptr)
    return nullptr;
  dnssd_double::queue_resolve(resolve, resolve_flags, kBrowseInterface, 0, host, txt_bytes);
  settle();
  return resolve;
}

DNSServiceRef DiscoveryTest::addr_ref(const std::string &host) const {
  DNSServiceRef found = nullptr;
  uint64_t serial = 0;
  for (const auto &info : dnssd_double::live_refs(Kind::AddrInfo)) {
    if (info.name == host && info.serial > serial) {
      found = info.ref;
      serial = info.serial;
    }
  }
  return found;
}

void DiscoveryTest::add_addressed_peer(const std::string &name, const std::string &mac,
                                       const std::string &host, const std::string &address,
                                       const char *product, uint32_t ttl) {
  if (product) {
    announce(name, {"macaddress=" + mac, std::string("product=") + product}, host);
  } else {
    announce(name, {"macaddress=" + mac}, host);
  }
  DNSServiceRef query = addr_ref(host);
  ASSERT_NE(query, nullptr) << "no address query for " << host;
  dnssd_double::queue_addr(query, kDNSServiceFlagsAdd, kBrowseInterface, 0, address, ttl);
  settle();
}

const lanpeek_delivery_item *Snapshot::find(const std::string &name) const {
  for (GList *l = list; l; l = l->next) {
    auto *item = static_cast<const lanpeek_delivery_item *>(l->data);
    if (name == item->name)
      return item;
  }
  return nullptr;
}

std::vector<int> threads_named(const char *comm) {
  std::vector<int> tids;
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr)
    return tids;
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    if (name == comm)
      tids.push_back(atoi(entry->d_name));
  }
  closedir(dir);
  return tids;
}

bool no_thread_named(const char *comm) {
  return dnssd_double::wait_until([&] { return threads_named(comm).empty(); });
}

bool wait_thread_blocked_tid(int tid) {
  return dnssd_double::wait_until([&] { return waits_for_discovery_lock(tid); });
}

bool wait_thread_blocked(const char *comm) {
  const auto tids = threads_named(comm);
  if (tids.size() != 1)
    return false;
  return wait_thread_blocked_tid(tids[0]);
}

}  // namespace discovery_test
