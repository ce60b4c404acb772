// SPDX-License-Identifier: MIT
// UDP 5353 on IPv4 and IPv6, shared with any other responder on the host (SO_REUSEADDR and
// SO_REUSEPORT: a daemon, or a process of the library that could not attach to the host's
// engine, host.cc), the multicast groups joined per interface, and the thread that runs the
// engine: packets, timers, and interface changes, which an rtnetlink socket announces and
// getifaddrs then reads.

#include "net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "core.h"
#include "host.h"
#include "port_owners.h"

namespace lanpeek_mdns {
namespace {

constexpr uint16_t kPort = 5353;
// Packets read per turn of the loop before timers run again: a flood cannot starve them.
constexpr int kPacketsPerTurn = 64;
constexpr size_t kMaxPacket = 9000;  // RFC 6762 §17

std::mutex s_start_mutex;
bool s_started = false;  // guarded by s_start_mutex
int s_v4 = -1, s_v6 = -1, s_netlink = -1, s_wake = -1;
pid_t s_pid = 0;  // the process that started the engine
// The inodes of s_v4 and s_v6, set before the engine starts.
std::vector<ino_t> &s_own = *new std::vector<ino_t>;
// When the owners of the port were last looked up; a burst of new refs shares one look.
constexpr int64_t kOwnersFresh = 100;
std::atomic<int64_t> s_owners_checked{INT64_MIN / 2};
// Groups joined, as (family, interface). Engine thread only.
std::set<std::pair<int, uint32_t>> &s_joined = *new std::set<std::pair<int, uint32_t>>;

int open_socket(int family) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return -1;
  // A browse on a LAN of a thousand devices gets a thousand answers within milliseconds: the
  // default buffer drops most of them, and the next query is a second away.
  const int one = 1, ttl = 255, buffer = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  int ok;
  if (family == AF_INET) {
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(kPort);
    ok = bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof one);
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl);
    setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(kPort);
    ok = bind(fd, reinterpret_cast<sockaddr *>(&sin6), sizeof sin6);
  }
  if (ok < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

unsigned prefix_length(const sockaddr *mask, int family) {
  if (mask == nullptr)
    return family == AF_INET ? 32 : 128;
  const uint8_t *b = family == AF_INET
                         ? reinterpret_cast<const uint8_t *>(
                               &reinterpret_cast<const sockaddr_in *>(mask)->sin_addr)
                         : reinterpret_cast<const uint8_t *>(
                               &reinterpret_cast<const sockaddr_in6 *>(mask)->sin6_addr);
  unsigned n = 0;
  for (int i = 0; i < (family == AF_INET ? 4 : 16); ++i) n += __builtin_popcount(b[i]);
  return n;
}

// Running (up with its carrier), multicast-capable, not loopback, with an address: where mDNS
// speaks. A link that is up without a carrier (a cable pulled) carries nothing: what was heard
// there goes, as with a link taken down, and comes back with the carrier, which rtnetlink
// announces like any other change.
std::vector<Interface> read_interfaces() {
  std::vector<Interface> out;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0)
    return out;
  for (ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || !(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_RUNNING) ||
        !(a->ifa_flags & IFF_MULTICAST) || (a->ifa_flags & IFF_LOOPBACK)) {
      continue;
    }
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6)
      continue;
    const uint32_t index = if_nametoindex(a->ifa_name);
    if (index == 0)
      continue;
    auto it =
        std::find_if(out.begin(), out.end(), [&](const Interface &i) { return i.index == index; });
    if (it == out.end()) {
      out.push_back(Interface{index, a->ifa_name, {}});
      it = out.end() - 1;
    }
    Prefix p;
    p.family = family;
    if (family == AF_INET)
      memcpy(p.addr, &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, 4);
    else
      memcpy(p.addr, &reinterpret_cast<sockaddr_in6 *>(a->ifa_addr)->sin6_addr, 16);
    p.length = prefix_length(a->ifa_netmask, family);
    it->prefixes.push_back(p);
  }
  freeifaddrs(list);
  // The MTU decides how much of a message fits one datagram on the link.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (Interface &itf : out) {
    ifreq req{};
    strncpy(req.ifr_name, itf.name.c_str(), IFNAMSIZ - 1);
    if (fd >= 0 && ioctl(fd, SIOCGIFMTU, &req) == 0 && req.ifr_mtu > 0)
      itf.mtu = static_cast<unsigned>(req.ifr_mtu);
  }
  if (fd >= 0)
    close(fd);
  return out;
}

// Engine thread.
void join_groups(const std::vector<Interface> &interfaces) {
  std::set<std::pair<int, uint32_t>> want;
  for (const Interface &itf : interfaces) {
    for (const Prefix &p : itf.prefixes) want.insert({p.family, itf.index});
  }
  for (const auto &[family, index] : want) {
    if (s_joined.count({family, index}))
      continue;
    int r;
    if (family == AF_INET) {
      if (s_v4 < 0)
        continue;
      ip_mreqn m{};
      inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
      m.imr_ifindex = static_cast<int>(index);
      r = setsockopt(s_v4, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    } else {
      if (s_v6 < 0)
        continue;
      ipv6_mreq m{};
      inet_pton(AF_INET6, "ff02::fb", &m.ipv6mr_multiaddr);
      m.ipv6mr_interface = index;
      r = setsockopt(s_v6, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof m);
    }
    if (r == 0 || errno == EADDRINUSE)
      s_joined.insert({family, index});
  }
  // Groups of interfaces that went are gone with them; an interface that comes back joins anew.
  for (auto it = s_joined.begin(); it != s_joined.end();)
    it = want.count(*it) ? std::next(it) : s_joined.erase(it);
}

// Makes value msg's one control message. msg->msg_control has room for it.
template <class T>
void set_control(msghdr *msg, int level, int type, const T &value) {
  msg->msg_controllen = CMSG_SPACE(sizeof value);
  cmsghdr *c = CMSG_FIRSTHDR(msg);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof value);
  memcpy(CMSG_DATA(c), &value, sizeof value);
}

std::atomic<SendGate> s_send_gate{nullptr};

// Called with core_mutex() held (the engine calls it).
void send_packet(const Packet &p) {
  const int fd = p.family == AF_INET ? s_v4 : s_v6;
  if (fd < 0)
    return;
  // Beside a daemon, only where the daemon is seen to speak.
  const SendGate gate = s_send_gate.load(std::memory_order_acquire);
  if (gate != nullptr && !gate(p.interface))
    return;
  sockaddr_storage to{};
  socklen_t tolen;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  msghdr msg{};
  msg.msg_control = control;
  if (p.family == AF_INET) {
    auto *sin = reinterpret_cast<sockaddr_in *>(&to);
    if (p.multicast) {
      sin->sin_family = AF_INET;
      sin->sin_port = htons(kPort);
      inet_pton(AF_INET, "224.0.0.251", &sin->sin_addr);
    } else {
      memcpy(sin, &p.to, sizeof *sin);
    }
    tolen = sizeof(sockaddr_in);
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(p.interface);
    set_control(&msg, IPPROTO_IP, IP_PKTINFO, info);
  } else {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&to);
    if (p.multicast) {
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(kPort);
      inet_pton(AF_INET6, "ff02::fb", &sin6->sin6_addr);
      sin6->sin6_scope_id = p.interface;
    } else {
      memcpy(sin6, &p.to, sizeof *sin6);
    }
    tolen = sizeof(sockaddr_in6);
    in6_pktinfo info{};
    info.ipi6_ifindex = p.interface;
    set_control(&msg, IPPROTO_IPV6, IPV6_PKTINFO, info);
  }
  iovec iov{const_cast<uint8_t *>(p.data.data()), p.data.size()};
  msg.msg_name = &to;
  msg.msg_namelen = tolen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  do n = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
}

// Called with core_mutex() held (the engine calls it, after sending). now_ms rounded up: a
// packet sent within the current millisecond has left by its end.
int64_t sent_by_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + (ts.tv_nsec + 999999) / 1000000;
}

// Engine thread, no lock held.
void receive(int fd) {
  uint8_t buf[kMaxPacket];
  for (int i = 0; i < kPacketsPerTurn; ++i) {
    Source from;
    from.multicast = false;  // until its destination address says otherwise
    alignas(cmsghdr) char control[256];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from.addr;
    msg.msg_namelen = sizeof from.addr;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0)
      return;
    if (msg.msg_flags & MSG_TRUNC)
      continue;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        memcpy(&info, CMSG_DATA(c), sizeof info);
        from.interface = static_cast<uint32_t>(info.ipi_ifindex);
        from.multicast = IN_MULTICAST(ntohl(info.ipi_addr.s_addr));
      } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
        memcpy(&from.ttl, CMSG_DATA(c), sizeof(int));
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        memcpy(&info, CMSG_DATA(c), sizeof info);
        from.interface = info.ipi6_ifindex;
        from.multicast = IN6_IS_ADDR_MULTICAST(&info.ipi6_addr);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) {
        memcpy(&from.ttl, CMSG_DATA(c), sizeof(int));
      }
    }
    std::lock_guard lock(core_mutex());
    core_receive(buf, static_cast<size_t>(n), from, now_ms());
  }
}

// Engine thread, no lock held.
void refresh_interfaces() {
  std::vector<Interface> interfaces = read_interfaces();
  join_groups(interfaces);
  // Every question starts over on the new interfaces, with a first query.
  net_check_port(true);
  std::lock_guard lock(core_mutex());
  core_set_interfaces(interfaces, now_ms());
}

void drain(int fd) {
  char buf[8192];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

void run() {
  pthread_setname_np(pthread_self(), "lanpeek-mdns");
  for (;;) {
    int64_t deadline;
    {
      std::lock_guard lock(core_mutex());
      core_tick(now_ms());
      deadline = core_next_deadline();
    }
    const int64_t wait = deadline - now_ms();
    const int timeout =
        deadline == INT64_MAX ? -1 : static_cast<int>(std::clamp<int64_t>(wait, 0, INT_MAX));
    pollfd fds[4] = {
        {s_wake, POLLIN, 0}, {s_netlink, POLLIN, 0}, {s_v4, POLLIN, 0}, {s_v6, POLLIN, 0}};
    if (poll(fds, 4, timeout) < 0)
      continue;
    if (fds[0].revents)
      drain(s_wake);
    if (fds[1].revents) {
      drain(s_netlink);
      refresh_interfaces();
    }
    if (fds[2].revents)
      receive(s_v4);
    if (fds[3].revents)
      receive(s_v6);
  }
}

void say_goodbye() {
  // A child forked after the start inherits this handler and the sockets, not the services:
  // its exit must not withdraw its parent's, nor wait for a lock the engine thread held at
  // the fork (that thread does not exist in the child).
  if (getpid() != s_pid)
    return;
  std::lock_guard lock(core_mutex());
  if (host_has_clients())
    core_goodbye_local(now_ms());
  else
    core_goodbye_all();
}

std::string own_host_label() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
    return "lanpeek";
  std::string label(name);
  label = label.substr(0, label.find('.'));
  return label.substr(0, 63);
}

}  // namespace

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool net_start() {
  std::lock_guard lock(s_start_mutex);
  if (s_started)
    return true;
  s_v4 = open_socket(AF_INET);
  s_v6 = open_socket(AF_INET6);
  if (s_v4 < 0 && s_v6 < 0)
    return false;
  for (int fd : {s_v4, s_v6}) {
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0)
      s_own.push_back(st.st_ino);
  }
  s_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s_netlink = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (s_netlink >= 0) {
    sockaddr_nl nl{};
    nl.nl_family = AF_NETLINK;
    nl.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(s_netlink, reinterpret_cast<sockaddr *>(&nl), sizeof nl) < 0) {
      close(s_netlink);
      s_netlink = -1;
    }
  }
  {
    std::lock_guard core_lock(core_mutex());
    core_set_sender(send_packet);
    core_set_clock(sent_by_ms);
    core_set_host_label(own_host_label());
    uint32_t seed = static_cast<uint32_t>(now_ms()) ^ static_cast<uint32_t>(getpid());
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) {
      // Early in boot: time and pid still tell processes apart.
    }
    core_seed(seed);
  }
  // Interfaces before the first ref, so that its first query goes out at once.
  refresh_interfaces();
  // The thread outlives static destruction at exit; what it touches is never destroyed.
  std::thread(run).detach();
  s_pid = getpid();
  atexit(say_goodbye);
  s_started = true;
  return true;
}

void net_check_port(bool now) {
  const int64_t t = now_ms();
  int64_t last = s_owners_checked.load();
  if (!now && t - last < kOwnersFresh)
    return;
  if (!s_owners_checked.compare_exchange_strong(last, t) && !now)
    return;  // another thread is looking
  const PortOwners owners = port_owners(kPort, s_own);
  std::lock_guard lock(core_mutex());
  // Unknown: multicast answers reach us whoever else is there.
  core_set_port_shared(!owners.known || owners.other_v4, !owners.known || owners.other_v6);
}

void net_set_send_gate(SendGate gate) {
  s_send_gate.store(gate, std::memory_order_release);
}

void net_wake() {
  if (s_wake < 0)
    return;
  const uint64_t one = 1;
  ssize_t n;
  do n = write(s_wake, &one, sizeof one);
  while (n < 0 && errno == EINTR);
}

}  // namespace lanpeek_mdns
