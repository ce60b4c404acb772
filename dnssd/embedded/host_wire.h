// SPDX-License-Identifier: MIT
// What the processes of one host say over the local socket that shares the engine between
// them: length-prefixed frames, each one message, every field bounded, and every frame read
// as outside input (a malformed one ends the connection).
#ifndef LANPEEK_MDNS_HOST_WIRE_H
#define LANPEEK_MDNS_HOST_WIRE_H

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "dnswire.h"
#include "ref.h"

namespace lanpeek_mdns::host_wire {

// Raised whenever a message changes meaning; a process that speaks another version runs on
// its own.
constexpr uint16_t kVersion = 2;
// A frame's payload: room for a registration's largest TXT record (65,535 bytes) and its
// names. The owner splits a long batch of replies over several frames.
constexpr size_t kMaxFrame = 128 * 1024;
constexpr size_t kMaxString = 65535;
constexpr size_t kMaxSubtypes = 100;
constexpr size_t kMaxRepliesPerFrame = 4096;

// Client to owner, first: the version it speaks.
struct Hello {
  uint16_t version = kVersion;
};
// Owner to client: whether it takes the client, and the host name it holds ("" while its
// first probe runs).
struct Welcome {
  uint16_t version = kVersion;
  bool accepted = false;
  std::string host_label;
};
// Owner to client: the host name it holds now, so that a successor announces the same one.
struct HostName {
  std::string label;
};
// Client to owner: one of the client's refs, as the dns_sd.h call parsed it. `held`: the
// registration holds `label` already (it was confirmed under the owner before), so it is
// announced rather than probed.
struct Call {
  uint32_t seq = 0, id = 0;
  RefKind kind = RefKind::browse;
  uint32_t interface = 0, flags = 0, protocols = 0;
  uint16_t port = 0;  // network byte order
  bool held = false;
  dnswire::Name name, type, host;
  std::string label, txt;
  std::vector<std::string> subtypes;
};
struct Update {
  uint32_t seq = 0, id = 0;
  std::string txt;
};
struct Cancel {
  uint32_t id = 0;
};
// Owner to client: how a Call or an Update went.
struct Result {
  uint32_t seq = 0;
  int32_t error = 0;
};
// Owner to client: replies for one ref, delivered as one batch.
struct Replies {
  uint32_t id = 0;
  std::vector<Reply> replies;
};

using Message = std::variant<Hello, Welcome, HostName, Call, Update, Cancel, Result, Replies>;

// The frame of a message: a 4-byte big-endian payload length, then the payload.
std::string encode(const Message &m);
// Replies over as many frames as they need, each at most kMaxFrame.
std::vector<std::string> encode_replies(uint32_t id, const std::vector<Reply> &replies);
// One payload (without its length); false for anything malformed or out of bounds.
bool decode(const uint8_t *data, size_t size, Message *out);

// Collects frames from a byte stream.
class FrameReader {
 public:
  // False once the stream has announced a frame of length 0 or over kMaxFrame.
  bool feed(const uint8_t *data, size_t size);
  // The next whole payload, if any.
  bool next(std::string *payload);

 private:
  std::string buf_;
  size_t pos_ = 0;
  bool bad_ = false;
};

}  // namespace lanpeek_mdns::host_wire

#endif
