// SPDX-License-Identifier: MIT
// The unicast browse machine (one type in "site.test") on a scripted resolver: the input is a
// sequence of steps, each answering one of the queries waiting (any one of them, in any order)
// with a reply made of records over a small set of names, or letting the refresh timers run.
//
//   step: op byte
//     op % 4 == 0, 1  answer: index byte (of the waiting queries), status byte, count byte
//                     (records, up to 7), then per record: section, owner, type, TTL and
//                     data bytes (see add_record)
//     op % 4 == 2     run the context for 2 ms (refreshes fall due: TTLs are 1 ms)
//     op % 4 == 3     ask how much is unsettled
//
// Besides not crashing or leaking, what callers get must be what a browse may say: an instance
// added once before it changes or goes, well-formed TXT, bounded address lists, and a host
// outside the domain never carrying an address that only an additional section gave.

#include <arpa/inet.h>
#include <ares.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "browse.h"
#include "dnswire.h"
#include "model_check.h"
#include "scripted_resolver.h"

namespace {

using namespace lanpeek::unicast;

using fuzz_model::check;

struct Input {
  const uint8_t *p, *end;
  bool empty() const { return p >= end; }
  uint8_t byte() { return p < end ? *p++ : 0; }
};

const char *const kNames[] = {
    "_kelo-video._tcp.site.test",
    "cam-0._kelo-video._tcp.site.test",
    "Cam-1._KELO-video._tcp.SITE.test",
    "cam\\.2._kelo-video._tcp.site.test",
    "x._other._tcp.site.test",
    "h0.site.test",
    "h1.site.test",
    "H1.Site.Test",
    "h2.other.test",
    "site.test",
    "loop.site.test",
    "cam-0._kelo-video._tcp.other.test",
};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];
const uint16_t kTypes[] = {kTypePtr, kTypeSrv, kTypeTxt, kTypeA, kTypeAaaa, kTypeCname, kTypeSoa};

// Addresses say which section they came in: 198.19.SECTION.x and 2001:db8:SECTION::x.
enum Section { kAnswer = 0, kAuthority = 1, kAdditional = 2 };

dnswire::Name name_at(uint8_t i, const dnswire::Name &question) {
  dnswire::Name n;
  if (i % (kNameCount + 1) == kNameCount) {
    return question;
  }
  name_labels(kNames[i % (kNameCount + 1)], &n);
  return n;
}

void add_record(Input &in, dnswire::Writer &w, const dnswire::Name &question) {
  dnswire::Record rr;
  const int section = in.byte() % 3;
  rr.name = name_at(in.byte(), question);
  rr.type = kTypes[in.byte() % (sizeof kTypes / sizeof kTypes[0])];
  const uint8_t ttl = in.byte();
  rr.ttl = ttl == 255 ? 0x80000000u : ttl;
  const uint8_t data = in.byte();
  switch (rr.type) {
    case kTypePtr:
    case kTypeCname:
      rr.target = name_at(data, question);
      break;
    case kTypeSrv:
      rr.target = (data & 0x80) ? dnswire::Name{} : name_at(data, question);
      rr.priority = data & 3;
      rr.port = static_cast<uint16_t>(80 + (data & 7));
      break;
    case kTypeTxt: {
      size_t n = data % 12;
      for (size_t i = 0; i < n && !in.empty(); i++) {
        rr.data.push_back(static_cast<char>(in.byte()));
      }
      break;
    }
    case kTypeA:
      rr.data = {static_cast<char>(198), 19, static_cast<char>(section), static_cast<char>(data)};
      break;
    case kTypeAaaa: {
      in6_addr a;
      char text[48];
      snprintf(text, sizeof text, "2001:db8:%d::%d", section, data);
      inet_pton(AF_INET6, text, &a);
      rr.data.assign(reinterpret_cast<const char *>(&a), 16);
      break;
    }
    case kTypeSoa:
      rr.target = name_at(5, question);
      rr.mailbox = name_at(9, question);
      rr.data = std::string(16, '\0') + std::string(3, '\0') + static_cast<char>(data);
      break;
  }
  if (section == kAnswer) {
    w.add_answer(rr);
  } else if (section == kAuthority) {
    w.add_authority(rr);
  } else {
    w.add_additional(rr);
  }
}

struct Peers {
  std::map<std::string, PeerView> reported;
};

bool in_site(const std::string &host) {
  dnswire::Name n, zone;
  name_labels(host, &n);
  name_labels("site.test", &zone);
  if (n.size() < zone.size()) {
    return false;
  }
  return dnswire::name_equal(dnswire::Name(n.end() - 2, n.end()), zone);
}

void check_view(const PeerView &p) {
  check(p.domain == "site.test.", "the browsed domain");
  check(p.type == "_kelo-video._tcp", "the browsed type");
  check(p.ipv4.size() <= kMaxAddresses && p.ipv6.size() <= kMaxAddresses, "bounded addresses");
  check(p.txt.empty() || dnswire::txt_well_formed(p.txt), "well-formed TXT");
  check(!p.host.empty() && p.host.back() == '.', "a host with its dot");
  if (!in_site(p.host)) {
    for (const in_addr &a : p.ipv4) {
      check(reinterpret_cast<const uint8_t *>(&a)[2] != kAdditional,
            "no additional address for a host of another zone");
    }
    for (const in6_addr &a : p.ipv6) {
      check(a.s6_addr[5] != kAdditional, "no additional address for a host of another zone");
    }
  }
}

void on_added(const PeerView &p, void *user) {
  auto *peers = static_cast<Peers *>(user);
  check(!peers->reported.count(p.instance), "added once");
  check_view(p);
  peers->reported[p.instance] = p;
}

void on_changed(const PeerView &p, void *user) {
  auto *peers = static_cast<Peers *>(user);
  check(peers->reported.count(p.instance) == 1, "changed after added");
  check_view(p);
  peers->reported[p.instance] = p;
}

void on_removed(const PeerView &p, void *user) {
  auto *peers = static_cast<Peers *>(user);
  check(peers->reported.erase(p.instance) == 1, "removed after added");
}

const int kStatuses[] = {ARES_SUCCESS,  ARES_ENODATA,  ARES_ENOTFOUND, ARES_ESERVFAIL,
                         ARES_ETIMEOUT, ARES_EREFUSED, ARES_EBADRESP};

void answer(Input &in) {
  std::vector<scripted::Query> *waiting = scripted::pending();
  if (!waiting || waiting->empty()) {
    in.byte();
    return;
  }
  const size_t index = in.byte() % waiting->size();
  scripted::Query q = (*waiting)[index];
  waiting->erase(waiting->begin() + static_cast<long>(index));
  int status = kStatuses[in.byte() % (sizeof kStatuses / sizeof kStatuses[0])];
  dnswire::Writer w(65535);
  w.set_flags(dnswire::kFlagResponse | (status == ARES_ENOTFOUND ? 3 : 0));
  dnswire::Question question;
  question.name = q.name;
  question.type = q.type;
  w.add_question(question);
  const int count = in.byte() % 8;
  for (int i = 0; i < count && !in.empty(); i++) {
    add_record(in, w, q.name);
  }
  const std::vector<uint8_t> &wire = w.finish();
  Message m;
  bool parsed = parse_message(wire.data(), wire.size(), &m);
  // As the real resolver reports: a reply for what answered, none for a timeout.
  bool with_reply = parsed && status != ARES_ETIMEOUT && status != ARES_EBADRESP;
  if (status == ARES_SUCCESS && with_reply && m.answers.empty()) {
    status = ARES_ENODATA;
  }
  q.done(q.arg, status, with_reply ? &m : nullptr);
}

void run_context(GMainContext *ctx, bool wait) {
  if (wait) {
    g_usleep(2000);
  }
  for (int i = 0; i < 64 && g_main_context_iteration(ctx, FALSE); i++) {
  }
}

GLogWriterOutput quiet_writer(GLogLevelFlags level, const GLogField *, gsize, gpointer) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    abort();
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_log_set_writer_func(quiet_writer, nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  GMainContext *ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  Peers peers;
  BrowseConfig config;
  config.type = "_kelo-video._tcp";
  config.domain = "site.test";
  config.context = ctx;
  config.min_refresh_ms = 1;
  config.max_refresh_ms = 1;
  BrowseCallbacks callbacks{on_added, on_changed, on_removed, &peers};
  std::string error;
  UnicastBrowse *b = unicast_browse_new(config, callbacks, &error);
  check(b != nullptr, "a browse of a good configuration");
  run_context(ctx, false);  // the first PTR query
  Input in{data, data + size};
  for (int steps = 0; steps < 400 && !in.empty(); steps++) {
    switch (in.byte() % 4) {
      case 0:
      case 1:
        answer(in);
        break;
      case 2:
        if (steps < 10) {  // each costs 2 ms
          run_context(ctx, true);
        }
        break;
      case 3:
        unicast_browse_unsettled(b);
        break;
    }
    run_context(ctx, false);
  }
  unicast_browse_free(b);
  run_context(ctx, false);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return 0;
}
