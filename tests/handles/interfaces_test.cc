// SPDX-License-Identifier: MIT
// Browsers limited to a set of interfaces: which browse replies they follow, and the options
// that are refused.
#include <net/if.h>

#include <set>

#include "handles_fixture.h"

namespace handles_test {
namespace {

// An index no interface of the test host has: it matches by its number only.
constexpr uint32_t kGoneInterface = 77777;

std::set<uint32_t> resolved_interfaces() {
  std::set<uint32_t> out;
  for (const auto &r : dnssd_double::live_refs(Kind::Resolve)) out.insert(r.interface_index);
  return out;
}

TEST_F(HandlesTest, InterfaceListsChooseWhichRepliesAreFollowed) {
  char lo[IF_NAMESIZE];
  ASSERT_NE(if_indextoname(kInterface, lo), nullptr);
  const char *by_name[] = {lo, nullptr};
  const char *by_index[] = {"77777", nullptr};
  const char *both[] = {lo, "77777", nullptr};
  const char *unknown[] = {"not-here-yet0", nullptr};
  struct Case {
    const char *what;
    const char *const *include;
    const char *const *exclude;
    std::set<uint32_t> followed;
  } cases[] = {
      {"no lists: every interface", nullptr, nullptr, {kInterface, kGoneInterface}},
      {"one by name", by_name, nullptr, {kInterface}},
      {"one by index", by_index, nullptr, {kGoneInterface}},
      {"both listed, one left out", both, by_name, {kGoneInterface}},
      {"left out of all", nullptr, by_index, {kInterface}},
      {"only one that is not there yet", unknown, nullptr, {}},
  };
  auto cb = [](lanpeek_browser *, lanpeek_event, const lanpeek_peer *, void *) {};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    lanpeek_browser_options o;
    lanpeek_browser_options_init(&o);
    o.type = "_http._tcp";
    o.interfaces = c.include;
    o.exclude_interfaces = c.exclude;
    GError *error = nullptr;
    lanpeek_browser *browser = lanpeek_browser_new(&o, context_, cb, nullptr, &error);
    ASSERT_NE(browser, nullptr) << error->message;
    // The lists are matched as replies come: the daemon is asked about every interface.
    EXPECT_EQ(dnssd_double::last_ref(Kind::Browse).interface_index, 0u);
    DNSServiceRef b = dnssd_double::last_ref(Kind::Browse).ref;
    for (uint32_t index : {kInterface, kGoneInterface})
      dnssd_double::queue_browse(b, kDNSServiceFlagsAdd, index, 0, "cam", "_http._tcp.");
    settle();
    EXPECT_EQ(resolved_interfaces(), c.followed);
    // A removal from an interface never followed is no event and no error.
    dnssd_double::queue_browse(b, 0, kGoneInterface, 0, "cam", "_http._tcp.");
    settle();
    lanpeek_browser_free(browser);
  }
  EXPECT_EQ(events(), "");
}

TEST_F(HandlesTest, BadInterfaceListsAreRefused) {
  const char *empty_entry[] = {"", nullptr};
  const char *too_long[] = {"an-interface-name-too-long", nullptr};
  const char *fine[] = {"eth0", nullptr};
  struct Case {
    const char *what;
    const char *interface_name;
    const char *const *include;
    const char *const *exclude;
  } cases[] = {
      {"an empty name", nullptr, empty_entry, nullptr},
      {"a name too long", nullptr, nullptr, too_long},
      {"a name and a list", "lo", fine, nullptr},
  };
  auto cb = [](lanpeek_browser *, lanpeek_event, const lanpeek_peer *, void *) {};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    lanpeek_browser_options o;
    lanpeek_browser_options_init(&o);
    o.type = "_http._tcp";
    o.interface_name = c.interface_name;
    o.interfaces = c.include;
    o.exclude_interfaces = c.exclude;
    GError *error = nullptr;
    EXPECT_EQ(lanpeek_browser_new(&o, context_, cb, nullptr, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT));
    g_error_free(error);
  }
  EXPECT_EQ(dnssd_double::created_count(Kind::Browse), 0u) << "nothing asked of the daemon";
}

}  // namespace
}  // namespace handles_test
