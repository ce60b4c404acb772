// SPDX-License-Identifier: MIT
// What the lanpeek command's files share: exit codes, options, diagnostics, output and the loop.
// Everything runs on the main thread: the library's own threads never call into the tool.
#ifndef LANPEEK_TOOL_CLI_H
#define LANPEEK_TOOL_CLI_H

#include <glib.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lanpeek_tool {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char *kDefaultType = "_kelo-video._tcp";
// How long the peer set must stay unchanged before discover prints it.
constexpr gint64 kSettleUs = 2 * G_USEC_PER_SEC;
constexpr double kDefaultTimeoutS = 10.0;

// --- diagnostics (log.cc) ----------------------------------------------------------------------

extern bool s_verbose;

std::string dnssd_cause(const char *without_code);

GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                            gpointer);

// One line on stderr, with the arguments escaped.
void fail(const char *format, ...) G_GNUC_PRINTF(1, 2);

// --- peers as the tool sees them (output.cc) ---------------------------------------------------

using TxtItems = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Peer {
  std::string name;
  std::string mac;
  std::string ip;
  std::optional<std::string> product;
  TxtItems txt;  // sorted by key

  bool operator==(const Peer &) const = default;
};

// Peers by the key the output is sorted and compared on.
using PeerSet = std::map<std::string, Peer>;

// The library's TXT table (key to value or NULL), sorted by key; empty for NULL.
TxtItems txt_items(GHashTable *txt);
std::string json_peer_fields(const Peer &p);
std::string txt_text(const TxtItems &txt);
void print_table(const PeerSet &peers);
void print_rows(const std::vector<std::vector<std::string>> &rows);
std::string timestamp();
void print_change(char change, const Peer &p, bool json);

// --- the command line (command.cc) -------------------------------------------------------------

struct Options {
  char **ifaces = nullptr;          // discover: -i, repeatable
  char **exclude_ifaces = nullptr;  // discover: --exclude-interface, repeatable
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
  char *port = nullptr;  // advertise: the service handle, on this port
  gboolean no_rename = FALSE;
  char **domains = nullptr;  // discover: unicast DNS-SD domains, "local." or "auto"
  char **servers = nullptr;  // discover, advertise: the DNS servers of the unicast domains
  char *domain = nullptr;    // advertise: register in this domain
  char *key_file = nullptr;  // advertise: the TSIG key for the updates
  char *lease = nullptr;     // advertise: seconds

  ~Options() {
    g_strfreev(ifaces);
    g_strfreev(exclude_ifaces);
    g_free(type);
    g_strfreev(products);
    g_strfreev(keys);
    g_strfreev(domains);
    g_strfreev(servers);
    g_free(domain);
    g_free(key_file);
    g_free(lease);
    g_free(mac);
    g_free(product);
    g_strfreev(txt);
    g_free(port);
    g_strfreev(rest);
  }
};

int usage_error(const char *command, const char *message);
int check_type(const char *command, const char *type);
int parse(GOptionContext *context, int *argc, char ***argv);

// Quits the GMainLoop in data (a signal or timeout source).
gboolean quit_cb(gpointer data);
void run_polling(guint interval_ms, bool (*poll)(void *data), void *data);

// --- the commands ------------------------------------------------------------------------------

int cmd_discover(int argc, char **argv);   // discover.cc
int cmd_advertise(int argc, char **argv);  // advertise.cc
// On the browser and service handles (browse.cc, advertise.cc).
int discover_with_browser(const Options &o);
int advertise_with_service(const Options &o, const char *name, const char *type);

// A TSIG key file as BIND's tools write it (key "NAME" { algorithm hmac-sha256; secret "..."; };).
// False with *error set, which never holds the secret.
bool read_key_file(const char *path, std::string *name, std::string *secret, std::string *error);

}  // namespace lanpeek_tool

#endif
