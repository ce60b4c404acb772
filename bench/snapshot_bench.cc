// SPDX-License-Identifier: MIT
// Snapshot cost and memory per cached peer, on the DNS-SD and libnet doubles.
//
//   lanpeek_bench_doubles [Google Benchmark flags] [--sizes=10,1000,10000]
//       lanpeek_discover and lanpeek_discover_hash next to bare loops that copy the same
//       strings into a GList (and a GHashTable), at each cache size.
//   lanpeek_bench_doubles --memory=0,1000,10000
//       one JSON line per size: resident set and malloc's bytes in use once the cache holds
//       that many addressed peers.
//
// The cache is filled the way the daemon would fill it: browse adds, then one resolve reply
// per instance, then one address reply per host, driven through the double's refs.
#include <benchmark/benchmark.h>
#include <lanpeek.h>

#include <glib.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "dnssd_double.h"
#include "libnet_double.h"
#include "proc_status.h"

namespace {

namespace dd = dnssd_double;

// Refresh timers of an hour never fire while a benchmark runs.
constexpr uint32_t kTtlSeconds = 3600;
// Below the run's limit of outstanding DNS-SD requests (256), so that every resolve of a
// batch starts at once rather than waiting for a slot.
constexpr size_t kBatch = 200;

// What a peer looks like on the wire and in a snapshot. The bare loops copy these; they are
// heap strings, as in the cache, so that the loops read what the library reads.
struct PeerStrings {
  char *name = nullptr;
  char *host = nullptr;
  char *ip = nullptr;
  char *mac = nullptr;  // lower case on the wire, as many cameras send it
  char *product = nullptr;
  GHashTable *txt = nullptr;
};

std::vector<PeerStrings> s_peers;
size_t s_filled = 0;
bool s_running = false;

PeerStrings make_peer(size_t i) {
  PeerStrings p;
  p.name = g_strdup_printf("Camera %05zu", i);
  p.host = g_strdup_printf("cam-%05zu.local.", i);
  p.ip = g_strdup_printf("198.18.%zu.%zu", 1 + i / 250, 1 + i % 250);
  p.mac = g_strdup_printf("02bead%06zx", i);
  p.product = g_strdup(i % 2 ? "KX-4100" : "KX-2200");
  p.txt = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(p.txt, g_strdup("macaddress"), g_strdup(p.mac));
  g_hash_table_insert(p.txt, g_strdup("product"), g_strdup(p.product));
  g_hash_table_insert(p.txt, g_strdup("fw"), g_strdup("4.2.17"));
  g_hash_table_insert(p.txt, g_strdup("path"), g_strdup("/stream/main"));
  return p;
}

std::vector<uint8_t> wire_txt(const PeerStrings &p) {
  return dd::txt({std::string("macaddress=") + p.mac, std::string("product=") + p.product,
                  "fw=4.2.17", "path=/stream/main"});
}

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "lanpeek_bench_doubles: %s\n", what);
  exit(1);
}

GLogWriterOutput quiet_writer(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                              gpointer data) {
  if (level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_MESSAGE)) {
    return G_LOG_WRITER_HANDLED;
  }
  return g_log_writer_standard_streams(level, fields, n_fields, data);
}

void stop_discovery() {
  if (!s_running)
    return;
  lanpeek_destroy();
  dd::reset();
  libnet_double::reset();
  s_filled = 0;
  s_running = false;
}

void start_discovery() {
  libnet_double::reset();
  libnet_double::set_active_devices({std::string("bench0")});
  dd::reset();
  if (lanpeek_init(nullptr, nullptr, nullptr, nullptr) != 0)
    die("lanpeek_init failed");
  GList *first = lanpeek_discover();  // starts the run
  g_list_free_full(first, reinterpret_cast<GDestroyNotify>(lanpeek_delivery_item_free));
  if (!dd::wait_until([] { return dd::last_ref(dd::Kind::Browse).ref != nullptr; })) {
    die("no browse started");
  }
  s_running = true;
}

// Adds peers [s_filled, n) in batches, so that no more than a batch of refs is open at once.
void grow_to(size_t n) {
  while (s_peers.size() < n) s_peers.push_back(make_peer(s_peers.size()));
  const DNSServiceRef browse = dd::last_ref(dd::Kind::Browse).ref;
  std::unordered_map<std::string, size_t> by_name, by_host;
  while (s_filled < n) {
    const size_t end = std::min(n, s_filled + kBatch);
    by_name.clear();
    by_host.clear();
    for (size_t i = s_filled; i < end; i++) {
      by_name[s_peers[i].name] = i;
      by_host[s_peers[i].host] = i;
      const DNSServiceFlags more = i + 1 < end ? kDNSServiceFlagsMoreComing : 0;
      dd::queue_browse(browse, kDNSServiceFlagsAdd | more, 1, kDNSServiceErr_NoError,
                       s_peers[i].name);
    }
    if (!dd::wait_until([&] { return dd::created_count(dd::Kind::Resolve) >= end; })) {
      die("resolves did not start");
    }
    for (const auto &r : dd::live_refs(dd::Kind::Resolve)) {
      const auto it = by_name.find(r.name);
      if (it == by_name.end())
        continue;
      const PeerStrings &p = s_peers[it->second];
      dd::queue_resolve(r.ref, 0, 1, kDNSServiceErr_NoError, p.host, wire_txt(p));
    }
    if (!dd::wait_until([&] { return dd::created_count(dd::Kind::AddrInfo) >= end; })) {
      die("address queries did not start");
    }
    for (const auto &r : dd::live_refs(dd::Kind::AddrInfo)) {
      const auto it = by_host.find(r.name);
      if (it == by_host.end())
        continue;
      const PeerStrings &p = s_peers[it->second];
      dd::queue_addr(r.ref, kDNSServiceFlagsAdd, 1, kDNSServiceErr_NoError, p.ip, kTtlSeconds,
                     p.host);
    }
    if (!dd::wait_until([&] { return dd::deallocated_count(dd::Kind::AddrInfo) >= end; })) {
      die("address queries did not end");
    }
    s_filled = end;
  }
  GList *check = lanpeek_discover();
  const size_t got = g_list_length(check);
  g_list_free_full(check, reinterpret_cast<GDestroyNotify>(lanpeek_delivery_item_free));
  if (got != n) {
    fprintf(stderr, "lanpeek_bench_doubles: %zu peers in the snapshot, %zu expected\n", got, n);
    exit(1);
  }
}

void ensure_cache(size_t n) {
  if (s_running && s_filled == n)
    return;
  if (s_running && s_filled > n)
    stop_discovery();
  if (!s_running)
    start_discovery();
  grow_to(n);
}

void set_counters(benchmark::State &state, size_t n) {
  state.counters["peers"] = static_cast<double>(n);
  state.counters["ns_per_peer"] = benchmark::Counter(
      static_cast<double>(n) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_discover(benchmark::State &state) {
  const size_t n = state.range(0);
  ensure_cache(n);
  for (auto _ : state) {
    GList *list = lanpeek_discover();
    benchmark::DoNotOptimize(list);
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(lanpeek_delivery_item_free));
  }
  set_counters(state, n);
}

void BM_discover_hash(benchmark::State &state) {
  const size_t n = state.range(0);
  ensure_cache(n);
  for (auto _ : state) {
    GHashTable *table = lanpeek_discover_hash(1);
    benchmark::DoNotOptimize(table);
    g_hash_table_destroy(table);
  }
  set_counters(state, n);
}

lanpeek_delivery_item *copy_item(const PeerStrings &p) {
  auto *item = g_new(lanpeek_delivery_item, 1);
  item->ip_address = g_strdup(p.ip);
  item->mac_address = g_ascii_strup(p.mac, -1);
  item->name = g_strdup(p.name);
  item->product = g_strdup(p.product);
  item->txt = g_hash_table_ref(p.txt);
  return item;
}

// What any snapshot must at least do: copy four strings and take a reference per peer.
void BM_bare_list(benchmark::State &state) {
  const size_t n = state.range(0);
  ensure_cache(n);
  for (auto _ : state) {
    GList *list = nullptr;
    // Prepended and left so, as the library does: a snapshot's order is undefined.
    for (size_t i = 0; i < n; i++) list = g_list_prepend(list, copy_item(s_peers[i]));
    benchmark::DoNotOptimize(list);
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(lanpeek_delivery_item_free));
  }
  set_counters(state, n);
}

void BM_bare_hash(benchmark::State &state) {
  const size_t n = state.range(0);
  ensure_cache(n);
  for (auto _ : state) {
    GHashTable *table =
        g_hash_table_new_full(g_str_hash, g_str_equal, g_free,
                              reinterpret_cast<GDestroyNotify>(lanpeek_delivery_item_free));
    for (size_t i = 0; i < n; i++) {
      lanpeek_delivery_item *item = copy_item(s_peers[i]);
      g_hash_table_insert(table, g_strdup(item->mac_address), item);
    }
    benchmark::DoNotOptimize(table);
    g_hash_table_destroy(table);
  }
  set_counters(state, n);
}

std::vector<size_t> parse_sizes(const char *text) {
  std::vector<size_t> sizes;
  gchar **parts = g_strsplit(text, ",", -1);
  for (gchar **p = parts; *p != nullptr; p++) {
    if (**p != '\0')
      sizes.push_back(strtoul(*p, nullptr, 10));
  }
  g_strfreev(parts);
  return sizes;
}

// The strings the double and this program keep for each peer are made before the first
// measurement, so that the slope is the library's alone.
int run_memory(const std::vector<size_t> &sizes) {
  size_t largest = 0;
  for (size_t n : sizes) largest = std::max(largest, n);
  while (s_peers.size() < largest) s_peers.push_back(make_peer(s_peers.size()));
  start_discovery();
  for (size_t n : sizes) {
    grow_to(n);
    malloc_trim(0);
    const struct mallinfo2 mi = mallinfo2();
    printf("{\"peers\":%zu,\"rss_kb\":%ld,\"heap_bytes\":%zu}\n", n, proc_status_field("VmRSS"),
           mi.uordblks + mi.hblkhd);
    fflush(stdout);
  }
  stop_discovery();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  g_log_set_writer_func(quiet_writer, nullptr, nullptr);
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::vector<size_t> sizes = {10, 1000, 10000};
  std::vector<char *> rest;
  for (int i = 0; i < argc; i++) {
    if (strncmp(argv[i], "--memory=", 9) == 0)
      return run_memory(parse_sizes(argv[i] + 9));
    if (strncmp(argv[i], "--sizes=", 8) == 0) {
      sizes = parse_sizes(argv[i] + 8);
    } else {
      rest.push_back(argv[i]);
    }
  }
  // Grouped by size, so the cache is filled once per size.
  for (size_t n : sizes) {
    const auto arg = static_cast<int64_t>(n);
    benchmark::RegisterBenchmark("discover", BM_discover)->Arg(arg);
    benchmark::RegisterBenchmark("bare_list", BM_bare_list)->Arg(arg);
    benchmark::RegisterBenchmark("discover_hash", BM_discover_hash)->Arg(arg);
    benchmark::RegisterBenchmark("bare_hash", BM_bare_hash)->Arg(arg);
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_discovery();
  for (auto &p : s_peers) {
    g_free(p.name);
    g_free(p.host);
    g_free(p.ip);
    g_free(p.mac);
    g_free(p.product);
    g_hash_table_unref(p.txt);
  }
  return 0;
}
