// SPDX-License-Identifier: MIT
// What another process of the host sends the owner of the engine over the local socket: the
// input is the byte stream of one connection, served by the owner into a live engine (its
// refs and their replies real, its packets dropped), then closed. Every frame it decoded must
// encode back to the same bytes.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core.h"
#include "host.h"
#include "host_wire.h"

using namespace lanpeek_mdns;

namespace {

void ignore(const Packet &) {}

void setup() {
  std::lock_guard lock(core_mutex());
  core_set_sender(ignore);
  core_set_host_label("dev");
  Interface itf{2, "eth0", {}};
  Prefix p;
  inet_pton(AF_INET, "198.18.0.1", p.addr);
  p.length = 15;
  itf.prefixes.push_back(p);
  core_set_interfaces({itf}, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  host_wire::FrameReader reader;
  if (reader.feed(data, size)) {
    for (std::string payload; reader.next(&payload);) {
      host_wire::Message m;
      if (!host_wire::decode(reinterpret_cast<const uint8_t *>(payload.data()), payload.size(),
                             &m))
        break;
      if (host_wire::encode(m).substr(4) != payload)
        abort();
    }
  }
  host_serve_bytes(data, size);
  std::lock_guard lock(core_mutex());
  // The host name, once a registration made it, stays.
  if (core_stats().entities > 1 || core_stats().queries != 0)
    abort();  // a closed connection leaves nothing of its refs behind
  return 0;
}
