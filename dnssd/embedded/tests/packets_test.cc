// SPDX-License-Identifier: MIT
// Records of any size the protocol allows: probes, announcements and answers spread over
// packets of the interface's MTU, a record too big for one sent alone and fragmented, one too
// big for 9000 bytes refused; the queries a responder answers by their source, and the wait
// for known answers that come in several packets.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "log_capture.h"
#include "packets.h"

namespace {

using namespace mdns_test;

// n strings of 100 bytes each ("k07=vvvv...").
std::string txt_items(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string item = "k" + std::to_string(i) + "=";
    item.resize(100, 'v');
    out += static_cast<char>(item.size());
    out += item;
  }
  return out;
}

size_t records(const dnswire::Message &m) {
  return m.answers.size() + m.authorities.size() + m.additionals.size();
}

class Sizes : public Responder {
 protected:
  void set_mtu(unsigned mtu) {
    Interface itf{kIf, "eth0", {}, mtu};
    Prefix p;
    inet_pton(AF_INET, "198.18.0.1", p.addr);
    p.length = 15;
    itf.prefixes.push_back(p);
    std::lock_guard lock(core_mutex());
    core_set_interfaces({itf}, now_);
  }
  DNSServiceRef register_txt(std::string txt, const char *label = "mydev") {
    DNSServiceRef r =
        ref_new(RefKind::registration, reinterpret_cast<void *>(on_register), nullptr);
    r->label = label;
    r->type = kType;
    r->port = htons(80);
    r->txt = std::move(txt);
    std::lock_guard lock(core_mutex());
    EXPECT_TRUE(core_txt_fits(r, r->txt));
    EXPECT_TRUE(core_add(r, now_));
    refs_.push_back(r);
    return r;
  }
  // Runs the timers, every packet we send heard back as the group would hand it to us.
  void run_echoing(int64_t until) {
    for (int64_t t = now_; t <= until; t += 10) {
      run_until(t);
      while (echoed_ < g_sent.size()) {
        const std::vector<uint8_t> bytes = g_sent[echoed_++].data;
        std::lock_guard lock(core_mutex());
        core_receive(bytes.data(), bytes.size(), peer("198.18.0.1"), now_);
      }
    }
  }
  std::vector<Packet> take() {
    echoed_ = 0;
    return std::exchange(g_sent, {});
  }
  size_t echoed_ = 0;
};

// Every packet within 9000 bytes with its headers, within the MTU unless it holds one record
// alone; the TXT record whole in the probes, in the announcements and in the answer to a
// question for it; the registration confirmed although its own split probes come back to it.
TEST_F(Sizes, RecordsOfAnySizeAreProbedAnnouncedAndAnswered) {
  const struct {
    int items;
    unsigned mtu;
    bool fragmented;  // the TXT record goes out alone in a datagram over the MTU
  } cases[] = {
      {13, 1500, false},
      {14, 1500, false},
      {15, 1500, true},
      {60, 1500, true},
      {60, 9000, false},
      {60, 1280, true},
      {5, 576, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.items) + " items, MTU " + std::to_string(c.mtu));
    set_mtu(c.mtu);
    const std::string txt = txt_items(c.items);
    DNSServiceRef r = register_txt(txt);
    run_echoing(now_ + 4000);
    drain(r);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].error, kDNSServiceErr_NoError);
    g_events.clear();

    const size_t mtu_room = c.mtu - 20 - 8;
    int probes_with_txt = 0, announced_txt = 0;
    bool over_mtu = false;
    for (const Packet &p : take()) {
      const dnswire::Message m = parsed(p);
      EXPECT_LE(p.data.size(), 9000u - 20 - 8);
      if (p.data.size() > mtu_room) {
        over_mtu = true;
        EXPECT_EQ(records(m), 1u);
      }
      for (const Record &x : m.authorities) {
        if (x.type == dnswire::kTxt) {
          EXPECT_EQ(x.data, txt);
          EXPECT_EQ(m.questions.size(), 1u);
          ++probes_with_txt;
        }
      }
      for (const Record &x : m.answers) {
        if (m.response() && x.type == dnswire::kTxt && x.ttl > 0) {
          EXPECT_EQ(x.data, txt);
          ++announced_txt;
        }
      }
    }
    EXPECT_EQ(over_mtu, c.fragmented);
    EXPECT_EQ(probes_with_txt, 3);
    EXPECT_EQ(announced_txt, 2);

    // A question for the TXT record, and one for the service type: the TXT record no longer
    // fits beside the PTR as an additional, the records that do still come along.
    run_until(now_ + 2000);
    query({kMydev, dnswire::kTxt});
    query({kType, dnswire::kPtr});
    run_until(now_ + 200);
    int answers_txt = 0, ptr_packets = 0;
    for (const Packet &p : take()) {
      const dnswire::Message m = parsed(p);
      for (const Record &x : m.answers) {
        if (x.type == dnswire::kTxt) {
          EXPECT_EQ(x.data, txt);
          ++answers_txt;
        }
        if (x.type == dnswire::kPtr) {
          ++ptr_packets;
          EXPECT_TRUE(std::any_of(m.additionals.begin(), m.additionals.end(),
                                  [](const Record &y) { return y.type == dnswire::kSrv; }));
        }
      }
    }
    EXPECT_EQ(answers_txt, 1);
    EXPECT_EQ(ptr_packets, 1);
    remove(r);
    run_until(now_ + 2000);
    take();
  }
}

// The goodbye of a record too big for one packet goes out whole too.
TEST_F(Sizes, TheGoodbyeOfABigRecordGoesOutWhole) {
  const std::string txt = txt_items(60);
  DNSServiceRef r = register_txt(txt);
  run_until(4000);
  take();
  remove(r);
  bool txt_gone = false;
  for (const Packet &p : take()) {
    const dnswire::Message m = parsed(p);
    if (p.data.size() > 1500 - 20 - 8) {
      EXPECT_EQ(records(m), 1u);
    }
    for (const Record &x : m.answers)
      txt_gone = txt_gone || (x.type == dnswire::kTxt && x.ttl == 0 && x.data == txt);
  }
  EXPECT_TRUE(txt_gone);
}

// No mDNS packet may be over 9000 bytes with its IP and UDP headers: a registration or a TXT
// update whose record cannot go out in one is refused, with a log line, and nothing of it is
// sent; the largest record that fits is registered and stays within the limit.
TEST_F(Sizes, ARecordTooBigForAnyPacketIsRefused) {
  auto record_of = [](size_t bytes) {
    std::string txt;
    while (txt.size() + 256 <= bytes) txt += static_cast<char>(255) + std::string(255, 'x');
    if (txt.size() < bytes)
      txt += static_cast<char>(bytes - txt.size() - 1) + std::string(bytes - txt.size() - 1, 'y');
    return txt;
  };
  DNSServiceRef probe =
      ref_new(RefKind::registration, reinterpret_cast<void *>(on_register), nullptr);
  probe->label = "mydev";
  probe->type = kType;
  size_t largest = 0;
  {
    std::lock_guard lock(core_mutex());
    for (size_t n = 8800; n < 9000; ++n) {
      if (core_txt_fits(probe, record_of(n)))
        largest = n;
    }
  }
  ref_destroy(probe);
  // The probe's question and the record's name and fields take the rest of 8952 bytes.
  ASSERT_GT(largest, 8880u);
  ASSERT_LT(largest, 8952u);

  log_capture::clear();
  {
    DNSServiceRef big =
        ref_new(RefKind::registration, reinterpret_cast<void *>(on_register), nullptr);
    big->label = "mydev";
    big->type = kType;
    std::lock_guard lock(core_mutex());
    EXPECT_FALSE(core_txt_fits(big, record_of(largest + 1)));
    ref_destroy(big);
  }
  EXPECT_TRUE(log_capture::contains_text("does not fit a packet of 9000 bytes"))
      << log_capture::dump();

  // The largest record fits under its name, not under a longer one that a conflict brings:
  // the rename fails with the same error, and a log line.
  log_capture::clear();
  DNSServiceRef renamed = register_txt(record_of(largest), "cam-b");
  run_until(100);
  respond({srv("cam-b._kelo-video._tcp.local", "other.local", 99)});
  run_until(2000);
  drain(renamed);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].error, kDNSServiceErr_BadParam);
  EXPECT_TRUE(log_capture::contains_text("cam-b (2)._kelo-video._tcp.local. does not fit"))
      << log_capture::dump();
  remove(renamed);
  g_events.clear();
  take();

  DNSServiceRef r = register_txt(record_of(largest));
  run_until(now_ + 4000);
  drain(r);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].error, kDNSServiceErr_NoError);
  for (const Packet &p : take()) EXPECT_LE(p.data.size(), 9000u - 40 - 8);

  // An update too big is refused and the record out there stays.
  const std::string small = txt_items(2);
  EXPECT_EQ(DNSServiceUpdateRecord(r, nullptr, 0, static_cast<uint16_t>(largest + 1),
                                   record_of(largest + 1).data(), 0),
            kDNSServiceErr_BadParam);
  {
    std::lock_guard lock(core_mutex());
    ASSERT_TRUE(core_txt_fits(r, small));
    core_update_txt(r, small, now_);
  }
  run_until(now_ + 2000);
  bool announced_small = false;
  for (const Packet &p : take()) {
    for (const Record &x : parsed(p).answers) {
      EXPECT_FALSE(x.type == dnswire::kTxt && x.data.size() > largest);
      announced_small = announced_small || (x.type == dnswire::kTxt && x.data == small);
    }
  }
  EXPECT_TRUE(announced_small);
}

// RFC 6762 §11: a query to the group is from the link whatever its source, and answered; a
// QU question from outside our subnets gets its answer by multicast, where a unicast reply
// would follow our routes instead of the link; a unicast query from off-link is not ours to
// answer.
TEST_F(Sizes, QueriesAreAnsweredByWhereTheyCameFrom) {
  DNSServiceRef r = register_txt(txt_items(1));
  run_until(4000);
  drain(r);
  take();
  auto from = [](const char *addr, int ttl, bool multicast) {
    Source s = peer(addr, 5353, ttl);
    s.multicast = multicast;
    return s;
  };
  const struct {
    const char *what;
    Source from;
    bool qu;
    int multicast, unicast;  // answers expected each way
  } cases[] = {
      {"group, off-link, TTL 1", from("10.1.1.1", 1, true), false, 1, 0},
      {"group, off-link, QU", from("10.1.1.1", 1, true), true, 1, 0},
      {"group, in the subnet, QU", from("198.18.4.4", 1, true), true, 0, 1},
      {"unicast, in the subnet", from("198.18.4.4", 64, false), false, 1, 0},
      {"unicast, off-link, routed", from("10.1.1.1", 63, false), false, 0, 0},
  };
  for (const auto &c : cases) {
    run_until(now_ + 2000);  // past the once-a-second rule for multicast answers
    query({kMydev, dnswire::kSrv, dnswire::kClassIn, c.qu}, {}, c.from);
    run_until(now_ + 200);
    int multicast = 0, unicast = 0;
    for (const Packet &p : take()) {
      for (const Record &x : parsed(p).answers) {
        if (x.type == dnswire::kSrv)
          ++(p.multicast ? multicast : unicast);
      }
    }
    EXPECT_EQ(multicast, c.multicast) << c.what;
    EXPECT_EQ(unicast, c.unicast) << c.what;
  }
}

// RFC 6762 §8.2 with probes in parts: the part with the type that sorts first (TXT before
// SRV) decides, in whichever order the parts come, so that two hosts that probe one name
// with split probes never both wait on each other.
TEST_F(Sizes, ARivalsSplitProbeIsWeighedByItsFirstTypes) {
  const std::string ours = txt_items(60);
  std::string lower = ours, greater = ours;
  lower.back() = 'a';
  greater.back() = 'z';
  const struct {
    const char *what;
    std::string their_txt;
    uint16_t their_port;  // ours is 80
    bool srv_first;
    bool we_wait;
  } cases[] = {
      {"lower TXT, greater SRV", lower, 81, true, false},
      {"lower TXT, greater SRV, TXT first", lower, 81, false, false},
      {"greater TXT, lower SRV", greater, 79, true, true},
      {"greater TXT, lower SRV, TXT first", greater, 79, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    now_ = 0;
    DNSServiceRef r = register_txt(ours);
    run_until(260);
    auto part = [&](const Record &rec) {
      dnswire::Writer w(9000);
      w.add_question({kMydev, dnswire::kAny, dnswire::kClassIn, true});
      ASSERT_TRUE(w.add_authority(rec));
      receive(w);
    };
    const Record srv_part = srv("mydev._kelo-video._tcp.local", "dev.local", c.their_port);
    const Record txt_part = txt("mydev._kelo-video._tcp.local", c.their_txt);
    if (c.srv_first) {
      part(srv_part);
      part(txt_part);
    } else {
      part(txt_part);
      part(srv_part);
    }
    run_until(1100);
    drain(r);
    EXPECT_EQ(g_events.size(), c.we_wait ? 0u : 1u);
    remove(r);
    g_events.clear();
  }
}

// RFC 6762 §7.2: a query with TC has more known answers coming. Its answer waits 400-500 ms
// for them, a QU question's too, and goes by multicast unless the rest lists it.
TEST_F(Sizes, ATruncatedQueryWaitsForTheRestOfItsKnownAnswers) {
  DNSServiceRef r = register_txt(txt_items(1));
  run_until(4000);
  drain(r);
  for (bool rest_lists_it : {false, true}) {
    SCOPED_TRACE(rest_lists_it);
    run_until(now_ + 2000);
    take();
    dnswire::Writer first;
    first.set_flags(dnswire::kFlagTruncated);
    first.add_question({kType, dnswire::kPtr, dnswire::kClassIn, true});
    receive(first);
    run_until(now_ + 399);
    EXPECT_TRUE(take().empty());
    if (rest_lists_it) {
      dnswire::Writer rest;
      rest.add_answer(ptr(kType, kMydev, 4000));
      receive(rest);
    }
    run_until(now_ + 300);
    const std::vector<Packet> out = take();
    EXPECT_EQ(out.size(), rest_lists_it ? 0u : 1u);
    for (const Packet &p : out) EXPECT_TRUE(p.multicast);
  }
}

}  // namespace
