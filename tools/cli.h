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
// Not an exit status: interrupted (SIGINT, SIGTERM) while waiting for the daemon.
constexpr int kExitInterrupted = -2;

constexpr const char *kDefaultType = "_kelo-video._tcp";
// How long the peer set must stay unchanged before discover prints it.
constexpr gint64 kSettleUs = 2 * G_USEC_PER_SEC;
constexpr double kDefaultTimeoutS = 10.0;
// How often a command that waits for the daemon tries again.
constexpr guint kDaemonRetryMs = 1000;
// The longest service-instance name, in bytes (RFC 6763 section 4.1.1).
constexpr size_t kMaxNameBytes = 63;

// --- diagnostics (log.cc) ----------------------------------------------------------------------

extern bool s_verbose;

std::string dnssd_cause(const char *without_code);

GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                            gpointer);

// One line on stderr, with the arguments escaped.
void fail(const char *format, ...) G_GNUC_PRINTF(1, 2);

// --- the daemon (daemon.cc) -----------------------------------------------------------------

// Why the DNS-SD daemon is not reachable, one wording per cause.
struct DaemonProblem {
  enum Kind { kUnknown, kNoBus, kNotRunning, kAccessDenied } kind;
  std::string words;
};
DaemonProblem daemon_problem();

enum class StartResult { kStarted, kDaemonAway, kFailed };
struct Options;
// Calls start until it starts; while it says the daemon is away, says so once on stderr and
// tries again every second, until deadline (monotonic µs; 0: none). With --no-wait, or when
// the bus denies access, fails at once. Returns kExitOk, kExitFailure (after one line on
// stderr: "could not WHAT: why") or kExitInterrupted.
int wait_for_daemon(const Options &o, gint64 deadline, const char *what,
                    StartResult (*start)(void *data, std::string *why), void *data);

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
// One peer as the JSON schema has it (docs/lanpeek-json.schema.json): every field present,
// null where the mode does not know it.
struct JsonPeer {
  std::string name, type, domain;
  std::optional<std::string> host;
  std::optional<unsigned> port;
  std::optional<std::string> interface, mac, product;
  std::vector<std::string> ipv4, ipv6;
  // Every address with the interface it was seen on (none: unknown, or a unicast peer).
  std::vector<std::pair<std::string, std::optional<std::string>>> addresses;
  TxtItems txt;
};
std::string json_peer_fields(const JsonPeer &p);
// What the default mode's peers lack: the type asked for and the interface given.
struct JsonContext {
  std::string type;
  std::optional<std::string> interface;
};
JsonPeer json_peer(const Peer &p, const JsonContext &context);
// "_http._tcp." as "_http._tcp".
std::string type_text(const char *type);
// The "time", "event" and "change" fields of a change object, with a comma after them.
std::string json_change_head(char change);
std::string txt_text(const TxtItems &txt);
void print_table(const PeerSet &peers);
void print_rows(const std::vector<std::vector<std::string>> &rows);
std::string timestamp();
void print_change(char change, const Peer &p, bool json, const JsonContext &context);

// --- the command line (command.cc) -------------------------------------------------------------

struct Options {
  char **ifaces = nullptr;          // discover: -i, repeatable
  const char *iface = nullptr;      // discover: the only -i, when one was given (of ifaces)
  char **exclude_ifaces = nullptr;  // discover: --exclude-interface, repeatable
  char *type = nullptr;
  char **products = nullptr;
  char **keys = nullptr;
  double timeout = kDefaultTimeoutS;
  gboolean no_wait = FALSE;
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
  // advertise: published under these too (the service handle)
  char **subtypes = nullptr;
  char *host = nullptr;       // advertise: the service is this host's (the SRV target)
  char *address = nullptr;    // advertise: published as that host's address
  char *ttl = nullptr;        // advertise: seconds to live of the service's records
  gboolean types = FALSE;    // discover: the service types on the LAN instead of peers
  // discover --all: presence checks every this many ms (0: none), and misses before removal
  int presence_interval_ms = 0;
  int presence_misses = 0;
  char **reconfirm = nullptr;  // discover --all: peers to reconfirm when listed and on SIGUSR1

  ~Options() {
    g_strfreev(ifaces);
    g_strfreev(exclude_ifaces);
    g_strfreev(reconfirm);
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
    g_strfreev(subtypes);
    g_free(host);
    g_free(address);
    g_free(ttl);
  }
};

int usage_error(const char *command, const char *message);
int check_type(const char *command, const char *type);
// Whether a type that passed check_type names a subtype.
bool type_has_subtype(const char *type);
int parse(GOptionContext *context, int *argc, char ***argv);
// GOption callbacks: -t once only, and --timeout as a number of seconds.
gboolean type_option_cb(const char *name, const char *value, gpointer data, GError **error);
gboolean timeout_option_cb(const char *name, const char *value, gpointer data, GError **error);
// Whether stderr is a terminal, so that progress may be shown there.
bool progress_wanted();
void progress(const char *format, ...) G_GNUC_PRINTF(1, 2);
void progress_clear();

// Quits the GMainLoop in data (a signal or timeout source).
gboolean quit_cb(gpointer data);
void run_polling(guint interval_ms, bool (*poll)(void *data), void *data);

// --- the commands ------------------------------------------------------------------------------

int cmd_discover(int argc, char **argv);   // discover.cc
int cmd_advertise(int argc, char **argv);  // advertise.cc
// On the browser and service handles (browse.cc, advertise.cc).
int discover_with_browser(const Options &o);
int advertise_with_service(const Options &o, const char *name, const char *type);
// discover --types (types.cc).
int discover_types(const Options &o);

// A TSIG key file as BIND's tools write it (key "NAME" { algorithm hmac-sha256; secret "..."; };).
// False with *error set, which never holds the secret.
bool read_key_file(const char *path, std::string *name, std::string *secret, std::string *error);

}  // namespace lanpeek_tool

#endif
