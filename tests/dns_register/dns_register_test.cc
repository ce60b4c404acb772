// SPDX-License-Identifier: MIT
#include "dns_register.h"

#include <dns_sd.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dns_register_internal.h"
#include "dnssd_double.h"
#include "log_capture.h"
#include "manual_clock.h"

namespace {

using dnssd_double::Kind;
using dnssd_double::RefInfo;
using dnssd_double::wait_until;
using log_capture::kUserLevel;

constexpr const char kType[] = "_kelo-http._tcp";

// The test links with --wrap=DNSServiceProcessResult, so that a test can make the call that
// delivered a reply report an error as well, as a client library may for a ref that the reply
// handler deallocated.
std::atomic<DNSServiceErrorType> s_process_error_after_delivery{kDNSServiceErr_NoError};

}  // namespace

extern "C" DNSServiceErrorType __real_DNSServiceProcessResult(DNSServiceRef ref);
extern "C" DNSServiceErrorType __wrap_DNSServiceProcessResult(DNSServiceRef ref) {
  const DNSServiceErrorType error = __real_DNSServiceProcessResult(ref);
  const DNSServiceErrorType forced =
      s_process_error_after_delivery.exchange(kDNSServiceErr_NoError);
  return forced != kDNSServiceErr_NoError ? forced : error;
}

namespace {

// TXT record of a registration: key -> value, std::nullopt for a bare key.
std::map<std::string, std::optional<std::string>> txt_items(const std::vector<uint8_t> &bytes) {
  std::map<std::string, std::optional<std::string>> items;
  const auto len = static_cast<uint16_t>(bytes.size());
  for (uint16_t i = 0; i < TXTRecordGetCount(len, bytes.data()); ++i) {
    char key[256];
    uint8_t value_len = 0;
    const void *value = nullptr;
    if (TXTRecordGetItemAtIndex(len, bytes.data(), i, sizeof key, key, &value_len, &value) !=
        kDNSServiceErr_NoError) {
      ADD_FAILURE() << "malformed TXT item " << i;
      continue;
    }
    items[key] =
        value ? std::optional<std::string>(std::string(static_cast<const char *>(value), value_len))
              : std::nullopt;
  }
  return items;
}

// Threads of this process whose kernel name is the advertisement thread's, as far as it fits.
size_t advertisement_threads() {
  size_t count = 0;
  g_autoptr(GDir) dir = g_dir_open("/proc/self/task", 0, nullptr);
  while (const char *tid = dir ? g_dir_read_name(dir) : nullptr) {
    g_autofree char *path = g_strdup_printf("/proc/self/task/%s/comm", tid);
    g_autofree char *comm = nullptr;
    if (g_file_get_contents(path, &comm, nullptr, nullptr)) {
      count += g_strcmp0(g_strstrip(comm), "lanpeek-registe") == 0;
    }
  }
  return count;
}

size_t open_descriptors() {
  size_t count = 0;
  g_autoptr(GDir) dir = g_dir_open("/proc/self/fd", 0, nullptr);
  while (dir && g_dir_read_name(dir)) ++count;
  return count;
}

RefInfo live_register_ref(const std::string &name) {
  for (const auto &info : dnssd_double::live_refs(Kind::Register)) {
    if (info.name == name)
      return info;
  }
  return {};
}

class DnsRegisterTest : public testing::Test {
 protected:
  void SetUp() override {
    dnssd_double::reset();
    manual_clock::enable();
    log_capture::clear();
  }

  void TearDown() override {
    for (const auto &name : names_) dns_stop_service(name.c_str(), kType);
    EXPECT_FALSE(dns_register_has_context());
    EXPECT_TRUE(dnssd_double::live_refs().empty());
    EXPECT_EQ(manual_clock::pending(), 0u);
    EXPECT_FALSE(log_capture::contains_text("was not found when attempting to remove it"))
        << log_capture::dump();
    manual_clock::disable();
    dnssd_double::reset();
  }

  // Registers name (to be stopped at teardown) and returns the result.
  int add(const std::string &name, const char *mac = nullptr, const char *product = nullptr,
          GHashTable *txt = nullptr) {
    names_.push_back(name);
    return dns_register_service(name.c_str(), kType, mac, product, txt);
  }

  // The live registration of name, after asserting there is exactly one.
  RefInfo only_ref(const std::string &name) {
    size_t count = 0;
    for (const auto &info : dnssd_double::live_refs(Kind::Register)) count += info.name == name;
    EXPECT_EQ(count, 1u) << name;
    return live_register_ref(name);
  }

  void confirm(const std::string &name) {
    dnssd_double::queue_register(only_ref(name).ref, 0, kDNSServiceErr_NoError, name, kType);
    ASSERT_TRUE(wait_until([&] { return dns_register_service_done(name.c_str(), kType) == 1; }));
  }

  // Retrying: nothing registered with the daemon, one timer of a second armed.
  void expect_retrying(const std::string &name) {
    EXPECT_TRUE(wait_until([&] { return manual_clock::pending() == 1; }));
    EXPECT_EQ(manual_clock::pending_with_interval_ms(1000), 1u);
    EXPECT_EQ(live_register_ref(name).ref, nullptr);
    EXPECT_EQ(dns_register_service_done(name.c_str(), kType), 0);
  }

  std::vector<std::string> names_;
};

TEST_F(DnsRegisterTest, MacAddressIsNormalisedOrRefused) {
  struct Case {
    const char *mac;
    const char *expected;  // nullptr: refused
  };
  const Case cases[] = {
      {"02:1a:2B:3c:4D:5e", "021A2B3C4D5E"},
      {"021a2b3c4d5e", "021A2B3C4D5E"},
      {":02:1a2b::3c4d5e:::", "021A2B3C4D5E"},
      {"021a2b3c4d5e and more", "021A2B3C4D5E"},
      {"021a2b3c4d5e-ff", "021A2B3C4D5E"},
      {"021a2b3c4d5e0", nullptr},
      {"021a2b3c4d5", nullptr},
      {"02-1a-2b-3c-4d-5e", nullptr},
      {"02:1a:2b:3c:4d:5g", nullptr},
      {"", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mac);
    if (c.expected == nullptr) {
      EXPECT_EQ(dns_register_service("dev", kType, c.mac, nullptr, nullptr), -1);
      EXPECT_FALSE(dns_register_has_context());
      continue;
    }
    ASSERT_EQ(add("dev", c.mac), 0);
    EXPECT_EQ(txt_items(only_ref("dev").txt)["macaddress"], c.expected);
    EXPECT_EQ(dns_stop_service("dev", kType), 0);
  }
  EXPECT_EQ(dnssd_double::created_count(Kind::Register), 5u);
}

TEST_F(DnsRegisterTest, RegistersOnPort80EverywhereWithTheBuiltTxtRecord) {
  g_autoptr(GHashTable) txt = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(txt, const_cast<char *>("bare"), nullptr);
  g_hash_table_insert(txt, const_cast<char *>("empty"), const_cast<char *>(""));
  g_hash_table_insert(txt, const_cast<char *>("macaddress"), const_cast<char *>("caller"));
  g_hash_table_insert(txt, const_cast<char *>("product"), const_cast<char *>("caller"));
  ASSERT_EQ(add("cam", "02:1a:2b:3c:4d:5e", "kelo-cam", txt), 0);

  const RefInfo info = only_ref("cam");
  EXPECT_EQ(info.regtype, kType);
  EXPECT_EQ(info.port, htons(80));
  EXPECT_EQ(info.interface_index, 0u);
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(info.domain, "");
  EXPECT_EQ(info.host, "");
  using Items = std::map<std::string, std::optional<std::string>>;
  EXPECT_EQ(txt_items(info.txt), (Items{{"bare", std::nullopt},
                                        {"empty", ""},
                                        {"macaddress", "021A2B3C4D5E"},
                                        {"product", "kelo-cam"}}));
  EXPECT_TRUE(log_capture::contains(G_LOG_LEVEL_INFO, "Service cam._kelo-http._tcp registered"));
  EXPECT_EQ(dns_register_service_done("cam", kType), 0);
}

TEST_F(DnsRegisterTest, CallerEntriesStayAsWrittenWithoutArgumentsAndNoTableGivesEmptyRecord) {
  g_autoptr(GHashTable) txt = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(txt, const_cast<char *>("macaddress"), const_cast<char *>("aa:bb"));
  ASSERT_EQ(add("a", nullptr, nullptr, txt), 0);
  EXPECT_EQ(txt_items(only_ref("a").txt)["macaddress"], "aa:bb");

  ASSERT_EQ(add("b"), 0);
  EXPECT_TRUE(only_ref("b").txt.empty());
}

TEST_F(DnsRegisterTest, RefusedTxtEntriesFailTheCallButEveryEntryIsTried) {
  const std::string v1("v"), v253(253, 'v'), v255(255, 'v'), v256(256, 'v');
  struct Case {
    const char *key;
    const std::string &value;
    const char *warning;  // nullptr: accepted
  };
  // One length byte covers "key=value": with a one-letter key 253 bytes of value fit, and a
  // value of 255 passes the length check but not the record.
  const Case cases[] = {
      {"k", v253, nullptr},
      {"k", v255, "Failed to set record (k: %s), error:-65549"},
      {"k", v256, "Value length bigger than 255 for key:k"},
      {"a=b", v1, "Failed to set record (a=b: v), error:-65549"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value.size()));
    // A name of its own per case: replacing a service would pause for half a second.
    const std::string name = "t" + std::to_string(i);
    log_capture::clear();
    g_autoptr(GHashTable) txt = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(txt, const_cast<char *>(c.key), const_cast<char *>(c.value.c_str()));
    const bool accepted = c.warning == nullptr;
    if (!accepted) {
      g_hash_table_insert(txt, const_cast<char *>("long2"), const_cast<char *>(v256.c_str()));
    }
    ASSERT_EQ(add(name, nullptr, nullptr, txt), accepted ? 0 : -1);
    if (accepted) {
      EXPECT_EQ(txt_items(only_ref(name).txt)[c.key], c.value);
      continue;
    }
    std::string warning = c.warning;
    if (auto at = warning.find("%s"); at != std::string::npos)
      warning.replace(at, 2, c.value);
    EXPECT_TRUE(log_capture::contains(G_LOG_LEVEL_WARNING, warning)) << log_capture::dump();
    EXPECT_TRUE(
        log_capture::contains(G_LOG_LEVEL_WARNING, "Value length bigger than 255 for key:long2"));
    EXPECT_EQ(live_register_ref(name).ref, nullptr);
  }
  EXPECT_EQ(dnssd_double::created_count(Kind::Register), 1u);
}

// A failure that leaves nothing registered takes the thread and its descriptors down at once,
// not at some later dns_stop_service: a first registration refused, and a re-registration of
// the only service refused.
TEST_F(DnsRegisterTest, FailedRegistrationWithNothingRegisteredLeavesNoThread) {
  // GLib keeps a descriptor or two of its own from the first context on, for good.
  ASSERT_EQ(dns_register_service("warm-up", kType, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(dns_stop_service("warm-up", kType), 0);
  const size_t fds_before = open_descriptors();
  dnssd_double::fail_next_call(Kind::Register, kDNSServiceErr_ServiceNotRunning);
  EXPECT_EQ(dns_register_service("x", kType, nullptr, nullptr, nullptr), -1);
  EXPECT_TRUE(log_capture::contains(G_LOG_LEVEL_WARNING,
                                    "Failed to register service x._kelo-http._tcp, error -65563"));
  EXPECT_FALSE(dns_register_has_context());
  // A joined thread can stay listed in /proc for a moment.
  EXPECT_TRUE(wait_until([] { return advertisement_threads() == 0; }));
  EXPECT_EQ(open_descriptors(), fds_before);
  // A failed start is the caller's to handle: nothing retries it.
  EXPECT_EQ(manual_clock::pending(), 0u);
  EXPECT_EQ(dns_stop_service("x", kType), -1);

  // A TXT record that cannot be built is a failure before any start.
  const std::string too_long(256, 'v');
  g_autoptr(GHashTable) txt = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(txt, const_cast<char *>("k"), const_cast<char *>(too_long.c_str()));
  EXPECT_EQ(dns_register_service("z", kType, nullptr, nullptr, txt), -1);
  EXPECT_FALSE(dns_register_has_context());
  EXPECT_EQ(open_descriptors(), fds_before);

  // A refused re-registration keeps the working service, which comes back through the retry;
  // the thread goes with the stop.
  ASSERT_EQ(add("y"), 0);
  dnssd_double::fail_next_call(Kind::Register, kDNSServiceErr_BadParam);
  EXPECT_EQ(dns_register_service("y", kType, nullptr, nullptr, nullptr), -1);
  EXPECT_TRUE(dns_register_has_context());
  EXPECT_EQ(dns_stop_service("y", kType), 0);
  EXPECT_FALSE(dns_register_has_context());
  EXPECT_TRUE(wait_until([] { return advertisement_threads() == 0; }));
  EXPECT_EQ(open_descriptors(), fds_before);
}

TEST_F(DnsRegisterTest, FailedRegistrationBesideAnotherServiceKeepsTheContext) {
  ASSERT_EQ(add("kept"), 0);
  dnssd_double::fail_next_call(Kind::Register, kDNSServiceErr_BadParam);
  EXPECT_EQ(dns_register_service("x", kType, nullptr, nullptr, nullptr), -1);
  EXPECT_TRUE(dns_register_has_context());
  // The thread names itself once it runs.
  EXPECT_TRUE(wait_until([] { return advertisement_threads() == 1; }));
  EXPECT_NE(live_register_ref("kept").ref, nullptr);
}

TEST_F(DnsRegisterTest, ArgumentChecksAndCallsWithoutContext) {
  EXPECT_EQ(dns_register_service(nullptr, kType, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(dns_register_service("n", nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_FALSE(dns_register_has_context());
  EXPECT_EQ(dns_register_service_done("n", kType), 0);
  EXPECT_EQ(dns_stop_service(nullptr, kType), -1);
  EXPECT_EQ(dns_stop_service("n", nullptr), -1);
  EXPECT_EQ(dns_stop_service("n", kType), -1);
  EXPECT_TRUE(log_capture::entries().empty()) << log_capture::dump();

  ASSERT_EQ(add("n"), 0);
  confirm("n");
  EXPECT_EQ(dns_register_service_done(nullptr, kType), 0);
  EXPECT_EQ(dns_register_service_done("n", "_other._tcp"), 0);
}

TEST_F(DnsRegisterTest, TwoServicesShareOneThreadThatEndsWithTheLast) {
  ASSERT_EQ(add("one"), 0);
  ASSERT_EQ(add("two"), 0);
  confirm("one");
  confirm("two");
  EXPECT_TRUE(wait_until([] { return advertisement_threads() == 1; }));

  EXPECT_EQ(dns_stop_service("one", kType), 0);
  EXPECT_TRUE(log_capture::contains(G_LOG_LEVEL_INFO, "Service one._kelo-http._tcp stopped"));
  EXPECT_TRUE(dns_register_has_context());
  EXPECT_EQ(dns_register_service_done("two", kType), 1);
  // The thread still serves the remaining service.
  dnssd_double::queue_register(only_ref("two").ref, 0, kDNSServiceErr_NameConflict, "two", kType);
  expect_retrying("two");
  manual_clock::advance_s(1);
  confirm("two");

  EXPECT_EQ(dns_stop_service("two", kType), 0);
  EXPECT_FALSE(dns_register_has_context());
  // A joined thread can stay listed in /proc for a moment (under qemu-user it does).
  EXPECT_TRUE(wait_until([] { return advertisement_threads() == 0; }));
  EXPECT_TRUE(
      log_capture::contains(G_LOG_LEVEL_DEBUG, "last item, cleaning up register process..."));
  const size_t logged = log_capture::entries().size();
  EXPECT_EQ(dns_stop_service("two", kType), -1);
  EXPECT_EQ(log_capture::entries().size(), logged);

  // A later registration brings up a fresh context.
  ASSERT_EQ(add("three"), 0);
  confirm("three");
}

// The client library renames a service whose name is taken; the caller's name still answers.
TEST_F(DnsRegisterTest, RenamedServiceIsConfirmedUnderTheCallersName) {
  ASSERT_EQ(add("dev"), 0);
  g_autofree char *unconfirmed = lanpeek_dns_register_service_name("dev", kType);
  EXPECT_EQ(unconfirmed, nullptr);
  dnssd_double::queue_register(only_ref("dev").ref, kDNSServiceFlagsAdd, kDNSServiceErr_NoError,
                               "dev (2)", kType);
  ASSERT_TRUE(wait_until([] { return dns_register_service_done("dev", kType) == 1; }));
  EXPECT_EQ(dns_register_service_done("dev (2)", kType), 0);
  g_autofree char *renamed = lanpeek_dns_register_service_name("dev", kType);
  EXPECT_STREQ(renamed, "dev (2)");
  EXPECT_TRUE(log_capture::contains(G_LOG_LEVEL_INFO,
                                    "Service dev._kelo-http._tcp renamed to dev (2) after a name "
                                    "conflict"));
  // A registration lost and made again starts unconfirmed, under the caller's name.
  dnssd_double::queue_register(only_ref("dev").ref, 0, kDNSServiceErr_ServiceNotRunning, "dev",
                               kType);
  expect_retrying("dev");
  g_autofree char *lost = lanpeek_dns_register_service_name("dev", kType);
  EXPECT_EQ(lost, nullptr);
  manual_clock::advance_s(1);
  confirm("dev");
  g_autofree char *same = lanpeek_dns_register_service_name("dev", kType);
  EXPECT_STREQ(same, "dev");
}

// The client's word that the daemon is back starts every service waiting for its retry at once,
// with the timer's log lines; one whose start still fails waits for the timer again.
TEST_F(DnsRegisterTest, DaemonBackStartsWaitingServicesWithoutTheTimer) {
  const size_t subscribers = dnssd_double::daemon_back_subscribers();
  ASSERT_EQ(add("one"), 0);
  ASSERT_EQ(add("two"), 0);
  ASSERT_EQ(add("kept"), 0);
  EXPECT_EQ(dnssd_double::daemon_back_subscribers(), subscribers + 1) << "one per context";
  confirm("kept");
  for (const char *name : {"one", "two"}) {
    dnssd_double::queue_register(only_ref(name).ref, 0, kDNSServiceErr_ServiceNotRunning, name,
                                 kType);
  }
  EXPECT_TRUE(wait_until([] { return manual_clock::pending() == 2; }));
  const RefInfo kept = only_ref("kept");

  // The daemon returns but refuses one start: that service keeps a timer of a second.
  dnssd_double::fail_next_call(Kind::Register, kDNSServiceErr_ServiceNotRunning);
  dnssd_double::daemon_back();
  EXPECT_TRUE(wait_until([] {
    return dnssd_double::created_count(Kind::Register) == 4 &&
           log_capture::contains_text("Failed to register service");
  }));
  EXPECT_TRUE(wait_until([] { return manual_clock::pending_with_interval_ms(1000) == 1; }));
  EXPECT_EQ(manual_clock::pending(), 1u);
  const bool one_waits = live_register_ref("one").ref == nullptr;
  EXPECT_NE(one_waits, live_register_ref("two").ref == nullptr) << "exactly one started";

  dnssd_double::daemon_back();
  EXPECT_TRUE(wait_until([] { return manual_clock::pending() == 0; }));
  confirm("one");
  confirm("two");
  EXPECT_EQ(only_ref("kept").serial, kept.serial) << "a running registration is left alone";
  EXPECT_EQ(manual_clock::dispatched(), 0u) << "no timer was needed";
  for (const char *name : {"one", "two"}) {
    EXPECT_TRUE(log_capture::contains(
        kUserLevel, std::string("register call for ") + name + " " + kType + " failed: -65563"));
  }

  for (const char *name : {"one", "two", "kept"}) EXPECT_EQ(dns_stop_service(name, kType), 0);
  EXPECT_EQ(dnssd_double::daemon_back_subscribers(), subscribers);
}

TEST_F(DnsRegisterTest, ReRegistrationWithdrawsTheOldOneAndPauses) {
  ASSERT_EQ(add("dup"), 0);
  confirm("dup");
  const RefInfo first = only_ref("dup");

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(add("dup", nullptr, "p2"), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

  EXPECT_TRUE(log_capture::contains(G_LOG_LEVEL_INFO, "Service dup._kelo-http._tcp re-registered"));
  EXPECT_EQ(dnssd_double::deallocated_count(Kind::Register), 1u);
  const RefInfo second = only_ref("dup");
  EXPECT_GT(second.serial, first.serial);
  EXPECT_EQ(txt_items(second.txt)["product"], "p2");
  EXPECT_EQ(dns_register_service_done("dup", kType), 0);
  confirm("dup");
}

// A replacement that cannot be had leaves the service that works: a refused TXT record before
// anything is withdrawn, a refused start by bringing the old one back.
TEST_F(DnsRegisterTest, FailedReRegistrationKeepsTheWorkingService) {
  ASSERT_EQ(add("keep", nullptr, "p1"), 0);
  confirm("keep");
  const RefInfo first = only_ref("keep");

  const std::string too_long(256, 'v');
  g_autoptr(GHashTable) txt = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(txt, const_cast<char *>("k"), const_cast<char *>(too_long.c_str()));
  EXPECT_EQ(dns_register_service("keep", kType, nullptr, "p2", txt), -1);
  EXPECT_TRUE(dnssd_double::is_live(first.ref));
  EXPECT_EQ(dns_register_service_done("keep", kType), 1);
  EXPECT_EQ(dnssd_double::deallocated_count(Kind::Register), 0u);
  EXPECT_FALSE(log_capture::contains_text("re-registered"));

  dnssd_double::fail_next_call(Kind::Register, kDNSServiceErr_ServiceNotRunning);
  EXPECT_EQ(dns_register_service("keep", kType, nullptr, "p2", nullptr), -1);
  expect_retrying("keep");
  manual_clock::advance_s(1);
  const RefInfo again = only_ref("keep");
  EXPECT_GT(again.serial, first.serial);
  EXPECT_EQ(txt_items(again.txt)["product"], "p1");
  confirm("keep");
}

// Every failure after a successful start stops the registration and arms one retry timer.
TEST_F(DnsRegisterTest, FailuresAfterStartGoToRetryingAndRestartAfterASecond) {
  struct Case {
    const char *name;
    void (*inject)(DNSServiceRef);
    const char *message;  // at level 256
  };
  const Case cases[] = {
      {"error reply",
       [](DNSServiceRef ref) {
         dnssd_double::queue_register(ref, 0, kDNSServiceErr_NameConflict, "svc", kType);
       },
       "register call for svc _kelo-http._tcp failed: -65548"},
      {"error reply whose processing fails too",
       [](DNSServiceRef ref) {
         s_process_error_after_delivery = kDNSServiceErr_Unknown;
         dnssd_double::queue_register(ref, 0, kDNSServiceErr_NameConflict, "svc", kType);
       },
       "register call for svc _kelo-http._tcp failed: -65548"},
      {"processing failure",
       [](DNSServiceRef ref) {
         dnssd_double::fail_next_process(ref, kDNSServiceErr_Unknown);
         dnssd_double::queue_register(ref, 0, kDNSServiceErr_NoError);
       },
       "Failed to process DNS service result, error:-65537"},
      {"hang-up", dnssd_double::hang_up, "Hangup/error detected (condition: 11)"},
      {"socket error", dnssd_double::raise_error, "Hangup/error detected (condition: 08)"},
      {"invalid socket", dnssd_double::invalidate, "Unknown detected (condition: 20)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dnssd_double::reset();
    log_capture::clear();
    ASSERT_EQ(add("svc"), 0);
    confirm("svc");

    c.inject(only_ref("svc").ref);
    EXPECT_TRUE(log_capture::wait_for(kUserLevel, c.message)) << log_capture::dump();
    expect_retrying("svc");
    EXPECT_EQ(dnssd_double::created_count(Kind::Register), 1u);

    manual_clock::advance_s(1);
    EXPECT_EQ(manual_clock::pending(), 0u);
    EXPECT_EQ(dnssd_double::created_count(Kind::Register), 2u);
    confirm("svc");
    // One failure, one report, one restart.
    EXPECT_EQ(log_capture::entries().size(), 2u) << log_capture::dump();
    EXPECT_EQ(dns_stop_service("svc", kType), 0);
  }
}

TEST_F(DnsRegisterTest, RetriesEverySecondUntilAStartSucceeds) {
  ASSERT_EQ(add("r"), 0);
  dnssd_double::hang_up(only_ref("r").ref);
  expect_retrying("r");

  dnssd_double::fail_next_call(Kind::Register, kDNSServiceErr_ServiceNotRunning, 3);
  const std::string warning = "Failed to register service r._kelo-http._tcp, error -65563";
  for (size_t attempt = 1; attempt <= 3; ++attempt) {
    manual_clock::advance_s(1);
    EXPECT_EQ(log_capture::count(G_LOG_LEVEL_WARNING, warning), attempt);
    EXPECT_EQ(manual_clock::pending_with_interval_ms(1000), 1u);
    EXPECT_EQ(live_register_ref("r").ref, nullptr);
  }
  manual_clock::advance_s(1);
  EXPECT_EQ(manual_clock::pending(), 0u);
  confirm("r");
  // The ended timer is forgotten, so stopping does not try to remove it (checked at teardown).
}

TEST_F(DnsRegisterTest, StopWhileRetryingEndsTheTimer) {
  ASSERT_EQ(add("s"), 0);
  dnssd_double::queue_register(only_ref("s").ref, 0, kDNSServiceErr_Unknown, "s", kType);
  expect_retrying("s");

  EXPECT_EQ(dns_stop_service("s", kType), 0);
  EXPECT_EQ(manual_clock::pending(), 0u);
  manual_clock::advance_s(3);
  EXPECT_EQ(dnssd_double::created_count(Kind::Register), 1u);
}

// Injects a socket failure or a reply on the live registration of name, if there is one. The
// library may withdraw the ref between the listing and its use; the double reports that as a
// failure, which is expected here and nothing else is.
void disturb(const std::string &name, unsigned how) {
  const DNSServiceRef ref = live_register_ref(name).ref;
  if (ref == nullptr)
    return;
  testing::TestPartResultArray results;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    switch (how % 4) {
      case 0:
        dnssd_double::hang_up(ref);
        break;
      case 1:
        dnssd_double::invalidate(ref);
        break;
      case 2:
        dnssd_double::queue_register(ref, 0, kDNSServiceErr_NoError, name, kType);
        break;
      default:
        dnssd_double::queue_register(ref, 0, kDNSServiceErr_Unknown, name, kType);
    }
  }
  for (int i = 0; i < results.size(); ++i) {
    const std::string message = results.GetTestPartResult(i).message();
    EXPECT_NE(message.find("not live"), std::string::npos) << message;
  }
}

// A socket event dispatched just before its service is withdrawn, or the context torn down,
// waits for the lock and must then leave the freed service alone.
TEST_F(DnsRegisterTest, WithdrawalRacingItsOwnSocketEvent) {
  names_.push_back("keeper");
  names_.push_back("racer");
  for (unsigned i = 0; i < 200; ++i) {
    // Every other round the racer is the last service, so its stop tears the context down.
    const bool keep_context = i % 2 == 0;
    if (keep_context) {
      ASSERT_EQ(dns_register_service("keeper", kType, nullptr, nullptr, nullptr), 0);
    }
    ASSERT_EQ(dns_register_service("racer", kType, nullptr, nullptr, nullptr), 0);
    disturb("racer", i);
    EXPECT_EQ(dns_stop_service("racer", kType), 0);
    if (keep_context) {
      EXPECT_EQ(dns_stop_service("keeper", kType), 0);
    }
    ASSERT_FALSE(dns_register_has_context());
  }
}

// Callers race the advertisement thread while the daemon fails and hangs up: no crash, no
// sanitizer report, no deadlock, and nothing left registered once every service is stopped.
TEST_F(DnsRegisterTest, StressConcurrentCallsAgainstFailingDaemon) {
  constexpr unsigned kThreads = 8;
  constexpr unsigned kNamesPerThread = 2;
  std::atomic<bool> stop{false};
  std::atomic<unsigned> operations{0};

  // Each thread owns its names, so that it knows when a register is a re-registration: those
  // pause for half a second under the lock, so only two threads make one each.
  auto caller = [&](unsigned thread) {
    std::mt19937 rng(1000 + thread);
    bool registered[kNamesPerThread] = {};
    bool may_reregister = thread < 2;
    while (!stop.load()) {
      const unsigned k = rng() % kNamesPerThread;
      const std::string name = "s" + std::to_string(thread) + "_" + std::to_string(k);
      const unsigned op = rng() % 64;
      const bool reregister = registered[k] && may_reregister && op == 0;
      if (reregister)
        may_reregister = false;
      if (!registered[k] || reregister) {
        registered[k] =
            dns_register_service(name.c_str(), kType, "02:11:22:33:44:55", "stress", nullptr) == 0;
      } else if (op < 16) {
        EXPECT_EQ(dns_stop_service(name.c_str(), kType), 0);
        registered[k] = false;
      } else if (op < 24) {
        dns_register_service_done(name.c_str(), kType);
      } else if (op < 28) {
        dnssd_double::fail_next_call(Kind::Register, kDNSServiceErr_ServiceNotRunning);
      } else {
        disturb(name, rng());
        // Sometimes withdraw at once, racing the socket event just caused.
        if (op < 36) {
          EXPECT_EQ(dns_stop_service(name.c_str(), kType), 0);
          registered[k] = false;
        }
      }
      operations.fetch_add(1);
    }
    for (unsigned i = 0; i < kNamesPerThread; ++i) {
      const std::string name = "s" + std::to_string(thread) + "_" + std::to_string(i);
      if (registered[i]) {
        EXPECT_EQ(dns_stop_service(name.c_str(), kType), 0) << name;
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < kThreads; ++i) threads.emplace_back(caller, i);
  // Retries only fire as virtual time moves on.
  std::thread ticker([&] {
    while (!stop.load()) {
      manual_clock::advance_ms(500);
      g_usleep(1000);
    }
  });
  g_usleep(3 * G_USEC_PER_SEC);
  stop.store(true);
  for (auto &t : threads) t.join();
  ticker.join();

  EXPECT_FALSE(dns_register_has_context());
  EXPECT_TRUE(dnssd_double::live_refs().empty());
  EXPECT_EQ(manual_clock::pending(), 0u);
  EXPECT_GT(operations.load(), 100u);
}

}  // namespace
