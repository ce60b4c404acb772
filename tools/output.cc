// SPDX-License-Identifier: MIT
// How the lanpeek command prints peers: tables, JSON objects and change lines.

#include <glib.h>
#include <stdio.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "escape.h"

namespace lanpeek_tool {

TxtItems txt_items(GHashTable *txt) {
  TxtItems items;
  if (!txt)
    return items;
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init(&iter, txt);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    std::optional<std::string> v;
    if (value)
      v = static_cast<const char *>(value);
    items.emplace_back(static_cast<const char *>(key), std::move(v));
  }
  std::sort(items.begin(), items.end());
  return items;
}

namespace {

std::string json_or_null(const std::optional<std::string> &text) {
  return text ? json_string(*text) : "null";
}

std::string json_strings(const std::vector<std::string> &items) {
  std::string out = "[";
  for (const auto &item : items) out += (out.size() > 1 ? "," : "") + json_string(item);
  return out + "]";
}

}  // namespace

std::string type_text(const char *type) {
  std::string t = type != nullptr ? type : "";
  if (!t.empty() && t.back() == '.')
    t.pop_back();
  return t;
}

JsonPeer json_peer(const Peer &p, const JsonContext &context) {
  JsonPeer j;
  j.name = p.name;
  j.type = context.type;
  j.domain = "local.";
  j.interface = context.interface;
  if (!p.mac.empty())
    j.mac = p.mac;
  j.product = p.product;
  if (!p.ip.empty()) {
    j.ipv4.push_back(p.ip);
    j.addresses.emplace_back(p.ip, context.interface);
  }
  j.txt = p.txt;
  return j;
}

std::string json_peer_fields(const JsonPeer &p) {
  std::optional<std::string> ip;
  if (!p.ipv4.empty())
    ip = p.ipv4[0];
  else if (!p.ipv6.empty())
    ip = p.ipv6[0];
  std::string out = "\"name\":" + json_string(p.name) + ",\"type\":" + json_string(p.type) +
                    ",\"domain\":" + json_string(p.domain) + ",\"host\":" + json_or_null(p.host) +
                    ",\"port\":" + (p.port ? std::to_string(*p.port) : "null") +
                    ",\"interface\":" + json_or_null(p.interface) +
                    ",\"mac\":" + json_or_null(p.mac) + ",\"product\":" + json_or_null(p.product) +
                    ",\"ip\":" + json_or_null(ip) + ",\"ipv4\":" + json_strings(p.ipv4) +
                    ",\"ipv6\":" + json_strings(p.ipv6) + ",\"addresses\":[";
  for (size_t i = 0; i < p.addresses.size(); ++i) {
    out += std::string(i ? "," : "") + "{\"address\":" + json_string(p.addresses[i].first) +
           ",\"interface\":" + json_or_null(p.addresses[i].second) + "}";
  }
  out += "],\"txt\":{";
  bool first = true;
  for (const auto &[k, v] : p.txt) {
    if (!first)
      out += ",";
    first = false;
    out += json_string(k) + ":" + (v ? json_string(*v) : "null");
  }
  return out + "}";
}

std::string json_change_head(char change) {
  const char *event = change == '+' ? "added" : change == '-' ? "removed" : "changed";
  return "\"time\":" + json_string(timestamp()) + ",\"event\":\"" + event + "\",\"change\":\"" +
         change + "\",";
}

std::string txt_text(const TxtItems &txt) {
  std::string out;
  for (const auto &[k, v] : txt) {
    if (!out.empty())
      out += " ";
    out += printable(k);
    if (v)
      out += "=" + printable(*v);
  }
  return out;
}

void print_rows(const std::vector<std::vector<std::string>> &rows);

void print_table(const PeerSet &peers) {
  std::vector<std::vector<std::string>> rows = {{"NAME", "MAC", "IP", "PRODUCT", "TXT"}};
  for (const auto &[key, p] : peers) {
    rows.push_back({printable(p.name), printable(p.mac), printable(p.ip),
                    p.product ? printable(*p.product) : "-", txt_text(p.txt)});
  }
  print_rows(rows);
}

// Columns padded to their widest cell, in characters.
void print_rows(const std::vector<std::vector<std::string>> &rows) {
  std::vector<glong> width(rows[0].size(), 0);
  for (const auto &row : rows) {
    for (size_t i = 0; i < row.size(); i++) {
      width[i] = std::max(width[i], g_utf8_strlen(row[i].c_str(), -1));
    }
  }
  for (const auto &row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); i++) {
      line += row[i];
      if (i + 1 < row.size()) {
        line.append(width[i] - g_utf8_strlen(row[i].c_str(), -1) + 2, ' ');
      }
    }
    line.erase(line.find_last_not_of(' ') + 1);
    printf("%s\n", line.c_str());
  }
}

std::string timestamp() {
  g_autoptr(GDateTime) now = g_date_time_new_now_local();
  g_autofree char *text = g_date_time_format(now, "%Y-%m-%dT%H:%M:%S.%f%:z");
  return text;
}

void print_change(char change, const Peer &p, bool json, const JsonContext &context) {
  if (json) {
    printf("{%s%s}\n", json_change_head(change).c_str(),
           json_peer_fields(json_peer(p, context)).c_str());
  } else {
    printf("%s %c %s  %s  %s  %s  %s\n", timestamp().c_str(), change, printable(p.name).c_str(),
           printable(p.mac).c_str(), printable(p.ip).c_str(),
           p.product ? printable(*p.product).c_str() : "-", txt_text(p.txt).c_str());
  }
}

}  // namespace lanpeek_tool
