// SPDX-License-Identifier: MIT
// The floor of the scale benchmark: one PTR query (QU with --qu), then nothing but listening,
// until EXPECT instances have their PTR, SRV, TXT and their host's A record. Prints a JSON line
// {"event":"progress","t":...,"found":...} each time the count grows (t in seconds since the
// query, for the benchmark's curves) and at the end one line
// {"event":"full"|"timeout","elapsed_s":...,"found":...}. Run where no other socket
// holds UDP 5353 (unicast answers would go to it).
//   lanpeek_bench_raw_query TYPE EXPECT TIMEOUT_S [--qu]
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>

#include "dnswire.h"

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

struct Instance {
  bool ptr = false, srv = false, txt = false;
  std::string host;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s TYPE EXPECT TIMEOUT_S [--qu]\n", argv[0]);
    return 2;
  }
  dnswire::Name type;
  if (!dnswire::name_from_text(std::string(argv[1]) + ".local", &type))
    return 2;
  const size_t expect = strtoul(argv[2], nullptr, 10);
  const double timeout = atof(argv[3]);
  const bool qu = argc > 4 && strcmp(argv[4], "--qu") == 0;

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1, ttl = 255, big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(5353);
  if (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) < 0) {
    perror("bind");
    return 1;
  }
  ifaddrs *list = nullptr;
  getifaddrs(&list);
  for (ifaddrs *a = list; a; a = a->ifa_next) {
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && !(a->ifa_flags & IFF_LOOPBACK)) {
      ip_mreqn m{};
      inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
      m.imr_ifindex = static_cast<int>(if_nametoindex(a->ifa_name));
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
      // The query leaves on the LAN's interface: the namespaces have no default route.
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
    }
  }
  freeifaddrs(list);

  dnswire::Writer w;
  w.add_question({type, dnswire::kPtr, dnswire::kClassIn, qu});
  const auto &query = w.finish();
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  const double start = now_s();
  if (sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&group),
             sizeof group) < 0) {
    perror("sendto");
    return 1;
  }

  std::unordered_map<std::string, Instance> instances;
  std::set<std::string> hosts_with_a;
  size_t found = 0;
  uint8_t buf[9000];
  while (found < expect) {
    const double left = start + timeout - now_s();
    if (left <= 0)
      break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0)
      continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    dnswire::Message m;
    if (n <= 0 || dnswire::parse(buf, static_cast<size_t>(n), &m) != dnswire::ParseError::none ||
        !m.response()) {
      continue;
    }
    for (const auto *section : {&m.answers, &m.additionals}) {
      for (const dnswire::Record &r : *section) {
        if (r.type == dnswire::kPtr && dnswire::name_equal(r.name, type))
          instances[dnswire::name_key(r.target)].ptr = true;
        else if (r.type == dnswire::kSrv) {
          Instance &i = instances[dnswire::name_key(r.name)];
          i.srv = true;
          i.host = dnswire::name_key(r.target);
        } else if (r.type == dnswire::kTxt)
          instances[dnswire::name_key(r.name)].txt = true;
        else if (r.type == dnswire::kA)
          hosts_with_a.insert(dnswire::name_key(r.name));
      }
    }
    size_t complete = 0;
    for (const auto &[key, i] : instances)
      complete += i.ptr && i.srv && i.txt && hosts_with_a.count(i.host);
    if (complete != found) {
      found = complete;
      printf("{\"event\":\"progress\",\"t\":%.4f,\"found\":%zu}\n", now_s() - start, found);
    }
  }
  printf("{\"event\":\"%s\",\"elapsed_s\":%.4f,\"found\":%zu}\n",
         found >= expect ? "full" : "timeout", now_s() - start, found);
  return found >= expect ? 0 : 1;
}
