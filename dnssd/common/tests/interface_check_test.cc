// SPDX-License-Identifier: MIT
// The interface argument as both backends of our own check it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "interface_check.h"
#include "log_capture.h"

namespace {

using lanpeek_dnssd_common::check_interface;

// Fills the descriptor table; closing what it returns empties it again. Each test runs in a
// process of its own, so a small table is quick to fill.
std::vector<int> fill_descriptor_table() {
  rlimit limit;
  EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
  EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  EXPECT_EQ(errno, EMFILE);
  return filler;
}

TEST(InterfaceCheck, TellsAMissingInterfaceFromAFullDescriptorTable) {
  const uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  // The first lookup needs a socket: with none to be had, an interface that exists is no bad
  // index but a lack of resources, and the log says which.
  std::vector<int> filler = fill_descriptor_table();
  EXPECT_EQ(check_interface(lo), kDNSServiceErr_NoMemory);
  EXPECT_EQ(check_interface(kDNSServiceInterfaceIndexAny), kDNSServiceErr_NoError);
  for (int fd : filler) close(fd);
  EXPECT_EQ(log_capture::count(G_LOG_LEVEL_WARNING,
                               "DNS-SD client: out of descriptors: Too many open files"),
            1u);

  const struct {
    const char *what;
    uint32_t interface;
    DNSServiceErrorType want;
  } cases[] = {
      {"any", kDNSServiceInterfaceIndexAny, kDNSServiceErr_NoError},
      {"local only", kDNSServiceInterfaceIndexLocalOnly, kDNSServiceErr_Unsupported},
      {"loopback", lo, kDNSServiceErr_NoError},
      {"an index no interface has", 999999, kDNSServiceErr_BadInterfaceIndex},
      {"an index past any int", 0x80000001u, kDNSServiceErr_BadInterfaceIndex},
  };
  for (const auto &c : cases) EXPECT_EQ(check_interface(c.interface), c.want) << c.what;
  // Once it has its socket, a full table no longer keeps it from answering.
  filler = fill_descriptor_table();
  for (const auto &c : cases) EXPECT_EQ(check_interface(c.interface), c.want) << c.what << ", full";
  for (int fd : filler) close(fd);
  EXPECT_EQ(log_capture::entries().size(), 1u) << log_capture::dump();
}

}  // namespace
