// SPDX-License-Identifier: MIT
// lanpeek discover on a browser handle (--all, -4, -6, --domain): every instance of the type,
// with host, port and every address, printed as the events arrive or once the set settles.

#include <glib.h>
#include <glib-unix.h>
#include <net/if.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "escape.h"
#include "lanpeek_browser.h"
#include "lanpeek_presence.h"

namespace lanpeek_tool {

namespace {

struct BrowsePeer {
  std::string name, type, domain, mac, host, interface;
  uint16_t port = 0;
  std::vector<std::string> ipv4, ipv6;
  // Every address and its interface's name ("" for none), routable first.
  std::vector<std::pair<std::string, std::string>> addresses;
  std::optional<std::string> product;
  TxtItems txt;  // sorted by key
};

BrowsePeer browse_peer(const lanpeek_peer *p) {
  BrowsePeer b;
  b.name = p->name;
  b.type = type_text(p->type);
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
  size_t n = 0;
  const lanpeek_peer_address *table = lanpeek_peer_addresses(p, &n);
  for (size_t i = 0; i < n; ++i)
    b.addresses.emplace_back(table[i].address, table[i].interface_name ? table[i].interface_name : "");
  b.txt = txt_items(p->txt);
  return b;
}

std::string json_browse_peer(const BrowsePeer &b) {
  JsonPeer j;
  j.name = b.name;
  j.type = b.type;
  j.domain = b.domain;
  j.host = b.host;
  j.port = b.port;
  if (!b.interface.empty())
    j.interface = b.interface;
  if (!b.mac.empty())
    j.mac = b.mac;
  j.product = b.product;
  j.ipv4 = b.ipv4;
  j.ipv6 = b.ipv6;
  for (const auto &[address, ifname] : b.addresses) {
    j.addresses.emplace_back(address,
                             ifname.empty() ? std::nullopt : std::optional<std::string>(ifname));
  }
  j.txt = b.txt;
  return json_peer_fields(j);
}

// The peer's addresses by the interface they were seen on, in the order the interfaces come;
// one entry with the peer's own interface when the table names none.
std::vector<std::pair<std::string, std::vector<std::string>>> by_interface(const BrowsePeer &b) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto &[address, ifname] : b.addresses) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto &e) { return e.first == ifname; });
    if (it == out.end())
      it = out.insert(out.end(), {ifname, {}});
    it->second.push_back(address);
  }
  if (out.size() <= 1)
    return {{b.interface, out.empty() ? std::vector<std::string>{} : out[0].second}};
  return out;
}

// "eth0,eth1": every interface the peer's addresses were seen on.
std::string interfaces_text(const BrowsePeer &b) {
  std::string out;
  for (const auto &[ifname, addresses] : by_interface(b))
    out += (out.empty() ? "" : ",") + (ifname.empty() ? "-" : ifname);
  return out;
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
  bool mdns;                                // "local." among them
  std::map<std::string, BrowsePeer> peers;  // by name, then domain, then interface
  lanpeek_browser *browser;
  gint64 last_change;  // monotonic µs of the last event
  gint64 started_at;
  char **reconfirm;  // names to reconfirm once listed and on SIGUSR1
};

bool reconfirm_wanted(const BrowseRun *run, const char *name) {
  return run->reconfirm != nullptr && g_strv_contains(run->reconfirm, name);
}

// Asks the peer, and says so on stderr when it cannot be asked (no such peer any more).
void reconfirm_peer(BrowseRun *run, const lanpeek_peer *peer) {
  g_autoptr(GError) error = nullptr;
  if (!lanpeek_browser_reconfirm(run->browser, peer, &error))
    fail("cannot reconfirm %s: %s", printable(peer->name).c_str(), error->message);
}

gboolean reconfirm_signal_cb(gpointer data) {
  auto *run = static_cast<BrowseRun *>(data);
  const lanpeek_peer **peers = lanpeek_browser_peers(run->browser, nullptr);
  for (const lanpeek_peer **p = peers; *p != nullptr; ++p) {
    if (reconfirm_wanted(run, (*p)->name))
      reconfirm_peer(run, *p);
  }
  lanpeek_browser_peers_free(peers);
  return G_SOURCE_CONTINUE;
}

std::string peer_key(const lanpeek_peer *peer) {
  return std::string(peer->name) + '\0' + (peer->domain ? peer->domain : "") + '\0' +
         std::to_string(peer->interface_index);
}

constexpr guint kProgressMs = 250;

gboolean browse_progress_cb(gpointer data) {
  auto *run = static_cast<BrowseRun *>(data);
  progress("discover: %zu instance%s so far, %.0f s (waits for 2 s without a change, and for "
           "unicast zones to be resolved)",
           run->peers.size(), run->peers.size() == 1 ? "" : "s",
           static_cast<double>(g_get_monotonic_time() - run->started_at) / G_USEC_PER_SEC);
  return G_SOURCE_CONTINUE;
}

void browse_event_cb(lanpeek_browser *, lanpeek_event event, const lanpeek_peer *peer, void *data);

struct BrowserStart {
  const lanpeek_browser_options *options;
  BrowseRun *run;
  lanpeek_browser *browser;
};

StartResult browser_start(void *data, std::string *why) {
  auto *start = static_cast<BrowserStart *>(data);
  g_autoptr(GError) error = nullptr;
  start->browser = lanpeek_browser_new(start->options, nullptr, browse_event_cb, start->run, &error);
  if (start->browser != nullptr)
    return StartResult::kStarted;
  if (g_error_matches(error, LANPEEK_ERROR, LANPEEK_ERROR_DAEMON_NOT_RUNNING))
    return StartResult::kDaemonAway;
  *why = error->message;
  return StartResult::kFailed;
}

// A one-shot is done once every instance its unicast domains listed has been resolved or has
// timed out, however long that takes a big zone (--timeout bounds it); mDNS has no end of a
// list, so there it also waits for the set to be quiet for the settle time.
gboolean settle_poll_cb(gpointer data) {
  auto *run = static_cast<BrowseRun *>(data);
  if (run->browser == nullptr || lanpeek_browser_unresolved(run->browser) > 0)
    return G_SOURCE_CONTINUE;
  if (run->mdns && g_get_monotonic_time() - run->last_change < kSettleUs)
    return G_SOURCE_CONTINUE;
  g_main_loop_quit(run->loop);
  return G_SOURCE_CONTINUE;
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
  const std::string key = peer_key(peer);
  const char change = event == LANPEEK_EVENT_ADDED     ? '+'
                      : event == LANPEEK_EVENT_CHANGED ? '~'
                                                       : '-';
  const char *reason = event == LANPEEK_EVENT_REMOVED
                           ? lanpeek_removed_reason_name(lanpeek_peer_removed_reason(peer))
                           : nullptr;
  if (run->watch && run->json) {
    const std::string tail = reason ? std::string(",\"reason\":\"") + reason + "\"" : "";
    printf("{%s%s%s}\n", json_change_head(change).c_str(), json_browse_peer(b).c_str(),
           tail.c_str());
  } else if (run->watch) {
    const std::string domain = run->domains ? "  " + printable(b.domain) : "";
    // A removal ends with why, in brackets.
    const std::string why = reason ? std::string("  [") + reason + "]" : "";
    printf("%s %c %s%s  %s  %u  %s  %s  %s  %s  %s%s\n", timestamp().c_str(), change,
           printable(b.name).c_str(), domain.c_str(), printable(b.host).c_str(), b.port,
           printable(addresses_text(b)).c_str(), printable(interfaces_text(b)).c_str(),
           b.mac.empty() ? "-" : printable(b.mac).c_str(),
           b.product ? printable(*b.product).c_str() : "-", txt_text(b.txt).c_str(), why.c_str());
  }
  if (event == LANPEEK_EVENT_ADDED && reconfirm_wanted(run, peer->name) && run->browser != nullptr)
    reconfirm_peer(run, peer);
  if (event == LANPEEK_EVENT_REMOVED)
    run->peers.erase(key);
  else
    run->peers[key] = std::move(b);
  run->last_change = g_get_monotonic_time();
}

}  // namespace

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
  options.interfaces = o.ifaces;
  options.exclude_interfaces = o.exclude_ifaces;
  options.families = o.ipv4 ? LANPEEK_FAMILY_IPV4 : o.ipv6 ? LANPEEK_FAMILY_IPV6 : 0;
  options.products = o.products;
  options.keys = o.keys;
  options.domains = o.domains;
  options.servers = o.servers;
  options.presence_interval_ms = static_cast<unsigned>(o.presence_interval_ms);
  options.presence_misses = static_cast<unsigned>(o.presence_misses);
  const bool domains =
      o.domains != nullptr && (g_strv_length(o.domains) > 1 || g_strv_contains(o.domains, "auto"));
  bool mdns = o.domains == nullptr;
  for (const char *const *d = o.domains; d && *d; ++d)
    mdns = mdns || g_str_equal(*d, "auto") || g_ascii_strcasecmp(*d, "local") == 0 ||
           g_ascii_strcasecmp(*d, "local.") == 0;
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  BrowseRun run{loop, o.watch != 0, o.json != 0, domains, mdns, {}, nullptr, 0, 0, o.reconfirm};
  BrowserStart start{&options, &run, nullptr};
  // A one-shot waits for the daemon at most its --timeout, which then counts again.
  const gint64 wait_until =
      run.watch ? 0 : g_get_monotonic_time() + static_cast<gint64>(o.timeout * G_USEC_PER_SEC);
  const int waited = wait_for_daemon(o, wait_until, "browse", browser_start, &start);
  if (waited == kExitInterrupted)
    return kExitOk;
  if (waited != kExitOk)
    return waited;
  lanpeek_browser *browser = start.browser;
  run.browser = browser;
  std::vector<guint> sources = {g_unix_signal_add(SIGINT, quit_cb, loop),
                                g_unix_signal_add(SIGTERM, quit_cb, loop)};
  if (o.reconfirm != nullptr)
    sources.push_back(g_unix_signal_add(SIGUSR1, reconfirm_signal_cb, &run));
  run.started_at = g_get_monotonic_time();
  run.last_change = run.started_at;
  if (!run.watch) {
    sources.push_back(g_timeout_add(static_cast<guint>(o.timeout * 1000), quit_cb, loop));
    sources.push_back(g_timeout_add(100, settle_poll_cb, &run));
    if (progress_wanted())
      sources.push_back(g_timeout_add(kProgressMs, browse_progress_cb, &run));
  }
  g_main_loop_run(loop);
  progress_clear();
  if (!run.watch) {
    // What the engine has now, events still queued for the callback included.
    run.peers.clear();
    const lanpeek_peer **peers = lanpeek_browser_peers(browser, nullptr);
    for (const lanpeek_peer **p = peers; *p != nullptr; ++p)
      run.peers[peer_key(*p)] = browse_peer(*p);
    lanpeek_browser_peers_free(peers);
  }
  lanpeek_browser_free(browser);
  for (guint id : sources) g_source_remove(id);
  if (!run.watch) {
    std::vector<std::vector<std::string>> rows = {
        {"NAME", "HOST", "PORT", "IP", "INTERFACE", "MAC", "PRODUCT", "TXT"}};
    if (run.domains)
      rows[0].insert(rows[0].begin() + 1, "DOMAIN");
    for (const auto &[key, b] : run.peers) {
      if (run.json) {
        printf("{%s}\n", json_browse_peer(b).c_str());
        continue;
      }
      // A peer seen on several interfaces has a row for each, with the addresses seen there.
      for (const auto &[ifname, addresses] : by_interface(b)) {
        std::string ips;
        for (const std::string &a : addresses) ips += (ips.empty() ? "" : ",") + a;
        rows.push_back({printable(b.name), printable(b.host), std::to_string(b.port),
                        printable(ips), ifname.empty() ? "-" : printable(ifname),
                        b.mac.empty() ? "-" : printable(b.mac),
                        b.product ? printable(*b.product) : "-", txt_text(b.txt)});
        if (run.domains)
          rows.back().insert(rows.back().begin() + 1, printable(b.domain));
      }
    }
    if (!run.json)
      print_rows(rows);
  }
  fflush(stdout);
  return kExitOk;
}

}  // namespace lanpeek_tool
