// SPDX-License-Identifier: MIT
#include "service_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnswire.h"
#include "service_type_cases.h"

using namespace dnswire;

namespace {

TEST(ServiceType, OneRuleForTypesAndSubtypes) {
  for (const auto &c : service_type_cases::kCases) {
    ServiceType parsed;
    const char *problem = service_type_parse(c.type, &parsed);
    EXPECT_EQ(problem == nullptr, c.valid) << c.type << ": " << (problem ? problem : "valid");
    if (problem != nullptr)
      continue;
    // The dns_sd.h form reads back to the same type.
    ServiceType again;
    EXPECT_EQ(regtype_parse(regtype_text(parsed), 1, &again), nullptr) << c.type;
    EXPECT_EQ(again.type, parsed.type);
    EXPECT_EQ(again.subtypes, parsed.subtypes);
  }
  ServiceType parsed;
  ASSERT_EQ(service_type_parse("_sub1._sub._kelo-video._tcp.", &parsed), nullptr);
  EXPECT_EQ(parsed.type, "_kelo-video._tcp");
  EXPECT_EQ(parsed.subtypes, std::vector<std::string>{"_sub1"});
}

TEST(ServiceType, RegtypesCarrySubtypesUpToALimit) {
  const struct {
    const char *regtype;
    size_t max;
    bool valid;
    size_t subtypes;
  } cases[] = {
      {"_http._tcp", 0, true, 0},           {"_http._tcp,_a,_b", 2, true, 2},
      {"_http._tcp,_a,_b", 1, false, 0},    {"_http._tcp,_a", 0, false, 0},
      {"_http._tcp,", 1, false, 0},         {"_http._tcp,_a,", 2, false, 0},
      {"_http._tcp,_pr.nter", 1, false, 0}, {"_http._tcp,_printer.", 1, true, 1},
      {"_http._UDP,_x", 1, true, 1},        {"_ht_tp._tcp,_x", 1, true, 1},
  };
  for (const auto &c : cases) {
    ServiceType parsed;
    const char *problem = regtype_parse(c.regtype, c.max, &parsed);
    EXPECT_EQ(problem == nullptr, c.valid) << c.regtype;
    if (problem == nullptr) {
      EXPECT_EQ(parsed.subtypes.size(), c.subtypes) << c.regtype;
    }
  }
}

TEST(ServiceType, TxtItemsMustEndWithTheRecord) {
  const struct {
    std::vector<uint8_t> bytes;
    bool fit;
  } cases[] = {
      {{}, true},
      {{0}, true},
      {{3, 'a', '=', '1', 1, 'b'}, true},
      {{3, 'a', '=', '1', 2, 'b'}, false},  // the last item runs past the end
      {{5, 'a', '=', '1'}, false},
      {{255}, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(txt_items_fit(c.bytes.data(), c.bytes.size()), c.fit) << c.bytes.size();
    const std::string rdata(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(txt_well_formed(rdata), c.fit && !c.bytes.empty());
  }
}

}  // namespace
