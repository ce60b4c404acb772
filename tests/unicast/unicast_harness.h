// SPDX-License-Identifier: MIT
// The unicast engine's tests share one fixture: a zone on the loopback responder and one browse
// on a context that the test thread iterates.
#ifndef LANPEEK_TESTS_UNICAST_HARNESS_H
#define LANPEEK_TESTS_UNICAST_HARNESS_H

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "browse.h"
#include "domains.h"
#include "log_capture.h"
#include "multi.h"
#include "resolver.h"
#include "responder.h"
#include "wire.h"

namespace unicast_fixture {

using namespace lanpeek::unicast;
using responder::Answer;
using responder::Responder;
using responder::Rr;

inline constexpr char kPtr[] = "_kelo-video._tcp.site.test";

inline std::string fq(const std::string &label) {
  return label + "." + kPtr;
}

inline std::string v4(const PeerView &p) {
  std::string out;
  for (const in_addr &a : p.ipv4) {
    char buf[INET_ADDRSTRLEN];
    out += (out.empty() ? "" : ",") + std::string(inet_ntop(AF_INET, &a, buf, sizeof buf));
  }
  return out;
}

inline std::string v6(const PeerView &p) {
  std::string out;
  for (const in6_addr &a : p.ipv6) {
    char buf[INET6_ADDRSTRLEN];
    out += (out.empty() ? "" : ",") + std::string(inet_ntop(AF_INET6, &a, buf, sizeof buf));
  }
  return out;
}

inline Answer nodata(uint32_t negative_ttl = 60) {
  Answer a;
  a.authority.push_back({"site.test", kTypeSoa, negative_ttl, responder::soa(negative_ttl)});
  return a;
}

// A zone on the responder: PTR set, instances and hosts, all with one TTL.
struct Zone {
  Responder &r;
  uint32_t ttl;
  std::vector<std::string> listed;  // instance labels, presentation form

  void ptr() {
    Answer a;
    for (const std::string &l : listed) {
      a.answer.push_back({kPtr, kTypePtr, ttl, responder::name(fq(l))});
    }
    r.set(kPtr, kTypePtr, a.answer.empty() ? nodata() : a);
  }
  // with_addresses: the SRV answer carries the host's addresses as additional records.
  void instance(const std::string &label, const std::string &host, uint16_t port,
                const std::vector<std::string> &txt, bool with_addresses = false,
                const std::vector<Rr> &extra = {}) {
    Answer s;
    s.answer.push_back({fq(label), kTypeSrv, ttl, responder::srv(port, host)});
    if (with_addresses) {
      s.additional = extra;
    }
    r.set(fq(label), kTypeSrv, s);
    Answer t;
    t.answer.push_back({fq(label), kTypeTxt, ttl, responder::txt(txt)});
    r.set(fq(label), kTypeTxt, t);
  }
  void host(const std::string &host, const char *a4, const char *a6, uint32_t negative_ttl = 60) {
    Answer a, b;
    if (a4) {
      a.answer.push_back({host, kTypeA, ttl, responder::a(a4)});
    }
    if (a6) {
      b.answer.push_back({host, kTypeAaaa, ttl, responder::aaaa(a6)});
    }
    r.set(host, kTypeA, a4 ? a : nodata(negative_ttl));
    r.set(host, kTypeAaaa, a6 ? b : nodata(negative_ttl));
  }
};

// One browse on a context that the test thread iterates.
struct Harness {
  Responder r;
  GMainContext *ctx = g_main_context_new();
  UnicastBrowse *b = nullptr;
  std::map<std::string, PeerView> peers;
  std::vector<std::pair<char, std::string>> events;
  std::function<void(char)> on_event;
  // Per try, of three. Generous, so that a loaded machine's slow loopback answers are not
  // retried (a retry is another query on the wire and, after three, an outage); a test whose
  // subject is a timeout sets a short one.
  unsigned query_timeout_ms = 2000;
  unsigned min_refresh_ms = 100;

  Harness() { log_capture::clear(); }
  ~Harness() {
    stop();
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_unref(ctx);
  }

  static void note(char kind, const PeerView &p, void *user) {
    auto *h = static_cast<Harness *>(user);
    h->events.emplace_back(kind, p.instance);
    if (kind == '-') {
      h->peers.erase(p.instance);
    } else {
      h->peers[p.instance] = p;
    }
    if (h->on_event) {
      h->on_event(kind);
    }
  }

  BrowseConfig config() {
    BrowseConfig c;
    c.type = "_kelo-video._tcp";
    c.domain = "site.test";
    c.servers = {r.server()};
    c.context = ctx;
    c.min_refresh_ms = min_refresh_ms;
    c.query_timeout_ms = query_timeout_ms;
    return c;
  }

  void start(const BrowseConfig &c) {
    BrowseCallbacks cb;
    cb.added = [](const PeerView &p, void *u) { note('+', p, u); };
    cb.changed = [](const PeerView &p, void *u) { note('~', p, u); };
    cb.removed = [](const PeerView &p, void *u) { note('-', p, u); };
    cb.user = this;
    std::string error;
    b = unicast_browse_new(c, cb, &error);
    ASSERT_NE(b, nullptr) << error;
  }
  void start() { start(config()); }
  void stop() {
    unicast_browse_free(b);
    b = nullptr;
  }

  // The deadline only bounds a failing test: a passing one returns as soon as done() holds.
  bool run_until(const std::function<bool()> &done, int timeout_ms = 30000) {
    gint64 end = g_get_monotonic_time() + timeout_ms * 1000LL;
    while (!done()) {
      if (g_get_monotonic_time() > end) {
        return false;
      }
      GSource *tick = g_timeout_source_new(10);
      g_source_set_callback(
          tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, ctx);
      g_main_context_iteration(ctx, TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    return true;
  }
  void run_for(int ms) {
    run_until([] { return false; }, ms);
  }
  size_t count(char kind) {
    size_t n = 0;
    for (auto &e : events) {
      n += e.first == kind;
    }
    return n;
  }
};

}  // namespace unicast_fixture

#endif
