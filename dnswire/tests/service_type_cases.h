// SPDX-License-Identifier: MIT
// Service types with the answer every face and backend must give, for the tests of each.
#ifndef LANPEEK_SERVICE_TYPE_CASES_H
#define LANPEEK_SERVICE_TYPE_CASES_H

namespace service_type_cases {

struct Case {
  const char *type;  // as a browse takes it: "_NAME._tcp" or "_SUB._sub._NAME._tcp"
  bool valid;
};

inline constexpr Case kCases[] = {
    {"_http._tcp", true},
    {"_http._TCP", true},  // DNS names compare without letter case
    {"_Kelo-Video._Udp", true},
    {"_http._tcp.", true},
    {"_abcdefghijklmno._udp", true},  // 15 characters
    {"_androidtvremote2._tcp", true},  // longer than RFC 6763 asks, and in use
    {"_cam_1._tcp", true},
    {"_123._tcp", true},
    {"_a1._tcp", true},
    {"_sub1._sub._kelo-video._tcp", true},
    {"_sub1._SUB._kelo-video._tcp", true},
    {"_L3840._sub._matterc._udp", true},
    {"_a b._sub._http._tcp", true},  // a subtype is any bytes but dots and controls
    {"", false},
    {"http._tcp", false},
    {"_http", false},
    {"_http._sctp", false},
    {"_http._tcp.local", false},
    {"_http._tcp..", false},
    {"_._tcp", false},
    {"_abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijk._tcp", false},  // 63
    {"_ca\x01m._tcp", false},
    {"_http._tcp,_printer", false},   // dns_sd.h's form is not a type
    {"sub1._sub._http._tcp", false},  // a subtype starts with "_"
    {"_._sub._http._tcp", false},
    {"_a._b._sub._http._tcp", false},
    {"_sub1._sub._http._tcpx", false},
    {"_p\x1b._sub._http._tcp", false},
};

}  // namespace service_type_cases

#endif
