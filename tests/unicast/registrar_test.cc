// SPDX-License-Identifier: MIT
// The registrar against the loopback responder, with its context run by a thread of its own as
// the engine thread runs it: registration, lease refreshes, a new TXT record, removal when freed,
// refusals that name their cause, and a server that goes silent and comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "registrar.h"
#include "responder.h"

namespace {

using namespace lanpeek::unicast;
using responder::Answer;
using responder::Responder;

constexpr char kZone[] = "site.test";

struct Told {
  RegistrarState state;
  std::string name, why;
};

struct Loop {
  GMainContext *ctx = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(ctx, FALSE);
  std::thread thread{[this] {
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
  }};
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<Told> told;

  Loop() {
    while (!g_main_loop_is_running(loop)) std::this_thread::yield();
  }
  ~Loop() {
    g_main_loop_quit(loop);
    g_main_context_wakeup(ctx);
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  }
  static void on_state(void *user, RegistrarState state, const std::string &name,
                       const std::string &why) {
    auto *l = static_cast<Loop *>(user);
    std::lock_guard<std::mutex> lock(l->mutex);
    l->told.push_back({state, name, why});
    l->cond.notify_all();
  }
  // Waits for the n-th state told (from 0); false after 10 s.
  bool wait_told(size_t n, Told *out) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!cond.wait_for(lock, std::chrono::seconds(10), [&] { return told.size() > n; })) {
      return false;
    }
    *out = told[n];
    return true;
  }
};

bool eventually(const std::function<bool()> &f) {
  for (int i = 0; i < 1000; i++) {
    if (f()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Answer with_soa() {
  Answer a;
  a.answer.push_back({kZone, 6, 60, responder::soa(60)});
  return a;
}

Answer rcode(unsigned code) {
  Answer a;
  a.rcode = code;
  return a;
}

RegistrarConfig config(const Responder &r, Loop &l) {
  RegistrarConfig c;
  c.name = "Cam 1";
  c.type = "_kelo-video._tcp";
  c.domain = kZone;
  c.host = "dev-1.site.test";  // no address records: the test's host is not the subject
  c.port = 8080;
  c.txt = std::string("\x0cproduct=Vela");
  c.servers = {r.server()};
  c.lease = 1;
  c.context = l.ctx;
  c.query_timeout_ms = 200;
  return c;
}

TEST(Registrar, RegistersRefreshesTakesANewTxtAndRemovesWhenFreed) {
  Responder r;
  r.set(kZone, 6, with_soa());
  r.set(kZone, responder::kUpdate, rcode(0));
  Loop l;
  std::string error;
  Registrar *reg = registrar_new(config(r, l), Loop::on_state, &l, &error);
  ASSERT_NE(reg, nullptr) << error;
  Told t;
  ASSERT_TRUE(l.wait_told(0, &t));
  EXPECT_EQ(t.state, RegistrarState::kRegistered);
  EXPECT_EQ(t.name, "Cam 1");
  // The lease of 1 s is renewed at 0.8 s, and again.
  EXPECT_TRUE(eventually([&] { return r.count(kZone, responder::kUpdate) >= 3; }));
  registrar_set_txt(reg, std::string("\x0cproduct=Nova"));
  const size_t before = r.count(kZone, responder::kUpdate);
  EXPECT_TRUE(eventually([&] { return r.count(kZone, responder::kUpdate) > before; }));
  const size_t at_free = r.count(kZone, responder::kUpdate);
  const auto start = std::chrono::steady_clock::now();
  registrar_free(reg);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kRemoveWaitMs));
  EXPECT_EQ(r.count(kZone, responder::kUpdate), at_free + 1);  // the removal, answered
  std::lock_guard<std::mutex> lock(l.mutex);
  EXPECT_EQ(l.told.size(), 1u);  // refreshes are not news
}

TEST(Registrar, RefusalsNameTheirCauseAndStop) {
  const struct {
    unsigned rcode;
    const char *cause;
  } cases[] = {{5, "REFUSED"}, {9, "NOTAUTH"}, {10, "NOTZONE"}};
  for (const auto &c : cases) {
    Responder r;
    r.set(kZone, 6, with_soa());
    r.set(kZone, responder::kUpdate, rcode(c.rcode));
    Loop l;
    std::string error;
    Registrar *reg = registrar_new(config(r, l), Loop::on_state, &l, &error);
    ASSERT_NE(reg, nullptr) << error;
    Told t;
    ASSERT_TRUE(l.wait_told(0, &t)) << c.cause;
    EXPECT_EQ(t.state, RegistrarState::kFailed);
    EXPECT_NE(t.why.find(c.cause), std::string::npos) << t.why;
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(r.count(kZone, responder::kUpdate), 1u) << "tried again after " << c.cause;
    registrar_free(reg);
  }
}

TEST(Registrar, ASilentServerIsToldAndTheRegistrationMadeAgainWhenItAnswers) {
  Responder r;
  r.set(kZone, 6, with_soa());
  r.set(kZone, responder::kUpdate, rcode(0));
  Loop l;
  RegistrarConfig c = config(r, l);
  c.lease = 2;
  std::string error;
  Registrar *reg = registrar_new(c, Loop::on_state, &l, &error);
  ASSERT_NE(reg, nullptr) << error;
  Told t;
  ASSERT_TRUE(l.wait_told(0, &t));
  EXPECT_EQ(t.state, RegistrarState::kRegistered);
  r.set_silent(true);  // the refresh at 1.6 s finds nobody
  ASSERT_TRUE(l.wait_told(1, &t));
  EXPECT_EQ(t.state, RegistrarState::kDown);
  EXPECT_EQ(t.name, "Cam 1");
  EXPECT_NE(t.why.find("timeout"), std::string::npos) << t.why;
  r.set_silent(false);
  ASSERT_TRUE(l.wait_told(2, &t));
  EXPECT_EQ(t.state, RegistrarState::kRegistered);
  registrar_free(reg);
}

TEST(Registrar, ConfigsThatCannotWorkAreRefusedAtOnce) {
  Responder r;
  Loop l;
  const std::function<void(RegistrarConfig &)> bad[] = {
      [](RegistrarConfig &c) { c.name = ""; },
      [](RegistrarConfig &c) { c.name = std::string(64, 'x'); },
      [](RegistrarConfig &c) { c.type = "_x"; },
      [](RegistrarConfig &c) { c.domain = "a..b"; },
      [](RegistrarConfig &c) { c.servers = {"not an address"}; },
  };
  for (const auto &change : bad) {
    RegistrarConfig c = config(r, l);
    change(c);
    std::string error;
    EXPECT_EQ(registrar_new(c, Loop::on_state, &l, &error), nullptr);
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(r.seen().size(), 0u);
}

}  // namespace
