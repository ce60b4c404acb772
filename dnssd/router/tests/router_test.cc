// SPDX-License-Identifier: MIT
// The router's one choice: which side discovery and registration take, from what the
// environment forces and whether the daemon runs.
#include <gtest/gtest.h>

#include <cstring>

#include "router.h"

namespace {

using lanpeek_dnssd_router::Choice;
using lanpeek_dnssd_router::choice_describe;
using lanpeek_dnssd_router::choice_make;

int s_asked = 0;
bool runs() {
  ++s_asked;
  return true;
}
bool stopped() {
  ++s_asked;
  return false;
}

TEST(RouterChoice, DiscoveryIsOursUnlessForcedAndRegistrationFollowsTheDaemon) {
  const struct {
    const char *forced;
    bool (*daemon)();
    bool discover_by_daemon, register_by_daemon, asks;
    const char *says;
  } cases[] = {
      {nullptr, runs, false, true, true, "beside avahi-daemon"},
      {nullptr, stopped, false, false, true, "is not running"},
      {"", runs, false, true, true, "beside avahi-daemon"},
      {"bogus", stopped, false, false, true, "is not running"},
      {"daemon", stopped, true, true, false, "ROUTE=daemon"},
      {"engine", runs, false, false, false, "ROUTE=engine"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.forced != nullptr ? c.forced : "(unset)");
    s_asked = 0;
    const Choice choice = choice_make(c.forced, c.daemon);
    EXPECT_EQ(choice.discover_by_daemon, c.discover_by_daemon);
    EXPECT_EQ(choice.register_by_daemon, c.register_by_daemon);
    // A forced side does not ask the bus.
    EXPECT_EQ(s_asked, c.asks ? 1 : 0);
    EXPECT_NE(strstr(choice_describe(choice), c.says), nullptr) << choice_describe(choice);
  }
}

}  // namespace
