// SPDX-License-Identifier: MIT
#include "handles_fixture.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>

#include "engine/engine.h"
#include "engine/event_queue.h"
#include "engine/timers.h"

namespace handles_test {

namespace {

void record(lanpeek_browser *, lanpeek_event event, const lanpeek_peer *peer, void *data) {
  static_cast<std::vector<Seen> *>(data)->push_back(
      {event, peer ? lanpeek_peer_ref(peer) : nullptr});
}

size_t threads_named(const char *comm) {
  size_t n = 0;
  DIR *dir = opendir("/proc/self/task");
  while (dirent *entry = dir ? readdir(dir) : nullptr) {
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(in, name) && name == comm)
      ++n;
  }
  if (dir)
    closedir(dir);
  return n;
}

}  // namespace

const char *event_name(lanpeek_event event) {
  switch (event) {
    case LANPEEK_EVENT_ADDED:
      return "ADDED";
    case LANPEEK_EVENT_CHANGED:
      return "CHANGED";
    case LANPEEK_EVENT_REMOVED:
      return "REMOVED";
    case LANPEEK_EVENT_DAEMON_DOWN:
      return "DOWN";
    case LANPEEK_EVENT_DAEMON_UP:
      return "UP";
  }
  return "?";
}

void HandlesTest::SetUp() {
  dnssd_double::reset();
  manual_clock::enable();
  // The engine's timer queue reads the same virtual time as the timeouts that drive it.
  lanpeek_engine::timers_set_clock([] { return static_cast<int64_t>(manual_clock::now_ms()) * 1000; });
  log_capture::clear();
  context_ = g_main_context_new();
}

void HandlesTest::TearDown() {
  lanpeek_engine::set_event_queue_limit(0);
  lanpeek_engine::set_watch_limit(lanpeek_engine::kMaxWatches);
  lanpeek_engine::set_peer_limit(lanpeek_engine::kMaxPeersPerBrowse);
  for (lanpeek_browser *b : browsers_) lanpeek_browser_free(b);
  browsers_.clear();
  EXPECT_TRUE(dnssd_double::live_refs().empty()) << "live DNS-SD refs after the handles went";
  EXPECT_EQ(manual_clock::pending(), 0u) << "timers after the handles went";
  // A joined thread's /proc entry can outlive the join for a moment (under qemu for longer).
  EXPECT_TRUE(dnssd_double::wait_until([] { return threads_named("LANPEEK") == 0; }))
      << "the engine thread outlived the handles";
  EXPECT_EQ(dnssd_double::daemon_back_subscribers(), 0u) << "the engine's subscription outlived it";
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_unref(context_);
  forget_events();
  lanpeek_engine::timers_set_clock(nullptr);
  manual_clock::disable();
  dnssd_double::reset();
}

lanpeek_browser *HandlesTest::browse(const char *type, unsigned families, std::vector<Seen> *into) {
  lanpeek_browser_options options;
  lanpeek_browser_options_init(&options);
  options.type = type;
  options.families = families == 0 ? unsigned{LANPEEK_FAMILY_IPV4} : families;
  GError *error = nullptr;
  lanpeek_browser *b =
      lanpeek_browser_new(&options, context_, record, into ? into : &seen_, &error);
  EXPECT_NE(b, nullptr) << (error ? error->message : "");
  g_clear_error(&error);
  if (b != nullptr)
    browsers_.push_back(b);
  return b;
}

void HandlesTest::settle() {
  EXPECT_TRUE(dnssd_double::wait_until([] { return dnssd_double::all_delivered(); }))
      << "replies left unprocessed";
  // The last reply is dequeued inside the dispatch, under the lock: taking it waits it out.
  { std::lock_guard<std::mutex> lock(lanpeek_engine::engine_mutex()); }
  while (!hold_events_ && g_main_context_iteration(context_, FALSE)) {
  }
}

DNSServiceRef HandlesTest::ref_named(Kind kind, const std::string &name) {
  for (const auto &info : dnssd_double::live_refs(kind)) {
    if (info.name == name)
      return info.ref;
  }
  return nullptr;
}

void HandlesTest::announce(DNSServiceRef browse_ref, const std::string &name,
                           const std::string &host, const std::vector<std::string> &txt,
                           uint16_t port) {
  if (!ref_named(Kind::Resolve, name)) {
    dnssd_double::queue_browse(browse_ref, kDNSServiceFlagsAdd, kInterface, 0, name, "_http._tcp.");
    settle();
  }
  DNSServiceRef resolve = ref_named(Kind::Resolve, name);
  ASSERT_NE(resolve, nullptr) << "no resolve for " << name;
  std::vector<uint8_t> bytes;
  for (const auto &item : txt) {
    bytes.push_back(static_cast<uint8_t>(item.size()));
    bytes.insert(bytes.end(), item.begin(), item.end());
  }
  dnssd_double::queue_resolve(resolve, 0, kInterface, 0, host, bytes, htons(port));
  settle();
}

void HandlesTest::address(const std::string &host, const std::string &text, uint32_t ttl,
                          int family, DNSServiceFlags flags) {
  DNSServiceRef ref = nullptr;
  for (const auto &info : dnssd_double::live_refs(Kind::AddrInfo)) {
    const bool v6 = info.protocol == kDNSServiceProtocol_IPv6;
    if (info.name == host && v6 == (family == AF_INET6))
      ref = info.ref;
  }
  ASSERT_NE(ref, nullptr) << "no address query for " << host;
  dnssd_double::queue_addr(ref, flags, kInterface, 0, text, ttl, host, family);
  settle();
}

std::string HandlesTest::events() const {
  std::string out;
  for (const Seen &s : seen_) {
    if (!out.empty())
      out += ", ";
    out += event_name(s.event);
    if (s.peer)
      out += std::string(" ") + s.peer->name;
  }
  return out;
}

void HandlesTest::forget_events() {
  for (Seen &s : seen_) lanpeek_peer_unref(s.peer);
  seen_.clear();
}

}  // namespace handles_test
