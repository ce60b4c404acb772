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

std::string json_peer_fields(const Peer &p) {
  std::string out = "\"name\":" + json_string(p.name) + ",\"mac\":" + json_string(p.mac) +
                    ",\"ip\":" + json_string(p.ip) +
                    ",\"product\":" + (p.product ? json_string(*p.product) : "null") + ",\"txt\":{";
  bool first = true;
  for (const auto &[k, v] : p.txt) {
    if (!first)
      out += ",";
    first = false;
    out += json_string(k) + ":" + (v ? json_string(*v) : "null");
  }
  return out + "}";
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

void print_change(char change, const Peer &p, bool json) {
  if (json) {
    printf("{\"time\":%s,\"change\":\"%c\",%s}\n", json_string(timestamp()).c_str(), change,
           json_peer_fields(p).c_str());
  } else {
    printf("%s %c %s  %s  %s  %s  %s\n", timestamp().c_str(), change, printable(p.name).c_str(),
           printable(p.mac).c_str(), printable(p.ip).c_str(),
           p.product ? printable(*p.product).c_str() : "-", txt_text(p.txt).c_str());
  }
}

}  // namespace lanpeek_tool
