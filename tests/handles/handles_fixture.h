// SPDX-License-Identifier: MIT
// Fixture of the handle tests: the DNS-SD double and the manual clock reset for every test, a
// caller context of the test's own that it iterates to receive events, helpers that play a
// peer, and a teardown that checks nothing outlived the handles.
#ifndef LANPEEK_TESTS_HANDLES_FIXTURE_H
#define LANPEEK_TESTS_HANDLES_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnssd_double.h"
#include "lanpeek_browser.h"
#include "log_capture.h"
#include "manual_clock.h"

namespace handles_test {

using dnssd_double::Kind;

constexpr uint32_t kInterface = 1;  // "lo": present on every test host

// One delivered event: its kind and the peer's view (copied), or no view for daemon events.
struct Seen {
  lanpeek_event event;
  const lanpeek_peer *peer = nullptr;  // a reference owned by the fixture
};

class HandlesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A browser of type whose events land in seen (or in the given list).
  lanpeek_browser *browse(const char *type = "_http._tcp", unsigned families = 0,
                          std::vector<Seen> *into = nullptr);
  // Waits until every queued reply has been handled and the engine lock is free, then runs
  // the caller context until no event is left.
  void settle();
  // The live ref of that kind whose name (instance or host) is name; nullptr if none.
  static DNSServiceRef ref_named(Kind kind, const std::string &name);
  // Browse Add for name, then its resolve reply.
  void announce(DNSServiceRef browse_ref, const std::string &name, const std::string &host,
                const std::vector<std::string> &txt, uint16_t port = 80);
  // The answer to the live address query for host.
  void address(const std::string &host, const std::string &text, uint32_t ttl = 120,
               int family = AF_INET, DNSServiceFlags flags = kDNSServiceFlagsAdd);
  std::string events() const;  // "ADDED cam-1, CHANGED cam-1, DOWN"
  void forget_events();

  GMainContext *context_ = nullptr;
  bool hold_events_ = false;  // settle leaves the caller context alone: a caller that lags
  std::vector<Seen> seen_;
  std::vector<lanpeek_browser *> browsers_;  // freed by the teardown unless already freed
};

const char *event_name(lanpeek_event event);

}  // namespace handles_test

#endif
