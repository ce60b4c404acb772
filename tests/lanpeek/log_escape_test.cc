// SPDX-License-Identifier: MIT
// The library's own log lines quote instance names from the network: a peer must not be able to
// put terminal sequences or bidi overrides into them.

#include "discovery_fixture.h"

namespace discovery_test {
namespace {

constexpr const char kHostileName[] = "cam\x1b[2J\xc2\x9b\xe2\x80\xae\xff";
constexpr const char kEscapedName[] = "cam\\x1B[2J\\u009B\\u202E\\xFF";

TEST_F(DiscoveryTest, NetworkNamesAreEscapedInLogLines) {
  start();
  dnssd_double::fail_next_call(Kind::Resolve, kDNSServiceErr_Unknown);
  dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, kHostileName);
  settle();
  EXPECT_TRUE(log_capture::contains(G_LOG_LEVEL_WARNING, std::string("Failed to resolve device: ") +
                                                             kEscapedName + ". err: -65537"))
      << log_capture::dump();

  dnssd_double::fail_next_call(Kind::AddrInfo, kDNSServiceErr_BadParam);
  announce(kHostileName, {"macaddress=a2b2c3d4e5f6"}, "h.local");
  EXPECT_TRUE(log_capture::contains(
      G_LOG_LEVEL_WARNING,
      std::string("Failed to query about IP address for peer: ") + kEscapedName + " err: -65540"))
      << log_capture::dump();
  for (const auto &e : log_capture::entries()) EXPECT_EQ(e.message.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace discovery_test
