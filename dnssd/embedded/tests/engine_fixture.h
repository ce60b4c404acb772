// SPDX-License-Identifier: MIT
// What the engine's test files share: the engine driven without sockets, packets in, packets
// out, on a clock of the test's own.
#ifndef LANPEEK_MDNS_ENGINE_FIXTURE_H
#define LANPEEK_MDNS_ENGINE_FIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <lanpeek_dnssd_ext.h>

#include "core.h"
#include "dnswire.h"
#include "ref.h"

namespace mdns_test {

using namespace lanpeek_mdns;
using dnswire::Name;
using dnswire::Record;

inline constexpr uint32_t kIf = 2;
inline const Name kType = {"_kelo-video", "_tcp", "local"};

inline std::vector<Packet> g_sent;
inline void capture(const Packet &p) {
  g_sent.push_back(p);
}

struct Event {
  DNSServiceFlags flags;
  DNSServiceErrorType error;
  uint32_t interface;
  std::string name, type;
  uint16_t port;
  std::string txt, address;
  uint32_t ttl;
  int removal;  // browse and address removals: lanpeek_dnssd_removal_reason()
};
inline std::vector<Event> g_events;

inline void on_browse(DNSServiceRef, DNSServiceFlags f, uint32_t i, DNSServiceErrorType e,
                      const char *name, const char *type, const char *, void *) {
  g_events.push_back({f, e, i, name, type, 0, "", "", 0, lanpeek_dnssd_removal_reason()});
}
inline void on_resolve(DNSServiceRef, DNSServiceFlags f, uint32_t i, DNSServiceErrorType e,
                       const char *full, const char *host, uint16_t port, uint16_t len,
                       const unsigned char *txt, void *) {
  g_events.push_back({f, e, i, full, host, ntohs(port),
                      std::string(reinterpret_cast<const char *>(txt), len), "", 0, 0});
}
inline void on_address(DNSServiceRef, DNSServiceFlags f, uint32_t i, DNSServiceErrorType e,
                       const char *host, const sockaddr *a, uint32_t ttl, void *) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a)->sin_addr, text, sizeof text);
  else if (a->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr, text, sizeof text);
  g_events.push_back({f, e, i, host, "", 0, "", text, ttl, lanpeek_dnssd_removal_reason()});
}
inline void on_register(DNSServiceRef, DNSServiceFlags f, DNSServiceErrorType e, const char *name,
                        const char *type, const char *, void *) {
  g_events.push_back({f, e, 0, name, type, 0, "", "", 0, 0});
}

inline Name N(const char *text) {
  Name n;
  EXPECT_TRUE(dnswire::name_from_text(text, &n));
  return n;
}

inline Record ptr(const Name &owner, const Name &target, uint32_t ttl = 4500) {
  Record r;
  r.name = owner;
  r.type = dnswire::kPtr;
  r.ttl = ttl;
  r.target = target;
  return r;
}
inline Record srv(const char *instance, const char *host, uint16_t port, uint32_t ttl = 120) {
  Record r;
  r.name = N(instance);
  r.type = dnswire::kSrv;
  r.ttl = ttl;
  r.cache_flush = true;
  r.port = port;
  r.target = N(host);
  return r;
}
inline Record txt(const char *instance, std::string data) {
  Record r;
  r.name = N(instance);
  r.type = dnswire::kTxt;
  r.ttl = 4500;
  r.cache_flush = true;
  r.data = std::move(data);
  return r;
}
inline Record a(const char *host, const char *addr, uint32_t ttl = 120) {
  Record r;
  r.name = N(host);
  r.type = dnswire::kA;
  r.ttl = ttl;
  r.cache_flush = true;
  r.data.resize(4);
  inet_pton(AF_INET, addr, r.data.data());
  return r;
}

inline Source peer(const char *addr = "198.18.1.1", uint16_t port = 5353, int ttl = 255) {
  Source s;
  s.interface = kIf;
  auto *sin = reinterpret_cast<sockaddr_in *>(&s.addr);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  inet_pton(AF_INET, addr, &sin->sin_addr);
  s.ttl = ttl;
  return s;
}

inline dnswire::Message parsed(const Packet &p) {
  dnswire::Message m;
  EXPECT_EQ(dnswire::parse(p.data.data(), p.data.size(), &m), dnswire::ParseError::none);
  return m;
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(core_mutex());
    core_reset();
    core_set_sender(capture);
    core_set_clock(nullptr);
    core_set_host_label("dev");
    Interface itf{kIf, "eth0", {}};
    Prefix p;
    inet_pton(AF_INET, "198.18.0.1", p.addr);
    p.length = 15;
    itf.prefixes.push_back(p);
    core_set_interfaces({itf}, 0);
    g_sent.clear();
    g_events.clear();
  }
  void TearDown() override {
    for (DNSServiceRef r : refs_) {
      {
        std::lock_guard lock(core_mutex());
        core_remove(r, now_);
      }
      ref_destroy(r);
    }
    std::lock_guard lock(core_mutex());
    EXPECT_EQ(core_stats().queries, 0u);
    core_reset();
  }

  DNSServiceRef add(RefKind kind, Name name, void *callback,
                    uint32_t protocols = kDNSServiceProtocol_IPv4) {
    DNSServiceRef r = ref_new(kind, callback, nullptr);
    r->name = std::move(name);
    r->protocols = protocols;
    if (kind == RefKind::registration) {
      r->label = r->name[0];
      r->type = Name(r->name.begin() + 1, r->name.end());
      r->port = htons(80);
      r->txt = std::string("\x0bproduct=Cam", 12);
    }
    std::lock_guard lock(core_mutex());
    EXPECT_TRUE(core_add(r, now_));
    refs_.push_back(r);
    return r;
  }
  void remove(DNSServiceRef r) {
    {
      std::lock_guard lock(core_mutex());
      core_remove(r, now_);
    }
    refs_.erase(std::find(refs_.begin(), refs_.end(), r));
    ref_destroy(r);
  }
  // Runs every timer up to t, in steps, as the engine thread would.
  void run_until(int64_t t) {
    for (;;) {
      int64_t next;
      {
        std::lock_guard lock(core_mutex());
        next = core_next_deadline();
      }
      if (next > t)
        break;
      now_ = std::max(now_, next);
      std::lock_guard lock(core_mutex());
      core_tick(now_);
    }
    now_ = t;
  }
  void receive(dnswire::Writer &w, const Source &from = peer()) {
    const auto &bytes = w.finish();
    std::lock_guard lock(core_mutex());
    core_receive(bytes.data(), bytes.size(), from, now_);
  }
  void respond(std::vector<Record> answers, std::vector<Record> extra = {},
               const Source &from = peer()) {
    dnswire::Writer w;
    w.set_flags(dnswire::kFlagResponse | dnswire::kFlagAuthoritative);
    for (auto &r : answers) ASSERT_TRUE(w.add_answer(r));
    for (auto &r : extra) ASSERT_TRUE(w.add_additional(r));
    receive(w, from);
  }
  void drain(DNSServiceRef r) {
    while (DNSServiceProcessResult(r) == kDNSServiceErr_NoError && !r->replies.empty()) {
    }
    DNSServiceProcessResult(r);
  }
  // The packets sent since the last call, parsed.
  std::vector<dnswire::Message> sent() {
    std::vector<dnswire::Message> out;
    for (const Packet &p : g_sent) out.push_back(parsed(p));
    g_sent.clear();
    return out;
  }

  int64_t now_ = 0;
  std::vector<DNSServiceRef> refs_;
};

inline const Name kCam = {"cam-a", "_kelo-video", "_tcp", "local"};

class Responder : public Engine {
 protected:
  // Registers mydev and runs probing and the announcements; the packets stay in g_sent.
  DNSServiceRef registered(DNSServiceFlags flags = 0) {
    DNSServiceRef r =
        ref_new(RefKind::registration, reinterpret_cast<void *>(on_register), nullptr);
    r->label = "mydev";
    r->flags = flags;
    r->type = kType;
    r->port = htons(80);
    r->txt = std::string("\x0bproduct=Cam", 12);
    std::lock_guard lock(core_mutex());
    EXPECT_TRUE(core_add(r, now_));
    refs_.push_back(r);
    return r;
  }
  void query(dnswire::Question q, std::vector<Record> known = {}, const Source &from = peer()) {
    dnswire::Writer w;
    ASSERT_TRUE(w.add_question(q));
    for (auto &r : known) ASSERT_TRUE(w.add_answer(r));
    receive(w, from);
  }
};

inline const Name kMydev = {"mydev", "_kelo-video", "_tcp", "local"};

}  // namespace mdns_test

#endif
