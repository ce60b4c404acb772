// SPDX-License-Identifier: MIT
// Unicast answers only where the port is ours alone: the engine's choice by what it is told,
// and the look-up of the port's other owners in the kernel.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "port_owners.h"

namespace {

using namespace mdns_test;

class PortShared : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    Interface itf{kIf, "eth0", {}};
    Prefix v4, v6;
    inet_pton(AF_INET, "198.18.0.1", v4.addr);
    v4.length = 15;
    v6.family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", v6.addr);
    v6.length = 64;
    itf.prefixes = {v4, v6};
    std::lock_guard lock(core_mutex());
    core_set_interfaces({itf}, 0);
    g_sent.clear();
  }
  // The unicast bit of every question sent since the last call, by the family it went over.
  std::map<int, std::vector<bool>> asked() {
    std::map<int, std::vector<bool>> out;
    for (const Packet &p : g_sent) {
      for (const auto &q : parsed(p).questions) out[p.family].push_back(q.unicast);
    }
    g_sent.clear();
    return out;
  }
};

TEST_F(PortShared, FirstQueriesAskUnicastOnlyOverAFamilyOfOursAlone) {
  struct Case {
    bool v4, v6;
    bool qu_v4, qu_v6;
  } cases[] = {{false, false, true, true},
               {true, false, false, true},
               {false, true, true, false},
               {true, true, false, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "shared v4 " << c.v4 << ", v6 " << c.v6);
    {
      std::lock_guard lock(core_mutex());
      core_set_port_shared(c.v4, c.v6);
    }
    DNSServiceRef b = add(RefKind::browse, kType, reinterpret_cast<void *>(on_browse));
    DNSServiceRef r = add(RefKind::resolve, kCam, reinterpret_cast<void *>(on_resolve));
    run_until(now_);
    // The browse's PTR and the resolve's SRV and TXT, over each family.
    const std::map<int, std::vector<bool>> first = {{AF_INET, std::vector<bool>(3, c.qu_v4)},
                                                    {AF_INET6, std::vector<bool>(3, c.qu_v6)}};
    EXPECT_EQ(asked(), first);
    // The follow-ups ask for multicast answers whatever the port.
    run_until(now_ + 1000);
    const std::map<int, std::vector<bool>> next = {{AF_INET, std::vector<bool>(3, false)},
                                                   {AF_INET6, std::vector<bool>(3, false)}};
    EXPECT_EQ(asked(), next);
    remove(r);
    remove(b);
  }
}

// Sockets on one port number, SO_REUSEPORT as the engine opens 5353: the first is ours.
class Owners : public ::testing::Test {
 protected:
  void SetUp() override {
    // A user-mode emulator (the cross builds' test runs) opens no socket-diagnostics netlink
    // socket; there the engine asks for multicast answers, which the core's tests cover.
    const int probe = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (probe < 0)
      GTEST_SKIP() << "no NETLINK_SOCK_DIAG socket here: " << strerror(errno);
    close(probe);
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
  }
  // -1 when the family cannot be had here.
  int open(int family, bool v6only = true) {
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return -1;
    fds_.push_back(fd);
    const int one = 1, only = v6only;
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(port_);
      len = sizeof *sin;
    } else {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(port_);
      len = sizeof *sin6;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0)
      return -1;
    if (port_ == 0) {
      getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
      port_ = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);  // same offset in both
    }
    return fd;
  }
  static ino_t inode(int fd) {
    struct stat st {};
    fstat(fd, &st);
    return st.st_ino;
  }

  uint16_t port_ = 0;
  std::vector<int> fds_;
};

TEST_F(Owners, OthersOnThePortAreSeenAndOursAreNot) {
  const int own = open(AF_INET);
  ASSERT_GE(own, 0);
  PortOwners alone = port_owners(port_, {inode(own)});
  ASSERT_TRUE(alone.known) << "NETLINK_SOCK_DIAG refused";
  EXPECT_FALSE(alone.other_v4);
  EXPECT_FALSE(alone.other_v6);
  // Without our inode, our own socket is someone else's.
  EXPECT_TRUE(port_owners(port_, {}).other_v4);

  const int other = open(AF_INET);
  ASSERT_GE(other, 0);
  PortOwners beside = port_owners(port_, {inode(own)});
  EXPECT_TRUE(beside.known);
  EXPECT_TRUE(beside.other_v4);
  EXPECT_FALSE(beside.other_v6);
}

TEST_F(Owners, AnIpv6SocketTakesIpv4TooUnlessIpv6Only) {
  const int own4 = open(AF_INET);
  ASSERT_GE(own4, 0);
  const int own6 = open(AF_INET6);
  if (own6 < 0)
    GTEST_SKIP() << "no IPv6 here";
  const std::vector<ino_t> own = {inode(own4), inode(own6)};
  PortOwners ours = port_owners(port_, own);
  ASSERT_TRUE(ours.known);
  EXPECT_FALSE(ours.other_v4 || ours.other_v6);

  ASSERT_GE(open(AF_INET6, true), 0);
  PortOwners v6only = port_owners(port_, own);
  EXPECT_FALSE(v6only.other_v4);
  EXPECT_TRUE(v6only.other_v6);

  // Only another dual-stack socket, where ours are a pair of one family each.
  for (int fd : fds_) close(fd);
  fds_.clear();
  port_ = 0;
  const int only4 = open(AF_INET);
  ASSERT_GE(only4, 0);
  ASSERT_GE(open(AF_INET6, false), 0);
  PortOwners dual = port_owners(port_, {inode(only4)});
  EXPECT_TRUE(dual.other_v4);
  EXPECT_TRUE(dual.other_v6);
}

}  // namespace
