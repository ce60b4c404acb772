// SPDX-License-Identifier: MIT
// lanpeek advertise: registers a service through the singleton calls, or on a service handle
// with --port or --no-rename, and withdraws it on SIGINT or SIGTERM.

#include <glib.h>
#include <glib-unix.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "cli.h"
#include "dns_register.h"
#include "escape.h"
#include "lanpeek_browser.h"
#include "lanpeek_update.h"
#include "service_type.h"

namespace lanpeek_tool {

namespace {

constexpr guint kAdvertisePollMs = 50;
constexpr size_t kMaxTxtItem = 255;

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
  std::string shown;  // the name peers see, as last printed
};

// Reports every change of the daemon's confirmation; runs until interrupted.
bool advertise_poll(void *data) {
  auto *run = static_cast<AdvertiseRun *>(data);
  const bool done = dns_register_service_done(run->name, run->type) == 1;
  if (done && done == run->confirmed) {
    // Renamed while confirmed: the name was lost to another host on the LAN and the service
    // took the next one, which peers see from now on.
    g_autofree char *as = lanpeek_dns_register_service_name(run->name, run->type);
    if (as != nullptr && run->shown != as) {
      printf("advertise: %s renamed to %s (the name was taken)\n", run->label.c_str(),
             printable(as).c_str());
      run->shown = as;
    }
    return true;
  }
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
    if (as != nullptr)
      run->shown = as;
    run->confirmed = done;
    run->ever_confirmed = run->ever_confirmed || done;
  }
  return true;
}

struct SingletonStart {
  const char *name, *type, *mac, *product;
  GHashTable *txt;
};

StartResult singleton_start(void *data, std::string *why) {
  auto *start = static_cast<SingletonStart *>(data);
  if (dns_register_service(start->name, start->type, start->mac, start->product, start->txt) == 0)
    return StartResult::kStarted;
  // The advertisement thread started with the call; this stops it.
  dns_stop_service(start->name, start->type);
  const std::string cause = dnssd_cause("");
  if (cause.empty() || cause.find("ServiceNotRunning") != std::string::npos)
    return StartResult::kDaemonAway;
  *why = cause;
  return StartResult::kFailed;
}

}  // namespace

int cmd_advertise(int argc, char **argv) {
  Options o;
  const GOptionEntry entries[] = {
      {"type", 't', 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(type_option_cb),
       "Service type, given once (default: _kelo-video._tcp)", "TYPE"},
      {"mac", 'm', 0, G_OPTION_ARG_STRING, &o.mac,
       "MAC address for the \"macaddress\" TXT key (12 hex digits, colons allowed)", "MAC"},
      {"product", 'p', 0, G_OPTION_ARG_STRING, &o.product, "Value of the \"product\" TXT key",
       "PRODUCT"},
      {"txt", 0, 0, G_OPTION_ARG_STRING_ARRAY, &o.txt, "A further TXT entry (repeatable)",
       "KEY[=VALUE]"},
      {"verbose", 'v', 0, G_OPTION_ARG_NONE, &o.verbose, "Show the library's log on stderr",
       nullptr},
      {"port", 0, 0, G_OPTION_ARG_STRING, &o.port, "Port of the service, 1 to 65535 (default: 80)",
       "PORT"},
      {"no-rename", 0, 0, G_OPTION_ARG_NONE, &o.no_rename,
       "Fail (exit 1) instead of renaming when NAME is taken", nullptr},
      {"domain", 0, 0, G_OPTION_ARG_STRING, &o.domain,
       "Register in the unicast DNS domain NAME by dynamic update (default: local., by mDNS)",
       "NAME"},
      {"key", 0, 0, G_OPTION_ARG_FILENAME, &o.key_file,
       "Sign the updates with the TSIG key in FILE (key \"NAME\" { algorithm hmac-sha256; "
       "secret \"...\"; };)",
       "FILE"},
      {"server", 0, 0, G_OPTION_ARG_STRING_ARRAY, &o.servers,
       "Send the updates to ADDR (ADDR:PORT, [ADDR6]:PORT) instead of the zone's primary "
       "(repeatable)",
       "ADDR"},
      {"lease", 0, 0, G_OPTION_ARG_STRING, &o.lease,
       "Lease of the records in seconds, refreshed before it ends (default: 3600)", "SECONDS"},
      {"subtype", 0, 0, G_OPTION_ARG_STRING_ARRAY, &o.subtypes,
       "Publish the service under this subtype too, as _printer (repeatable)", "SUB"},
      {"no-wait", 0, 0, G_OPTION_ARG_NONE, &o.no_wait,
       "Fail at once when the DNS-SD daemon is not there (default: wait for it)", nullptr},
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_STRING_ARRAY, &o.rest, nullptr, nullptr},
      {}};
  g_autoptr(GOptionContext) context = g_option_context_new("NAME - advertise a service");
  g_option_context_set_summary(
      context,
      "Registers NAME of TYPE on port 80 (or --port), says when the daemon has confirmed it\n"
      "and under which name (\"NAME (2)\" when NAME is taken), keeps it registered until SIGINT\n"
      "or SIGTERM, then withdraws it.");
  GOptionGroup *group = g_option_group_new(nullptr, nullptr, nullptr, &o, nullptr);
  g_option_group_add_entries(group, entries);
  g_option_context_set_main_group(context, group);
  g_set_prgname("lanpeek advertise");
  if (int status = parse(context, &argc, &argv); status >= 0)
    return status;
  s_verbose = s_verbose || o.verbose;

  if (!o.rest || !o.rest[0] || o.rest[1])
    return usage_error("advertise", "advertise takes one NAME");
  const char *name = o.rest[0];
  const char *type = o.type ? o.type : kDefaultType;
  if (!*name || strlen(name) > kMaxNameBytes || !g_utf8_validate(name, -1, nullptr)) {
    g_autofree char *message = g_strdup_printf(
        "NAME must be 1 to %zu bytes of UTF-8 (\"%s\" is %zu bytes)", kMaxNameBytes,
        printable(name).c_str(), strlen(name));
    return usage_error("advertise", message);
  }
  if (int status = check_type("advertise", o.type); status >= 0)
    return status;
  for (char **sub = o.subtypes; sub && *sub; sub++) {
    if (const char *problem = dnswire::subtype_problem(*sub)) {
      g_autofree char *message =
          g_strdup_printf("invalid subtype \"%s\": %s", printable(*sub).c_str(), problem);
      return usage_error("advertise", message);
    }
  }
  if (o.mac && !mac_is_valid(o.mac)) {
    g_autofree char *message = g_strdup_printf(
        "bad MAC address: %s (want 12 hexadecimal digits, colons allowed)", o.mac);
    return usage_error("advertise", message);
  }
  g_autoptr(GHashTable) txt = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  for (char **t = o.txt; t && *t; t++) {
    const char *eq = strchr(*t, '=');
    g_autofree char *key = eq ? g_strndup(*t, eq - *t) : g_strdup(*t);
    if (!*key)
      return usage_error("advertise", "a --txt entry needs a key");
    if (strlen(*t) > kMaxTxtItem) {
      g_autofree char *message =
          g_strdup_printf("TXT entry longer than %zu bytes: %s", kMaxTxtItem, key);
      return usage_error("advertise", message);
    }
    g_hash_table_replace(txt, g_steal_pointer(&key), eq ? g_strdup(eq + 1) : nullptr);
  }

  if ((o.key_file || o.servers || o.lease) && !o.domain)
    return usage_error("advertise", "--key, --server and --lease need --domain");
  // Subtypes are published by the service handle: the singleton calls take a plain type.
  if (o.port != nullptr || o.no_rename || o.domain || o.subtypes || type_has_subtype(type))
    return advertise_with_service(o, name, type);
  SingletonStart start{name, type, o.mac, o.product, txt};
  g_autofree char *what = g_strdup_printf("register %s.%s", name, type);
  const int waited = wait_for_daemon(o, 0, what, singleton_start, &start);
  if (waited == kExitInterrupted)
    return kExitOk;
  if (waited != kExitOk)
    return waited;
  AdvertiseRun run{printable(name) + "." + printable(type), name, type, false, false, name};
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

namespace {

struct ServiceRun {
  GMainLoop *loop;
  std::string label;
  int status;
  lanpeek_service *service;
  bool unicast;  // told by a DNS server, not the daemon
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
      if (run->unicast && shown.empty())
        printf("advertise: %s: the DNS server does not answer, trying again\n",
               run->label.c_str());
      else
        printf("advertise: %s lost its registration, re-registering\n", run->label.c_str());
      break;
    case LANPEEK_SERVICE_FAILED: {
      g_autofree char *why = lanpeek_service_failure(run->service);
      fail("could not register %s: %s", run->label.c_str(), why ? why : "the server refused it");
      run->status = kExitFailure;
      g_main_loop_quit(run->loop);
      break;
    }
  }
}

struct ServiceStart {
  const char *name, *type;
  uint16_t port;
  const char *const *txt;
  const lanpeek_service_options *options;
  const lanpeek_update_options *update;  // a unicast domain's registration, else nullptr
  ServiceRun *run;
  lanpeek_service *service;
};

StartResult service_start(void *data, std::string *why) {
  auto *start = static_cast<ServiceStart *>(data);
  g_autoptr(GError) error = nullptr;
  start->service =
      start->update != nullptr
          ? lanpeek_service_new_with_update(start->name, start->type, start->port, start->txt,
                                            start->options, start->update, nullptr,
                                            service_state_cb, start->run, &error)
          : lanpeek_service_new(start->name, start->type, start->port, start->txt, start->options,
                                nullptr, service_state_cb, start->run, &error);
  if (start->service != nullptr)
    return StartResult::kStarted;
  if (g_error_matches(error, LANPEEK_ERROR, LANPEEK_ERROR_DAEMON_NOT_RUNNING))
    return StartResult::kDaemonAway;
  *why = error->message;
  return StartResult::kFailed;
}

}  // namespace

int advertise_with_service(const Options &o, const char *name, const char *type) {
  // Parsed here rather than by GOption, so that 0 is refused instead of taken for "not given".
  gint64 port = 80;
  if (o.port != nullptr && !g_ascii_string_to_signed(o.port, 10, 1, 65535, &port, nullptr))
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
  options.domain = o.domain;
  const bool unicast = o.domain != nullptr && g_ascii_strcasecmp(o.domain, "local.") != 0 &&
                       g_ascii_strcasecmp(o.domain, "local") != 0;
  if (!unicast && (o.key_file || o.servers || o.lease))
    return usage_error("advertise", "--key, --server and --lease need a unicast --domain");
  lanpeek_update_options update{};
  gint64 lease = 0;
  if (o.lease != nullptr && !g_ascii_string_to_signed(o.lease, 10, 1, G_MAXINT32, &lease, nullptr))
    return usage_error("advertise", "--lease must be 1 to 2147483647 seconds");
  update.lease_seconds = static_cast<unsigned>(lease);
  update.servers = o.servers;
  std::string key_name, secret, why;
  if (o.key_file != nullptr) {
    if (!read_key_file(o.key_file, &key_name, &secret, &why)) {
      fail("%s", why.c_str());
      return kExitFailure;
    }
    update.key_name = key_name.c_str();
    update.key_secret = secret.c_str();
  }
  options.subtypes = o.subtypes;
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  ServiceRun run{loop, printable(name) + "." + printable(type), kExitOk, nullptr, unicast};
  ServiceStart start{name,     type, static_cast<uint16_t>(port), txt.data(), &options,
                     unicast ? &update : nullptr, &run, nullptr};
  int waited = kExitOk;
  if (unicast) {
    // No daemon to wait for: the library asks the DNS server, and asks it again.
    std::string refused;
    if (service_start(&start, &refused) != StartResult::kStarted) {
      fail("could not register %s: %s", run.label.c_str(), refused.c_str());
      waited = kExitFailure;
    }
  } else {
    g_autofree char *what = g_strdup_printf("register %s.%s", name, type);
    waited = wait_for_daemon(o, 0, what, service_start, &start);
  }
  // The library keeps its own copy; ours goes now.
  explicit_bzero(secret.data(), secret.size());
  if (waited == kExitInterrupted)
    return kExitOk;
  if (waited != kExitOk)
    return waited;
  lanpeek_service *service = start.service;
  run.service = service;
  printf("advertise: %s handed to the %s\n", run.label.c_str(),
         unicast ? "DNS server" : "daemon");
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

}  // namespace lanpeek_tool
