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

}  // namespace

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
      {"port", 0, 0, G_OPTION_ARG_STRING, &o.port, "Port of the service, 1 to 65535 (default: 80)",
       "PORT"},
      {"no-rename", 0, 0, G_OPTION_ARG_NONE, &o.no_rename,
       "Fail (exit 1) instead of renaming when NAME is taken", nullptr},
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_STRING_ARRAY, &o.rest, nullptr, nullptr},
      {}};
  g_autoptr(GOptionContext) context = g_option_context_new("NAME - advertise a service");
  g_option_context_set_summary(
      context,
      "Registers NAME of TYPE on port 80 (or --port), says when the daemon has confirmed it\n"
      "and under which name (\"NAME (2)\" when NAME is taken), keeps it registered until SIGINT\n"
      "or SIGTERM, then withdraws it.");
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

  if (o.port != nullptr || o.no_rename)
    return advertise_with_service(o, name, type);
  if (dns_register_service(name, type, o.mac, o.product, txt) != 0) {
    fail("could not register %s.%s: %s", name, type,
         dnssd_cause("the DNS-SD daemon refused it or is not reachable").c_str());
    // The advertisement thread started with the call; this stops it.
    dns_stop_service(name, type);
    return kExitFailure;
  }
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
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  ServiceRun run{loop, printable(name) + "." + printable(type), kExitOk};
  g_autoptr(GError) error = nullptr;
  lanpeek_service *service =
      lanpeek_service_new(name, type, static_cast<uint16_t>(port), txt.data(), &options, nullptr,
                          service_state_cb, &run, &error);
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

}  // namespace lanpeek_tool
