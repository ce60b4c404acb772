// SPDX-License-Identifier: MIT
// What a hostile host on the link may try against the engine, on a scripted clock: filling the
// cache so that a real peer finds no room, a goodbye for a live peer, a forged record or
// goodbye for a name of ours.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "log_capture.h"

namespace {

using namespace mdns_test;

const char *const kFlooder = "198.18.1.66";
const char *const kReal = "198.18.1.2";

class Hostile : public Responder {
 protected:
  // n PTRs of distinct instances from the flooder, 40 to a packet.
  void flood(int first, int n) {
    for (int i = first; i < first + n;) {
      dnswire::Writer w;
      w.set_flags(dnswire::kFlagResponse | dnswire::kFlagAuthoritative);
      for (int j = 0; j < 40 && i < first + n; ++j, ++i) {
        const Name target = {"fl-" + std::to_string(i), "_kelo-video", "_tcp", "local"};
        ASSERT_TRUE(w.add_answer(ptr(kType, target)));
      }
      receive(w, peer(kFlooder));
    }
  }
  void announce_real(const Source &from = peer(kReal)) {
    respond({ptr(kType, kCam)},
            {srv("cam-a._kelo-video._tcp.local", "cam.local", 8080),
             txt("cam-a._kelo-video._tcp.local", "\x05k=cam"), a("cam.local", kReal)},
            from);
  }
  size_t count_events(const std::string &name, bool added) {
    size_t n = 0;
    for (const Event &e : g_events)
      n += e.name == name && ((e.flags & kDNSServiceFlagsAdd) != 0) == added;
    return n;
  }
  // The questions sent since the last call, as "name type".
  std::vector<std::string> questions() {
    std::vector<std::string> out;
    for (const auto &m : sent()) {
      if (m.response())
        continue;
      for (const auto &q : m.questions)
        out.push_back(dnswire::name_text(q.name) + " " + std::to_string(q.type));
    }
    return out;
  }
};

// One host fills the cache: a real peer that appears then still gets in (the flood gives up
// its oldest records for it), keeps its records while the flood goes on, and the cache never
// grows past its cap. The flood's own newcomers are the ones refused, and one log line says so.
TEST_F(Hostile, AFullCacheMakesRoomForARealPeerFromTheFlood) {
  DNSServiceRef browse = add(RefKind::browse, kType, reinterpret_cast<void *>(on_browse));
  log_capture::clear();
  flood(0, static_cast<int>(kCacheCap) + 500);
  {
    std::lock_guard lock(core_mutex());
    EXPECT_EQ(core_stats().cached, kCacheCap);
    EXPECT_EQ(core_stats().dropped, 500u);
  }
  announce_real();
  flood(kCacheCap + 500, 2000);
  {
    std::lock_guard lock(core_mutex());
    EXPECT_EQ(core_stats().cached, kCacheCap);
  }
  drain(browse);
  EXPECT_EQ(count_events("cam-a", true), 1u);
  EXPECT_EQ(count_events("cam-a", false), 0u);
  // The flood lost four of its oldest to the real peer's records.
  EXPECT_EQ(count_events("fl-0", false), 1u);
  EXPECT_EQ(count_events("fl-4", false), 0u);
  g_events.clear();
  DNSServiceRef resolve = add(RefKind::resolve, N("cam-a._kelo-video._tcp.local"),
                              reinterpret_cast<void *>(on_resolve));
  DNSServiceRef address =
      add(RefKind::address, N("cam.local"), reinterpret_cast<void *>(on_address));
  drain(resolve);
  drain(address);
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].port, 8080);
  EXPECT_EQ(g_events[1].address, kReal);
  size_t lines = 0;
  for (const auto &e : log_capture::entries())
    lines += e.message.find("mDNS cache full") != std::string::npos;
  EXPECT_EQ(lines, 1u) << log_capture::dump();
}

// Another host's goodbye for a live peer's record: the engine asks for the record once; the
// peer's answer keeps it and the browse never hears of it going. Without an answer it goes a
// second after the goodbye, as any goodbye. A goodbye repeated within the second asks no more.
TEST_F(Hostile, AGoodbyeForALivePeerIsReconfirmedFirst) {
  for (bool answered : {true, false}) {
    SetUp();
    now_ = 0;
    DNSServiceRef browse = add(RefKind::browse, kType, reinterpret_cast<void *>(on_browse));
    announce_real();
    run_until(5000);
    sent();
    drain(browse);
    g_events.clear();
    for (int i = 0; i < 3; ++i) {
      respond({ptr(kType, kCam, 0)}, {}, peer(kFlooder));
      run_until(now_ + 50);
    }
    EXPECT_EQ(questions(), std::vector<std::string>{"_kelo-video._tcp.local. 12"}) << answered;
    if (answered)
      respond({ptr(kType, kCam)}, {}, peer(kReal));
    run_until(now_ + 2000);
    drain(browse);
    EXPECT_EQ(count_events("cam-a", false), answered ? 0u : 1u) << answered;
    remove(browse);
  }
}

// The owner's own goodbye is not asked about: a responder still answers for its names while
// its goodbyes go out, and an answer then would keep a withdrawn name for its whole TTL.
TEST_F(Hostile, TheOwnersGoodbyeIsBelievedWithoutAQuestion) {
  DNSServiceRef browse = add(RefKind::browse, kType, reinterpret_cast<void *>(on_browse));
  announce_real();
  run_until(5000);
  sent();
  drain(browse);
  g_events.clear();
  respond({ptr(kType, kCam, 0)}, {}, peer(kReal));
  run_until(now_ + 50);
  EXPECT_EQ(questions(), std::vector<std::string>{});
  run_until(now_ + 2000);
  drain(browse);
  EXPECT_EQ(count_events("cam-a", false), 1u);
}

// A forged flush SRV for another peer's service, as an observer sees it: the record it
// flushes is asked for, and the owner asserting it again within the second (before a flush
// could take the forgery out) makes it the answer again; once the forgery goes, the owner's
// stays the answer.
TEST_F(Hostile, AnObserverGoesBackToTheOwnersRecordsAfterAForgery) {
  const char *instance = "cam-a._kelo-video._tcp.local";
  DNSServiceRef r = add(RefKind::resolve, kCam, reinterpret_cast<void *>(on_resolve));
  announce_real();
  run_until(5000);
  sent();
  respond({srv(instance, "evil.local", 9)}, {}, peer(kFlooder));
  EXPECT_EQ(questions(), std::vector<std::string>{"cam-a._kelo-video._tcp.local. 33"});
  run_until(now_ + 100);
  respond({srv(instance, "cam.local", 8080)}, {}, peer(kReal));
  drain(r);
  std::vector<uint16_t> ports;
  for (const Event &e : g_events) ports.push_back(e.port);
  EXPECT_EQ(ports, (std::vector<uint16_t>{8080, 9, 8080}));
  g_events.clear();
  run_until(now_ + 1100);
  respond({srv(instance, "cam.local", 8080)}, {}, peer(kReal));  // flushes the forgery
  run_until(now_ + 1100);
  drain(r);
  for (const Event &e : g_events) EXPECT_EQ(e.port, 8080);
}

// A forged flush SRV and TXT for a service we announced: we re-announce our records at once,
// so that every cache that took the forgery has ours again, and the name stays ours when the
// other side does not claim it again while we probe it once more.
TEST_F(Hostile, AForgedClaimOnOurNameIsAnsweredAtOnceAndCostsNoRename) {
  DNSServiceRef r = registered();
  run_until(5000);
  drain(r);
  g_events.clear();
  // Our SRV went out just before the forgery: the caches took the forgery after it.
  query({kMydev, dnswire::kSrv, dnswire::kClassIn, false});
  ASSERT_FALSE(sent().empty());
  respond({srv("mydev._kelo-video._tcp.local", "evil.local", 9),
           txt("mydev._kelo-video._tcp.local", "\x05k=bad")},
          {}, peer(kFlooder));
  bool srv80 = false, txt_ours = false;
  for (const auto &m : sent()) {
    for (const Record &x : m.answers) {
      srv80 = srv80 || (x.type == dnswire::kSrv && x.port == 80 && x.cache_flush && x.ttl > 0);
      txt_ours = txt_ours || (x.type == dnswire::kTxt && x.data == "\x0bproduct=Cam");
    }
  }
  EXPECT_TRUE(srv80);
  EXPECT_TRUE(txt_ours);
  run_until(now_ + 5000);
  drain(r);
  EXPECT_TRUE(g_events.empty());  // neither a rename nor a conflict
  query({kMydev, dnswire::kSrv, dnswire::kClassIn, false});
  run_until(now_ + 200);
  bool answered = false;
  for (const auto &m : sent()) {
    for (const Record &x : m.answers)
      answered = answered || (x.type == dnswire::kSrv && x.port == 80);
  }
  EXPECT_TRUE(answered);
}

// Another host says goodbye for records of ours: we re-announce them at once, a flood of such
// goodbyes at most four times a second.
TEST_F(Hostile, AGoodbyeForOurRecordsIsAnsweredByThemAgain) {
  registered();
  run_until(5000);
  sent();
  auto reasserted = [&](uint16_t type) {
    size_t n = 0;
    for (const auto &m : sent()) {
      for (const Record &x : m.answers) n += x.type == type && x.ttl > 0;
    }
    return n;
  };
  Record bye = srv("mydev._kelo-video._tcp.local", "dev.local", 80, 0);
  respond({ptr(kType, kMydev, 0), bye}, {}, peer(kFlooder));
  EXPECT_EQ(reasserted(dnswire::kPtr), 1u);
  size_t srvs = 0;
  for (int i = 0; i < 100; ++i) {
    run_until(now_ + 10);
    respond({bye}, {}, peer(kFlooder));
    srvs += reasserted(dnswire::kSrv);
  }
  EXPECT_GE(srvs, 3u);
  EXPECT_LE(srvs, 4u);
}

}  // namespace
