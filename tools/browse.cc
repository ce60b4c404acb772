// SPDX-License-Identifier: MIT
// lanpeek discover on a browser handle (--all, -4, -6, --domain): every instance of the type,
// with host, port and every address, printed as the events arrive or once the set settles.

#include <glib.h>
#include <glib-unix.h>
#include <net/if.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "escape.h"
#include "lanpeek_browser.h"

namespace lanpeek_tool {

namespace {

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
  b.txt = txt_items(p->txt);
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

}  // namespace lanpeek_tool
