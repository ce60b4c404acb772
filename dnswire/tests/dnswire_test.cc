// SPDX-License-Identifier: MIT
#include "dnswire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dnswire;

namespace {

Name N(const char *text) {
  Name n;
  EXPECT_TRUE(name_from_text(text, &n)) << text;
  return n;
}

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  return std::vector<uint8_t>(v.begin(), v.end());
}

Record rec(const char *name, uint16_t type, uint32_t ttl) {
  Record r;
  r.name = N(name);
  r.type = type;
  r.ttl = ttl;
  return r;
}

TEST(DnsWire, ResponseWithEveryTypeRoundTripsCompressed) {
  Writer w;
  w.set_flags(kFlagResponse | kFlagAuthoritative);
  Question q{N("_kelo-video._tcp.local"), kPtr, kClassIn, true};
  ASSERT_TRUE(w.add_question(q));
  Record ptr = rec("_kelo-video._tcp.local", kPtr, 4500);
  ptr.target = {"Cam 1.2 (2)", "_kelo-video", "_tcp", "local"};
  Record srv = rec("x", kSrv, 120);
  srv.name = ptr.target;
  srv.cache_flush = true;
  srv.port = 8080;
  srv.priority = 1;
  srv.target = N("cam1.local");
  Record txt = rec("x", kTxt, 4500);
  txt.name = ptr.target;
  txt.data = std::string(
      "\x0fmacaddress=0A1B\x04"
      "flag",
      21);
  Record a = rec("cam1.local", kA, 120);
  a.data = std::string("\xc6\x12\x01\x01", 4);
  Record aaaa = rec("cam1.local", kAaaa, 120);
  aaaa.data = std::string(16, '\x01');
  Record nsec = rec("cam1.local", kNsec, 120);
  nsec.target = N("cam1.local");
  nsec.types = {kA, kAaaa};
  Record cname = rec("alias.local", kCname, 60);
  cname.target = N("cam1.local");
  Record soa = rec("local", kSoa, 300);
  soa.target = N("ns.local");
  soa.mailbox = N("admin.local");
  soa.data = std::string("\0\0\0\1\0\0\x0e\x10\0\0\x02\x58\0\1\x51\x80\0\0\0\x1e", 20);
  ASSERT_TRUE(w.add_answer(ptr));
  ASSERT_TRUE(w.add_answer(cname));
  ASSERT_TRUE(w.add_authority(soa));
  for (const Record *r : {&srv, &txt, &a, &aaaa, &nsec}) ASSERT_TRUE(w.add_additional(*r));
  const std::vector<uint8_t> &out = w.finish();
  // Compression: the service type and "local" are written once.
  EXPECT_LT(out.size(), 260u);

  Message m;
  ASSERT_EQ(parse(out.data(), out.size(), &m), ParseError::none);
  EXPECT_TRUE(m.response());
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_TRUE(m.questions[0].unicast);
  EXPECT_EQ(m.questions[0].klass, kClassIn);
  ASSERT_EQ(m.answers.size(), 2u);
  ASSERT_EQ(m.authorities.size(), 1u);
  ASSERT_EQ(m.additionals.size(), 5u);
  EXPECT_EQ(m.answers[1].target, cname.target);
  EXPECT_EQ(m.authorities[0].target, soa.target);
  EXPECT_EQ(m.authorities[0].mailbox, soa.mailbox);
  EXPECT_EQ(soa_minimum(m.authorities[0]), 30u);
  EXPECT_EQ(m.answers[0].target, ptr.target);
  EXPECT_EQ(name_text(m.answers[0].target), "Cam 1\\.2 (2)._kelo-video._tcp.local.");
  const Record &s = m.additionals[0];
  EXPECT_TRUE(s.cache_flush);
  EXPECT_EQ(s.klass, kClassIn);
  EXPECT_EQ((std::vector<int>{s.priority, s.port}), (std::vector<int>{1, 8080}));
  EXPECT_EQ(s.target, srv.target);
  EXPECT_EQ(m.additionals[1].data, txt.data);
  EXPECT_EQ(m.additionals[2].data, a.data);
  EXPECT_EQ(m.additionals[3].data, aaaa.data);
  EXPECT_EQ(m.additionals[4].types, (std::vector<uint16_t>{kA, kAaaa}));
}

TEST(DnsWire, HostileInputIsRefused) {
  // Header: one question or one answer.
  const std::vector<int> q1 = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  const std::vector<int> a1 = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  auto with = [](std::vector<int> head, std::initializer_list<int> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return std::vector<uint8_t>(head.begin(), head.end());
  };
  std::vector<uint8_t> long_name(q1.begin(), q1.end());
  for (int i = 0; i < 5; ++i) {  // 5 labels of 63: 321 octets
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.insert(long_name.end(), {0, 0, 1, 0, 1});
  const struct {
    const char *what;
    std::vector<uint8_t> packet;
    ParseError error;
  } cases[] = {
      {"short header", bytes({0, 0, 0}), ParseError::truncated},
      {"count beyond data", with(q1, {}), ParseError::truncated},
      {"label past end", with(q1, {5, 'a', 'b'}), ParseError::truncated},
      {"pointer to itself", with(q1, {0xC0, 12, 0, 1, 0, 1}), ParseError::bad_pointer},
      {"pointer forward", with(q1, {0xC0, 14, 0, 1, 0, 1, 0}), ParseError::bad_pointer},
      {"pointer loop", with(q1, {1, 'a', 0xC0, 12, 0, 1, 0, 1}), ParseError::bad_pointer},
      {"extended label type", with(q1, {0x41, 0, 0, 1, 0, 1}), ParseError::bad_label},
      {"name too long", long_name, ParseError::name_too_long},
      {"rdlength past end", with(a1, {0, 0, 1, 0, 1, 0, 0, 0, 9, 0, 8, 1, 2}),
       ParseError::truncated},
  };
  for (const auto &c : cases) {
    Message m;
    EXPECT_EQ(parse(c.packet.data(), c.packet.size(), &m), c.error) << c.what;
  }
}

TEST(DnsWire, RecordsWithBadRdataAreSkippedAlone) {
  const std::vector<int> a2 = {0, 0, 0x84, 0, 0, 0, 0, 2, 0, 0, 0, 0};
  const std::vector<int> ok_a = {0, 0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 198, 18, 1, 1};
  const std::vector<std::vector<int>> bad = {
      {0, 0, 1, 0, 1, 0, 0, 0, 9, 0, 3, 1, 2, 3},                  // A of 3 bytes
      {0, 0, 12, 0, 1, 0, 0, 0, 9, 0, 3, 3, 'a', 'b'},             // PTR past rdata
      {0, 0, 12, 0, 1, 0, 0, 0, 9, 0, 3, 0, 0, 0},                 // PTR short of it
      {0, 0, 33, 0, 1, 0, 0, 0, 9, 0, 6, 0, 0, 0, 0, 0, 80},       // SRV, no target
      {0, 0, 47, 0, 1, 0, 0, 0, 9, 0, 4, 0, 0, 5, 0xFF},           // NSEC overrun
      {0, 0, 47, 0, 1, 0, 0, 0, 9, 0, 7, 0, 0, 0, 0, 1, 0, 0x40},  // 16-bit fields
      {0, 0, 6, 0, 1, 0, 0, 0, 9, 0, 6, 0, 0, 0, 0, 0, 1},         // SOA without counters
      {0, 0, 5, 0, 1, 0, 0, 0, 9, 0, 2, 0, 0},                     // CNAME past its name
  };
  for (const auto &b : bad) {
    std::vector<int> all = a2;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), ok_a.begin(), ok_a.end());
    const std::vector<uint8_t> p(all.begin(), all.end());
    Message m;
    ASSERT_EQ(parse(p.data(), p.size(), &m), ParseError::none) << b[2];
    EXPECT_EQ(m.skipped, 1u);
    ASSERT_EQ(m.answers.size(), 1u);
    EXPECT_EQ(m.answers[0].data, "\xc6\x12\x01\x01");
  }
}

TEST(DnsWire, PointerIntoAnEarlierNameIsFollowed) {
  // "a.b" then "c" + pointer to "b".
  const auto p = bytes({0,   0, 0, 0, 0, 2, 0, 0,   0,    0,  0, 0, 1,    'a', 1,
                        'b', 0, 0, 1, 0, 1, 1, 'c', 0xC0, 14, 0, 1, 0x80, 1});
  Message m;
  ASSERT_EQ(parse(p.data(), p.size(), &m), ParseError::none);
  EXPECT_EQ(m.questions[1].name, (Name{"c", "b"}));
  EXPECT_TRUE(m.questions[1].unicast);
}

TEST(DnsWire, CompressionKeepsTheCaseOfEveryName) {
  Writer w;
  w.set_flags(kFlagResponse);
  Record first = rec("Office-Cam.local", kA, 120);
  first.data = std::string("\xc6\x12\x01\x01", 4);
  Record second = rec("office-cam.LOCAL", kA, 120);
  second.data = first.data;
  Record third = rec("lobby.office-cam.LOCAL", kA, 120);
  third.data = first.data;
  ASSERT_TRUE(w.add_answer(first));
  ASSERT_TRUE(w.add_answer(second));
  ASSERT_TRUE(w.add_answer(third));
  const std::vector<uint8_t> &p = w.finish();
  Message m;
  ASSERT_EQ(parse(p.data(), p.size(), &m), ParseError::none);
  ASSERT_EQ(m.answers.size(), 3u);
  EXPECT_EQ(m.answers[0].name, (Name{"Office-Cam", "local"}));
  EXPECT_EQ(m.answers[1].name, (Name{"office-cam", "LOCAL"}));
  EXPECT_EQ(m.answers[2].name, (Name{"lobby", "office-cam", "LOCAL"}));
  // Header, two names written out (18 bytes each), the third as "lobby" + pointer to the second.
  EXPECT_EQ(p.size(), 12u + (18 + 14) + (18 + 14) + (6 + 2 + 14));
}

TEST(DnsWire, WriterLeavesAMessageWholeWhenARecordDoesNotFit) {
  Writer w(100);
  Record txt = rec("dev.local", kTxt, 120);
  txt.data = std::string(40, 'x');
  ASSERT_TRUE(w.add_answer(txt));
  EXPECT_FALSE(w.add_answer(txt));  // 12 + 2 × 62 > 100
  Record a = rec("dev.local", kA, 120);
  a.data = "\x01\x02\x03\x04";
  EXPECT_TRUE(w.add_answer(a));  // the rolled-back name must not be pointed at
  EXPECT_FALSE(w.add_question(Question{N("dev.local"), kA}));  // questions come first
  const auto &out = w.finish();
  Message m;
  ASSERT_EQ(parse(out.data(), out.size(), &m), ParseError::none);
  ASSERT_EQ(m.answers.size(), 2u);
  EXPECT_EQ(m.answers[1].name, N("dev.local"));
}

TEST(DnsWire, NamesFromText) {
  const struct {
    const char *text;
    bool ok;
    Name name;
  } cases[] = {
      {"a.local.", true, {"a", "local"}},
      {"a.local", true, {"a", "local"}},
      {"My\\.Cam\\\\x\\032.local", true, {"My.Cam\\x ", "local"}},
      {"a..local", false, {}},
      {".", false, {}},
      {"", false, {}},
      {"\\300.x", false, {}},
  };
  for (const auto &c : cases) {
    Name n;
    EXPECT_EQ(name_from_text(c.text, &n), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(n, c.name) << c.text;
    }
  }
  Name n;
  EXPECT_FALSE(name_from_text(std::string(64, 'a') + ".local", &n));
  EXPECT_TRUE(name_equal(N("CAM.Local"), N("cam.local")));
}

// The two text forms part where dns_sd.h callers are lenient and resolvers are not.
TEST(DnsWire, MasterFileFormIsStrictAndEscapesEveryUnprintableByte) {
  const struct {
    const char *text;
    bool dns_sd, master_file;
    Name name;  // in master-file form, when it parses
  } cases[] = {
      {"", false, true, {}},
      {".", false, true, {}},
      {"a\\", true, false, {}},       // nothing left to escape
      {"a\\25x.b", true, false, {}},  // a decimal escape of two digits
      {"My\\.Cam\\001x.b", true, true, {"My.Cam\x01x", "b"}},
  };
  for (const auto &c : cases) {
    Name n;
    EXPECT_EQ(name_from_text(c.text, &n), c.dns_sd) << c.text;
    EXPECT_EQ(name_from_text(c.text, &n, TextForm::kMasterFile), c.master_file) << c.text;
    if (c.master_file) {
      EXPECT_EQ(n, c.name) << c.text;
    }
  }
  const Name odd = {"a b.\\\"();@$\x01\x7f\xc3", "x"};
  EXPECT_EQ(name_text(odd), "a b\\.\\\\\"();@$\x01\x7f\xc3.x.");
  const std::string master = name_text(odd, TextForm::kMasterFile);
  EXPECT_EQ(master, "a b\\.\\\\\\\"\\(\\)\\;\\@\\$\\001\\127\\195.x");
  Name back;
  ASSERT_TRUE(name_from_text(master, &back, TextForm::kMasterFile));
  EXPECT_EQ(back, odd);
  EXPECT_EQ(name_text({}, TextForm::kMasterFile), "");
  EXPECT_EQ(name_text({}), ".");
}

}  // namespace
