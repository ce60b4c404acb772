// SPDX-License-Identifier: MIT
// The host program of the LAN benchmarks: links the real liblanpeek, polls snapshots and
// prints what it sees as JSON lines on stdout, one object per line, with CLOCK_MONOTONIC
// timestamps so that the driver script can line them up with the daemon's own events.
//
//   lanpeek_bench_lan scale   TYPE EXPECT TIMEOUT_S
//   lanpeek_bench_lan recover TYPE EXPECT SERVICES TIMEOUT_S
//   lanpeek_bench_lan idle    TYPE EXPECT TIMEOUT_S
//
// scale:   lanpeek_init, then snapshots every 10 ms until EXPECT addressed peers are seen.
// recover: discovery of EXPECT peers and SERVICES advertised services; once both are complete
//          it reports "ready" and then every loss and every return of the full set, and a
//          status for every other line on stdin, until stdin says "quit".
// idle:    like scale, then reports "ready" and blocks in read() on stdin, so that the only
//          wake-ups of the process are the library's own, until stdin says "quit".
#include <dns_register.h>
#include <lanpeek.h>

#include <glib.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "proc_status.h"

namespace {

constexpr const char *kAdvertType = "_lanpeek-bench._tcp";
// A snapshot of 1000 peers holds the discovery lock for a quarter of a millisecond; polling
// faster than this would slow down the very thread whose progress is measured.
constexpr gulong kPollMicroseconds = 10000;

std::atomic<unsigned> s_warnings{0};
std::atomic<unsigned> s_criticals{0};
std::atomic<bool> s_verbose{false};
// Warnings by message with names and counts blanked, so that a stuck run can say what went wrong.
std::mutex s_tally_mutex;
std::map<std::string, unsigned> s_tally;

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Failures the library survives are warnings or the user level; both count as refused work.
GLogWriterOutput count_writer(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                              gpointer) {
  const unsigned user = 1u << G_LOG_LEVEL_USER_SHIFT;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    s_criticals++;
  } else if (level & (G_LOG_LEVEL_WARNING | user)) {
    s_warnings++;
    for (gsize i = 0; i < n_fields; i++) {
      if (strcmp(fields[i].key, "MESSAGE") != 0)
        continue;
      std::string text = static_cast<const char *>(fields[i].value);
      // Error codes (negative) stay; names and counts are blanked.
      for (size_t k = 0; k < text.size(); k++) {
        const auto digit = [&text](size_t at) {
          return at < text.size() && isdigit(static_cast<unsigned char>(text[at]));
        };
        if (text[k] == '-' && digit(k + 1)) {
          while (digit(k + 1)) k++;
        } else if (digit(k) || text[k] == '"' || text[k] == '\\') {
          text[k] = 'N';
        }
      }
      std::lock_guard lock(s_tally_mutex);
      s_tally[text]++;
    }
  }
  if (s_verbose) {
    for (gsize i = 0; i < n_fields; i++) {
      if (strcmp(fields[i].key, "MESSAGE") == 0) {
        fprintf(stderr, "[%.3f] %d %s\n", now_s(), static_cast<int>(level),
                static_cast<const char *>(fields[i].value));
      }
    }
  }
  return G_LOG_WRITER_HANDLED;
}

long count_fds() {
  GDir *dir = g_dir_open("/proc/self/fd", 0, nullptr);
  if (dir == nullptr)
    return -1;
  long n = 0;
  while (g_dir_read_name(dir) != nullptr) n++;
  g_dir_close(dir);
  return n - 1;  // the directory's own descriptor
}

double cpu_s() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of each of this process's threads by name, as a JSON object: which side of the
// library the time of a scale run goes to. Threads of one name add up.
std::string cpu_by_thread() {
  std::map<std::string, double> by_name;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  GDir *dir = g_dir_open("/proc/self/task", 0, nullptr);
  if (dir == nullptr)
    return "{}";
  while (const char *tid = g_dir_read_name(dir)) {
    gchar *path = g_strdup_printf("/proc/self/task/%s/stat", tid);
    gchar *text = nullptr;
    if (g_file_get_contents(path, &text, nullptr, nullptr)) {
      // pid (comm) state ... utime stime are the 14th and 15th fields; comm may hold spaces.
      const char *open = strchr(text, '('), *close = strrchr(text, ')');
      if (open != nullptr && close != nullptr && close > open) {
        const std::string comm(open + 1, close);
        unsigned long utime = 0, stime = 0;
        if (sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                   &stime) == 2) {
          by_name[comm] += (utime + stime) / tick;
        }
      }
    }
    g_free(text);
    g_free(path);
  }
  g_dir_close(dir);
  std::string out = "{";
  for (const auto &[comm, s] : by_name) {
    std::string name;
    for (char c : comm)
      name += (c == '"' || c == '\\' || std::iscntrl(static_cast<unsigned char>(c))) ? '_' : c;
    char buf[64];
    snprintf(buf, sizeof buf, "%.3f", s);
    out += (out.size() > 1 ? ",\"" : "\"") + name + "\":" + buf;
  }
  return out + "}";
}

// Bytes malloc hands out now: unlike RSS, blind to free memory the arenas keep. Chunks parked
// in a thread's tcache and GSlice's slabs still count as in use; the recovery benchmark turns
// both caches off so that this is live bytes.
long heap_kb() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
}

unsigned snapshot_count() {
  GList *list = lanpeek_discover();
  const unsigned n = g_list_length(list);
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(lanpeek_delivery_item_free));
  return n;
}

void emit(const char *event, const std::string &fields);
std::string kv(const char *key, double value);

// The scale run reports every change of the peer count, for the curves of the benchmark.
bool s_progress = false;

struct Progress {
  unsigned found = 0;
  long peak_threads = 0;
  double t_full = 0;
};

// Polls until EXPECT peers are in a snapshot or the deadline passes.
Progress wait_for_peers(unsigned expect, double deadline) {
  Progress p;
  while (now_s() < deadline) {
    const unsigned before = p.found;
    p.found = snapshot_count();
    if (p.found != before) {
      if (s_verbose)
        fprintf(stderr, "[%.3f] %u peers\n", now_s(), p.found);
      if (s_progress)
        emit("progress", kv("found", p.found));
    }
    const long threads = proc_status_field("Threads");
    if (threads > p.peak_threads)
      p.peak_threads = threads;
    if (p.found >= expect) {
      p.t_full = now_s();
      break;
    }
    g_usleep(kPollMicroseconds);
  }
  return p;
}

std::string service_name(int i) {
  return "bench-adv-" + std::to_string(i);
}

int count_confirmed(int services) {
  int n = 0;
  for (int i = 0; i < services; i++) {
    n += dns_register_service_done(service_name(i).c_str(), kAdvertType);
  }
  return n;
}

bool stdin_says_quit() {
  char line[64];
  return fgets(line, sizeof line, stdin) == nullptr || strncmp(line, "quit", 4) == 0;
}

void emit(const char *event, const std::string &fields) {
  printf("{\"event\":\"%s\",\"t\":%.6f%s%s}\n", event, now_s(), fields.empty() ? "" : ",",
         fields.c_str());
  fflush(stdout);
}

std::string kv(const char *key, double value) {
  char buf[96];
  snprintf(buf, sizeof buf, "\"%s\":%.6g", key, value);
  return buf;
}

// The tally as a JSON object, emptied: each status covers what happened since the last.
std::string take_tally() {
  std::lock_guard lock(s_tally_mutex);
  std::string out = "\"warnings_by_message\":{";
  bool first = true;
  for (const auto &[text, n] : s_tally) {
    out += (first ? "\"" : ",\"") + text + "\":" + std::to_string(n);
    first = false;
  }
  s_tally.clear();
  return out + "}";
}

std::string join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto &p : parts) {
    if (!out.empty())
      out += ",";
    out += p;
  }
  return out;
}

int run_scale(const char *type, unsigned expect, double timeout_s, bool hold) {
  s_progress = !hold;
  const double t0 = now_s();
  if (s_progress)
    emit("start", "");
  if (lanpeek_init(nullptr, type, nullptr, nullptr) != 0) {
    emit("error", "\"what\":\"lanpeek_init failed\"");
    return 1;
  }
  const Progress p = wait_for_peers(expect, t0 + timeout_s);
  emit(p.found >= expect ? "full" : "timeout",
       join({kv("elapsed_s", (p.found >= expect ? p.t_full : now_s()) - t0), kv("found", p.found),
             kv("peak_threads", p.peak_threads), kv("warnings", s_warnings),
             kv("criticals", s_criticals), kv("peak_rss_kb", proc_status_field("VmHWM")),
             kv("cpu_s", cpu_s()), "\"cpu_by_thread\":" + cpu_by_thread()}));
  if (hold && p.found >= expect) {
    emit("ready", kv("threads", proc_status_field("Threads")));
    stdin_says_quit();
  }
  lanpeek_destroy();
  return p.found >= expect ? 0 : 1;
}

int run_recover(const char *type, unsigned expect, int services, double timeout_s) {
  if (lanpeek_init(nullptr, type, nullptr, nullptr) != 0) {
    emit("error", "\"what\":\"lanpeek_init failed\"");
    return 1;
  }
  GHashTable *txt = g_hash_table_new(g_str_hash, g_str_equal);
  for (int i = 0; i < services; i++) {
    char mac[32];
    snprintf(mac, sizeof mac, "02BE0000%04X", i & 0xffff);
    if (dns_register_service(service_name(i).c_str(), kAdvertType, mac, "bench", txt) != 0) {
      emit("error", "\"what\":\"dns_register_service failed\"");
      g_hash_table_unref(txt);
      lanpeek_destroy();
      return 1;
    }
  }
  g_hash_table_unref(txt);

  const double deadline = now_s() + timeout_s;
  const Progress p = wait_for_peers(expect, deadline);
  while (count_confirmed(services) < services && now_s() < deadline) g_usleep(kPollMicroseconds);
  if (p.found < expect || count_confirmed(services) < services) {
    emit("timeout", join({kv("found", p.found), kv("confirmed", count_confirmed(services))}));
    lanpeek_destroy();
    return 1;
  }
  emit("ready", join({kv("threads", proc_status_field("Threads")),
                      kv("rss_kb", proc_status_field("VmRSS")), kv("fds", count_fds())}));

  // The watcher reports edges only; the driver script decides which edge belongs to which
  // restart. stdin is read on a thread of its own so that polling never blocks on it.
  std::atomic<bool> quit{false};
  std::atomic<bool> status{false};
  std::thread reader([&quit, &status] {
    while (!stdin_says_quit()) status = true;  // any other line asks for a status event
    quit = true;
  });
  bool full = true;
  bool confirmed = true;
  long peak_threads = 0;
  unsigned last_count = expect;
  while (!quit) {
    const unsigned n = snapshot_count();
    if (s_verbose && n != last_count)
      fprintf(stderr, "[%.3f] %u peers\n", now_s(), n);
    last_count = n;
    const int c = count_confirmed(services);
    const long threads = proc_status_field("Threads");
    if (threads > peak_threads)
      peak_threads = threads;
    if ((n >= expect) != full) {
      full = n >= expect;
      if (!full)
        take_tally();
      emit(full ? "peers_full" : "peers_lost",
           join({kv("found", n), kv("threads", threads), kv("rss_kb", proc_status_field("VmRSS")),
                 kv("heap_kb", heap_kb()), kv("fds", count_fds())}));
    }
    if (status.exchange(false)) {
      emit("status", join({kv("found", n), kv("confirmed", c), kv("threads", threads),
                           kv("rss_kb", proc_status_field("VmRSS")), kv("heap_kb", heap_kb()),
                           kv("fds", count_fds()), kv("warnings", s_warnings), take_tally()}));
    }
    if ((c == services) != confirmed) {
      confirmed = c == services;
      emit(confirmed ? "services_confirmed" : "services_lost", kv("confirmed", c));
    }
    g_usleep(kPollMicroseconds);
  }
  reader.join();
  emit("done", join({kv("peak_threads", peak_threads), kv("rss_kb", proc_status_field("VmRSS")),
                     kv("criticals", s_criticals)}));
  for (int i = 0; i < services; i++) dns_stop_service(service_name(i).c_str(), kAdvertType);
  lanpeek_destroy();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  s_verbose = getenv("LANPEEK_BENCH_VERBOSE") != nullptr;
  g_log_set_writer_func(count_writer, nullptr, nullptr);
  // A thousand peers mean a thousand outstanding DNS-SD operations, each with a descriptor.
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (argc >= 5 && strcmp(argv[1], "scale") == 0) {
    return run_scale(argv[2], atoi(argv[3]), atof(argv[4]), false);
  }
  if (argc >= 5 && strcmp(argv[1], "idle") == 0) {
    return run_scale(argv[2], atoi(argv[3]), atof(argv[4]), true);
  }
  if (argc >= 6 && strcmp(argv[1], "recover") == 0) {
    return run_recover(argv[2], atoi(argv[3]), atoi(argv[4]), atof(argv[5]));
  }
  fprintf(stderr,
          "usage: %s scale|idle TYPE EXPECT TIMEOUT_S\n"
          "       %s recover TYPE EXPECT SERVICES TIMEOUT_S\n",
          argv[0], argv[0]);
  return 2;
}
