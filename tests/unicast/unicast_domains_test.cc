// SPDX-License-Identifier: MIT
// Browse domains from the search list, and browsing the announced and explicit domains at once.
#include "unicast_harness.h"

namespace {

using namespace unicast_fixture;
using namespace lanpeek::unicast;
using responder::Answer;
using responder::Responder;
using responder::Rr;

TEST(UnicastDomains, BrowseDomainsOfTheSearchList) {
  Responder r;
  // Builds one PTR answer holding a record for each target, in the given order, repeats included.
  auto ptrs = [](const char *owner, std::vector<const char *> targets) {
    Answer a;
    for (const char *t : targets) {
      a.answer.push_back({owner, kTypePtr, 60, responder::name(t)});
    }
    return a;
  };
  // site.a.test is announced twice here, and Far.Test comes back as far.test under b.test, so
  // repeats are tried both within one answer and across search domains.
  r.set("b._dns-sd._udp.a.test", kTypePtr,
        ptrs("b._dns-sd._udp.a.test", {"site.a.test", "Far.Test", "site.a.test"}));
  r.set("lb._dns-sd._udp.a.test", kTypePtr, ptrs("lb._dns-sd._udp.a.test", {"a.test"}));
  r.set("b._dns-sd._udp.b.test", kTypePtr, ptrs("b._dns-sd._udp.b.test", {"far.test"}));
  // One lookup of the set fails with SERVFAIL: the domains found by the others must still be
  // delivered, with the failure only logged.
  Answer fail;
  fail.rcode = 2;
  r.set("lb._dns-sd._udp.b.test", kTypePtr, fail);

  // A writable array, because mkstemp fills in the X's in place.
  char path[] = "/tmp/unicast-resolv-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // lookup reads it. c.test has no entry in the responder's table, so its names get NXDOMAIN and
  // must add nothing.
  std::ofstream(path) << "nameserver 127.0.0.1\nsearch a.test b.test c.test\n";

  GMainContext *ctx = g_main_context_new();
  DomainsConfig cfg;
  cfg.servers = {r.server()};
  cfg.resolv_conf = path;
  cfg.context = ctx;
  cfg.query_timeout_ms = 200;
  struct Result {
    bool done = false;
    DomainsFound found;
  } result;
  std::string error;
  DomainLookup *d = unicast_domains_new(
      cfg,
      [](const DomainsFound &f, void *u) {
        auto *res = static_cast<Result *>(u);
        res->done = true;
        res->found = f;
      },
      &result, &error);
  ASSERT_NE(d, nullptr) << error;
  // The iteration below does not block, so this deadline is checked even if no source ever becomes
  // ready.
  gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (!result.done && g_get_monotonic_time() < end) {
    g_main_context_iteration(ctx, FALSE);
    g_usleep(1000);
  }
  // Freed and unlinked ahead of the ASSERT, which returns from the test when it fails.
  unicast_domains_free(d);
  unlink(path);
  ASSERT_TRUE(result.done);
  // Search list order, then answer order. The first spelling seen is kept: Far.Test from a.test
  // wins over the later far.test from b.test.
  EXPECT_EQ(result.found.browse, (std::vector<std::string>{"site.a.test.", "Far.Test."}));
  EXPECT_EQ(result.found.legacy, (std::vector<std::string>{"a.test."}));
  EXPECT_TRUE(log_capture::contains_text("cannot look up lb._dns-sd._udp.b.test"));
  g_main_context_unref(ctx);
}

TEST(UnicastMulti, AnnouncedAndExplicitDomainsTogether) {
  Harness h;  // its responder and context; the browse is ours
  auto ptr = [](const std::string &owner, const std::string &target) {
    Answer a;
    a.answer.push_back({owner, kTypePtr, 60, responder::name(target)});
    return a;
  };
  h.r.set("b._dns-sd._udp.a.test", kTypePtr, ptr("b._dns-sd._udp.a.test", "site.a.test"));
  h.r.set("lb._dns-sd._udp.a.test", kTypePtr, ptr("lb._dns-sd._udp.a.test", "local"));
  // The first site is reachable only through the announcement under a.test, the second only
  // because x.test is configured explicitly.
  struct Site {
    const char *domain, *label, *host;
  } sites[] = {{"site.a.test", "cam-1", "h1.site.a.test"}, {"x.test", "cam-2", "h2.x.test"}};
  for (const Site &s : sites) {
    std::string type = std::string("_kelo-video._tcp.") + s.domain;
    std::string inst = std::string(s.label) + "." + type;
    h.r.set(type, kTypePtr, ptr(type, inst));
    Answer srv, txt, a;
    srv.answer.push_back({inst, kTypeSrv, 60, responder::srv(80, s.host)});
    txt.answer.push_back({inst, kTypeTxt, 60, responder::txt({"a=1"})});
    a.answer.push_back({s.host, kTypeA, 60, responder::a("198.19.0.1")});
    h.r.set(inst, kTypeSrv, srv);
    h.r.set(inst, kTypeTxt, txt);
    h.r.set(s.host, kTypeA, a);
  }
  char path[] = "/tmp/unicast-resolv-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "nameserver 127.0.0.1\nsearch a.test\n";

  MultiConfig mc;
  mc.base = h.config();
  mc.base.resolv_conf = path;
  // X.Test. is x.test in another spelling, placed after the automatic entry; it must not start a
  // second browse.
  mc.domains = {"x.test", kAutoDomains, "X.Test."};
  // Short, so that the announcement changed further down is looked up again while the test waits.
  mc.domains_refresh_ms = 200;
  BrowseCallbacks cb;
  cb.added = [](const PeerView &p, void *u) { Harness::note('+', p, u); };
  cb.user = &h;
  std::string error;
  UnicastMulti *m = unicast_multi_new(mc, cb, &error);
  ASSERT_NE(m, nullptr) << error;
  // EXPECT rather than ASSERT: after a failure the test still goes on to free the browse and
  // remove the file.
  EXPECT_TRUE(h.run_until([&] { return h.peers.size() == 2; })) << log_capture::dump();
  EXPECT_EQ(h.peers["cam-1"].domain, "site.a.test.");
  EXPECT_EQ(h.peers["cam-2"].domain, "x.test.");
  // One browse a domain, whatever its spelling; "local" is left to multicast DNS.
  EXPECT_EQ(unicast_multi_domains(m), (std::vector<std::string>{"x.test.", "site.a.test."}));

  // A domain announced while running is browsed from the next lookup on.
  const std::string type = "_kelo-video._tcp.new.a.test", inst = "cam-3." + type;
  // The new domain's records go in before it is announced, so its first browse already finds them.
  // cam-3 has no TXT answer and its host lies in site.a.test, yet it must be reported.
  h.r.set(type, kTypePtr, ptr(type, inst));
  Answer srv;
  srv.answer.push_back({inst, kTypeSrv, 60, responder::srv(80, "h1.site.a.test")});
  h.r.set(inst, kTypeSrv, srv);
  // This answer takes the place of the earlier one, so site.a.test is listed again to stay
  // announced.
  Answer both = ptr("b._dns-sd._udp.a.test", "site.a.test");
  both.answer.push_back({"b._dns-sd._udp.a.test", kTypePtr, 60, responder::name("new.a.test")});
  h.r.set("b._dns-sd._udp.a.test", kTypePtr, both);
  EXPECT_TRUE(h.run_until([&] { return h.peers.size() == 3; })) << log_capture::dump();
  EXPECT_EQ(h.peers["cam-3"].domain, "new.a.test.");
  EXPECT_EQ(unicast_multi_domains(m).size(), 3u);
  // Must come before h goes out of scope, since the callbacks hold a pointer to it and the browse
  // uses its responder.
  unicast_multi_free(m);
  unlink(path);
}

}  // namespace
