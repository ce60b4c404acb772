// SPDX-License-Identifier: MIT
// lanpeek: find peers and advertise a service from the command line, with liblanpeek.
//
//   lanpeek discover [-i IFACE] [-t TYPE] [-p PRODUCT]... [-k KEY]... [--timeout SECONDS]
//                    [--watch] [--json] [--by-mac | --by-ip] [-v]
//                    [--all] [-4 | -6] [--domain NAME|auto]...
//   lanpeek advertise NAME [-t TYPE] [-m MAC] [-p PRODUCT] [--txt KEY[=VALUE]]... [-v]
//   lanpeek help [COMMAND] | lanpeek --version
//
// Exit status: 0 success, 1 failure (one line on stderr), 2 bad usage.
// Everything runs on the main thread: the library's own threads never call into the tool.

#include <glib.h>
#include <glib-unix.h>
#include <errno.h>
#include <locale.h>
#include <net/if.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dns_register.h"
#include "escape.h"
#include "lanpeek.h"
#include "lanpeek_browser.h"
#include "log_escape.h"

using lanpeek_tool::json_string;
using lanpeek_tool::printable;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char *kDefaultType = "_kelo-video._tcp";
constexpr guint kDiscoverPollMs = 100;
constexpr guint kAdvertisePollMs = 50;
// How long the peer set must stay unchanged before discover prints it.
constexpr gint64 kSettleUs = 2 * G_USEC_PER_SEC;
constexpr double kDefaultTimeoutS = 10.0;
constexpr size_t kMaxTxtItem = 255;

bool s_verbose = false;
// The last DNS-SD error code that a library log line carried (0: none yet). The library's
// calls only say -1; its log says why, and a failure line should too.
std::atomic<int> s_last_dnssd_error{0};

// --- DNS-SD error codes in words ---------------------------------------------------------------

struct DnssdError {
  int code;
  const char *name;
  const char *words;
};

constexpr DnssdError kDnssdErrors[] = {
    {-65537, "Unknown", "an unknown error"},
    {-65538, "NoSuchName", "no such name"},
    {-65539, "NoMemory", "out of memory"},
    {-65540, "BadParam", "a bad parameter"},
    {-65541, "BadReference", "a bad reference"},
    {-65542, "BadState", "a bad state"},
    {-65543, "BadFlags", "bad flags"},
    {-65544, "Unsupported", "not supported"},
    {-65545, "NotInitialized", "not initialised"},
    {-65547, "AlreadyRegistered", "already registered"},
    {-65548, "NameConflict", "the name is taken on the LAN"},
    {-65549, "Invalid", "invalid"},
    {-65550, "Firewall", "blocked by a firewall"},
    {-65551, "Incompatible", "the client library and the daemon do not match"},
    {-65552, "BadInterfaceIndex", "a bad interface index"},
    {-65553, "Refused", "refused by the daemon"},
    {-65554, "NoSuchRecord", "no such record"},
    {-65555, "NoAuth", "not authorised"},
    {-65556, "NoSuchKey", "no such key"},
    {-65557, "NATTraversal", "NAT traversal failed"},
    {-65558, "DoubleNAT", "behind a double NAT"},
    {-65559, "BadTime", "a bad time"},
    {-65560, "BadSig", "a bad signature"},
    {-65561, "BadKey", "a bad key"},
    {-65562, "Transient", "a transient failure"},
    {-65563, "ServiceNotRunning", "the DNS-SD daemon is not reachable"},
    {-65564, "NATPortMappingUnsupported", "NAT port mapping unsupported"},
    {-65565, "NATPortMappingDisabled", "NAT port mapping disabled"},
    {-65566, "NoRouter", "no router"},
    {-65567, "PollingMode", "polling mode"},
    {-65568, "Timeout", "timed out"},
};

const DnssdError *dnssd_error(int code) {
  for (const DnssdError &e : kDnssdErrors) {
    if (e.code == code)
      return &e;
  }
  return nullptr;
}

// Remembers the last DNS-SD error code in a library message ("err: -65563", "error -65548").
void note_dnssd_error(const char *message) {
  for (const char *p = strchr(message, '-'); p; p = strchr(p + 1, '-')) {
    char *end = nullptr;
    const long code = strtol(p, &end, 10);
    if (end != p && dnssd_error(static_cast<int>(code)))
      s_last_dnssd_error = static_cast<int>(code);
  }
}

// Why the DNS-SD daemon said no, in words and with its code; without a code in the library's
// log, the two causes a caller can act on.
std::string dnssd_cause(const char *without_code) {
  const DnssdError *e = dnssd_error(s_last_dnssd_error);
  if (!e)
    return without_code;
  g_autofree char *text = g_strdup_printf("%s (kDNSServiceErr_%s, %d)", e->words, e->name, e->code);
  return text;
}

// --- logging ---------------------------------------------------------------------------------

const char *level_name(GLogLevelFlags level) {
  if (level & G_LOG_LEVEL_ERROR)
    return "error";
  if (level & G_LOG_LEVEL_CRITICAL)
    return "critical";
  if (level & G_LOG_LEVEL_WARNING)
    return "warning";
  if (level & G_LOG_LEVEL_MESSAGE)
    return "message";
  if (level & G_LOG_LEVEL_INFO)
    return "info";
  if (level & G_LOG_LEVEL_DEBUG)
    return "debug";
  return "user";
}

// The library's lines go to stderr only with -v, so that stdout and stderr carry the tool's own
// output; an error still shows, since GLib ends the process after it.
GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                            gpointer) {
  const char *message = "";
  for (gsize i = 0; i < n_fields; i++) {
    if (strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0) {
      message = static_cast<const char *>(fields[i].value);
    }
  }
  note_dnssd_error(message);
  if (!s_verbose && !(level & G_LOG_LEVEL_ERROR))
    return G_LOG_WRITER_HANDLED;
  g_autoptr(GDateTime) now = g_date_time_new_now_local();
  g_autofree char *stamp = g_date_time_format(now, "%H:%M:%S.%f");
  // The library escapes what it quotes from the network; this catches anything else (another
  // library's lines) without escaping the library's escapes a second time.
  const std::string line = lanpeek_internal::escape_text(message, lanpeek_internal::kKeepBackslash);
  fprintf(stderr, "%s lanpeek[%s]: %s\n", stamp, level_name(level), line.c_str());
  fflush(stderr);
  return G_LOG_WRITER_HANDLED;
}

void fail(const char *format, ...) G_GNUC_PRINTF(1, 2);
void fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree char *text = g_strdup_vprintf(format, args);
  va_end(args);
  // Arguments are echoed back: keep a control sequence in one from reaching the terminal.
  fprintf(stderr, "lanpeek: %s\n",
          lanpeek_internal::escape_text(text, lanpeek_internal::kKeepBackslash).c_str());
}

// --- peers as the tool sees them -------------------------------------------------------------

using TxtItems = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Peer {
  std::string name;
  std::string mac;
  std::string ip;
  std::optional<std::string> product;
  TxtItems txt;  // sorted by key

  bool operator==(const Peer &) const = default;
};

enum class KeyBy { kName, kMac, kIp };

// Peers by the key the output is sorted and compared on.
using PeerSet = std::map<std::string, Peer>;

Peer peer_from_item(const lanpeek_delivery_item *item) {
  Peer p;
  p.name = item->name ? item->name : "";
  p.mac = item->mac_address ? item->mac_address : "";
  p.ip = item->ip_address ? item->ip_address : "";
  if (item->product)
    p.product = item->product;
  if (item->txt) {
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, item->txt);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
      std::optional<std::string> v;
      if (value)
        v = static_cast<const char *>(value);
      p.txt.emplace_back(static_cast<const char *>(key), std::move(v));
    }
    std::sort(p.txt.begin(), p.txt.end());
  }
  return p;
}

// Dotted IPv4 text as a key that sorts numerically.
std::string ip_sort_key(const std::string &ip) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4)
    return "~" + ip;
  char buf[16];
  g_snprintf(buf, sizeof buf, "%03u%03u%03u%03u", a, b, c, d);
  return buf;
}

std::string key_of(const Peer &p, KeyBy key_by) {
  switch (key_by) {
    case KeyBy::kMac:
      return p.mac;
    case KeyBy::kIp:
      return ip_sort_key(p.ip);
    case KeyBy::kName:
      break;
  }
  return p.name;
}

void hash_item_cb(gpointer, gpointer value, gpointer data) {
  auto *items = static_cast<std::vector<Peer> *>(data);
  items->push_back(peer_from_item(static_cast<lanpeek_delivery_item *>(value)));
}

// Takes one snapshot. Returns false when discovery is not running (the library could not start
// a run: no daemon, unknown interface); the list call cannot tell that from an empty cache.
bool take_snapshot(KeyBy key_by, PeerSet *out) {
  out->clear();
  std::vector<Peer> items;
  if (key_by == KeyBy::kName) {
    GList *list = lanpeek_discover();
    if (!list) {
      g_autoptr(GHashTable) probe = lanpeek_discover_hash(1);
      return probe != nullptr;
    }
    for (GList *l = list; l; l = l->next) {
      items.push_back(peer_from_item(static_cast<lanpeek_delivery_item *>(l->data)));
    }
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(lanpeek_delivery_item_free));
  } else {
    g_autoptr(GHashTable) table = lanpeek_discover_hash(key_by == KeyBy::kMac ? 1 : 0);
    if (!table)
      return false;
    g_hash_table_foreach(table, hash_item_cb, &items);
  }
  for (Peer &p : items) {
    std::string key = key_of(p, key_by);
    (*out)[std::move(key)] = std::move(p);
  }
  return true;
}

// --- output ------------------------------------------------------------------------------------

std::string json_peer_fields(const Peer &p) {
  std::string out = "\"name\":" + json_string(p.name) + ",\"mac\":" + json_string(p.mac) +
                    ",\"ip\":" + json_string(p.ip) +
                    ",\"product\":" + (p.product ? json_string(*p.product) : "null") + ",\"txt\":{";
  bool first = true;
  for (const auto &[k, v] : p.txt) {
    if (!first)
      out += ",";
    first = false;
    out += json_string(k) + ":" + (v ? json_string(*v) : "null");
  }
  return out + "}";
}

std::string txt_text(const TxtItems &txt) {
  std::string out;
  for (const auto &[k, v] : txt) {
    if (!out.empty())
      out += " ";
    out += printable(k);
    if (v)
      out += "=" + printable(*v);
  }
  return out;
}

void print_rows(const std::vector<std::vector<std::string>> &rows);

void print_table(const PeerSet &peers) {
  std::vector<std::vector<std::string>> rows = {{"NAME", "MAC", "IP", "PRODUCT", "TXT"}};
  for (const auto &[key, p] : peers) {
    rows.push_back({printable(p.name), printable(p.mac), printable(p.ip),
                    p.product ? printable(*p.product) : "-", txt_text(p.txt)});
  }
  print_rows(rows);
}

// Columns padded to their widest cell, in characters.
void print_rows(const std::vector<std::vector<std::string>> &rows) {
  std::vector<glong> width(rows[0].size(), 0);
  for (const auto &row : rows) {
    for (size_t i = 0; i < row.size(); i++) {
      width[i] = std::max(width[i], g_utf8_strlen(row[i].c_str(), -1));
    }
  }
  for (const auto &row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); i++) {
      line += row[i];
      if (i + 1 < row.size()) {
        line.append(width[i] - g_utf8_strlen(row[i].c_str(), -1) + 2, ' ');
      }
    }
    line.erase(line.find_last_not_of(' ') + 1);
    printf("%s\n", line.c_str());
  }
}

std::string timestamp() {
  g_autoptr(GDateTime) now = g_date_time_new_now_local();
  g_autofree char *text = g_date_time_format(now, "%Y-%m-%dT%H:%M:%S.%f%:z");
  return text;
}

void print_change(char change, const Peer &p, bool json) {
  if (json) {
    printf("{\"time\":%s,\"change\":\"%c\",%s}\n", json_string(timestamp()).c_str(), change,
           json_peer_fields(p).c_str());
  } else {
    printf("%s %c %s  %s  %s  %s  %s\n", timestamp().c_str(), change, printable(p.name).c_str(),
           printable(p.mac).c_str(), printable(p.ip).c_str(),
           p.product ? printable(*p.product).c_str() : "-", txt_text(p.txt).c_str());
  }
}

// --- discover ----------------------------------------------------------------------------------

struct DiscoverRun {
  KeyBy key_by;
  bool watch;
  bool json;
  gint64 deadline;
  PeerSet peers;
  gint64 last_change;
  bool started;
  bool printed;
  int status;
};

void report_changes(DiscoverRun *run, const PeerSet &now) {
  for (const auto &[key, p] : run->peers) {
    if (!now.count(key))
      print_change('-', p, run->json);
  }
  for (const auto &[key, p] : now) {
    auto old = run->peers.find(key);
    if (old == run->peers.end()) {
      print_change('+', p, run->json);
    } else if (!(old->second == p)) {
      print_change('~', p, run->json);
    }
  }
}

void finish_discover(DiscoverRun *run) {
  if (run->json) {
    for (const auto &[key, p] : run->peers) printf("{%s}\n", json_peer_fields(p).c_str());
  } else {
    print_table(run->peers);
  }
}

// One poll of the peer set; returns false once discover is done.
bool discover_poll(void *data) {
  auto *run = static_cast<DiscoverRun *>(data);
  PeerSet now;
  const bool running = take_snapshot(run->key_by, &now);
  const gint64 t = g_get_monotonic_time();
  if (!run->started) {
    if (!running) {
      fail("discovery could not start: %s",
           dnssd_cause("the DNS-SD daemon is not reachable").c_str());
      run->status = kExitFailure;
      return false;
    }
    run->started = true;
    run->last_change = t;
  }
  if (!(now == run->peers)) {
    if (run->watch)
      report_changes(run, now);
    run->peers = std::move(now);
    run->last_change = t;
  }
  if (!run->watch && (t - run->last_change >= kSettleUs || t >= run->deadline)) {
    finish_discover(run);
    run->printed = true;
    return false;
  }
  return true;
}

struct LoopJob {
  bool (*poll)(void *data);
  void *data;
  GMainLoop *loop;
};

gboolean poll_cb(gpointer data) {
  auto *job = static_cast<LoopJob *>(data);
  if (!job->poll(job->data))
    g_main_loop_quit(job->loop);
  return G_SOURCE_CONTINUE;
}

gboolean quit_cb(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop *>(data));
  return G_SOURCE_CONTINUE;
}

// Calls poll now and then every interval_ms until it returns false or SIGINT/SIGTERM arrives.
void run_polling(guint interval_ms, bool (*poll)(void *data), void *data) {
  if (!poll(data))
    return;
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  LoopJob job{poll, data, loop};
  const guint sources[] = {g_unix_signal_add(SIGINT, quit_cb, loop),
                           g_unix_signal_add(SIGTERM, quit_cb, loop),
                           g_timeout_add(interval_ms, poll_cb, &job)};
  g_main_loop_run(loop);
  for (guint id : sources) g_source_remove(id);
}

struct Options {
  char *iface = nullptr;
  char *type = nullptr;
  char **products = nullptr;
  char **keys = nullptr;
  double timeout = kDefaultTimeoutS;
  gboolean watch = FALSE;
  gboolean json = FALSE;
  gboolean by_mac = FALSE;
  gboolean by_ip = FALSE;
  gboolean verbose = FALSE;
  char *mac = nullptr;
  char *product = nullptr;
  char **txt = nullptr;
  char **rest = nullptr;
  gboolean all = FALSE;  // discover: the browser handle, without the MAC requirement
  gboolean ipv4 = FALSE;
  gboolean ipv6 = FALSE;
  int port = 0;  // advertise: the service handle
  gboolean no_rename = FALSE;
  char **domains = nullptr;  // discover: unicast DNS-SD domains, "local." or "auto"

  ~Options() {
    g_free(iface);
    g_free(type);
    g_strfreev(products);
    g_strfreev(keys);
    g_strfreev(domains);
    g_free(mac);
    g_free(product);
    g_strfreev(txt);
    g_strfreev(rest);
  }
};

// RFC 6763 section 7: "_" + a service name of 1 to 15 letters, digits and hyphens, with at
// least one letter and no hyphen at either end or next to another, then "._tcp" or "._udp".
// Returns what is wrong, or nullptr for a valid type.
const char *service_type_problem(const char *type) {
  const char *dot = strchr(type, '.');
  if (type[0] != '_' || !dot || (strcmp(dot, "._tcp") != 0 && strcmp(dot, "._udp") != 0))
    return "want _NAME._tcp or _NAME._udp";
  const char *name = type + 1;
  const size_t length = dot - name;
  if (length < 1 || length > 15)
    return "the service name must be 1 to 15 characters";
  bool letter = false;
  for (const char *p = name; p < dot; p++) {
    if (g_ascii_isalpha(*p)) {
      letter = true;
    } else if (*p == '-') {
      if (p == name || p + 1 == dot || p[1] == '-')
        return "no hyphen may start or end the service name or follow another";
    } else if (!g_ascii_isdigit(*p)) {
      return "the service name takes only letters, digits and hyphens";
    }
  }
  if (!letter)
    return "the service name needs at least one letter";
  return nullptr;
}

int usage_error(const char *command, const char *message) {
  fprintf(stderr, "lanpeek: %s (see lanpeek %s --help)\n", message, command);
  return kExitUsage;
}

// Checks -t before anything reaches the daemon; returns -1 when it is valid or absent, else the
// exit status.
// discover also takes a subtype before the type ("_printer._sub._http._tcp", RFC 6763 section
// 7.1: one label of 1 to 63 bytes); its browse then needs --all, as every other type does.
int check_type(const char *command, const char *type) {
  if (!type)
    return -1;
  const char *sub = strstr(type, "._sub.");
  const char *problem = nullptr;
  if (sub && strcmp(command, "discover") == 0) {
    if (sub == type || sub - type > 63 || memchr(type, '.', sub - type) != nullptr)
      problem = "the subtype must be one label of 1 to 63 bytes before \"._sub.\"";
    else
      problem = service_type_problem(sub + 6);
  } else {
    problem = service_type_problem(type);
  }
  if (problem) {
    g_autofree char *message =
        g_strdup_printf("invalid service type \"%s\": %s", printable(type).c_str(), problem);
    return usage_error(command, message);
  }
  return -1;
}

// Parses argv with context; returns -1 when parsing succeeded, else the exit status.
int parse(GOptionContext *context, int *argc, char ***argv) {
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, argc, argv, &error)) {
    fprintf(stderr, "lanpeek: %s (see %s --help)\n", error->message, g_get_prgname());
    return kExitUsage;
  }
  return -1;
}

// On the browser and service handles; defined after the default paths.
int discover_with_browser(const Options &o);
int advertise_with_service(const Options &o, const char *name, const char *type);

int cmd_discover(int argc, char **argv) {
  Options o;
  const GOptionEntry entries[] = {
      {"interface", 'i', 0, G_OPTION_ARG_STRING, &o.iface, "Browse on IFACE only (default: all)",
       "IFACE"},
      {"type", 't', 0, G_OPTION_ARG_STRING, &o.type, "Service type (default: _kelo-video._tcp)",
       "TYPE"},
      {"product", 'p', 0, G_OPTION_ARG_STRING_ARRAY, &o.products,
       "Only peers with this product (repeatable)", "PRODUCT"},
      {"key", 'k', 0, G_OPTION_ARG_STRING_ARRAY, &o.keys,
       "Only peers whose TXT has this key (repeatable)", "KEY"},
      {"timeout", 0, 0, G_OPTION_ARG_DOUBLE, &o.timeout,
       "Print after at most SECONDS even if peers keep changing (default: 10)", "SECONDS"},
      {"watch", 0, 0, G_OPTION_ARG_NONE, &o.watch,
       "Keep running; print a line per change (+ appeared, - gone, ~ changed)", nullptr},
      {"json", 0, 0, G_OPTION_ARG_NONE, &o.json, "One JSON object per peer (or per change)",
       nullptr},
      {"by-mac", 0, 0, G_OPTION_ARG_NONE, &o.by_mac, "One entry per MAC address", nullptr},
      {"by-ip", 0, 0, G_OPTION_ARG_NONE, &o.by_ip, "One entry per IP address", nullptr},
      {"verbose", 'v', 0, G_OPTION_ARG_NONE, &o.verbose, "Show the library's log on stderr",
       nullptr},
      {"all", 0, 0, G_OPTION_ARG_NONE, &o.all,
       "Every instance of TYPE, with HOST and PORT columns (no \"macaddress\" needed)", nullptr},
      {"ipv4", '4', 0, G_OPTION_ARG_NONE, &o.ipv4, "IPv4 addresses only (implies --all)", nullptr},
      {"ipv6", '6', 0, G_OPTION_ARG_NONE, &o.ipv6, "IPv6 addresses only (implies --all)", nullptr},
      {"domain", 0, 0, G_OPTION_ARG_STRING_ARRAY, &o.domains,
       "Browse in NAME (repeatable; \"local.\" is mDNS, any other is asked of the DNS server; "
       "\"auto\": local. and the domains the search domains announce; implies --all)",
       "NAME"},
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_STRING_ARRAY, &o.rest, nullptr, nullptr},
      {}};
  g_autoptr(GOptionContext) context = g_option_context_new("- find peers on the LAN");
  g_option_context_set_summary(
      context,
      "Browses for TYPE, resolves every instance with a 12-digit \"macaddress\" that passes the\n"
      "filters, and prints NAME, MAC, IP, PRODUCT and TXT sorted by name (by MAC or IP with\n"
      "--by-mac/--by-ip) once the set has been stable for 2 seconds.");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_set_prgname("lanpeek discover");
  if (int status = parse(context, &argc, &argv); status >= 0)
    return status;
  s_verbose = s_verbose || o.verbose;

  if (o.rest && o.rest[0])
    return usage_error("discover", "discover takes no arguments");
  if (o.by_mac && o.by_ip)
    return usage_error("discover", "--by-mac and --by-ip exclude each other");
  if (!(o.timeout > 0))
    return usage_error("discover", "--timeout must be more than 0 seconds");
  if (int status = check_type("discover", o.type); status >= 0)
    return status;
  if (o.iface && if_nametoindex(o.iface) == 0) {
    const int error = errno;
    fail("unknown interface: %s (%s, errno %d)", o.iface, g_strerror(error), error);
    return kExitFailure;
  }

  if (o.all || o.ipv4 || o.ipv6 || o.domains)
    return discover_with_browser(o);
  if (lanpeek_init(o.iface, o.type ? o.type : kDefaultType, o.products, o.keys) != 0) {
    fail(
        "could not set up discovery: the address-change watch is unavailable (no active "
        "network device, or the network library failed)");
    return kExitFailure;
  }
  DiscoverRun run{};
  run.key_by = o.by_mac ? KeyBy::kMac : o.by_ip ? KeyBy::kIp : KeyBy::kName;
  run.watch = o.watch;
  run.json = o.json;
  run.deadline = g_get_monotonic_time() + static_cast<gint64>(o.timeout * G_USEC_PER_SEC);
  run.status = kExitOk;
  run_polling(kDiscoverPollMs, discover_poll, &run);
  // Interrupted before the set settled: print what there is.
  if (run.status == kExitOk && !run.watch && !run.printed)
    finish_discover(&run);
  lanpeek_destroy();
  fflush(stdout);
  return run.status;
}

// --- advertise ---------------------------------------------------------------------------------

// The library accepts more (it stops at the first other character); a command line should say
// what is wrong instead: only hexadecimal digits and colons, exactly twelve digits.
bool mac_is_valid(const char *mac) {
  int digits = 0;
  for (const char *p = mac; *p; p++) {
    if (g_ascii_isxdigit(*p)) {
      digits++;
    } else if (*p != ':') {
      return false;
    }
  }
  return digits == 12;
}

struct AdvertiseRun {
  std::string label;  // NAME.TYPE, printable
  const char *name;
  const char *type;
  bool confirmed;
  bool ever_confirmed;
};

// Reports every change of the daemon's confirmation; runs until interrupted.
bool advertise_poll(void *data) {
  auto *run = static_cast<AdvertiseRun *>(data);
  const bool done = dns_register_service_done(run->name, run->type) == 1;
  if (done != run->confirmed) {
    const char *what = !done                 ? "lost its registration, re-registering"
                       : run->ever_confirmed ? "confirmed again"
                                             : "confirmed";
    g_autofree char *as = done ? lanpeek_dns_register_service_name(run->name, run->type) : nullptr;
    if (as != nullptr && strcmp(as, run->name) != 0) {
      // Renamed after a conflict on the LAN: peers see the new name.
      printf("advertise: %s %s as %s\n", run->label.c_str(), what, printable(as).c_str());
    } else {
      printf("advertise: %s %s\n", run->label.c_str(), what);
    }
    run->confirmed = done;
    run->ever_confirmed = run->ever_confirmed || done;
  }
  return true;
}

int cmd_advertise(int argc, char **argv) {
  Options o;
  const GOptionEntry entries[] = {
      {"type", 't', 0, G_OPTION_ARG_STRING, &o.type, "Service type (default: _kelo-video._tcp)",
       "TYPE"},
      {"mac", 'm', 0, G_OPTION_ARG_STRING, &o.mac,
       "MAC address for the \"macaddress\" TXT key (12 hex digits, colons allowed)", "MAC"},
      {"product", 'p', 0, G_OPTION_ARG_STRING, &o.product, "Value of the \"product\" TXT key",
       "PRODUCT"},
      {"txt", 0, 0, G_OPTION_ARG_STRING_ARRAY, &o.txt, "A further TXT entry (repeatable)",
       "KEY[=VALUE]"},
      {"verbose", 'v', 0, G_OPTION_ARG_NONE, &o.verbose, "Show the library's log on stderr",
       nullptr},
      {"port", 0, 0, G_OPTION_ARG_INT, &o.port, "Port of the service (default: 80)", "PORT"},
      {"no-rename", 0, 0, G_OPTION_ARG_NONE, &o.no_rename,
       "Fail (exit 1) instead of renaming when NAME is taken", nullptr},
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_STRING_ARRAY, &o.rest, nullptr, nullptr},
      {}};
  g_autoptr(GOptionContext) context = g_option_context_new("NAME - advertise a service");
  g_option_context_set_summary(
      context,
      "Registers NAME of TYPE on port 80, says when the daemon has confirmed it, keeps it\n"
      "registered until SIGINT or SIGTERM, then withdraws it.");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_set_prgname("lanpeek advertise");
  if (int status = parse(context, &argc, &argv); status >= 0)
    return status;
  s_verbose = s_verbose || o.verbose;

  if (!o.rest || !o.rest[0] || o.rest[1])
    return usage_error("advertise", "advertise takes one NAME");
  const char *name = o.rest[0];
  const char *type = o.type ? o.type : kDefaultType;
  if (!*name)
    return usage_error("advertise", "NAME must not be empty");
  if (int status = check_type("advertise", o.type); status >= 0)
    return status;
  if (o.mac && !mac_is_valid(o.mac)) {
    fail("bad MAC address: %s (want 12 hexadecimal digits, colons allowed)", o.mac);
    return kExitFailure;
  }
  g_autoptr(GHashTable) txt = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  for (char **t = o.txt; t && *t; t++) {
    const char *eq = strchr(*t, '=');
    g_autofree char *key = eq ? g_strndup(*t, eq - *t) : g_strdup(*t);
    if (!*key)
      return usage_error("advertise", "a --txt entry needs a key");
    if (strlen(*t) > kMaxTxtItem) {
      fail("TXT entry longer than %zu bytes: %s", kMaxTxtItem, key);
      return kExitFailure;
    }
    g_hash_table_replace(txt, g_steal_pointer(&key), eq ? g_strdup(eq + 1) : nullptr);
  }

  if (o.port != 0 || o.no_rename)
    return advertise_with_service(o, name, type);
  if (dns_register_service(name, type, o.mac, o.product, txt) != 0) {
    fail("could not register %s.%s: %s", name, type,
         dnssd_cause("the DNS-SD daemon refused it or is not reachable").c_str());
    // The advertisement thread started with the call; this stops it.
    dns_stop_service(name, type);
    return kExitFailure;
  }
  AdvertiseRun run{printable(name) + "." + printable(type), name, type, false, false};
  printf("advertise: %s handed to the daemon\n", run.label.c_str());
  run_polling(kAdvertisePollMs, advertise_poll, &run);
  const int stopped = dns_stop_service(name, type);
  printf("advertise: %s withdrawn\n", run.label.c_str());
  fflush(stdout);
  if (stopped != 0) {
    fail("%s.%s was no longer registered", name, type);
    return kExitFailure;
  }
  return kExitOk;
}

// --- discover and advertise on the handles -----------------------------------------------------

struct BrowsePeer {
  std::string name, domain, mac, host, interface;
  uint16_t port = 0;
  std::vector<std::string> ipv4, ipv6;
  std::optional<std::string> product;
  TxtItems txt;  // sorted by key
};

BrowsePeer browse_peer(const lanpeek_peer *p) {
  BrowsePeer b;
  b.name = p->name;
  b.domain = p->domain ? p->domain : "";
  b.host = p->host;
  b.port = p->port;
  char ifname[IF_NAMESIZE];
  if (p->interface_index != 0 && if_indextoname(p->interface_index, ifname) != nullptr)
    b.interface = ifname;
  b.mac = p->mac ? p->mac : "";
  if (p->product)
    b.product = p->product;
  for (const char *const *a = p->ipv4; *a; ++a) b.ipv4.emplace_back(*a);
  for (const char *const *a = p->ipv6; *a; ++a) b.ipv6.emplace_back(*a);
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init(&iter, p->txt);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    std::optional<std::string> v;
    if (value)
      v = static_cast<const char *>(value);
    b.txt.emplace_back(static_cast<const char *>(key), std::move(v));
  }
  std::sort(b.txt.begin(), b.txt.end());
  return b;
}

std::string json_strings(const std::vector<std::string> &items) {
  std::string out = "[";
  for (const auto &item : items) out += (out.size() > 1 ? "," : "") + json_string(item);
  return out + "]";
}

std::string json_browse_peer(const BrowsePeer &b, bool with_domain) {
  Peer p{b.name, b.mac, "", b.product, b.txt};
  p.ip = !b.ipv4.empty() ? b.ipv4[0] : !b.ipv6.empty() ? b.ipv6[0] : "";
  return json_peer_fields(p) + (with_domain ? ",\"domain\":" + json_string(b.domain) : "") +
         ",\"port\":" + std::to_string(b.port) + ",\"host\":" + json_string(b.host) +
         ",\"interface\":" + json_string(b.interface) + ",\"ipv4\":" + json_strings(b.ipv4) +
         ",\"ipv6\":" + json_strings(b.ipv6);
}

std::string addresses_text(const BrowsePeer &b) {
  std::string out;
  for (const auto &list : {b.ipv4, b.ipv6}) {
    for (const auto &a : list) out += (out.empty() ? "" : ",") + a;
  }
  return out;
}

struct BrowseRun {
  GMainLoop *loop;
  bool watch;
  bool json;
  bool domains;                             // more than one domain: say each peer's
  std::map<std::string, BrowsePeer> peers;  // by name, then domain, then interface
  guint settle_source;
};

gboolean settled_cb(gpointer data) {
  auto *run = static_cast<BrowseRun *>(data);
  run->settle_source = 0;
  g_main_loop_quit(run->loop);
  return G_SOURCE_REMOVE;
}

void browse_event_cb(lanpeek_browser *, lanpeek_event event, const lanpeek_peer *peer, void *data) {
  auto *run = static_cast<BrowseRun *>(data);
  if (peer == nullptr) {
    const char *what = event == LANPEEK_EVENT_DAEMON_DOWN ? "daemon-down" : "daemon-up";
    if (run->watch && run->json)
      printf("{\"time\":%s,\"event\":\"%s\"}\n", json_string(timestamp()).c_str(), what);
    else if (run->watch)
      printf("%s ! %s\n", timestamp().c_str(), what);
    return;
  }
  BrowsePeer b = browse_peer(peer);
  const std::string key = b.name + '\0' + b.domain + '\0' + std::to_string(peer->interface_index);
  const char change = event == LANPEEK_EVENT_ADDED     ? '+'
                      : event == LANPEEK_EVENT_CHANGED ? '~'
                                                       : '-';
  if (run->watch && run->json) {
    printf("{\"time\":%s,\"change\":\"%c\",%s}\n", json_string(timestamp()).c_str(), change,
           json_browse_peer(b, run->domains).c_str());
  } else if (run->watch) {
    const std::string domain = run->domains ? "  " + printable(b.domain) : "";
    printf("%s %c %s%s  %s  %u  %s  %s  %s  %s\n", timestamp().c_str(), change,
           printable(b.name).c_str(), domain.c_str(), printable(b.host).c_str(), b.port,
           printable(addresses_text(b)).c_str(), b.mac.empty() ? "-" : printable(b.mac).c_str(),
           b.product ? printable(*b.product).c_str() : "-", txt_text(b.txt).c_str());
  }
  if (event == LANPEEK_EVENT_REMOVED)
    run->peers.erase(key);
  else
    run->peers[key] = std::move(b);
  if (!run->watch) {
    // Printed once the set has not changed for the settle time.
    if (run->settle_source != 0)
      g_source_remove(run->settle_source);
    run->settle_source = g_timeout_add(kSettleUs / 1000, settled_cb, run);
  }
}

int discover_with_browser(const Options &o) {
  if (o.by_mac || o.by_ip) {
    return usage_error("discover",
                       "--by-mac and --by-ip need the default mode (no --all, -4, -6, --domain)");
  }
  if (o.ipv4 && o.ipv6)
    return usage_error("discover", "-4 and -6 exclude each other");
  lanpeek_browser_options options;
  lanpeek_browser_options_init(&options);
  options.type = o.type ? o.type : kDefaultType;
  options.interface_name = o.iface;
  options.families = o.ipv4 ? LANPEEK_FAMILY_IPV4 : o.ipv6 ? LANPEEK_FAMILY_IPV6 : 0;
  options.products = o.products;
  options.keys = o.keys;
  options.domains = o.domains;
  const bool domains =
      o.domains != nullptr && (g_strv_length(o.domains) > 1 || g_strv_contains(o.domains, "auto"));
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  BrowseRun run{loop, o.watch != 0, o.json != 0, domains, {}, 0};
  g_autoptr(GError) error = nullptr;
  lanpeek_browser *browser = lanpeek_browser_new(&options, nullptr, browse_event_cb, &run, &error);
  if (browser == nullptr) {
    fail("%s", error->message);
    return kExitFailure;
  }
  std::vector<guint> sources = {g_unix_signal_add(SIGINT, quit_cb, loop),
                                g_unix_signal_add(SIGTERM, quit_cb, loop)};
  if (!run.watch) {
    sources.push_back(g_timeout_add(static_cast<guint>(o.timeout * 1000), quit_cb, loop));
    run.settle_source = g_timeout_add(kSettleUs / 1000, settled_cb, &run);
  }
  g_main_loop_run(loop);
  lanpeek_browser_free(browser);
  for (guint id : sources) g_source_remove(id);
  if (run.settle_source != 0)
    g_source_remove(run.settle_source);
  if (!run.watch) {
    std::vector<std::vector<std::string>> rows = {
        {"NAME", "HOST", "PORT", "IP", "MAC", "PRODUCT", "TXT"}};
    if (run.domains)
      rows[0].insert(rows[0].begin() + 1, "DOMAIN");
    for (const auto &[key, b] : run.peers) {
      if (run.json) {
        printf("{%s}\n", json_browse_peer(b, run.domains).c_str());
        continue;
      }
      rows.push_back({printable(b.name), printable(b.host), std::to_string(b.port),
                      printable(addresses_text(b)), b.mac.empty() ? "-" : printable(b.mac),
                      b.product ? printable(*b.product) : "-", txt_text(b.txt)});
      if (run.domains)
        rows.back().insert(rows.back().begin() + 1, printable(b.domain));
    }
    if (!run.json)
      print_rows(rows);
  }
  fflush(stdout);
  return kExitOk;
}

struct ServiceRun {
  GMainLoop *loop;
  std::string label;
  int status;
};

void service_state_cb(lanpeek_service *, lanpeek_service_state state, const char *name,
                      void *data) {
  auto *run = static_cast<ServiceRun *>(data);
  const std::string shown = printable(name ? name : "");
  switch (state) {
    case LANPEEK_SERVICE_REGISTERED:
      printf("advertise: %s confirmed as %s\n", run->label.c_str(), shown.c_str());
      break;
    case LANPEEK_SERVICE_RENAMED:
      printf("advertise: %s renamed to %s (the name was taken)\n", run->label.c_str(),
             shown.c_str());
      break;
    case LANPEEK_SERVICE_CONFLICT:
      fail("%s: the name is taken on the LAN", run->label.c_str());
      run->status = kExitFailure;
      g_main_loop_quit(run->loop);
      break;
    case LANPEEK_SERVICE_DAEMON_DOWN:
      printf("advertise: %s lost its registration, re-registering\n", run->label.c_str());
      break;
  }
}

int advertise_with_service(const Options &o, const char *name, const char *type) {
  if (o.port < 0 || o.port > 65535)
    return usage_error("advertise", "--port must be 1 to 65535");
  // The first of equal keys wins, so the MAC and product go before the caller's entries.
  std::vector<std::string> items;
  if (o.mac) {
    std::string digits;
    for (const char *p = o.mac; *p; ++p) {
      if (*p != ':')
        digits += g_ascii_toupper(*p);
    }
    items.push_back("macaddress=" + digits);
  }
  if (o.product)
    items.push_back(std::string("product=") + o.product);
  for (char **t = o.txt; t && *t; t++) items.emplace_back(*t);
  std::vector<const char *> txt;
  for (const auto &item : items) txt.push_back(item.c_str());
  txt.push_back(nullptr);
  lanpeek_service_options options{};
  options.no_rename = o.no_rename;
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  ServiceRun run{loop, printable(name) + "." + printable(type), kExitOk};
  g_autoptr(GError) error = nullptr;
  lanpeek_service *service =
      lanpeek_service_new(name, type, static_cast<uint16_t>(o.port ? o.port : 80), txt.data(),
                          &options, nullptr, service_state_cb, &run, &error);
  if (service == nullptr) {
    fail("could not register %s: %s", run.label.c_str(), error->message);
    return kExitFailure;
  }
  printf("advertise: %s handed to the daemon\n", run.label.c_str());
  const guint sources[] = {g_unix_signal_add(SIGINT, quit_cb, loop),
                           g_unix_signal_add(SIGTERM, quit_cb, loop)};
  g_main_loop_run(loop);
  lanpeek_service_free(service);
  for (guint id : sources) g_source_remove(id);
  if (run.status == kExitOk)
    printf("advertise: %s withdrawn\n", run.label.c_str());
  fflush(stdout);
  return run.status;
}

// --- main --------------------------------------------------------------------------------------

constexpr const char *kUsage =
    "Usage:\n"
    "  lanpeek discover [-i IFACE] [-t TYPE] [-p PRODUCT]... [-k KEY]... [--timeout SECONDS]\n"
    "                   [--watch] [--json] [--by-mac | --by-ip] [-v]\n"
    "                   [--all] [-4 | -6] [--domain NAME|auto]...\n"
    "  lanpeek advertise NAME [-t TYPE] [-m MAC] [-p PRODUCT] [--txt KEY[=VALUE]]... [-v]\n"
    "  lanpeek help [COMMAND] | lanpeek COMMAND --help\n"
    "  lanpeek --version\n"
    "\n"
    "Finds peers by DNS-SD (default type _kelo-video._tcp, all interfaces) and advertises\n"
    "services, through the system's DNS-SD daemon. -v shows the library's log on stderr.\n"
    "Exit status: 0 success, 1 failure, 2 bad usage.\n";

}  // namespace

int main(int argc, char **argv) {
  setlocale(LC_ALL, "");
  setvbuf(stdout, nullptr, _IOLBF, 0);
  g_log_set_writer_func(log_writer, nullptr, nullptr);
  int first = 1;
  while (first < argc &&
         (strcmp(argv[first], "-v") == 0 || strcmp(argv[first], "--verbose") == 0)) {
    s_verbose = true;
    first++;
  }
  if (first >= argc) {
    fprintf(stderr, "%s", kUsage);
    return kExitUsage;
  }
  const char *command = argv[first];
  if (strcmp(command, "--version") == 0) {
    printf("lanpeek %s\n", LANPEEK_TOOL_VERSION);
    return kExitOk;
  }
  if (strcmp(command, "help") == 0 && first + 1 < argc) {
    // "help CMD" is "CMD --help".
    const char *topic = argv[first + 1];
    char *help_argv[] = {const_cast<char *>(topic), const_cast<char *>("--help"), nullptr};
    if (strcmp(topic, "discover") == 0)
      return cmd_discover(2, help_argv);
    if (strcmp(topic, "advertise") == 0)
      return cmd_advertise(2, help_argv);
    fprintf(stderr, "lanpeek: unknown command: %s\n%s", topic, kUsage);
    return kExitUsage;
  }
  if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0 ||
      strcmp(command, "help") == 0) {
    printf("%s", kUsage);
    return kExitOk;
  }
  // The subcommand's parser sees the command as its program name.
  int sub_argc = argc - first;
  char **sub_argv = argv + first;
  if (strcmp(command, "discover") == 0)
    return cmd_discover(sub_argc, sub_argv);
  if (strcmp(command, "advertise") == 0)
    return cmd_advertise(sub_argc, sub_argv);
  fprintf(stderr, "lanpeek: unknown command: %s\n%s", command, kUsage);
  return kExitUsage;
}
