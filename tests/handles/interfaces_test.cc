// SPDX-License-Identifier: MIT
// Browsers and services limited to a set of interfaces: which browse replies they follow,
// where a service is registered and how its registrations keep one name, and the options that
// are refused.
#include <net/if.h>

#include <set>
#include <string>
#include <vector>

#include "handles_fixture.h"

namespace handles_test {
namespace {

// An index no interface of the test host has: it matches by its number only.
constexpr uint32_t kGoneInterface = 77777;

// A followed browse reply shows as an open resolve, so these indexes tell which replies passed the
// lists. Being a set, it hides a second resolve on the same interface.
std::set<uint32_t> resolved_interfaces() {
  std::set<uint32_t> out;
  for (const auto &r : dnssd_double::live_refs(Kind::Resolve)) out.insert(r.interface_index);
  return out;
}

// Each case offers the same instance on two interfaces and looks at which resolves open. Exclusion
// wins over inclusion: with lo and 77777 listed and lo left out, the one resolve expected is on
// 77777.
TEST_F(HandlesTest, InterfaceListsChooseWhichRepliesAreFollowed) {
  char lo[IF_NAMESIZE];
  // The loopback's name is looked up from its index, so the lists by name and the replies by
  // number mean the same interface.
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
    // Made directly because browse() has no way to pass lists. It is not in browsers_, so the loop
    // frees it itself.
    lanpeek_browser *browser = lanpeek_browser_new(&o, context_, cb, nullptr, &error);
    ASSERT_NE(browser, nullptr) << error->message;
    // The lists are matched as replies come: the daemon is asked about every interface.
    EXPECT_EQ(dnssd_double::last_ref(Kind::Browse).interface_index, 0u);
    DNSServiceRef b = dnssd_double::last_ref(Kind::Browse).ref;
    // Both replies are queued whatever the lists say, so a difference between cases comes from the
    // lists alone.
    for (uint32_t index : {kInterface, kGoneInterface})
      dnssd_double::queue_browse(b, kDNSServiceFlagsAdd, index, 0, "cam", "_http._tcp.");
    settle();
    EXPECT_EQ(resolved_interfaces(), c.followed);
    // A removal from an interface never followed is no event and no error.
    dnssd_double::queue_browse(b, 0, kGoneInterface, 0, "cam", "_http._tcp.");
    settle();
    // Freed before the next case, since resolved_interfaces() looks at the live resolves of all
    // browsers and would mix the two.
    lanpeek_browser_free(browser);
  }
  EXPECT_EQ(events(), "");
}

// The long name has 26 characters, while IF_NAMESIZE on Linux is 16 with the terminator. In the
// last case both "lo" and the list are well formed, and it is their combination that is refused.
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
  // SetUp resets the double and nothing resets it between cases, so this one check covers the
  // whole loop.
  EXPECT_EQ(dnssd_double::created_count(Kind::Browse), 0u) << "nothing asked of the daemon";
}

// Also checks the flag on each registration it visits. Without it the daemon could rename one
// interface's registration by itself, and the service would carry different names on different
// links.
std::set<uint32_t> registered_interfaces() {
  std::set<uint32_t> out;
  for (const auto &r : dnssd_double::live_refs(Kind::Register)) {
    out.insert(r.interface_index);
    EXPECT_TRUE(r.flags & kDNSServiceFlagsNoAutoRename) << "the engine renames, not the client";
  }
  return out;
}

// Another interface of the test host than the loopback, or 0.
uint32_t other_interface() {
  struct if_nameindex *all = if_nameindex();
  uint32_t found = 0;
  // The array ends with an entry of index 0, and a failed if_nameindex gives null; either way
  // found stays 0 when there is nothing but the loopback.
  for (auto *p = all; p != nullptr && p->if_index != 0 && found == 0; ++p) {
    if (p->if_index != kInterface)
      found = p->if_index;
  }
  if_freenameindex(all);
  return found;
}

// Collects what a service's callback was told. Its address is the callback data, so it must
// outlive the service.
struct Told {
  std::vector<std::string> seen;
};

// The value-initialised options leave everything but the two lists at zero. The callback runs when
// context is iterated, so told stays empty until the test settles.
lanpeek_service *advertise_on(GMainContext *context, Told *told, const char *const *include,
                              const char *const *exclude, GError **error) {
  lanpeek_service_options o{};
  o.interfaces = include;
  o.exclude_interfaces = exclude;
  return lanpeek_service_new(
      "Cam", "_http._tcp", 80, nullptr, &o, context,
      [](lanpeek_service *, lanpeek_service_state state, const char *name, void *data) {
        // The state goes in as its number, so state 1 with the name Cam is kept as "1 Cam".
        static_cast<Told *>(data)->seen.push_back(std::to_string(state) + " " + name);
      },
      told, error);
}

TEST_F(HandlesTest, ServiceInterfaceListsChooseWhereItIsRegistered) {
  char lo[IF_NAMESIZE];
  ASSERT_NE(if_indextoname(kInterface, lo), nullptr);
  const char *only_lo[] = {lo, nullptr};
  // Unlike a browse, which matches 77777 by number as replies come, a registration needs the
  // interface to exist, so just the loopback is expected.
  const char *lo_and_gone[] = {lo, "77777", nullptr};
  struct Case {
    const char *what;
    const char *const *include;
    const char *const *exclude;
    std::set<uint32_t> registered;  // kGoneInterface: any but the loopback
  } cases[] = {
      {"one by name", only_lo, nullptr, {kInterface}},
      {"one that is there and one that is not", lo_and_gone, nullptr, {kInterface}},
      {"listed and left out", only_lo, only_lo, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Told told;
    GError *error = nullptr;
    lanpeek_service *s = advertise_on(context_, &told, c.include, c.exclude, &error);
    // Holds for the last case too: lists that leave no interface still give a service, one with no
    // registration.
    ASSERT_NE(s, nullptr) << error->message;
    // There is no settle before this check: the registrations must be open by the time
    // lanpeek_service_new returns.
    EXPECT_EQ(registered_interfaces(), c.registered);
    lanpeek_service_free(s);
  }
  // All but one: never the loopback, unless listed.
  Told told;
  lanpeek_service *s = advertise_on(context_, &told, nullptr, only_lo, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(registered_interfaces().count(kInterface), 0u);
  // Index 0 stands for any interface in DNS-SD and would bring the excluded loopback back in, so
  // the engine has to register interface by interface.
  EXPECT_EQ(registered_interfaces().count(0), 0u);
  lanpeek_service_free(s);
}

// Plays the daemon's side of a name conflict: both registrations are confirmed as Cam, one is then
// refused, and both must come back under one new name.
TEST_F(HandlesTest, RegistrationsOnSeveralInterfacesKeepOneName) {
  const uint32_t other = other_interface();
  if (other == 0)
    GTEST_SKIP() << "the test host has only the loopback";
  char lo[IF_NAMESIZE];
  ASSERT_NE(if_indextoname(kInterface, lo), nullptr);
  // The list points into this string, so it must stay alive as long as the list is used. An index
  // is written as decimal text.
  const std::string other_text = std::to_string(other);
  const char *both[] = {lo, other_text.c_str(), nullptr};
  Told told;
  lanpeek_service *s = advertise_on(context_, &told, both, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  // The parentheses keep the comma inside the braces from splitting the macro's arguments.
  ASSERT_EQ(registered_interfaces(), (std::set<uint32_t>{kInterface, other}));
  for (const auto &r : dnssd_double::live_refs(Kind::Register))
    dnssd_double::queue_register(r.ref, kDNSServiceFlagsAdd, 0, "Cam");
  settle();
  EXPECT_EQ(told.seen, std::vector<std::string>{"1 Cam"}) << "one name, told once";

  // Taken on one interface: both take the next name.
  const auto first = dnssd_double::live_refs(Kind::Register).front();
  // Just one of the two registrations gets the conflict. The other had Cam confirmed and must give
  // it up all the same.
  dnssd_double::queue_register(first.ref, 0, kDNSServiceErr_NameConflict, "Cam");
  settle();
  // Read afresh, because the earlier entries describe registrations under the old name. Exactly
  // two means none of those is left beside the new ones.
  const auto again = dnssd_double::live_refs(Kind::Register);
  ASSERT_EQ(again.size(), 2u);
  for (const auto &r : again) {
    EXPECT_EQ(r.name, "Cam (2)");
    dnssd_double::queue_register(r.ref, kDNSServiceFlagsAdd, 0, "Cam (2)");
  }
  settle();
  // A single entry was added: neither the conflict nor the second confirmation is told separately.
  EXPECT_EQ(told.seen, (std::vector<std::string>{"1 Cam", "2 Cam (2)"}));

  lanpeek_service_free(s);
  EXPECT_TRUE(dnssd_double::live_refs(Kind::Register).empty());
}

// "eth0" is a well-formed entry and is set in all three cases, so the refusal comes from what
// stands beside the list: a name, an index, or a domain outside local.
TEST_F(HandlesTest, BadServiceInterfaceListsAreRefused) {
  const char *eth[] = {"eth0", nullptr};
  struct Case {
    const char *what;
    const char *interface_name;
    uint32_t interface_index;
    const char *domain;
  } cases[] = {
      {"a name and a list", "lo", 0, nullptr},
      {"an index and a list", nullptr, kInterface, nullptr},
      {"a unicast domain", nullptr, 0, "example.org"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    lanpeek_service_options o{};
    o.interface_name = c.interface_name;
    o.interface_index = c.interface_index;
    o.domain = c.domain;
    o.exclude_interfaces = eth;
    GError *error = nullptr;
    EXPECT_EQ(lanpeek_service_new("Cam", "_http._tcp", 80, nullptr, &o, context_,
                                  [](lanpeek_service *, lanpeek_service_state, const char *,
                                     void *) {},
                                  nullptr, &error),
              nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT));
    g_error_free(error);
  }
  // Counts over all the cases, so a refusal has to come before the engine asks the daemon for a
  // registration.
  EXPECT_EQ(dnssd_double::created_count(Kind::Register), 0u);
}

}  // namespace
}  // namespace handles_test
