// SPDX-License-Identifier: MIT
// lanpeek discover on the singleton calls: polls the peer cache until the set settles, or
// prints each change with --watch. --all, -4, -6 and --domain go to browse.cc.

#include <glib.h>
#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "escape.h"
#include "lanpeek.h"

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
  // A watch that could not start yet tries again at this time (monotonic, µs).
  gint64 next_start_try;
  bool waiting_told;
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
  if (!run->started && g_get_monotonic_time() < run->next_start_try)
    return true;
  PeerSet now;
  const bool running = take_snapshot(run->key_by, &now);
  const gint64 t = g_get_monotonic_time();
  if (!run->started) {
    if (!running && run->watch) {
      // A watch outlasts a daemon that is not there yet, or too busy to answer, as it
      // outlasts one that goes away later; once a second is often enough to look again.
      if (!run->waiting_told) {
        fail("discovery could not start yet: %s; waiting for it",
             dnssd_cause("the DNS-SD daemon is not reachable").c_str());
        run->waiting_told = true;
      }
      run->next_start_try = t + G_USEC_PER_SEC;
      return true;
    }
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

}  // namespace

int cmd_discover(int argc, char **argv) {
  Options o;
  const GOptionEntry entries[] = {
      {"interface", 'i', 0, G_OPTION_ARG_STRING_ARRAY, &o.ifaces,
       "Browse on IFACE only (repeatable; default: all)", "IFACE"},
      {"exclude-interface", 0, 0, G_OPTION_ARG_STRING_ARRAY, &o.exclude_ifaces,
       "Do not browse on IFACE (repeatable; more than one -i or this needs --all)", "IFACE"},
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
      {"server", 0, 0, G_OPTION_ARG_STRING_ARRAY, &o.servers,
       "Ask ADDR (ADDR:PORT, [ADDR6]:PORT) instead of resolv.conf's servers for the unicast "
       "domains (repeatable; needs --domain)",
       "ADDR"},
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_STRING_ARRAY, &o.rest, nullptr, nullptr},
      {}};
  g_autoptr(GOptionContext) context = g_option_context_new("- find peers on the LAN");
  g_option_context_set_summary(
      context,
      "Browses for TYPE, resolves every instance with a 12-digit \"macaddress\" that passes the\n"
      "filters, and prints NAME, MAC, IP, PRODUCT and TXT sorted by name (by MAC or IP with\n"
      "--by-mac/--by-ip) once the set has been stable for 2 seconds (at most --timeout).\n"
      "--all, -4, -6 and --domain list every instance of TYPE, with HOST and PORT columns.");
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

  if (o.servers && !o.domains)
    return usage_error("discover", "--server needs --domain");
  if (o.all || o.ipv4 || o.ipv6 || o.domains)
    return discover_with_browser(o);
  // The singleton calls take a plain type only: a subtype there fails only once discovery
  // starts, as a DNS-SD error that does not say why.
  if (o.type && strstr(o.type, "._sub."))
    return usage_error("discover", "a subtype needs --all");
  // The singleton calls take one interface or all of them.
  if ((o.ifaces && o.ifaces[0] && o.ifaces[1]) || o.exclude_ifaces)
    return usage_error("discover", "more than one -i, and --exclude-interface, need --all");
  if (lanpeek_init(o.ifaces ? o.ifaces[0] : nullptr, o.type ? o.type : kDefaultType, o.products, o.keys) != 0) {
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

}  // namespace lanpeek_tool
