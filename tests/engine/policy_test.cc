// SPDX-License-Identifier: MIT
// A browse reads its limits and modes from the policy of the face that started it: with a
// policy other than the handles', the same machine waits newest first, ends resolves at their
// first answer and refreshes at the TTL without forgetting the address.
#include <mutex>

#include "engine/engine.h"
#include "handles_fixture.h"

namespace handles_test {
namespace {

std::mutex s_seen_mutex;
std::vector<std::string> s_seen;  // guarded by s_seen_mutex

void note(void *, lanpeek_engine::Event event, lanpeek_engine::PeerView *view) {
  std::lock_guard<std::mutex> lock(s_seen_mutex);
  const char *name = view ? lanpeek_engine::peer_view_public(view)->name : "-";
  s_seen.push_back(std::to_string(static_cast<int>(event)) + " " + name);
}

size_t seen_count() {
  std::lock_guard<std::mutex> lock(s_seen_mutex);
  return s_seen.size();
}

TEST_F(HandlesTest, ABrowseFollowsTheWaitResolveAndRefreshModesOfItsPolicy) {
  lanpeek_engine::BrowsePolicy policy = lanpeek_engine::kHandlePolicy;
  policy.max_in_flight = 2;
  policy.waiting_order = lanpeek_engine::WaitOrder::NewestFirst;
  policy.resolve_mode = lanpeek_engine::ResolveMode::FirstAnswer;
  policy.resolve_timeout_seconds = 0;
  policy.refresh_mode = lanpeek_engine::RefreshMode::AtTtl;
  lanpeek_engine::BrowseOptions options;
  options.regtype = "_http._tcp";
  options.policy = &policy;

  lanpeek_engine::engine_acquire();
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  const uint64_t id = lanpeek_engine::browse_start(options, note, nullptr, &error);
  ASSERT_NE(id, 0u) << error;
  DNSServiceRef b = dnssd_double::last_ref(Kind::Browse).ref;
  for (const char *name : {"p-a", "p-b", "p-c", "p-d"})
    dnssd_double::queue_browse(b, kDNSServiceFlagsAdd, kInterface, 0, name, "_http._tcp.");
  settle();
  // Two in flight; of the two that wait, the newest goes first once a slot is free.
  EXPECT_NE(ref_named(Kind::Resolve, "p-a"), nullptr);
  EXPECT_NE(ref_named(Kind::Resolve, "p-b"), nullptr);
  EXPECT_EQ(ref_named(Kind::Resolve, "p-c"), nullptr);
  EXPECT_EQ(ref_named(Kind::Resolve, "p-d"), nullptr);

  DNSServiceRef resolve = ref_named(Kind::Resolve, "p-a");
  ASSERT_NE(resolve, nullptr);
  dnssd_double::queue_resolve(resolve, 0, kInterface, 0, "a.local.", {3, 'x', '=', '1'}, htons(80));
  settle();
  // Answered once, the resolve ends rather than stay open as a watch.
  EXPECT_EQ(ref_named(Kind::Resolve, "p-a"), nullptr);
  EXPECT_NE(ref_named(Kind::Resolve, "p-d"), nullptr);
  EXPECT_EQ(ref_named(Kind::Resolve, "p-c"), nullptr);

  address("a.local.", "198.18.2.1", 20);
  EXPECT_EQ(seen_count(), 1u);
  // The others answered too, so that the refresh below finds a slot.
  for (const char *name : {"p-b", "p-d", "p-c"}) {
    resolve = ref_named(Kind::Resolve, name);
    ASSERT_NE(resolve, nullptr) << name;
    dnssd_double::queue_resolve(resolve, 0, kInterface, 0, "other.local.", {3, 'x', '=', '1'},
                                htons(80));
    settle();
  }
  // Not at 80 % of the TTL: at the TTL, and the address stays meanwhile.
  manual_clock::advance_s(16);
  settle();
  EXPECT_EQ(ref_named(Kind::Resolve, "p-a"), nullptr);
  manual_clock::advance_s(4);
  settle();
  EXPECT_NE(ref_named(Kind::Resolve, "p-a"), nullptr);
  const std::vector<lanpeek_engine::PeerView *> views = lanpeek_engine::browse_peers(id);
  EXPECT_EQ(views.size(), 1u);
  for (lanpeek_engine::PeerView *view : views) lanpeek_engine::peer_view_unref(view);
  {
    std::lock_guard<std::mutex> lock(s_seen_mutex);
    EXPECT_EQ(s_seen, std::vector<std::string>{"0 p-a"});  // Added, never Removed
    s_seen.clear();
  }

  lanpeek_engine::browse_stop(id);
  lanpeek_engine::engine_release();
}

}  // namespace
}  // namespace handles_test
