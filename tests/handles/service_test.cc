// SPDX-License-Identifier: MIT
// Service handles on the DNS-SD double: states told to the caller, TXT updates in place,
// renames and conflicts, and the registration restored after the daemon returns.
#include "engine/engine.h"
#include "handles_fixture.h"
#include "lanpeek_update.h"

namespace handles_test {
namespace {

struct States {
  std::vector<std::pair<lanpeek_service_state, std::string>> seen;
  std::string text() const {
    static const char *names[] = {"?", "REGISTERED", "RENAMED", "CONFLICT", "DOWN"};
    std::string out;
    for (const auto &[state, name] : seen)
      out += (out.empty() ? "" : ", ") + std::string(names[state]) + "(" + name + ")";
    return out;
  }
};

class ServiceTest : public HandlesTest {
 protected:
  void TearDown() override {
    for (lanpeek_service *s : services_) lanpeek_service_free(s);
    HandlesTest::TearDown();
  }
  lanpeek_service *advertise(const char *name, bool no_rename = false,
                             std::vector<const char *> txt = {"macaddress=021a2b3c4d5e"}) {
    txt.push_back(nullptr);
    lanpeek_service_options o{};
    o.no_rename = no_rename;
    GError *error = nullptr;
    lanpeek_service *s = lanpeek_service_new(
        name, "_http._tcp", 8080, txt.data(), &o, context_,
        [](lanpeek_service *, lanpeek_service_state state, const char *n, void *data) {
          static_cast<States *>(data)->seen.emplace_back(state, n);
        },
        &states_, &error);
    EXPECT_NE(s, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    if (s)
      services_.push_back(s);
    return s;
  }
  static dnssd_double::RefInfo registration() { return dnssd_double::last_ref(Kind::Register); }

  States states_;
  std::vector<lanpeek_service *> services_;
};

TEST_F(ServiceTest, RegistersAnyPortAndUpdatesTxtInPlace) {
  lanpeek_service *s = advertise("Cam");
  const auto r = registration();
  EXPECT_EQ(r.name, "Cam");
  EXPECT_EQ(ntohs(r.port), 8080);
  EXPECT_EQ(r.flags, 0u);
  dnssd_double::queue_register(r.ref, kDNSServiceFlagsAdd, 0);
  settle();
  EXPECT_EQ(states_.text(), "REGISTERED(Cam)");

  const char *txt[] = {"macaddress=021a2b3c4d5e", "fw=2", nullptr};
  ASSERT_TRUE(lanpeek_service_set_txt(s, txt, nullptr));
  const auto after = registration();
  EXPECT_EQ(after.ref, r.ref) << "no withdrawal";
  EXPECT_EQ(after.txt_updates, 1);
  EXPECT_EQ(after.txt, dnssd_double::txt({"macaddress=021a2b3c4d5e", "fw=2"}));
  EXPECT_EQ(dnssd_double::created_count(Kind::Register), 1u);

  const std::string big = "k=" + std::string(254, 'v');
  const char *bad[] = {big.c_str(), nullptr};
  GError *error = nullptr;
  EXPECT_FALSE(lanpeek_service_set_txt(s, bad, &error));
  EXPECT_TRUE(g_error_matches(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT));
  g_clear_error(&error);
  EXPECT_EQ(registration().txt_updates, 1) << "a refused record changes nothing";

  // One the client refuses is not what the next registration carries either.
  const char *refused[] = {"fw=9", nullptr};
  dnssd_double::fail_next_update(kDNSServiceErr_NoMemory);
  EXPECT_FALSE(lanpeek_service_set_txt(s, refused, &error));
  EXPECT_NE(error, nullptr);
  g_clear_error(&error);
  dnssd_double::hang_up(registration().ref);
  ASSERT_TRUE(dnssd_double::wait_until([] { return dnssd_double::live_refs().empty(); }));
  settle();  // the ref goes before the engine arms its retry: the clock must not move sooner
  manual_clock::advance_s(3);
  ASSERT_NE(registration().ref, nullptr);
  EXPECT_EQ(registration().txt, dnssd_double::txt({"macaddress=021a2b3c4d5e", "fw=2"}));
}

TEST_F(ServiceTest, NameConflictRenamesOrFails) {
  // Renamed by us after a conflict reply.
  advertise("Cam");
  dnssd_double::queue_register(registration().ref, 0, kDNSServiceErr_NameConflict);
  settle();
  EXPECT_EQ(registration().name, "Cam (2)");
  dnssd_double::queue_register(registration().ref, kDNSServiceFlagsAdd, 0);
  settle();
  EXPECT_EQ(states_.text(), "RENAMED(Cam (2))");

  // Renamed by a client that does it itself and reports the name it took.
  advertise("Door (9)");
  dnssd_double::queue_register(registration().ref, kDNSServiceFlagsAdd, 0, "Door (10)");
  settle();
  EXPECT_EQ(states_.text(), "RENAMED(Cam (2)), RENAMED(Door (10))");

  // The fail policy asks the client not to rename and withdraws on a conflict.
  advertise("Gate", true);
  EXPECT_EQ(registration().flags, static_cast<DNSServiceFlags>(kDNSServiceFlagsNoAutoRename));
  const size_t live = dnssd_double::live_refs(Kind::Register).size();
  dnssd_double::queue_register(registration().ref, 0, kDNSServiceErr_NameConflict);
  settle();
  EXPECT_EQ(states_.text(), "RENAMED(Cam (2)), RENAMED(Door (10)), CONFLICT(Gate)");
  EXPECT_EQ(dnssd_double::live_refs(Kind::Register).size(), live - 1);
}

TEST_F(ServiceTest, RenameKeepsLongNamesWithinTheLimitAndValid) {
  const std::string name = std::string(58, 'a') + "\xC3\xA9" + "b";  // 61 bytes, an é at 58
  advertise(name.c_str());
  dnssd_double::queue_register(registration().ref, 0, kDNSServiceErr_NameConflict);
  settle();
  const std::string renamed = registration().name;
  EXPECT_EQ(renamed, std::string(58, 'a') + " (2)");
  EXPECT_TRUE(g_utf8_validate(renamed.c_str(), -1, nullptr));
}

TEST_F(ServiceTest, DaemonLossIsToldAndTheServiceComesBackWithItsLatestTxt) {
  lanpeek_service *s = advertise("Cam");
  dnssd_double::queue_register(registration().ref, kDNSServiceFlagsAdd, 0);
  settle();
  dnssd_double::hang_up(registration().ref);
  ASSERT_TRUE(dnssd_double::wait_until([] { return dnssd_double::live_refs().empty(); }));
  settle();
  const char *txt[] = {"fw=3", nullptr};
  ASSERT_TRUE(lanpeek_service_set_txt(s, txt, nullptr));
  dnssd_double::fail_next_call(Kind::Register, kDNSServiceErr_ServiceNotRunning);
  manual_clock::advance_s(1);
  EXPECT_TRUE(dnssd_double::live_refs(Kind::Register).empty());
  manual_clock::advance_s(2);
  ASSERT_NE(registration().ref, nullptr);
  EXPECT_EQ(registration().txt, dnssd_double::txt({"fw=3"}));
  dnssd_double::queue_register(registration().ref, kDNSServiceFlagsAdd, 0);
  settle();
  EXPECT_EQ(states_.text(), "REGISTERED(Cam), DOWN(Cam), REGISTERED(Cam)");
}

// A service of another host carries that host's address (and a TTL of its own) into every
// registration, the first and those after a loss; what cannot be published is refused up front.
TEST_F(ServiceTest, AnotherHostsAddressGoesWithEveryRegistrationOrIsRefused) {
  struct Case {
    const char *host, *address, *domain;
    uint32_t ttl;
  };
  const Case refused[] = {
      {nullptr, "198.18.0.9", nullptr, 0},           // an address with no host to have it
      {"sensor-7.local", "198.18.0.300", nullptr, 0},  // not an address
      {"sensor-7.local", "sensor-7", nullptr, 0},
      {"sensor-7.local", "198.18.0.9", "example.com.", 0},  // a unicast domain's registration
      {nullptr, nullptr, "example.com.", 60},
  };
  const auto callback = [](lanpeek_service *, lanpeek_service_state, const char *, void *) {};
  for (const Case &c : refused) {
    lanpeek_service_options o{};
    o.host = c.host;
    o.address = c.address;
    o.domain = c.domain;
    o.ttl = c.ttl;
    GError *error = nullptr;
    EXPECT_EQ(lanpeek_service_new("Cam", "_http._tcp", 80, nullptr, &o, context_, callback,
                                  nullptr, &error),
              nullptr)
        << c.address;
    EXPECT_TRUE(g_error_matches(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT))
        << c.address;
    g_clear_error(&error);
  }
  EXPECT_EQ(dnssd_double::created_count(Kind::Register), 0u);

  for (const char *address : {"198.18.0.9", "2001:db8::9"}) {
    lanpeek_service_options o{};
    o.host = "sensor-7.local";
    o.address = address;
    o.ttl = 60;
    GError *error = nullptr;
    lanpeek_service *s = lanpeek_service_new("Cam", "_http._tcp", 80, nullptr, &o, context_,
                                             callback, nullptr, &error);
    ASSERT_NE(s, nullptr) << error->message;
    services_.push_back(s);
    EXPECT_EQ(registration().host, "sensor-7.local");
    EXPECT_EQ(registration().address, address);
    EXPECT_EQ(registration().ttl, 60u);
  }
  dnssd_double::hang_up(registration().ref);
  ASSERT_TRUE(dnssd_double::wait_until([] { return dnssd_double::live_refs().size() == 1; }));
  settle();
  manual_clock::advance_s(1);
  ASSERT_TRUE(dnssd_double::wait_until([] { return dnssd_double::live_refs().size() == 2; }));
  EXPECT_EQ(registration().address, "2001:db8::9") << "the retry publishes the address too";
  EXPECT_EQ(registration().ttl, 60u);
}

// The client's word that the daemon is back ends every back-off at once: a browser and a
// service that have waited through a few failed retries start again without the clock moving.
TEST_F(ServiceTest, DaemonBackEndsTheBackOffOfBrowsesAndServices) {
  browse();
  advertise("Cam");
  dnssd_double::queue_register(registration().ref, kDNSServiceFlagsAdd, 0);
  settle();
  EXPECT_EQ(dnssd_double::daemon_back_subscribers(), 1u) << "one for the engine";
  dnssd_double::daemon_back();  // nothing waits: nothing is asked again
  settle();
  EXPECT_EQ(dnssd_double::created_count(Kind::Browse), 1u);
  EXPECT_EQ(dnssd_double::created_count(Kind::Register), 1u);

  dnssd_double::hang_up(dnssd_double::last_ref(Kind::Browse).ref);
  dnssd_double::hang_up(registration().ref);
  ASSERT_TRUE(dnssd_double::wait_until([] { return dnssd_double::live_refs().empty(); }));
  settle();
  dnssd_double::fail_next_call(Kind::Browse, kDNSServiceErr_ServiceNotRunning, 2);
  dnssd_double::fail_next_call(Kind::Register, kDNSServiceErr_ServiceNotRunning, 2);
  manual_clock::advance_s(1);
  manual_clock::advance_s(2);  // both wait 4 s now
  settle();
  EXPECT_TRUE(dnssd_double::live_refs().empty());
  EXPECT_EQ(manual_clock::pending_with_interval_ms(4000), 2u);

  dnssd_double::daemon_back();
  ASSERT_TRUE(dnssd_double::wait_until([] {
    return dnssd_double::live_refs(Kind::Browse).size() == 1 &&
           dnssd_double::live_refs(Kind::Register).size() == 1;
  }));
  EXPECT_EQ(manual_clock::pending_with_interval_ms(4000), 0u) << "the back-off timers are gone";
  dnssd_double::queue_register(registration().ref, kDNSServiceFlagsAdd, 0);
  settle();
  EXPECT_EQ(events(), "DOWN, UP");
  EXPECT_EQ(states_.text(), "REGISTERED(Cam), DOWN(Cam), REGISTERED(Cam)");
}

// A service takes a subtype in its type and more in its options, by the rule browsers use;
// the registration carries them all in dns_sd.h's form, each once.
TEST_F(ServiceTest, SubtypesGoWithTheRegistration) {
  auto cb = [](lanpeek_service *, lanpeek_service_state, const char *, void *) {};
  const struct {
    const char *type;
    std::vector<const char *> subtypes;
    const char *regtype;  // nullptr: refused
  } cases[] = {
      {"_kelo-video._tcp", {}, "_kelo-video._tcp"},
      {"_kelo-video._TCP", {"_sub1", "_sub2"}, "_kelo-video._TCP,_sub1,_sub2"},
      {"_sub1._sub._kelo-video._tcp", {"_SUB1", "_sub2"}, "_kelo-video._tcp,_sub1,_sub2"},
      {"_kelo-video._tcp", {"sub1"}, nullptr},
      {"_kelo-video._tcp", {"_a,b"}, nullptr},
      {"_kelo-video._tcp", {"_a.b"}, nullptr},
      {"_kelo-video", {"_sub1"}, nullptr},
  };
  for (const auto &c : cases) {
    std::vector<const char *> subtypes = c.subtypes;
    subtypes.push_back(nullptr);
    lanpeek_service_options o{};
    o.subtypes = c.subtypes.empty() ? nullptr : subtypes.data();
    GError *error = nullptr;
    lanpeek_service *s =
        lanpeek_service_new("Cam", c.type, 80, nullptr, &o, context_, cb, nullptr, &error);
    EXPECT_EQ(s != nullptr, c.regtype != nullptr) << c.type;
    if (s == nullptr) {
      EXPECT_TRUE(g_error_matches(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT));
      g_clear_error(&error);
      continue;
    }
    EXPECT_EQ(dnssd_double::last_ref(Kind::Register).regtype, c.regtype);
    lanpeek_service_free(s);
  }
  std::vector<std::string> many;
  std::vector<const char *> list;
  for (int i = 0; i < 33; ++i) many.push_back("_s" + std::to_string(i));
  for (const std::string &sub : many) list.push_back(sub.c_str());
  list.push_back(nullptr);
  lanpeek_service_options o{};
  o.subtypes = list.data();
  GError *error = nullptr;
  EXPECT_EQ(
      lanpeek_service_new("Cam", "_http._tcp", 80, nullptr, &o, context_, cb, nullptr, &error),
      nullptr);
  EXPECT_TRUE(g_error_matches(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT));
  g_clear_error(&error);
}

TEST_F(ServiceTest, BadArgumentsAndMissingDaemonAreClearErrors) {
  const std::string long_name(64, 'n');
  const std::string long_item = "k=" + std::string(254, 'v');
  struct Case {
    const char *name;
    const char *type;
    const char *item;
    const char *interface_name;
    int code;
  } cases[] = {
      {long_name.c_str(), "_http._tcp", nullptr, nullptr, LANPEEK_ERROR_INVALID_ARGUMENT},
      {"", "_http._tcp", nullptr, nullptr, LANPEEK_ERROR_INVALID_ARGUMENT},
      {"ok", "http", nullptr, nullptr, LANPEEK_ERROR_INVALID_ARGUMENT},
      {"ok", "_http._tcp", long_item.c_str(), nullptr, LANPEEK_ERROR_INVALID_ARGUMENT},
      {"ok", "_http._tcp", nullptr, "no-such-if0", LANPEEK_ERROR_INTERFACE_UNKNOWN},
  };
  auto cb = [](lanpeek_service *, lanpeek_service_state, const char *, void *) {};
  for (const Case &c : cases) {
    const char *txt[] = {c.item, nullptr};
    lanpeek_service_options o{};
    o.interface_name = c.interface_name;
    GError *error = nullptr;
    EXPECT_EQ(lanpeek_service_new(c.name, c.type, 80, txt, &o, context_, cb, nullptr, &error),
              nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, LANPEEK_ERROR, c.code)) << error->message;
    g_error_free(error);
  }
  dnssd_double::fail_next_call(Kind::Register, kDNSServiceErr_ServiceNotRunning);
  GError *error = nullptr;
  EXPECT_EQ(
      lanpeek_service_new("ok", "_http._tcp", 80, nullptr, nullptr, context_, cb, nullptr, &error),
      nullptr);
  EXPECT_TRUE(g_error_matches(error, LANPEEK_ERROR, LANPEEK_ERROR_DAEMON_NOT_RUNNING));
  g_clear_error(&error);
}

// A unicast registration refused before anything is sent; the mDNS daemon is never asked.
TEST_F(ServiceTest, UnicastRegistrationsWithBadOptionsAreRefusedAtOnce) {
  auto cb = [](lanpeek_service *, lanpeek_service_state, const char *, void *) {};
  const char *bad_server[] = {"not an address", nullptr};
  struct Case {
    const char *domain, *key_name, *key_secret;
    const char *const *servers;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr},    // update options need a unicast domain
      {"local.", nullptr, nullptr, nullptr},   // so does "local."
      {"site.test", "k", nullptr, nullptr},    // a key name without its secret
      {"site.test", nullptr, "c2VjcmV0", nullptr},
      {"site.test", "k", "s3cr!t", nullptr},
      {"site.test", "a..b", "c2VjcmV0", nullptr},
      {"site.test", nullptr, nullptr, bad_server},
  };
  const size_t calls = dnssd_double::created_count(Kind::Register);
  for (const Case &c : cases) {
    lanpeek_service_options o{};
    o.domain = c.domain;
    lanpeek_update_options u{};
    u.key_name = c.key_name;
    u.key_secret = c.key_secret;
    u.servers = c.servers;
    GError *error = nullptr;
    EXPECT_EQ(lanpeek_service_new_with_update("ok", "_http._tcp", 80, nullptr, &o, &u, context_,
                                              cb, nullptr, &error),
              nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT))
        << error->message;
    if (c.key_secret != nullptr) {
      EXPECT_EQ(strstr(error->message, c.key_secret), nullptr) << error->message;
    }
    g_error_free(error);
  }
  EXPECT_EQ(dnssd_double::created_count(Kind::Register), calls);
}

}  // namespace
}  // namespace handles_test
