// SPDX-License-Identifier: MIT
// One peer per instance over the interfaces it is seen on: its addresses per interface, an
// interface that goes taking only its own part, and the option that keeps one per interface.
#include <string>
#include <vector>

#include "handles_fixture.h"

namespace handles_test {
namespace {

constexpr uint32_t kOther = 77777;  // no interface of the test host has it: no name

class InstancesTest : public HandlesTest {
 protected:
  lanpeek_browser *browse_with(int per_interface) {
    lanpeek_browser_options o;
    lanpeek_browser_options_init(&o);
    o.type = "_http._tcp";
    o.families = LANPEEK_FAMILY_IPV4;
    o.per_interface = per_interface;
    GError *error = nullptr;
    lanpeek_browser *b = lanpeek_browser_new(
        &o, context_,
        [](lanpeek_browser *, lanpeek_event event, const lanpeek_peer *peer, void *data) {
          static_cast<std::vector<Seen> *>(data)->push_back(
              {event, peer ? lanpeek_peer_ref(peer) : nullptr});
        },
        &seen_, &error);
    EXPECT_NE(b, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    browsers_.push_back(b);
    browse_ref_ = dnssd_double::last_ref(Kind::Browse).ref;
    return b;
  }
  static DNSServiceRef live(Kind kind, const std::string &name, uint32_t index) {
    for (const auto &info : dnssd_double::live_refs(kind)) {
      if (info.name == name && info.interface_index == index)
        return info.ref;
    }
    return nullptr;
  }
  // The instance seen on the interface: browse, resolve to host, addresses (a batch).
  void appear(uint32_t index, const std::string &host, const std::vector<std::string> &addrs,
              const std::string &name = "cam") {
    dnssd_double::queue_browse(browse_ref_, kDNSServiceFlagsAdd, index, 0, name, "_http._tcp.");
    settle();
    DNSServiceRef resolve = live(Kind::Resolve, name, index);
    ASSERT_NE(resolve, nullptr);
    dnssd_double::queue_resolve(resolve, 0, index, 0, host, dnssd_double::txt({"v=1"}));
    settle();
    DNSServiceRef query = live(Kind::AddrInfo, host, index);
    ASSERT_NE(query, nullptr) << "no address query on " << index;
    for (size_t i = 0; i < addrs.size(); ++i) {
      const DNSServiceFlags more = i + 1 < addrs.size() ? kDNSServiceFlagsMoreComing : 0;
      dnssd_double::queue_addr(query, kDNSServiceFlagsAdd | more, index, 0, addrs[i], 120, host);
    }
    settle();
  }
  void leave(uint32_t index, const std::string &name = "cam") {
    dnssd_double::queue_browse(browse_ref_, 0, index, 0, name, "_http._tcp.");
    settle();
  }
  // "198.18.0.5@1 198.19.0.5@77777" of the latest event's view.
  std::string addresses(size_t event) const {
    std::string out;
    size_t n = 0;
    const lanpeek_peer_address *a = lanpeek_peer_addresses(seen_.at(event).peer, &n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(a[i].family, unsigned{LANPEEK_FAMILY_IPV4});
      out += (out.empty() ? "" : " ") + std::string(a[i].address) + "@" +
             std::to_string(a[i].interface_index);
    }
    EXPECT_EQ(a[n].address, nullptr) << "the table ends with an empty entry";
    return out;
  }
  static std::string ipv4(const lanpeek_peer *p) {
    std::string out;
    for (const char *const *a = p->ipv4; *a != nullptr; ++a) out += (out.empty() ? "" : " ") + std::string(*a);
    return out;
  }
  size_t peer_count() {
    size_t n = 0;
    lanpeek_browser_peers_free(lanpeek_browser_peers(browsers_.back(), &n));
    return n;
  }

  DNSServiceRef browse_ref_ = nullptr;
};

TEST_F(InstancesTest, AnInstanceOnTwoInterfacesIsOnePeerUntilItLeavesBoth) {
  browse_with(0);
  appear(kInterface, "cam.local.", {"198.18.0.5"});
  appear(kOther, "cam.local.", {"198.19.0.5"});
  ASSERT_EQ(events(), "ADDED cam, CHANGED cam");
  const lanpeek_peer *both = seen_[1].peer;
  EXPECT_EQ(ipv4(both), "198.18.0.5 198.19.0.5");
  EXPECT_EQ(addresses(1), "198.18.0.5@1 198.19.0.5@77777");
  EXPECT_EQ(both->interface_index, kInterface) << "the interface seen longest";
  const lanpeek_peer_address *table = lanpeek_peer_addresses(both, nullptr);
  EXPECT_NE(table[0].interface_name, nullptr) << "lo has a name";
  EXPECT_EQ(table[1].interface_name, nullptr) << "an index without an interface has none";
  EXPECT_EQ(peer_count(), 1u);

  // Leaving the first interface is a change: the other one leads now.
  leave(kInterface);
  ASSERT_EQ(events(), "ADDED cam, CHANGED cam, CHANGED cam");
  EXPECT_EQ(addresses(2), "198.19.0.5@77777");
  EXPECT_EQ(seen_[2].peer->interface_index, kOther);
  EXPECT_EQ(peer_count(), 1u);
  leave(kOther);
  EXPECT_EQ(events(), "ADDED cam, CHANGED cam, CHANGED cam, REMOVED cam");
  EXPECT_EQ(peer_count(), 0u);
}

TEST_F(InstancesTest, ViewsOfTheInstanceFoldTheirInterfacesOnly) {
  struct Case {
    const char *what;
    const char *other_host;
    std::vector<std::string> other_addrs;
    const char *ipv4, *addresses;
  } cases[] = {
      // Two interfaces on one subnet reach one address twice: once in the list, once per
      // interface in the table.
      {"one subnet, two interfaces", "cam.local.", {"198.18.0.5"}, "198.18.0.5",
       "198.18.0.5@1 198.18.0.5@77777"},
      // Routable addresses of every interface come before a link-local one.
      {"link-local on the first", "cam.local.", {"198.19.0.5"}, "198.19.0.5 169.254.7.7",
       "198.19.0.5@77777 169.254.7.7@1"},
      // Another device that took the same name on a separate link is not this one.
      {"another host of the name", "other.local.", {"198.19.0.9"}, "198.18.0.5",
       "198.18.0.5@1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    lanpeek_browser *b = browse_with(0);
    const bool link_local = std::string(c.what).rfind("link-local", 0) == 0;
    appear(kInterface, "cam.local.", {link_local ? "169.254.7.7" : "198.18.0.5"});
    appear(kOther, c.other_host, c.other_addrs);
    ASSERT_FALSE(seen_.empty());
    EXPECT_EQ(ipv4(seen_.back().peer), c.ipv4);
    EXPECT_EQ(addresses(seen_.size() - 1), c.addresses);
    lanpeek_browser_free(b);
    browsers_.clear();
    forget_events();
  }
}

TEST_F(InstancesTest, PerInterfaceKeepsOnePeerPerInterface) {
  browse_with(1);
  appear(kInterface, "cam.local.", {"198.18.0.5"});
  appear(kOther, "cam.local.", {"198.19.0.5"});
  ASSERT_EQ(events(), "ADDED cam, ADDED cam");
  EXPECT_EQ(addresses(1), "198.19.0.5@77777");
  EXPECT_EQ(peer_count(), 2u);
  leave(kInterface);
  EXPECT_EQ(events(), "ADDED cam, ADDED cam, REMOVED cam");
  EXPECT_EQ(seen_[2].peer->interface_index, kInterface);
}

}  // namespace
}  // namespace handles_test
