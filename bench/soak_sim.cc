// SPDX-License-Identifier: MIT
// Weeks of a churning LAN in seconds: discovery on the DNS-SD and libnet doubles with the
// manual clock, the simulation playing the daemon and the peers.
//
//   lanpeek_bench_soak [--days=30] [--tail-days=20]
//
// Every simulated hour peers appear, leave with a goodbye, leave without one (the browser
// reports them gone when their records expire, 75 minutes later), and move to a new host;
// one in ten hosts has no IPv4 address and never answers an address query. The host program
// takes a snapshot every five minutes. Every two days the device's address changes, every
// five days the daemon restarts. Once an hour it samples the library's live DNS-SD objects,
// timers, cached peers, outstanding requests and the heap in use, and prints one JSON line per
// sample and a last line with the maxima, the slope per day over the last tail-days, and the
// largest live peer set of the simulated LAN.
#include <lanpeek.h>

#include <glib.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dnssd_double.h"
#include "lanpeek_internal.h"
#include "libnet_double.h"
#include "manual_clock.h"

namespace {

namespace dd = dnssd_double;

constexpr uint64_t kStepSeconds = 60;
constexpr uint64_t kHour = 3600;
constexpr uint64_t kDay = 24 * kHour;
constexpr uint64_t kSnapshotEvery = 300;
constexpr uint64_t kExpiryAfterSilence = 4500;  // the PTR record's time to live
constexpr uint32_t kAddressTtl = 120;
constexpr size_t kInitialPeers = 40;
constexpr size_t kMaxPeers = 60;

struct SimPeer {
  std::string host;
  std::string ip;
  bool ipv4 = true;
  bool answers = true;      // false once it has left without a goodbye
  uint64_t expires_at = 0;  // when the browser reports a silent peer gone; 0 = never
};

std::map<std::string, SimPeer> s_peers;  // instance name -> peer, as the browser sees them
std::set<uint64_t> s_served;             // serials of refs already answered
uint64_t s_next_peer = 0;
uint64_t s_next_host = 0;
size_t s_most_live = 0;
GRand *s_rand;

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "lanpeek_bench_soak: %s\n", what);
  exit(1);
}

// Warnings (unanswered queries, lost browses) are expected by the thousand; count them.
size_t s_warnings = 0;
std::map<std::string, size_t> s_warning_kinds;  // by the message's first three words
GLogWriterOutput counting_writer(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                                 gpointer) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
    abort();
  if (!(level & G_LOG_LEVEL_WARNING))
    return G_LOG_WRITER_HANDLED;
  ++s_warnings;
  for (gsize i = 0; i < n_fields; ++i) {
    if (strcmp(fields[i].key, "MESSAGE") == 0) {
      g_auto(GStrv) words = g_strsplit(static_cast<const char *>(fields[i].value), " ", 4);
      std::string kind;
      for (int w = 0; w < 3 && words[w] != nullptr; ++w)
        kind += (w ? " " : "") + std::string(words[w]);
      ++s_warning_kinds[kind];
    }
  }
  return G_LOG_WRITER_HANDLED;
}

std::string new_host() {
  return "host-" + std::to_string(s_next_host++) + ".local.";
}

std::string ip_of(uint64_t n) {
  return "198.18." + std::to_string(1 + n / 250 % 250) + "." + std::to_string(1 + n % 250);
}

std::vector<uint8_t> wire_txt(const std::string &name) {
  char mac[13];
  snprintf(mac, sizeof mac, "0a%010zx", std::hash<std::string>()(name) & size_t{0xffffffffff});
  return dd::txt({std::string("macaddress=") + mac, "product=Sim-Cam"});
}

DNSServiceRef browse_ref() {
  return dd::last_ref(dd::Kind::Browse).ref;
}

// Lets the library finish with every reply queued so far.
void settle() {
  if (!dd::wait_until([] { return dd::all_delivered(); }))
    die("replies left undelivered");
  lanpeek_internal::discovery_state();  // waits out a dispatch still holding the lock
}

const SimPeer *peer_with_host(const std::string &host) {
  for (const auto &[name, peer] : s_peers) {
    if (peer.host == host)
      return &peer;
  }
  return nullptr;
}

// Answers every ref the library has made since the last call, as the daemon would, until it
// makes no more.
void serve() {
  for (;;) {
    settle();
    bool answered = false;
    const auto refs = dd::live_refs();
    // Only live refs are remembered, so that the simulation's own memory stays flat.
    std::set<uint64_t> live;
    for (const auto &info : refs) {
      if (s_served.count(info.serial))
        live.insert(info.serial);
    }
    s_served.swap(live);
    for (const auto &info : refs) {
      if (!s_served.insert(info.serial).second)
        continue;
      answered = true;
      switch (info.kind) {
        case dd::Kind::Browse: {
          size_t left = s_peers.size();
          for (const auto &[name, peer] : s_peers) {
            const DNSServiceFlags more = --left ? kDNSServiceFlagsMoreComing : 0;
            dd::queue_browse(info.ref, kDNSServiceFlagsAdd | more, 1, 0, name);
          }
          break;
        }
        case dd::Kind::Resolve: {
          const auto it = s_peers.find(info.name);
          // The daemon still has the records of a silent peer until they expire.
          if (it != s_peers.end())
            dd::queue_resolve(info.ref, 0, 1, 0, it->second.host, wire_txt(info.name));
          break;
        }
        case dd::Kind::AddrInfo: {
          const SimPeer *peer = peer_with_host(info.name);
          if (peer != nullptr && peer->ipv4 && peer->answers)
            dd::queue_addr(info.ref, kDNSServiceFlagsAdd, 1, 0, peer->ip, kAddressTtl, info.name);
          break;
        }
        case dd::Kind::Register:
          break;
      }
    }
    if (!answered)
      return;
  }
}

void announce(const std::string &name) {
  if (DNSServiceRef browse = browse_ref())
    dd::queue_browse(browse, kDNSServiceFlagsAdd, 1, 0, name);
}

void add_peer() {
  SimPeer peer;
  peer.host = new_host();
  peer.ip = ip_of(s_next_host);
  peer.ipv4 = g_rand_int_range(s_rand, 0, 10) != 0;
  const std::string name = "Sim Camera " + std::to_string(s_next_peer++);
  s_peers[name] = peer;
  announce(name);
}

std::string some_peer(bool answering) {
  std::vector<std::string> names;
  for (const auto &[name, peer] : s_peers) {
    if (peer.answers || !answering)
      names.push_back(name);
  }
  if (names.empty())
    return "";
  return names[g_rand_int_range(s_rand, 0, static_cast<gint32>(names.size()))];
}

void remove_peer(const std::string &name) {
  s_peers.erase(name);
  if (DNSServiceRef browse = browse_ref())
    dd::queue_browse(browse, 0, 1, 0, name);
}

void churn_hour(uint64_t now) {
  for (int i = 0; i < 2 && s_peers.size() < kMaxPeers; ++i) add_peer();
  if (std::string name = some_peer(true); !name.empty())
    remove_peer(name);
  if (std::string name = some_peer(true); !name.empty()) {
    s_peers[name].answers = false;
    s_peers[name].expires_at = now + kExpiryAfterSilence;
  }
  if (std::string name = some_peer(true); !name.empty()) {
    // A new host; the responder announces the instance again.
    s_peers[name].host = new_host();
    s_peers[name].ip = ip_of(s_next_host);
    announce(name);
  }
}

void expire_silent(uint64_t now) {
  std::vector<std::string> gone;
  for (const auto &[name, peer] : s_peers) {
    if (peer.expires_at != 0 && peer.expires_at <= now)
      gone.push_back(name);
  }
  for (const auto &name : gone) remove_peer(name);
}

void snapshot() {
  GList *list = lanpeek_discover();
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(lanpeek_delivery_item_free));
}

struct Sample {
  double day;
  double refs, timers, peers, requests, heap;
};

double slope(const std::vector<Sample> &samples, double from_day, double Sample::*field) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto &s : samples) {
    if (s.day < from_day)
      continue;
    n += 1;
    sx += s.day;
    sy += s.*field;
    sxx += s.day * s.day;
    sxy += s.day * (s.*field);
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

double most(const std::vector<Sample> &samples, double Sample::*field) {
  double m = 0;
  for (const auto &s : samples) m = std::max(m, s.*field);
  return m;
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t days = 30, tail_days = 20;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--days=", 7) == 0) {
      days = strtoull(argv[i] + 7, nullptr, 10);
    } else if (strncmp(argv[i], "--tail-days=", 12) == 0) {
      tail_days = strtoull(argv[i] + 12, nullptr, 10);
    } else {
      fprintf(stderr, "usage: lanpeek_bench_soak [--days=N] [--tail-days=N]\n");
      return 2;
    }
  }
  if (days == 0 || tail_days == 0 || tail_days > days)
    die("need 0 < tail-days <= days");
  g_log_set_writer_func(counting_writer, nullptr, nullptr);
  s_rand = g_rand_new_with_seed(20261224);
  manual_clock::enable();
  dd::reset();
  libnet_double::reset();
  libnet_double::set_active_devices({std::string("sim0")});
  if (lanpeek_init(nullptr, nullptr, nullptr, nullptr) != 0)
    die("lanpeek_init failed");
  for (size_t i = 0; i < kInitialPeers; ++i) add_peer();
  snapshot();
  serve();

  std::vector<Sample> samples;
  size_t address_changes = 0, daemon_restarts = 0;
  const uint64_t end = days * kDay;
  for (uint64_t now = kStepSeconds; now <= end; now += kStepSeconds) {
    manual_clock::advance_s(kStepSeconds);
    if (now % kHour == 0)
      churn_hour(now);
    expire_silent(now);
    if (now % (2 * kDay) == kHour) {
      libnet_double::fire_ipv4();
      ++address_changes;
    }
    if (now % (5 * kDay) == 2 * kHour) {
      if (DNSServiceRef browse = browse_ref()) {
        dd::queue_browse(browse, 0, 0, kDNSServiceErr_ServiceNotRunning, "");
        ++daemon_restarts;
      }
    }
    serve();
    if (now % kSnapshotEvery == 0) {
      snapshot();
      serve();
    }
    s_most_live = std::max(s_most_live, s_peers.size());
    if (now % kHour == 0) {
      const auto state = lanpeek_internal::discovery_state();
      const struct mallinfo2 mi = mallinfo2();
      Sample s{static_cast<double>(now) / kDay,
               static_cast<double>(dd::live_refs().size()),
               static_cast<double>(manual_clock::pending()),
               static_cast<double>(state.peers),
               static_cast<double>(state.requests),
               static_cast<double>(mi.uordblks)};
      samples.push_back(s);
      printf(
          "{\"day\":%.3f,\"refs\":%.0f,\"timers\":%.0f,\"peers\":%.0f,\"requests\":%.0f,"
          "\"heap_bytes\":%.0f}\n",
          s.day, s.refs, s.timers, s.peers, s.requests, s.heap);
    }
  }
  const double from = static_cast<double>(days - tail_days);
  printf(
      "{\"summary\":true,\"days\":%llu,\"tail_days\":%llu,\"most_live_peers\":%zu,"
      "\"address_changes\":%zu,\"daemon_restarts\":%zu,\"warnings\":%zu,"
      "\"max\":{\"refs\":%.0f,\"timers\":%.0f,\"peers\":%.0f,\"requests\":%.0f,"
      "\"heap_bytes\":%.0f},"
      "\"slope_per_day\":{\"refs\":%.4f,\"timers\":%.4f,\"peers\":%.4f,\"requests\":%.4f,"
      "\"heap_bytes\":%.1f}}\n",
      static_cast<unsigned long long>(days), static_cast<unsigned long long>(tail_days),
      s_most_live, address_changes, daemon_restarts, s_warnings, most(samples, &Sample::refs),
      most(samples, &Sample::timers), most(samples, &Sample::peers),
      most(samples, &Sample::requests), most(samples, &Sample::heap),
      slope(samples, from, &Sample::refs), slope(samples, from, &Sample::timers),
      slope(samples, from, &Sample::peers), slope(samples, from, &Sample::requests),
      slope(samples, from, &Sample::heap));
  for (const auto &[kind, count] : s_warning_kinds)
    fprintf(stderr, "lanpeek_bench_soak: %zu warnings \"%s ...\"\n", count, kind.c_str());
  lanpeek_destroy();
  manual_clock::disable();
  dd::reset();
  libnet_double::reset();
  g_rand_free(s_rand);
  return 0;
}
