// SPDX-License-Identifier: MIT
// A handle that chooses its DNS-SD side: every call it makes carries that side's route bits,
// and a library that has one side only refuses the choice.
#include <lanpeek_dnssd_ext.h>

#include "handles_fixture.h"

namespace handles_test {
namespace {

constexpr DNSServiceFlags kRouteBits = LANPEEK_DNSSD_ROUTE_DAEMON | LANPEEK_DNSSD_ROUTE_ENGINE;

lanpeek_browser *new_browser(GMainContext *context, int backend, GError **error) {
  lanpeek_browser_options o;
  lanpeek_browser_options_init(&o);
  o.type = "_http._tcp";
  o.backend = backend;
  return lanpeek_browser_new(
      &o, context, [](lanpeek_browser *, lanpeek_event, const lanpeek_peer *, void *) {}, nullptr,
      error);
}

lanpeek_service *new_service(GMainContext *context, int backend, GError **error) {
  lanpeek_service_options o{};
  o.backend = backend;
  return lanpeek_service_new(
      "Cam", "_http._tcp", 8080, nullptr, &o, context,
      [](lanpeek_service *, lanpeek_service_state, const char *, void *) {}, nullptr, error);
}

TEST_F(HandlesTest, ABackendChoiceGoesWithEveryCallOfTheHandle) {
  dnssd_double::set_routes(true);
  const struct {
    int backend;
    DNSServiceFlags route;
  } cases[] = {
      {LANPEEK_BACKEND_AUTO, 0},
      {LANPEEK_BACKEND_DAEMON, LANPEEK_DNSSD_ROUTE_DAEMON},
      {LANPEEK_BACKEND_ENGINE, LANPEEK_DNSSD_ROUTE_ENGINE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.backend);
    GError *error = nullptr;
    lanpeek_browser *browser = new_browser(context_, c.backend, &error);
    ASSERT_NE(browser, nullptr) << error->message;
    browsers_.push_back(browser);
    const auto browse = dnssd_double::last_ref(Kind::Browse);
    EXPECT_EQ(browse.flags & kRouteBits, c.route);
    // Its resolve and address query too; a host another browse asks about on another side
    // gets a query of its own.
    announce(browse.ref, "cam-" + std::to_string(c.backend), "h.local.",
             {"macaddress=021a2b3c4d5e"});
    const auto resolve = dnssd_double::last_ref(Kind::Resolve);
    EXPECT_EQ(resolve.flags & kRouteBits, c.route);
    const auto query = dnssd_double::last_ref(Kind::AddrInfo);
    EXPECT_EQ(query.name, "h.local.");
    EXPECT_EQ(query.flags & kRouteBits, c.route);

    lanpeek_service *service = new_service(context_, c.backend, &error);
    ASSERT_NE(service, nullptr) << error->message;
    EXPECT_EQ(dnssd_double::last_ref(Kind::Register).flags & kRouteBits, c.route);
    lanpeek_service_free(service);
  }
  // One A and one AAAA query for each side.
  EXPECT_EQ(dnssd_double::live_refs(Kind::AddrInfo).size(), 6u);
}

TEST_F(HandlesTest, ABackendChoiceIsRefusedWhereItCannotBeHonoured) {
  const struct {
    bool routes;
    int backend;
  } cases[] = {
      {false, LANPEEK_BACKEND_DAEMON},  // one side only: nothing to choose
      {false, LANPEEK_BACKEND_ENGINE},
      {true, 3},
      {true, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.backend);
    dnssd_double::set_routes(c.routes);
    GError *error = nullptr;
    EXPECT_EQ(new_browser(context_, c.backend, &error), nullptr);
    EXPECT_TRUE(g_error_matches(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT));
    g_clear_error(&error);
    EXPECT_EQ(new_service(context_, c.backend, &error), nullptr);
    EXPECT_TRUE(g_error_matches(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT));
    g_clear_error(&error);
  }
  EXPECT_EQ(dnssd_double::created_count(Kind::Browse), 0u);
  EXPECT_EQ(dnssd_double::created_count(Kind::Register), 0u);
}

}  // namespace
}  // namespace handles_test
