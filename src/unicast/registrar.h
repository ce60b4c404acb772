// SPDX-License-Identifier: MIT
// A service registered in a unicast DNS domain by dynamic update (RFC 2136, RFC 6763 §11):
// the zone and its primary found from the domain's SOA (or the servers given), every update
// signed when a key is given (tsig.h), a name held by another device left alone (the next
// name, "NAME (2)", or a conflict), the records leased (RFC 9664) and refreshed before the
// lease ends, the host's address records kept to its addresses, a server that does not answer
// tried again with back-off, and the records deleted when the registrar is freed.
//
// Every registrar_* call may come from any thread but the context's own; the callback runs on
// the context's thread, with nothing of ours locked, and never once registrar_free has begun.
#ifndef LANPEEK_UNICAST_REGISTRAR_H
#define LANPEEK_UNICAST_REGISTRAR_H

#include <glib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tsig.h"

namespace lanpeek::unicast {

// What the lease and the records' TTL default to: a device that dies leaves its records for at
// most this long; a lease asks for one refresh at 80 % of it.
constexpr uint32_t kDefaultLeaseSeconds = 3600;
constexpr uint32_t kRecordTtl = 120;
constexpr unsigned kRegistrarRetryMaxSeconds = 60;
// How long registrar_free waits for the server to confirm the removal.
constexpr unsigned kRemoveWaitMs = 2000;
constexpr unsigned kAddressCheckSeconds = 5;

struct RegistrarConfig {
  std::string name;    // the instance name, raw
  std::string type;    // "_x._tcp"
  std::string domain;  // "site.example" (a trailing dot is fine)
  std::string host;    // the SRV target as a full name; "" for this host under domain, with its
                       // addresses registered too
  std::string interface_name;  // the host's addresses from this interface only; "" all
  uint16_t port = 0;
  std::string txt;  // TXT rdata
  std::vector<std::string> servers;  // updates go here; empty: the zone's primary
  std::string resolv_conf;           // empty: /etc/resolv.conf
  bool sign = false;
  TsigKey key;
  uint32_t lease = kDefaultLeaseSeconds;
  uint32_t ttl = kRecordTtl;
  bool no_rename = false;
  GMainContext *context = nullptr;
  unsigned query_timeout_ms = 0;  // per try, of two; 0 for the resolver's (a knob for tests)
};

enum class RegistrarState {
  kRegistered,  // name: the name in force (again, after kDown)
  kRenamed,     // name: the new name, in force
  kConflict,    // name: taken; given up (free it)
  kDown,        // the server stopped answering; tried again with back-off
  kFailed,      // the server refused (why says how); given up (free it)
};

using RegistrarCallback = void (*)(void *user, RegistrarState state, const std::string &name,
                                   const std::string &why);

struct Registrar;

// Starts; the first update goes out from the context. Null with *error set for a config that
// cannot work (a bad name, domain or server).
Registrar *registrar_new(const RegistrarConfig &config, RegistrarCallback callback, void *user,
                         std::string *error);
// The new TXT rdata goes out at once when registered, else with the next update.
void registrar_set_txt(Registrar *r, const std::string &txt);
// Deletes the records (waiting at most kRemoveWaitMs for the server) and frees.
void registrar_free(Registrar *r);

// For tests: the name of this host's address records under domain.
std::string registrar_host_label();

}  // namespace lanpeek::unicast

#endif
