// SPDX-License-Identifier: MIT
// A tiny authoritative DNS server on loopback (UDP and TCP, one thread of its own) answering
// from a table, for the unicast engine's unit tests: truncation, slow or missing answers, any
// rcode, and records with any bytes in them.
#ifndef LANPEEK_TESTS_UNICAST_RESPONDER_H
#define LANPEEK_TESTS_UNICAST_RESPONDER_H

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace responder {

struct Rr {
  std::string owner;  // presentation form (\. and \DDD escapes)
  uint16_t type;
  uint32_t ttl;
  std::string rdata;  // wire form, names uncompressed
};

// rdata builders
std::string name(const std::string &presentation);
std::string srv(uint16_t port, const std::string &target);
std::string txt(const std::vector<std::string> &strings);
std::string a(const char *dotted);
std::string aaaa(const char *text);
std::string soa(uint32_t minimum);

struct Answer {
  unsigned rcode = 0;  // 0 NOERROR, 2 SERVFAIL, 3 NXDOMAIN, 5 REFUSED
  std::vector<Rr> answer, authority, additional;
  bool drop = false;             // never answer
  int delay_ms = 0;              // answer this late
  bool udp_tc = false;           // over UDP, always say truncated
  bool formerr_on_edns = false;  // an old server: FORMERR to any query with an OPT record
  // Non-zero: the reply is damaged after its question (bytes changed, or cut short), the same
  // way for the same seed.
  unsigned mutate_seed = 0;
};

// The table's type for the answer to a DNS UPDATE (opcode 5) of a zone: set(zone, kUpdate, ...).
constexpr uint16_t kUpdate = 0xff05;

struct Seen {
  std::string qname;  // its name_key
  uint16_t qtype;
  bool tcp;
  uint16_t id;
  uint16_t port;
};

class Responder {
 public:
  Responder();
  ~Responder();
  uint16_t port() const { return port_; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

  // The answer to (name, type); names compare without case. Unknown names get NXDOMAIN with an
  // SOA of negative TTL 60.
  void set(const std::string &name, uint16_t type, Answer answer);
  void clear(const std::string &name, uint16_t type);
  // Damages the answer to (name, type) from now on (see Answer::mutate_seed).
  void mutate(const std::string &name, uint16_t type, unsigned seed);
  // Every query from now on is dropped (a server gone silent) or answered again.
  void set_silent(bool silent);

  std::vector<Seen> seen();
  size_t count(const std::string &name, uint16_t type);

 private:
  void run();
  std::string reply(const std::string &query, bool tcp, bool *drop, int *delay_ms);

  int udp_ = -1, tcp_ = -1, wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::map<std::pair<std::string, uint16_t>, Answer> table_;
  std::vector<Seen> seen_;
  bool silent_ = false;
  std::thread thread_;
};

}  // namespace responder

#endif
