// SPDX-License-Identifier: MIT
#include "service_type.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace dnswire {
namespace {

std::string_view without_dot(std::string_view text) {
  if (!text.empty() && text.back() == '.')
    text.remove_suffix(1);
  return text;
}

bool label_is(std::string_view label, const char *want) {
  return label.size() == strlen(want) && strncasecmp(label.data(), want, label.size()) == 0;
}

// The type without its trailing dot.
const char *bare_type_problem(std::string_view type) {
  const size_t dot = type.find('.');
  if (type.empty() || type[0] != '_' || dot == std::string_view::npos ||
      !(label_is(type.substr(dot + 1), "_tcp") || label_is(type.substr(dot + 1), "_udp")))
    return "want _NAME._tcp or _NAME._udp";
  // Names outside RFC 6763's letters-digits-hyphens and 15 bytes are in use (and daemons
  // browse them), so only what cannot be a label is refused here.
  const std::string_view name = type.substr(1, dot - 1);
  if (name.empty() || name.size() > 62)
    return "the service name must be 1 to 62 bytes";
  for (const char c : name) {
    if (c == ',' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return "the service name holds no comma or control character";
  }
  return nullptr;
}

}  // namespace

const char *service_type_problem(std::string_view type) {
  return bare_type_problem(without_dot(type));
}

const char *subtype_problem(std::string_view label) {
  if (label.size() < 2 || label.size() > 63 || label[0] != '_')
    return "a subtype is \"_\" and 1 to 62 more bytes";
  for (const char c : label) {
    if (c == '.' || c == ',' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return "a subtype holds no dot, comma or control character";
  }
  return nullptr;
}

const char *service_type_parse(std::string_view text, ServiceType *out) {
  text = without_dot(text);
  std::string_view sub;
  const size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    const std::string_view rest = text.substr(dot + 1);
    const size_t next = rest.find('.');
    if (next != std::string_view::npos && label_is(rest.substr(0, next), "_sub")) {
      sub = text.substr(0, dot);
      text = rest.substr(next + 1);
      if (const char *problem = subtype_problem(sub))
        return problem;
    }
  }
  if (const char *problem = bare_type_problem(text))
    return problem;
  out->type = std::string(text);
  out->subtypes.clear();
  if (!sub.empty())
    out->subtypes.emplace_back(sub);
  return nullptr;
}

const char *regtype_parse(std::string_view text, size_t max_subtypes, ServiceType *out) {
  const size_t comma = text.find(',');
  const std::string_view type =
      comma == std::string_view::npos ? without_dot(text) : text.substr(0, comma);
  if (const char *problem = bare_type_problem(type))
    return problem;
  std::vector<std::string> subtypes;
  if (comma != std::string_view::npos) {
    std::string_view rest = without_dot(text.substr(comma + 1));
    for (;;) {
      const size_t next = rest.find(',');
      const std::string_view sub = rest.substr(0, next);
      if (const char *problem = subtype_problem(sub))
        return problem;
      subtypes.emplace_back(sub);
      if (next == std::string_view::npos)
        break;
      rest = rest.substr(next + 1);
    }
  }
  if (subtypes.size() > max_subtypes)
    return "too many subtypes";
  out->type = std::string(type);
  out->subtypes = std::move(subtypes);
  return nullptr;
}

std::string regtype_text(const ServiceType &type) {
  std::string text = type.type;
  for (const std::string &sub : type.subtypes) text += "," + sub;
  return text;
}

bool txt_items_fit(const uint8_t *bytes, size_t length) {
  size_t at = 0;
  while (at < length) at += 1 + bytes[at];
  return at == length;
}

std::string next_instance_name(const std::string &name) {
  std::string base = name;
  unsigned long number = 2;
  const size_t open = name.rfind(" (");
  if (open != std::string::npos && name.size() > open + 3 && name.back() == ')') {
    const std::string digits = name.substr(open + 2, name.size() - open - 3);
    if (digits.find_first_not_of("0123456789") == std::string::npos && digits[0] != '0' &&
        digits.size() < 9) {
      base = name.substr(0, open);
      number = strtoul(digits.c_str(), nullptr, 10) + 1;
    }
  }
  const std::string suffix = " (" + std::to_string(number) + ")";
  // A DNS label holds 63 bytes; the base is cut at a character boundary to make room.
  constexpr size_t kLabelMax = 63;
  if (base.size() + suffix.size() > kLabelMax) {
    base.resize(kLabelMax - suffix.size());
    size_t lead = base.size();
    while (lead > 0 && (static_cast<unsigned char>(base[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      const auto c = static_cast<unsigned char>(base[lead - 1]);
      const size_t length = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      if (base.size() - (lead - 1) < length)
        base.resize(lead - 1);
    }
  }
  return base + suffix;
}

}  // namespace dnswire
