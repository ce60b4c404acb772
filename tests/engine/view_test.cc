// SPDX-License-Identifier: MIT
// What every face's browse announces: the view diff (Added, Changed only for a difference a
// caller can see, Removed) and the routable-before-link-local order of addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/address.h"
#include "engine/engine.h"

namespace {

using namespace lanpeek_engine;

struct Told {
  std::vector<std::string> events;
};

// The names are indexed by the event's number, so they must stand in the order of the enum. Host
// and port are read from the view, so this sink is for events that carry one.
void record(void *sink, Event event, PeerView *view) {
  static const char *names[] = {"Added", "Changed", "Removed", "DaemonDown", "DaemonUp"};
  const lanpeek_peer *pub = peer_view_public(view);
  static_cast<Told *>(sink)->events.push_back(std::string(names[static_cast<int>(event)]) + " " +
                                              pub->host + ":" + std::to_string(pub->port));
}

// Name, type and domain are fixed, so two views differ in host, port or IPv4 addresses and in
// nothing else. The caller gets a new view on each call, even for equal arguments.
PeerView *view(const char *host, uint16_t port, std::vector<std::string> ipv4 = {"198.18.0.6"}) {
  PeerFields f;
  f.name = "cam";
  f.type = "_kelo-video._tcp.";
  f.domain = "local.";
  f.host = host;
  f.port = port;
  f.ipv4 = std::move(ipv4);
  return peer_view_new(std::move(f));
}

TEST(View, AnnouncesOnlyWhatCallersWouldSeeChange) {
  Told told;
  PeerView *slot = nullptr;
  // The views are all created here, before the first step runs. Each step is compared with what
  // the step before left in the slot. The second address gives "Changed" with the same text as
  // before, because record() prints host and port but no addresses.
  const struct {
    PeerView *next;
    const char *told;  // nullptr: nothing
  } steps[] = {
      {nullptr, nullptr},                           // nothing to remove
      {view("a.local.", 80), "Added a.local.:80"},  //
      {view("a.local.", 80), nullptr},              // the same view again
      {view("a.local.", 81), "Changed a.local.:81"},
      {view("a.local.", 81, {"198.18.0.6", "169.254.3.4"}), "Changed a.local.:81"},
      {nullptr, "Removed a.local.:81"},
      {nullptr, nullptr},
      {view("b.local.", 80), "Added b.local.:80"},
  };
  for (const auto &step : steps) {
    const size_t before = told.events.size();
    // The test does not release the views it passes in; it gives up its hold on them with this
    // call.
    view_advance(&slot, step.next, record, &told);
    if (step.told == nullptr) {
      EXPECT_EQ(told.events.size(), before);
    } else {
      // Asserted, not just expected, because back() must not be called on an empty list.
      ASSERT_EQ(told.events.size(), before + 1);
      EXPECT_EQ(told.events.back(), step.told);
    }
    // The slot follows the step even when nothing is announced.
    EXPECT_EQ(slot != nullptr, step.next != nullptr);
  }
  // The last step leaves the b.local. view in the slot, and this releases it.
  peer_view_unref(slot);
}

TEST(View, RoutableAddressesComeBeforeLinkLocalOnes) {
  const struct {
    std::vector<const char *> in;
    std::vector<std::string> out;
  } cases[] = {
      {{}, {}},
      {{"169.254.1.1", "198.18.0.7"}, {"198.18.0.7", "169.254.1.1"}},
      {{"198.18.0.9", "169.254.1.1", "198.18.0.7", "169.254.0.2"},
       {"198.18.0.9", "198.18.0.7", "169.254.1.1", "169.254.0.2"}},
      {{"169.254.9.9"}, {"169.254.9.9"}},
      {{"169.253.255.255", "169.255.0.0"}, {"169.253.255.255", "169.255.0.0"}},
  };
  for (const auto &c : cases) {
    std::vector<in_addr> addresses;
    for (const char *text : c.in) {
      in_addr a{};
      ASSERT_EQ(inet_pton(AF_INET, text, &a), 1);
      addresses.push_back(a);
    }
    std::vector<std::string> out;
    append_routable_first(
        &out, addresses, [](const in_addr &a) { return ipv4_is_link_local(a.s_addr); },
        [](const in_addr &a) { return std::string(inet_ntoa(a)); });
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
