// SPDX-License-Identifier: MIT
// lanpeek discover on the singleton calls: polls the peer cache until the set settles, or
// prints each change with --watch. --all, -4, -6 and --domain go to browse.cc.

#include <glib.h>
#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "escape.h"
#include "lanpeek.h"
#include "lanpeek_browser.h"

namespace lanpeek_tool {

namespace {

constexpr guint kDiscoverPollMs = 100;

enum class KeyBy { kName, kMac, kIp };

Peer peer_from_item(const lanpeek_delivery_item *item) {
  Peer p;
  p.name = item->name ? item->name : "";
  p.mac = item->mac_address ? item->mac_address : "";
  p.ip = item->ip_address ? item->ip_address : "";
  if (item->product)
    p.product = item->product;
  p.txt = txt_items(item->txt);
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

// Instances of the type that the MAC requirement leaves out, counted on a browser handle of
// their own with the same filters but no MAC requirement, so that discover can say so.
struct LeftOut {
  lanpeek_browser *browser = nullptr;
  std::set<std::string> names;  // name and interface of each instance without a MAC
};

void left_out_cb(lanpeek_browser *, lanpeek_event event, const lanpeek_peer *peer, void *data) {
  auto *left = static_cast<LeftOut *>(data);
  if (peer == nullptr)
    return;
  const std::string key = std::string(peer->name) + '\0' + std::to_string(peer->interface_index);
  if (event == LANPEEK_EVENT_REMOVED || peer->mac != nullptr)
    left->names.erase(key);
  else
    left->names.insert(key);
}

void left_out_start(LeftOut *left, const Options &o) {
  lanpeek_browser_options options;
  lanpeek_browser_options_init(&options);
  options.type = o.type ? o.type : kDefaultType;
  options.interface_name = o.iface;
  options.families = LANPEEK_FAMILY_IPV4;
  options.products = o.products;
  options.keys = o.keys;
  // Without it the hint is only missing; the discovery itself does not depend on it.
  left->browser = lanpeek_browser_new(&options, nullptr, left_out_cb, left, nullptr);
}

struct DiscoverRun {
  const Options *options;
  JsonContext json_context;
  LeftOut left_out;
  gint64 started_at;
  KeyBy key_by;
  bool watch;
  bool json;
  gint64 deadline;
  PeerSet peers;
  gint64 last_change;
  bool started;
  bool printed;
  int status;
  // A watch that could not start yet tries again at this time (monotonic, µs).
  gint64 next_start_try;
  bool waiting_told;
};

void report_changes(DiscoverRun *run, const PeerSet &now) {
  for (const auto &[key, p] : run->peers) {
    if (!now.count(key))
      print_change('-', p, run->json, run->json_context);
  }
  for (const auto &[key, p] : now) {
    auto old = run->peers.find(key);
    if (old == run->peers.end()) {
      print_change('+', p, run->json, run->json_context);
    } else if (!(old->second == p)) {
      print_change('~', p, run->json, run->json_context);
    }
  }
}

void finish_discover(DiscoverRun *run) {
  progress_clear();
  if (run->left_out.browser != nullptr && !run->left_out.names.empty()) {
    const size_t n = run->left_out.names.size();
    fprintf(stderr,
            "lanpeek: %zu instance%s of %s left out for lacking a valid \"macaddress\" "
            "(--all shows %s)\n",
            n, n == 1 ? "" : "s", printable(run->options->type ? run->options->type : kDefaultType).c_str(),
            n == 1 ? "it" : "them");
  }
  if (run->json) {
    for (const auto &[key, p] : run->peers)
      printf("{%s}\n", json_peer_fields(json_peer(p, run->json_context)).c_str());
  } else {
    print_table(run->peers);
  }
}

// One poll of the peer set; returns false once discover is done.
bool discover_poll(void *data) {
  auto *run = static_cast<DiscoverRun *>(data);
  if (!run->started && g_get_monotonic_time() < run->next_start_try)
    return true;
  PeerSet now;
  const bool running = take_snapshot(run->key_by, &now);
  const gint64 t = g_get_monotonic_time();
  if (!run->started) {
    if (!running) {
      // Every mode outlasts a daemon that is not there yet, or too busy to answer, as a
      // watch outlasts one that goes away later; once a second is often enough to look again.
      // A one-shot waits at most its --timeout.
      const DaemonProblem problem = daemon_problem();
      if (run->options->no_wait || problem.kind == DaemonProblem::kAccessDenied ||
          (!run->watch && t >= run->deadline)) {
        progress_clear();
        fail("could not start discovery: %s", problem.words.c_str());
        run->status = kExitFailure;
        return false;
      }
      if (!run->waiting_told) {
        progress_clear();
        fail("waiting for the DNS-SD daemon to start discovery: %s (--no-wait: fail instead)",
             problem.words.c_str());
        run->waiting_told = true;
      }
      run->next_start_try = t + G_USEC_PER_SEC;
      return true;
    }
    run->started = true;
    run->started_at = t;
    run->last_change = t;
    // The --timeout of a one-shot counts from here, however long it waited for the daemon.
    run->deadline = t + static_cast<gint64>(run->options->timeout * G_USEC_PER_SEC);
    if (!run->watch)
      left_out_start(&run->left_out, *run->options);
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
  if (!run->watch) {
    progress("discover: %zu peer%s so far, %.0f s (waits for 2 s without a change)",
             run->peers.size(), run->peers.size() == 1 ? "" : "s",
             static_cast<double>(t - run->started_at) / G_USEC_PER_SEC);
  }
  return true;
}

}  // namespace

int cmd_discover(int argc, char **argv) {
  Options o;
  const GOptionEntry entries[] = {
      {"interface", 'i', 0, G_OPTION_ARG_STRING_ARRAY, &o.ifaces,
       "Browse on IFACE only (repeatable; default: all)", "IFACE"},
      {"exclude-interface", 0, 0, G_OPTION_ARG_STRING_ARRAY, &o.exclude_ifaces,
       "Do not browse on IFACE (repeatable; more than one -i or this needs --all)", "IFACE"},
      {"type", 't', 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(type_option_cb),
       "Service type, given once (default: _kelo-video._tcp)", "TYPE"},
      {"product", 'p', 0, G_OPTION_ARG_STRING_ARRAY, &o.products,
       "Only peers with this product (repeatable)", "PRODUCT"},
      {"key", 'k', 0, G_OPTION_ARG_STRING_ARRAY, &o.keys,
       "Only peers whose TXT has this key (repeatable)", "KEY"},
      {"timeout", 0, 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(timeout_option_cb),
       "Print after at most SECONDS even if peers keep changing, and wait at most as long for "
       "the daemon (default: 10)",
       "SECONDS"},
      {"no-wait", 0, 0, G_OPTION_ARG_NONE, &o.no_wait,
       "Fail at once when the DNS-SD daemon is not there (default: wait for it)", nullptr},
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
      {"server", 0, 0, G_OPTION_ARG_STRING_ARRAY, &o.servers,
       "Ask ADDR (ADDR:PORT, [ADDR6]:PORT) instead of resolv.conf's servers for the unicast "
       "domains (repeatable; needs --domain)",
       "ADDR"},
      {"presence-interval", 0, 0, G_OPTION_ARG_INT, &o.presence_interval_ms,
       "Ask each peer every MS milliseconds whether it is there (at least 500; implies --all)",
       "MS"},
      {"presence-misses", 0, 0, G_OPTION_ARG_INT, &o.presence_misses,
       "Remove a peer after N presence checks missed in a row (default 3)", "N"},
      {"reconfirm", 0, 0, G_OPTION_ARG_STRING_ARRAY, &o.reconfirm,
       "Ask the peer NAME whether it is still there as soon as it is listed, and again on "
       "SIGUSR1 (repeatable; implies --all)",
       "NAME"},
      {"types", 0, 0, G_OPTION_ARG_NONE, &o.types,
       "List the service types announced on the LAN instead of peers", nullptr},
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_STRING_ARRAY, &o.rest, nullptr, nullptr},
      {}};
  g_autoptr(GOptionContext) context = g_option_context_new("- find peers on the LAN");
  g_option_context_set_summary(
      context,
      "Browses for TYPE, resolves every instance with a 12-digit \"macaddress\" that passes the\n"
      "filters, and prints NAME, MAC, IP, PRODUCT and TXT sorted by name (by MAC or IP with\n"
      "--by-mac/--by-ip) once the set has been stable for 2 seconds (at most --timeout).\n"
      "--all, -4, -6 and --domain list every instance of TYPE, with HOST and PORT columns.");
  // The callbacks get &o as their group's data.
  GOptionGroup *group = g_option_group_new(nullptr, nullptr, nullptr, &o, nullptr);
  g_option_group_add_entries(group, entries);
  g_option_context_set_main_group(context, group);
  g_set_prgname("lanpeek discover");
  if (int status = parse(context, &argc, &argv); status >= 0)
    return status;
  s_verbose = s_verbose || o.verbose;

  if (o.rest && o.rest[0])
    return usage_error("discover", "discover takes no arguments");
  if (o.by_mac && o.by_ip)
    return usage_error("discover", "--by-mac and --by-ip exclude each other");
  if (int status = check_type("discover", o.type); status >= 0)
    return status;
  for (char **lists[] = {o.ifaces, o.exclude_ifaces}; char **list : lists) {
    for (char **name = list; name != nullptr && *name != nullptr; ++name) {
      if (if_nametoindex(*name) == 0) {
        const int error = errno;
        fail("unknown interface: %s (%s, errno %d)", printable(*name).c_str(), g_strerror(error),
             error);
        return kExitFailure;
      }
    }
  }

  if (o.ifaces != nullptr && o.ifaces[0] != nullptr && o.ifaces[1] == nullptr)
    o.iface = o.ifaces[0];
  if (o.servers && !o.domains)
    return usage_error("discover", "--server needs --domain");
  if (o.types) {
    if (o.type || o.products || o.keys || o.watch || o.json || o.by_mac || o.by_ip || o.all ||
        o.ipv4 || o.ipv6 || o.domains || o.exclude_ifaces || (o.ifaces && !o.iface))
      return usage_error("discover", "--types takes only one -i, --timeout and --no-wait");
    return discover_types(o);
  }
  if (o.presence_interval_ms < 0 || o.presence_misses < 0)
    return usage_error("discover", "--presence-interval and --presence-misses are not negative");
  if (o.presence_misses != 0 && o.presence_interval_ms == 0)
    return usage_error("discover", "--presence-misses needs --presence-interval");
  if (o.all || o.ipv4 || o.ipv6 || o.domains || o.presence_interval_ms != 0 || o.reconfirm)
    return discover_with_browser(o);
  // The singleton calls take a plain type only: a subtype there fails only once discovery
  // starts, as a DNS-SD error that does not say why.
  if (type_has_subtype(o.type))
    return usage_error("discover", "a subtype needs --all");
  // The singleton calls take one interface or all of them.
  if ((o.ifaces && o.ifaces[0] && o.ifaces[1]) || o.exclude_ifaces)
    return usage_error("discover", "more than one -i, and --exclude-interface, need --all");
  if (lanpeek_init(o.iface, o.type ? o.type : kDefaultType, o.products, o.keys) != 0) {
    fail(
        "could not set up discovery: the address-change watch is unavailable (no active "
        "network device, or the network library failed)");
    return kExitFailure;
  }
  DiscoverRun run{};
  run.options = &o;
  run.json_context.type = type_text(o.type ? o.type : kDefaultType);
  if (o.iface)
    run.json_context.interface = o.iface;
  run.key_by = o.by_mac ? KeyBy::kMac : o.by_ip ? KeyBy::kIp : KeyBy::kName;
  run.watch = o.watch;
  run.json = o.json;
  run.deadline = g_get_monotonic_time() + static_cast<gint64>(o.timeout * G_USEC_PER_SEC);
  run.status = kExitOk;
  run_polling(kDiscoverPollMs, discover_poll, &run);
  // Interrupted before the set settled: print what there is.
  if (run.status == kExitOk && !run.watch && !run.printed && run.started)
    finish_discover(&run);
  progress_clear();
  lanpeek_browser_free(run.left_out.browser);
  lanpeek_destroy();
  fflush(stdout);
  return run.status;
}

}  // namespace lanpeek_tool
