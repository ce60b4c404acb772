// SPDX-License-Identifier: MIT
// A browse at its most peers: a host that floods the LAN with services cannot keep a real peer
// out. The least useful peer gives way to a newcomer: one that gives callers nothing, else
// the newest of the host holding more than its share.
#include "engine/engine.h"
#include "handles_fixture.h"

namespace handles_test {
namespace {

constexpr size_t kLimit = 8;

size_t lines_about_the_cap() {
  size_t n = 0;
  for (const auto &e : log_capture::entries())
    n += e.message.find("holds 8 peers, its most") != std::string::npos;
  return n;
}

TEST_F(HandlesTest, AFullBrowseMakesRoomForARealPeer) {
  lanpeek_engine::set_peer_limit(kLimit);
  browse();
  DNSServiceRef b = dnssd_double::last_ref(Kind::Browse).ref;
  std::string expected;
  for (size_t i = 0; i < kLimit; ++i) {
    const std::string name = "fl-" + std::to_string(i);
    announce(b, name, "flood.local.", {"x=1"});
    if (i == 0)
      address("flood.local.", "198.18.1.66", 20);
    expected += (i ? ", ADDED " : "ADDED ") + name;
  }
  ASSERT_EQ(events(), expected);
  forget_events();

  // The flooding host holds every slot, more than its share: its newest gives way.
  announce(b, "cam", "cam.local.", {"x=2"});
  address("cam.local.", "198.18.1.2");
  EXPECT_EQ(events(), "REMOVED fl-7, ADDED cam");
  forget_events();
  // More of the flood only ever displaces the flood.
  for (size_t i = kLimit; i < kLimit + 4; ++i)
    announce(b, "fl-" + std::to_string(i), "flood.local.", {"x=1"});
  EXPECT_EQ(events(),
            "REMOVED fl-6, ADDED fl-8, REMOVED fl-8, ADDED fl-9, REMOVED fl-9, "
            "ADDED fl-10, REMOVED fl-10, ADDED fl-11");
  forget_events();

  // The flood's address expires and its resolves go unanswered: its peers give callers
  // nothing now, and the oldest of them gives way first, whatever host the newcomer has.
  manual_clock::advance_s(20);
  settle();
  manual_clock::advance_s(lanpeek_engine::kResolveTimeoutSeconds);
  settle();
  forget_events();
  announce(b, "cam-2", "cam.local.", {"x=3"});
  EXPECT_EQ(events(), "ADDED cam-2");
  EXPECT_EQ(ref_named(Kind::Resolve, "fl-0"), nullptr);
  size_t n = 0;
  const lanpeek_peer **peers = lanpeek_browser_peers(browsers_[0], &n);
  EXPECT_EQ(n, 2u);
  lanpeek_browser_peers_free(peers);
  EXPECT_EQ(lines_about_the_cap(), 1u) << log_capture::dump();
}

// Peers of several hosts, none over its share: a newcomer is refused rather than take a real
// peer's place.
TEST_F(HandlesTest, AFullBrowseOfFairSharesRefusesNewcomers) {
  lanpeek_engine::set_peer_limit(kLimit);
  browse();
  DNSServiceRef b = dnssd_double::last_ref(Kind::Browse).ref;
  for (size_t i = 0; i < kLimit; ++i) {
    const std::string host = "h" + std::to_string(i) + ".local.";
    announce(b, "p" + std::to_string(i), host, {"x=1"});
    address(host, "198.18.1." + std::to_string(10 + i));
  }
  forget_events();
  dnssd_double::queue_browse(b, kDNSServiceFlagsAdd, kInterface, 0, "late", "_http._tcp.");
  settle();
  EXPECT_EQ(events(), "");
  EXPECT_EQ(ref_named(Kind::Resolve, "late"), nullptr);
  EXPECT_EQ(lines_about_the_cap(), 1u);
}

}  // namespace
}  // namespace handles_test
