// SPDX-License-Identifier: MIT
// A dns_sd.h client driven over stdin, for the LAN tests: one command per line, one JSON
// object per line on stdout for every call result and every reply.
//
//   browse ID TYPE                        resolve ID NAME TYPE
//   once ID NAME TYPE                     a resolve that answers once
//   addr ID HOST                          register ID NAME TYPE PORT [TXTHEX]
//   register-norename ID NAME TYPE PORT   with kDNSServiceFlagsNoAutoRename
//   dealloc ID                            stats (threads, unix sockets, eventfds)
//   hold PREFIX N HOST                    N address queries with ids PREFIX0..PREFIX<N-1>
//   burst ID N NAME TYPE HOST             N/2 resolves of NAME and N/2 address queries of
//                                         HOST at once, each deallocated at its first reply;
//                                         one "burst" line when all have answered
//   burst-once ID N NAME TYPE             N resolves of NAME that answer once, at once
//   pipeline TYPE    browse TYPE, resolve every instance, query its address; one "resolved"
//                    line per instance with its first address, and "failed" lines for errors
//
// NAME "-" stands for an empty name. Output is flushed after every line.

#include <dns_sd.h>
#include <lanpeek_dnssd_ext.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string json_str(const char *s, size_t n) {
  std::string out = "\"";
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}
std::string json_str(const char *s) {
  return s ? json_str(s, strlen(s)) : "null";
}

std::string hex(const void *data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<const unsigned char *>(data)[i];
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string unhex(const std::string &text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(strtol(text.substr(i, 2).c_str(), nullptr, 16));
  }
  return out;
}

void emit(const std::string &line) {
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

const auto s_start = std::chrono::steady_clock::now();
long elapsed_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               s_start)
      .count();
}

std::map<std::string, DNSServiceRef> s_refs;  // by command id
std::map<DNSServiceRef, std::string> s_ids;

std::string id_of(DNSServiceRef ref) {
  auto it = s_ids.find(ref);
  return it == s_ids.end() ? std::string() : it->second;
}

void forget(DNSServiceRef ref) {
  auto it = s_ids.find(ref);
  if (it != s_ids.end()) {
    s_refs.erase(it->second);
    s_ids.erase(it);
  }
}

void keep(const std::string &id, DNSServiceRef ref) {
  s_refs[id] = ref;
  s_ids[ref] = id;
}

void browse_reply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t iface, DNSServiceErrorType err,
                  const char *name, const char *type, const char *domain, void *) {
  std::ostringstream o;
  o << "{\"id\":" << json_str(id_of(ref).c_str()) << ",\"event\":\"browse\",\"flags\":" << flags
    << ",\"iface\":" << iface << ",\"err\":" << err << ",\"name\":" << json_str(name)
    << ",\"type\":" << json_str(type) << ",\"domain\":" << json_str(domain) << "}";
  emit(o.str());
}

void resolve_reply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t iface,
                   DNSServiceErrorType err, const char *fullname, const char *host, uint16_t port,
                   uint16_t txt_len, const unsigned char *txt, void *) {
  std::ostringstream o;
  o << "{\"id\":" << json_str(id_of(ref).c_str()) << ",\"event\":\"resolve\",\"flags\":" << flags
    << ",\"iface\":" << iface << ",\"err\":" << err << ",\"fullname\":" << json_str(fullname)
    << ",\"host\":" << json_str(host) << ",\"port\":" << ntohs(port) << ",\"txt\":\""
    << hex(txt, txt_len) << "\"";
  in_addr resolved;
  uint32_t ttl = 0;
  if (lanpeek_dnssd_resolved_ipv4(&resolved, &ttl)) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &resolved, text, sizeof text);
    o << ",\"resolved_ipv4\":\"" << text << "\",\"resolved_ttl\":" << ttl;
  }
  o << "}";
  emit(o.str());
}

std::string address_text(const sockaddr *sa) {
  if (sa == nullptr || sa->sa_family != AF_INET)
    return "";
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, sizeof buf);
  return buf;
}

void addr_reply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t iface, DNSServiceErrorType err,
                const char *host, const sockaddr *sa, uint32_t ttl, void *) {
  std::string zero = "true";
  if (sa != nullptr) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
    zero = (in->sin_port == 0 && std::all_of(std::begin(in->sin_zero), std::end(in->sin_zero),
                                             [](unsigned char c) { return c == 0; }))
               ? "true"
               : "false";
  }
  std::ostringstream o;
  o << "{\"id\":" << json_str(id_of(ref).c_str()) << ",\"event\":\"addr\",\"flags\":" << flags
    << ",\"iface\":" << iface << ",\"err\":" << err << ",\"host\":" << json_str(host)
    << ",\"family\":" << (sa ? sa->sa_family : -1) << ",\"address\":\"" << address_text(sa)
    << "\",\"clean\":" << zero << ",\"ttl\":" << ttl << "}";
  emit(o.str());
}

void register_reply(DNSServiceRef ref, DNSServiceFlags flags, DNSServiceErrorType err,
                    const char *name, const char *type, const char *domain, void *) {
  std::ostringstream o;
  o << "{\"id\":" << json_str(id_of(ref).c_str()) << ",\"event\":\"register\",\"flags\":" << flags
    << ",\"err\":" << err << ",\"name\":" << json_str(name) << ",\"type\":" << json_str(type)
    << ",\"domain\":" << json_str(domain) << "}";
  emit(o.str());
}

// ---- the pipeline: browse -> resolve -> address ------------------------------------------

struct Instance {
  std::string name, type, domain;
  uint32_t iface;
};
std::map<DNSServiceRef, Instance> s_pipeline_refs;
std::set<std::string> s_resolved;
int s_failures = 0;

void pipeline_failed(const char *stage, const std::string &name, DNSServiceErrorType err) {
  ++s_failures;
  std::ostringstream o;
  o << "{\"event\":\"failed\",\"stage\":\"" << stage << "\",\"name\":" << json_str(name.c_str())
    << ",\"err\":" << err << ",\"ms\":" << elapsed_ms() << "}";
  emit(o.str());
}

void pipeline_addr(DNSServiceRef ref, DNSServiceFlags flags, uint32_t, DNSServiceErrorType err,
                   const char *, const sockaddr *sa, uint32_t, void *) {
  Instance inst = s_pipeline_refs[ref];
  if (err != kDNSServiceErr_NoError) {
    pipeline_failed("addr", inst.name, err);
  } else if ((flags & kDNSServiceFlagsAdd) && !s_resolved.count(inst.name)) {
    s_resolved.insert(inst.name);
    std::ostringstream o;
    o << "{\"event\":\"resolved\",\"name\":" << json_str(inst.name.c_str()) << ",\"address\":\""
      << address_text(sa) << "\",\"ms\":" << elapsed_ms() << ",\"count\":" << s_resolved.size()
      << "}";
    emit(o.str());
  }
  if (err != kDNSServiceErr_NoError || !(flags & kDNSServiceFlagsMoreComing)) {
    s_pipeline_refs.erase(ref);
    DNSServiceRefDeallocate(ref);
  }
}

void pipeline_resolve(DNSServiceRef ref, DNSServiceFlags, uint32_t, DNSServiceErrorType err,
                      const char *, const char *host, uint16_t, uint16_t, const unsigned char *,
                      void *) {
  Instance inst = s_pipeline_refs[ref];
  s_pipeline_refs.erase(ref);
  DNSServiceRefDeallocate(ref);
  if (err != kDNSServiceErr_NoError) {
    pipeline_failed("resolve", inst.name, err);
    return;
  }
  DNSServiceRef query;
  err = DNSServiceGetAddrInfo(&query, 0, inst.iface, kDNSServiceProtocol_IPv4, host, pipeline_addr,
                              nullptr);
  if (err != kDNSServiceErr_NoError) {
    pipeline_failed("addr-call", inst.name, err);
    return;
  }
  s_pipeline_refs[query] = inst;
}

void pipeline_browse(DNSServiceRef, DNSServiceFlags flags, uint32_t iface, DNSServiceErrorType err,
                     const char *name, const char *type, const char *domain, void *) {
  if (err != kDNSServiceErr_NoError) {
    pipeline_failed("browse", "", err);
    return;
  }
  if (!(flags & kDNSServiceFlagsAdd))
    return;
  DNSServiceRef ref;
  err = DNSServiceResolve(&ref, 0, iface, name, type, domain, pipeline_resolve, nullptr);
  if (err != kDNSServiceErr_NoError) {
    pipeline_failed("resolve-call", name, err);
    return;
  }
  s_pipeline_refs[ref] = Instance{name, type, domain, iface};
}

std::vector<DNSServiceRef> s_pipeline_browsers;

// ---- process figures ----------------------------------------------------------------------

unsigned daemon_objects() {
  lanpeek_dnssd_stats st{};
  lanpeek_dnssd_get_stats(&st);
  return st.objects;
}

void stats() {
  int threads = 0;
  if (FILE *f = fopen("/proc/self/status", "r")) {
    char line[256];
    while (fgets(line, sizeof line, f)) {
      if (strncmp(line, "Threads:", 8) == 0)
        threads = atoi(line + 8);
    }
    fclose(f);
  }
  // Unix-domain sockets only: the D-Bus connection is one, the client's interface lookup
  // keeps an IP socket of its own. The socket says its family itself.
  int sockets = 0, eventfds = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d)) {
      char path[300], target[300];
      snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
      const ssize_t n = readlink(path, target, sizeof target - 1);
      if (n <= 0)
        continue;
      target[n] = '\0';
      int domain = 0;
      socklen_t len = sizeof domain;
      if (getsockopt(atoi(e->d_name), SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 &&
          domain == AF_UNIX)
        ++sockets;
      if (strstr(target, "eventfd"))
        ++eventfds;
    }
    closedir(d);
  }
  std::ostringstream o;
  o << "{\"event\":\"stats\",\"threads\":" << threads << ",\"sockets\":" << sockets
    << ",\"eventfds\":" << eventfds << ",\"objects\":" << daemon_objects()
    << ",\"resolved\":" << s_resolved.size() << ",\"failures\":" << s_failures
    << ",\"pending\":" << s_pipeline_refs.size() << ",\"ms\":" << elapsed_ms() << "}";
  emit(o.str());
}

// ---- the burst: many refs at once, each ended by its first reply --------------------------

std::set<DNSServiceRef> s_burst_refs;
int s_burst_answered = 0, s_burst_errors = 0, s_burst_refused = 0;

void burst_reply(DNSServiceRef ref, DNSServiceErrorType err) {
  if (!s_burst_refs.erase(ref))
    return;
  DNSServiceRefDeallocate(ref);
  ++(err == kDNSServiceErr_NoError ? s_burst_answered : s_burst_errors);
  if (!s_burst_refs.empty())
    return;
  lanpeek_dnssd_stats st{};
  lanpeek_dnssd_get_stats(&st);
  std::ostringstream o;
  o << "{\"event\":\"burst\",\"answered\":" << s_burst_answered << ",\"errors\":" << s_burst_errors
    << ",\"refused\":" << s_burst_refused << ",\"peak_objects\":" << st.peak_objects
    << ",\"budget\":" << st.budget << ",\"objects\":" << st.objects << ",\"waiting\":" << st.waiting
    << ",\"ms\":" << elapsed_ms() << "}";
  emit(o.str());
}

void burst_resolve(DNSServiceRef ref, DNSServiceFlags, uint32_t, DNSServiceErrorType err,
                   const char *, const char *, uint16_t, uint16_t, const unsigned char *, void *) {
  burst_reply(ref, err);
}

void burst_addr(DNSServiceRef ref, DNSServiceFlags, uint32_t, DNSServiceErrorType err, const char *,
                const sockaddr *, uint32_t, void *) {
  burst_reply(ref, err);
}

// host empty: every ref a resolve that answers once.
void burst(int n, const std::string &name, const std::string &type, const std::string &host) {
  // Every ref has a descriptor of its own.
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  for (int i = 0; i < n; ++i) {
    DNSServiceRef ref = nullptr;
    const DNSServiceErrorType err =
        host.empty() ? lanpeek_dnssd_resolve_once(&ref, 0, 0, name.c_str(), type.c_str(), "local.",
                                                  burst_resolve, nullptr)
        : i % 2 == 0 ? DNSServiceResolve(&ref, 0, 0, name.c_str(), type.c_str(), "local.",
                                         burst_resolve, nullptr)
                     : DNSServiceGetAddrInfo(&ref, 0, 0, kDNSServiceProtocol_IPv4, host.c_str(),
                                             burst_addr, nullptr);
    if (err == kDNSServiceErr_NoError) {
      s_burst_refs.insert(ref);
    } else {
      ++s_burst_refused;
    }
  }
}

void call_result(const std::string &id, const char *call, DNSServiceErrorType err) {
  std::ostringstream o;
  o << "{\"id\":" << json_str(id.c_str()) << ",\"call\":\"" << call << "\",\"err\":" << err << "}";
  emit(o.str());
}

void command(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t == "-" ? std::string() : t);
  if (w.empty())
    return;
  const std::string &op = w[0];
  DNSServiceRef ref = nullptr;
  DNSServiceErrorType err = kDNSServiceErr_BadParam;
  if (op == "browse" && w.size() == 3) {
    err = DNSServiceBrowse(&ref, 0, 0, w[2].c_str(), nullptr, browse_reply, nullptr);
  } else if (op == "resolve" && w.size() == 4) {
    err =
        DNSServiceResolve(&ref, 0, 0, w[2].c_str(), w[3].c_str(), "local.", resolve_reply, nullptr);
  } else if (op == "once" && w.size() == 4) {
    err = lanpeek_dnssd_resolve_once(&ref, 0, 0, w[2].c_str(), w[3].c_str(), "local.",
                                     resolve_reply, nullptr);
  } else if (op == "addr" && w.size() == 3) {
    err = DNSServiceGetAddrInfo(&ref, 0, 0, kDNSServiceProtocol_IPv4, w[2].c_str(), addr_reply,
                                nullptr);
  } else if ((op == "register" || op == "register-norename") && (w.size() == 5 || w.size() == 6)) {
    const std::string txt = w.size() == 6 ? unhex(w[5]) : std::string();
    const DNSServiceFlags flags = op == "register" ? 0 : kDNSServiceFlagsNoAutoRename;
    err =
        DNSServiceRegister(&ref, flags, 0, w[2].c_str(), w[3].c_str(), nullptr, nullptr,
                           htons(static_cast<uint16_t>(atoi(w[4].c_str()))),
                           static_cast<uint16_t>(txt.size()), txt.data(), register_reply, nullptr);
  } else if (op == "hold" && w.size() == 4) {
    // N address queries that never end, to fill the library's room for Avahi objects.
    const int n = atoi(w[2].c_str());
    int failures = 0;
    for (int i = 0; i < n; ++i) {
      err = DNSServiceGetAddrInfo(&ref, 0, 0, kDNSServiceProtocol_IPv4, w[3].c_str(), addr_reply,
                                  nullptr);
      if (err == kDNSServiceErr_NoError) {
        keep(w[1] + std::to_string(i), ref);
      } else {
        ++failures;
      }
    }
    call_result(w[1], "hold", failures);
    return;
  } else if (op == "dealloc" && w.size() == 2) {
    auto it = s_refs.find(w[1]);
    if (it != s_refs.end()) {
      DNSServiceRef r = it->second;
      forget(r);
      DNSServiceRefDeallocate(r);
    }
    call_result(w[1], "dealloc", 0);
    return;
  } else if (op == "stats") {
    stats();
    return;
  } else if (op == "burst" && w.size() == 6) {
    burst(atoi(w[2].c_str()), w[3], w[4], w[5]);
    call_result(w[1], "burst", s_burst_refused);
    return;
  } else if (op == "burst-once" && w.size() == 5) {
    burst(atoi(w[2].c_str()), w[3], w[4], "");
    call_result(w[1], "burst", s_burst_refused);
    return;
  } else if (op == "pipeline" && w.size() == 2) {
    err = DNSServiceBrowse(&ref, 0, 0, w[1].c_str(), nullptr, pipeline_browse, nullptr);
    if (err == kDNSServiceErr_NoError)
      s_pipeline_browsers.push_back(ref);
    call_result("pipeline", "pipeline", err);
    return;
  }
  if (w.size() >= 2) {
    if (err == kDNSServiceErr_NoError)
      keep(w[1], ref);
    call_result(w[1], op.c_str(), err);
  }
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  std::string pending;
  bool input_open = true;
  while (input_open) {
    std::vector<pollfd> fds;
    std::vector<DNSServiceRef> refs;
    fds.push_back({0, POLLIN, 0});
    for (auto &[id, ref] : s_refs) {
      fds.push_back({DNSServiceRefSockFD(ref), POLLIN, 0});
      refs.push_back(ref);
    }
    for (auto &[ref, inst] : s_pipeline_refs) {
      fds.push_back({DNSServiceRefSockFD(ref), POLLIN, 0});
      refs.push_back(ref);
    }
    for (DNSServiceRef ref : s_pipeline_browsers) {
      fds.push_back({DNSServiceRefSockFD(ref), POLLIN, 0});
      refs.push_back(ref);
    }
    for (DNSServiceRef ref : s_burst_refs) {
      fds.push_back({DNSServiceRefSockFD(ref), POLLIN, 0});
      refs.push_back(ref);
    }
    if (poll(fds.data(), fds.size(), -1) < 0)
      continue;
    // A callback may deallocate other refs of this round; only dispatch those still known.
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN))
        continue;
      DNSServiceRef ref = refs[i - 1];
      if (!s_ids.count(ref) && !s_pipeline_refs.count(ref) && !s_burst_refs.count(ref) &&
          std::find(s_pipeline_browsers.begin(), s_pipeline_browsers.end(), ref) ==
              s_pipeline_browsers.end()) {
        continue;
      }
      DNSServiceProcessResult(ref);
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      const ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) {
        input_open = false;
      } else {
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          command(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
      }
    }
  }
  for (auto &[ref, inst] : s_pipeline_refs) DNSServiceRefDeallocate(ref);
  for (DNSServiceRef ref : s_pipeline_browsers) DNSServiceRefDeallocate(ref);
  for (auto &[id, ref] : s_refs) DNSServiceRefDeallocate(ref);
  return 0;
}
