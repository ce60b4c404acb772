// SPDX-License-Identifier: MIT
// One registration machine under both faces that advertise: the singleton's services
// (dns_register.cc, on its "lanpeek-register" thread under its own lock) and the service handles
// (service.cc, on the engine thread under engine_mutex()). It starts a DNS-SD registration,
// watches its socket on the context it is handed, retries after a loss (backing off, cut short
// when the daemon is back), renames on a name conflict where the face wants it, and replaces the
// TXT record in place. Each face keeps its policy and its log lines in a RegistrationFace.
#ifndef LANPEEK_ENGINE_REGISTRATION_H
#define LANPEEK_ENGINE_REGISTRATION_H

#include <dns_sd.h>
#include <glib.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "engine/pipeline.h"

namespace lanpeek_engine {

struct Registration;

// How a running registration was lost, for the face's log lines.
enum class RegistrationLoss {
  Refused,  // the daemon's reply carried an error
  Failed,   // reading the reply failed (DNSServiceProcessResult)
  Broken,   // the socket hung up, failed or was closed; error is kDNSServiceErr_ServiceNotRunning
};

// A face's policy and what it hears. Every hook runs with the face's lock held: on the
// context's thread, or on the caller's for registration_begin. A hook may be null.
struct RegistrationFace {
  std::mutex *lock;  // the face's lock, for the machine's sources; lives as long as the program
  // Retry waits: retry_first seconds, then doubled up to retry_max (equal: a fixed interval).
  guint retry_first;
  guint retry_max;
  // Whether a name conflict the daemon reports is renamed here ("name (2)", up to max_renames
  // times) or is a loss like any other.
  bool renames;
  unsigned max_renames;
  // Whether a name the daemon took by itself is the one asked for after a loss, or the
  // caller's name is asked for again.
  bool keeps_taken_name;
  // The daemon confirmed the registration under reg->confirmed. previous is the name confirmed
  // before (empty for none); was_registered whether the registration stood until now.
  void (*registered)(Registration *reg, const std::string &previous, bool was_registered);
  // DNSServiceRegister refused to start.
  void (*start_failed)(Registration *reg, DNSServiceErrorType error);
  // A running registration was lost; name and type are the reply's for Refused (may be NULL).
  void (*lost)(Registration *reg, RegistrationLoss loss, DNSServiceErrorType error,
               GIOCondition condition, const char *name, const char *type);
  // The daemon went away (once until the next confirmation).
  void (*daemon_down)(Registration *reg);
  // A conflict renamed reg->name, which is tried next.
  void (*renaming)(Registration *reg);
  // A conflict the face does not rename past: the registration stays stopped.
  void (*conflict)(Registration *reg);
};

struct Registration {
  // Set by the face before registration_begin and not changed while it runs.
  const RegistrationFace *face = nullptr;
  void *owner = nullptr;
  GMainContext *context = nullptr;
  std::string asked;    // the name the caller gave
  std::string name;     // the name asked for now: the caller's, or a rename of it
  std::string regtype;  // "_x._tcp" or "_x._tcp,_sub"
  std::string domain, host;  // "" for the daemon's choice
  std::string address;       // host's address to publish with the service ("" for none)
  uint32_t ttl = 0;          // of the service's records; 0 for the backend's (RFC 6762's)
  std::string txt;           // the record's bytes
  uint32_t interface_index = 0;
  uint16_t port = 0;  // host byte order
  bool no_rename = false;  // asks the daemon not to rename by itself either
  // Asks the client not to rename by itself, while conflicts are still renamed here: for a
  // face whose registrations of one name on several interfaces are renamed together.
  bool client_keeps_name = false;
  DNSServiceFlags route = 0;  // LANPEEK_DNSSD_ROUTE_*: the side of a build with both

  // Guarded by the face's lock.
  std::string confirmed;  // the name last confirmed; kept across losses
  bool registered = false;
  bool down = false;
  unsigned renames = 0;
  Request request;
  guint retry_source = 0;
  guint backoff = 0;
};

// Called with the face's lock held and nothing running. Starts the registration; an error is
// the caller's to hear now: nothing is retried and nothing runs.
DNSServiceErrorType registration_begin(Registration *reg);
// Called with the face's lock held. Stops the registration and its retry; the record stays.
void registration_end(Registration *reg);
// Called with the face's lock held. Stops what runs and starts again after the next wait.
void registration_retry_later(Registration *reg);
// Called with the face's lock held, on the context's thread. Stops what runs (and a retry that
// waits) and starts again now, under reg->name; a refusal waits for the next retry.
void registration_restart(Registration *reg);
// Called with the face's lock held, on the context's thread, when the daemon is back: a
// registration waiting out its back-off starts now (and waits again should that fail).
void registration_daemon_back(Registration *reg);
// Called with the face's lock held. Replaces the TXT record, in place while it runs. A record
// the client refuses is not kept, so that the next start does not carry it either.
DNSServiceErrorType registration_set_txt(Registration *reg, std::string txt);
// Called with the face's lock held: whether a retry waits.
inline bool registration_waiting(const Registration *reg) {
  return reg->retry_source != 0;
}

}  // namespace lanpeek_engine

#endif
