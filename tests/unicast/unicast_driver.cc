// SPDX-License-Identifier: MIT
// Runs the unicast engine alone and prints what it sees as JSON lines, for the LAN tests and
// the benchmark until the browser handle carries it:
//   unicast_driver browse -t TYPE -d DOMAIN... [-s SERVER]... [--min-refresh-ms N] [--timeout-ms N]
//   unicast_driver domains [-S SEARCH]... [-s SERVER]...
// browse prints {"event": "+" | "~" | "-", "instance", "host", "port", "txt": [...],
// "ipv4": [...], "ipv6": [...], "t": seconds since start} per event; domains prints one
// {"browse": [...], "legacy": [...]} and exits. Log records are {"log": LEVEL, "message": ...}.
// Each -d is a browse of its own, all on one context ("-d auto": every domain the search domains
// announce); at the end browse prints {"queries": N, "domains": [...]}.
// browse runs until its standard input closes or SIGINT / SIGTERM.
#include <arpa/inet.h>
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "browse.h"
#include "domains.h"
#include "multi.h"

namespace {

using namespace lanpeek::unicast;

gint64 t0;
GMainLoop *loop;

std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);  // a byte, as the code point of the same value
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string json_list(const std::vector<std::string> &items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    out += (i ? ", " : "") + json_string(items[i]);
  }
  return out + "]";
}

void print_peer(const char *kind, const PeerView &p) {
  std::vector<std::string> txt, v4, v6;
  for (size_t off = 0; off < p.txt.size();) {
    size_t n = static_cast<unsigned char>(p.txt[off]);
    txt.push_back(p.txt.substr(off + 1, n));
    off += 1 + n;
  }
  char buf[INET6_ADDRSTRLEN];
  for (const in_addr &a : p.ipv4) {
    v4.emplace_back(inet_ntop(AF_INET, &a, buf, sizeof buf));
  }
  for (const in6_addr &a : p.ipv6) {
    v6.emplace_back(inet_ntop(AF_INET6, &a, buf, sizeof buf));
  }
  printf(
      "{\"event\": \"%s\", \"instance\": %s, \"type\": %s, \"domain\": %s, \"host\": %s, "
      "\"port\": %u, \"txt\": %s, \"ipv4\": %s, \"ipv6\": %s, \"t\": %.3f}\n",
      kind, json_string(p.instance).c_str(), json_string(p.type).c_str(),
      json_string(p.domain).c_str(), json_string(p.host).c_str(), p.port, json_list(txt).c_str(),
      json_list(v4).c_str(), json_list(v6).c_str(),
      static_cast<double>(g_get_monotonic_time() - t0) / 1e6);
  fflush(stdout);
}

GLogWriterOutput writer(GLogLevelFlags level, const GLogField *fields, gsize n, gpointer) {
  const char *message = "";
  for (gsize i = 0; i < n; i++) {
    if (strcmp(fields[i].key, "MESSAGE") == 0) {
      message = static_cast<const char *>(fields[i].value);
    }
  }
  const char *name = (level & G_LOG_LEVEL_WARNING)   ? "warning"
                     : (level & G_LOG_LEVEL_MESSAGE) ? "message"
                     : (level & G_LOG_LEVEL_INFO)    ? "info"
                     : (level & G_LOG_LEVEL_DEBUG)   ? "debug"
                                                     : "error";
  printf("{\"log\": \"%s\", \"message\": %s, \"t\": %.3f}\n", name, json_string(message).c_str(),
         static_cast<double>(g_get_monotonic_time() - t0) / 1e6);
  fflush(stdout);
  return G_LOG_WRITER_HANDLED;
}

gboolean on_stdin(gint fd, GIOCondition, gpointer) {
  char buf[256];
  if (read(fd, buf, sizeof buf) <= 0) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_signal(gpointer) {
  g_main_loop_quit(loop);
  return G_SOURCE_CONTINUE;
}

int usage() {
  fprintf(stderr,
          "usage: unicast_driver browse -t TYPE -d DOMAIN [-u SUBTYPE] [-s SERVER]...\n"
          "                      [--min-refresh-ms N] [--timeout-ms N]\n"
          "       unicast_driver domains [-S SEARCH]... [-s SERVER]...\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    return usage();
  }
  t0 = g_get_monotonic_time();
  g_log_set_writer_func(writer, nullptr, nullptr);
  std::string mode = argv[1];
  BrowseConfig bc;
  DomainsConfig dc;
  std::vector<std::string> domains;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      return usage();
    }
    std::string v = argv[++i];
    if (a == "-t") {
      bc.type = v;
    } else if (a == "-d") {
      domains.push_back(v);
    } else if (a == "-u") {
      bc.subtype = v;
    } else if (a == "-s") {
      bc.servers.push_back(v);
      dc.servers.push_back(v);
    } else if (a == "-S") {
      dc.search.push_back(v);
    } else if (a == "--min-refresh-ms") {
      bc.min_refresh_ms = static_cast<unsigned>(atoi(v.c_str()));
    } else if (a == "--timeout-ms") {
      bc.query_timeout_ms = dc.query_timeout_ms = static_cast<unsigned>(atoi(v.c_str()));
    } else {
      return usage();
    }
  }
  GMainContext *ctx = g_main_context_default();
  loop = g_main_loop_new(ctx, FALSE);
  bc.context = dc.context = ctx;
  std::string error;
  UnicastMulti *multi = nullptr;
  DomainLookup *d = nullptr;
  if (mode == "browse") {
    BrowseCallbacks cb;
    cb.added = [](const PeerView &p, void *) { print_peer("+", p); };
    cb.changed = [](const PeerView &p, void *) { print_peer("~", p); };
    cb.removed = [](const PeerView &p, void *) { print_peer("-", p); };
    MultiConfig mc;
    mc.base = bc;
    mc.domains = domains;
    multi = unicast_multi_new(mc, cb, &error);
    if (!multi) {
      fprintf(stderr, "unicast_driver: %s\n", error.c_str());
      return 1;
    }
  } else if (mode == "domains") {
    d = unicast_domains_new(
        dc,
        [](const DomainsFound &f, void *) {
          printf("{\"browse\": %s, \"legacy\": %s}\n", json_list(f.browse).c_str(),
                 json_list(f.legacy).c_str());
          fflush(stdout);
          g_main_loop_quit(loop);
        },
        nullptr, &error);
  } else {
    return usage();
  }
  if (mode == "domains" && !d) {
    fprintf(stderr, "unicast_driver: %s\n", error.c_str());
    return 1;
  }
  if (multi) {
    g_unix_fd_add(0, G_IO_IN, on_stdin, nullptr);
  }
  for (int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add(sig, on_signal, nullptr);
  }
  g_main_loop_run(loop);
  if (multi) {
    printf("{\"queries\": %lu, \"domains\": %s}\n", unicast_multi_queries(multi),
           json_list(unicast_multi_domains(multi)).c_str());
    unicast_multi_free(multi);
  }
  unicast_domains_free(d);
  g_main_loop_unref(loop);
  return 0;
}
