// SPDX-License-Identifier: MIT
// The host's shared engine: its socket messages (what goes over intact, what is refused as
// malformed, how long batches are split), and what a process that takes the engine over does
// with the names it held (announced, not probed) and what its exit withdraws.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "host_wire.h"

namespace {

using namespace mdns_test;
namespace wire = lanpeek_mdns::host_wire;

// `encode` returns a whole frame, a four-byte length and then the body. `decode` takes the body
// alone, so the prefix is cut here.
std::string payload(const wire::Message &m) {
  return wire::encode(m).substr(4);
}

// The size is passed along with the data, so zero bytes inside a message survive. Tests that only
// expect a refusal leave `m` out and the result lands in `scratch`.
bool decodes(const std::string &p, wire::Message *m = nullptr) {
  wire::Message scratch;
  return wire::decode(reinterpret_cast<const uint8_t *>(p.data()), p.size(),
                      m != nullptr ? m : &scratch);
}

// The valid baseline for the wire tests. The malformed cases spoil one field of it at a time, so
// it must stay acceptable to `decode`, or they would pass for the wrong reason.
wire::Call registration() {
  wire::Call c;
  c.seq = 7;
  c.id = 3;
  c.kind = RefKind::registration;
  c.interface = 2;
  c.flags = kDNSServiceFlagsNoAutoRename;
  c.port = htons(8080);
  c.held = true;
  c.type = kType;
  c.host = N("other.local");
  c.label = "cam (2)";
  // Two length-prefixed items: 1 + 11 bytes of "product=Cam" and 1 + 4 of "bare" make the 17. The
  // literal is split because the "ba" of "bare" would otherwise be read as more hex digits of the
  // \x04 escape.
  c.txt = std::string("\x0bproduct=Cam\x04" "bare", 17);
  c.subtypes = {"_printer"};
  return c;
}

TEST(HostWire, EveryMessageGoesOverIntact) {
  wire::Message m;
  ASSERT_TRUE(decodes(payload(registration()), &m));
  const auto &c = std::get<wire::Call>(m);
  EXPECT_EQ(std::make_tuple(c.seq, c.id, c.kind, c.interface, c.flags, c.port, c.held),
            std::make_tuple(7u, 3u, RefKind::registration, 2u,
                            static_cast<uint32_t>(kDNSServiceFlagsNoAutoRename), htons(8080), true));
  EXPECT_EQ(std::make_tuple(c.type, c.host, c.label, c.txt, c.subtypes),
            std::make_tuple(kType, N("other.local"), std::string("cam (2)"),
                            registration().txt, std::vector<std::string>{"_printer"}));

  Reply r;
  r.flags = kDNSServiceFlagsAdd;
  r.interface = 2;
  r.error = kDNSServiceErr_NameConflict;
  r.name = "cam\\.a";
  r.txt = std::string("\x03" "a=b", 4);
  r.address.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::1", &r.address.sin6_addr);
  r.ttl = 120;
  r.removal = 3;
  // The second reply is left at its defaults: the decoder has to find where the first one ends and
  // accept one with nothing filled in.
  ASSERT_TRUE(decodes(payload(wire::Replies{9, {r, Reply{}}}), &m));
  const auto &rs = std::get<wire::Replies>(m);
  ASSERT_EQ(rs.replies.size(), 2u);
  const Reply &got = rs.replies[0];
  EXPECT_EQ(std::make_tuple(rs.id, got.flags, got.interface, got.error, got.name, got.txt, got.ttl),
            std::make_tuple(9u, r.flags, 2u, r.error, r.name, r.txt, 120u));
  // Compares the whole structure, so the port, flow and scope fields that the test leaves unset
  // must also come back unchanged.
  EXPECT_EQ(memcmp(&got.address, &r.address, sizeof r.address), 0);
  EXPECT_EQ(got.removal, 3) << "why a peer went, as the owner's engine saw it";

  ASSERT_TRUE(decodes(payload(wire::Welcome{wire::kVersion, true, "dev-2"}), &m));
  EXPECT_EQ(std::get<wire::Welcome>(m).host_label, "dev-2");
  ASSERT_TRUE(decodes(payload(wire::Result{5, kDNSServiceErr_BadParam}), &m));
  EXPECT_EQ(std::get<wire::Result>(m).error, kDNSServiceErr_BadParam);
}

TEST(HostWire, MalformedOrOutOfBoundsMessagesAreRefused) {
  const std::string good = payload(registration());
  // Cut anywhere, or with a byte too many, a message is refused whole.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(decodes(good.substr(0, n))) << n;
  EXPECT_FALSE(decodes(good + '\0'));

  // Each lambda breaks one rule and leaves the rest valid. Five labels of 60 octets, for instance,
  // are each under 63 but take 5 * 61 + 1 = 306 octets as a name. The last two cases only change
  // the kind, since the baseline never sets the field that the new kind requires.
  struct Case {
    const char *what;
    void (*spoil)(wire::Call &);
  } cases[] = {
      {"a label over 63 octets", [](wire::Call &c) { c.host = {std::string(64, 'a'), "local"}; }},
      {"a name over 255 octets",
       [](wire::Call &c) { c.host = Name(5, std::string(60, 'a')); }},
      {"an empty label", [](wire::Call &c) { c.host = {"", "local"}; }},
      {"a type that is none", [](wire::Call &c) { c.type = {"kelo", "_tcp", "local"}; }},
      {"a type outside .local", [](wire::Call &c) { c.type = {"_kelo", "_tcp", "example"}; }},
      {"a bad subtype", [](wire::Call &c) { c.subtypes = {"printer"}; }},
      {"a TXT item past the end", [](wire::Call &c) { c.txt = "\x09short"; }},
      {"protocols beyond IPv4 and IPv6", [](wire::Call &c) { c.protocols = 4; }},
      {"a browse without a name", [](wire::Call &c) { c.kind = RefKind::browse; }},
      {"an address query without a host", [](wire::Call &c) { c.kind = RefKind::address; }},
  };
  for (const Case &k : cases) {
    // A fresh copy for each case, so that one spoiled field cannot hide whether the next is
    // caught.
    wire::Call c = registration();
    k.spoil(c);
    EXPECT_FALSE(decodes(payload(c))) << k.what;
  }
  std::string p = good;
  // The 9 is a byte offset into the encoded body. Adding or widening a field ahead of the kind
  // would make this spoil something else.
  p[9] = 9;  // the kind
  EXPECT_FALSE(decodes(p)) << "an unknown kind";
  EXPECT_FALSE(decodes(std::string("\x63", 1))) << "an unknown message";
  EXPECT_FALSE(decodes(payload(wire::Replies{1, {}}))) << "an empty batch";
  Reply odd;
  odd.address.sin6_family = AF_UNIX;
  EXPECT_FALSE(decodes(payload(wire::Replies{1, {odd}}))) << "an address of another family";
}

TEST(HostWire, FramesAreReassembledAndBoundedAndLongBatchesSplit) {
  const std::string a = wire::encode(wire::Hello{}), b = wire::encode(registration());
  const std::string stream = a + b;
  wire::FrameReader reader;
  std::vector<std::string> got;
  // Draining after each byte checks that a partial header or body yields nothing, and that the end
  // of one frame does not run into the start of the next.
  for (char ch : stream) {  // a byte at a time
    ASSERT_TRUE(reader.feed(reinterpret_cast<const uint8_t *>(&ch), 1));
    for (std::string f; reader.next(&f);) got.push_back(f);
  }
  EXPECT_EQ(got, (std::vector<std::string>{a.substr(4), b.substr(4)}));

  // Each length must be refused from the four header bytes alone, before any body arrives. The
  // largest one also catches a bound checked after adding the header size in 32 bits, where
  // 0xFFFFFFFF + 4 wraps to 3.
  for (uint32_t len : {0u, static_cast<uint32_t>(wire::kMaxFrame + 1), 0xFFFFFFFFu}) {
    wire::FrameReader r;
    const uint8_t head[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                             static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    EXPECT_FALSE(r.feed(head, 4)) << len;
  }

  // A browse's whole cache in one batch: every reply arrives, in order, no frame too big.
  std::vector<Reply> batch(20000);
  for (size_t i = 0; i < batch.size(); ++i) batch[i].name = "peer-" + std::to_string(i);
  // One reply far larger than its neighbours, so a split by reply count alone would not bound the
  // frames. The fill is not well-formed TXT: 'x' reads as a length of 120, and after 495 such
  // items only 105 bytes remain. A reply's TXT is thus expected to pass where a call's would be
  // refused.
  batch[5].txt.assign(60000, 'x');
  size_t seen = 0;
  const auto frames = wire::encode_replies(4, batch);
  EXPECT_GT(frames.size(), 1u);
  for (const std::string &f : frames) {
    // The limit applies to the body, so the four prefix bytes are not counted.
    ASSERT_LE(f.size() - 4, wire::kMaxFrame);
    wire::Message m;
    ASSERT_TRUE(decodes(f.substr(4), &m));
    for (const Reply &r : std::get<wire::Replies>(m).replies)
      EXPECT_EQ(r.name, "peer-" + std::to_string(seen++));
  }
  // The loop above checks the order across frames, but only this total shows that no replies are
  // missing from the end.
  EXPECT_EQ(seen, batch.size());
}

class TakenOver : public Responder {};

// Probes are queries with our records in their authority section.
size_t probes(const std::vector<dnswire::Message> &sent) {
  size_t n = 0;
  for (const auto &m : sent) n += !m.response() && !m.authorities.empty();
  return n;
}

TEST_F(TakenOver, NamesHeldAreAnnouncedAtOnceWithoutProbesOrNews) {
  {
    std::lock_guard lock(core_mutex());
    core_hold_host_label("dev-2");
  }
  // Built by hand because `held` has to be set before `core_add` sees the registration.
  DNSServiceRef r = ref_new(RefKind::registration, reinterpret_cast<void *>(on_register), nullptr);
  r->label = "mydev";
  r->type = kType;
  r->port = htons(80);
  r->held = true;
  {
    std::lock_guard lock(core_mutex());
    ASSERT_TRUE(core_add(r, now_));
  }
  refs_.push_back(r);
  // Ten milliseconds is too short for a round of probes, so an announcement in this window cannot
  // have followed one.
  run_until(10);
  const auto first = sent();
  EXPECT_EQ(probes(first), 0u);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(first[0].response());
  bool host = false, service = false;
  for (const auto &m : first) {
    for (const Record &rec : m.answers) {
      host |= rec.type == dnswire::kA && dnswire::name_equal(rec.name, N("dev-2.local"));
      service |= rec.type == dnswire::kSrv && dnswire::name_equal(rec.name, kMydev);
    }
  }
  EXPECT_TRUE(host && service);
  // `sent()` returns only what went out since its last call, so this longer run catches probes
  // that come late.
  run_until(5000);
  EXPECT_EQ(probes(sent()), 0u);
  drain(r);
  EXPECT_TRUE(g_events.empty()) << "the caller heard of the name before the takeover";
  {
    std::lock_guard lock(core_mutex());
    EXPECT_EQ(core_host_confirmed(), "dev-2");
  }

  // A registration that held no name yet probes as any new one.
  DNSServiceRef fresh = registered();
  run_until(6000);
  EXPECT_GT(probes(sent()), 0u);
  drain(fresh);
  ASSERT_EQ(g_events.size(), 1u);
  // The held registration already has "mydev" in this engine, so the newcomer ends up with the
  // next free label and reports only that one.
  EXPECT_EQ(g_events[0].name, "mydev (2)");
}

TEST_F(TakenOver, AnOwnerLeavingWithdrawsOnlyItsOwnServices) {
  DNSServiceRef own = registered();
  DNSServiceRef other = ref_new(RefKind::registration, reinterpret_cast<void *>(on_register), nullptr);
  other->label = "theirs";
  other->type = kType;
  other->port = htons(81);
  {
    std::lock_guard lock(core_mutex());
    ASSERT_TRUE(core_add(other, now_));
  }
  refs_.push_back(other);
  run_until(5000);
  drain(own);
  drain(other);
  // Discards the announcements made so far; their nonzero TTLs would fail the goodbye check below.
  sent();
  int stand_in = 0;  // never read: only goodbyes are sent, and nothing is queued for it
  // A non-null `remote` marks the registration as another process's, which is what
  // `core_goodbye_local` must pass over.
  other->remote = &stand_in;
  {
    std::lock_guard lock(core_mutex());
    core_goodbye_local(now_);
  }
  // Cleared before the clock moves again, so the engine never runs with a pointer to this local.
  other->remote = nullptr;
  // The goodbyes, their repeat, and nothing else: neither the host name nor the other's.
  run_until(10000);
  std::vector<std::string> gone;
  for (const auto &m : sent()) {
    for (const Record &rec : m.answers) {
      EXPECT_EQ(rec.ttl, 0u) << dnswire::name_text(rec.name);
      // A PTR's own name is the service type, which both registrations share; only its target
      // tells whose service is withdrawn.
      gone.push_back(dnswire::name_text(rec.type == dnswire::kPtr ? rec.target : rec.name));
    }
  }
  ASSERT_FALSE(gone.empty());
  // `rfind` with position 0 can match only at the start, so this is a prefix test that "theirs."
  // and the host name both fail.
  for (const std::string &name : gone) EXPECT_EQ(name.rfind("mydev.", 0), 0u) << name;
}

}  // namespace
