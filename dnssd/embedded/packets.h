// SPDX-License-Identifier: MIT
// How big the engine's packets may be, and the builder that spreads a message's records over
// as many packets as they need. Everything here expects core_mutex() held.
#ifndef LANPEEK_MDNS_PACKETS_H
#define LANPEEK_MDNS_PACKETS_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "dnswire.h"

namespace lanpeek_mdns {

// RFC 6762 §17: no mDNS datagram, IP and UDP headers included, is over 9000 bytes, even
// fragmented. This is what is left of it for the message under an IPv6 header, the larger
// one, so that a record we can send at all we can send on either family.
constexpr size_t kMaxMessage = 9000 - 40 - 8;

// The largest message that leaves the interface as one unfragmented datagram on the family
// (0: on every family the interface has).
size_t mtu_message_size(uint32_t interface, int family);

// The packets of one message that may need several. Records go into packets no larger than
// the interface MTU, each begun by `begin` (flags, id, questions); a record that does not fit
// even an empty one goes out alone, in a datagram of up to kMaxMessage that the network
// fragments (RFC 6762 §17 allows no more than one record in such a packet).
class PacketSplitter {
 public:
  using Begin = std::function<void(dnswire::Writer &)>;
  // family 0 and to nullptr: multicast on every family of the interface.
  PacketSplitter(uint32_t interface, int family, const sockaddr_storage *to, Begin begin);
  ~PacketSplitter();
  PacketSplitter(const PacketSplitter &) = delete;
  PacketSplitter &operator=(const PacketSplitter &) = delete;

  enum Section { answer, authority, additional };
  // False when the record cannot be sent at all (too big for kMaxMessage with the packet's
  // header and questions): nothing of it goes out.
  bool add(const dnswire::Record &r, Section section);
  // Into the packet under way only, as a courtesy (additional records): false, and nothing
  // sent, when it does not fit there.
  bool add_if_room(const dnswire::Record &r, Section section);
  // Sends the packet under way, if it has records.
  void finish();
  size_t packets() const { return packets_; }

 private:
  void start();
  void send(dnswire::Writer &w);

  uint32_t interface_;
  int family_;
  const sockaddr_storage *to_;
  Begin begin_;
  size_t limit_;
  dnswire::Writer w_;
  size_t packets_ = 0;
};

// True when the record can be sent at all: in a probe (a question for its name, the record
// as its authority) and in a response, each within kMaxMessage.
bool record_sendable(const dnswire::Record &r);
// The log line of a registration refused for a TXT record that cannot be sent under the name.
void log_too_big(const dnswire::Name &name, const std::string &txt);
// Says that probing name waits for an address to probe from.
void log_waiting_for_address(const dnswire::Name &name);

}  // namespace lanpeek_mdns

#endif
