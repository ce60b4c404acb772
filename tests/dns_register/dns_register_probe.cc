// SPDX-License-Identifier: MIT
// Drives the advertisement calls of liblanpeek.so.1 from stdin, one command a line, for the LAN
// test in the device namespace:
//   register NAME TYPE MAC|- PRODUCT|- [KEY=VALUE|KEY ...]   -> "register NAME RESULT"
//   done NAME TYPE                                          -> "done NAME RESULT"
//   stop NAME TYPE                                          -> "stop NAME RESULT"
//   name NAME TYPE                                          -> "name NAME CONFIRMED|-"
// Every log record of the library is printed as "log LEVEL MESSAGE".

#include <glib.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dns_register.h"

namespace {

// stdout is shared by the command loop and the library's log records from its own thread.
GMutex s_out_mutex;

void print_line(const std::string &line) {
  g_mutex_lock(&s_out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
  g_mutex_unlock(&s_out_mutex);
}

void log_handler(const gchar *, GLogLevelFlags level, const gchar *message, gpointer) {
  print_line("log " + std::to_string(level & G_LOG_LEVEL_MASK) + " " + message);
}

const char *optional(const std::string &word) {
  return word == "-" ? nullptr : word.c_str();
}

}  // namespace

int main() {
  g_log_set_default_handler(log_handler, nullptr);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, name, type;
    in >> command >> name >> type;
    if (command == "register") {
      std::string mac, product, item;
      in >> mac >> product;
      // Keys and values live in items until the call returns.
      std::vector<std::pair<std::string, std::string>> items;
      std::vector<bool> bare;
      while (in >> item) {
        const size_t eq = item.find('=');
        items.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
        bare.push_back(eq == std::string::npos);
      }
      GHashTable *txt = g_hash_table_new(g_str_hash, g_str_equal);
      for (size_t i = 0; i < items.size(); ++i) {
        g_hash_table_insert(txt, const_cast<char *>(items[i].first.c_str()),
                            bare[i] ? nullptr : const_cast<char *>(items[i].second.c_str()));
      }
      const int result = dns_register_service(name.c_str(), type.c_str(), optional(mac),
                                              optional(product), items.empty() ? nullptr : txt);
      g_hash_table_unref(txt);
      print_line("register " + name + " " + std::to_string(result));
    } else if (command == "done") {
      print_line("done " + name + " " +
                 std::to_string(dns_register_service_done(name.c_str(), type.c_str())));
    } else if (command == "name") {
      char *confirmed = lanpeek_dns_register_service_name(name.c_str(), type.c_str());
      print_line("name " + name + " " + (confirmed != nullptr ? confirmed : "-"));
      g_free(confirmed);
    } else if (command == "stop") {
      print_line("stop " + name + " " +
                 std::to_string(dns_stop_service(name.c_str(), type.c_str())));
    } else {
      print_line("error unknown command " + command);
    }
  }
  return 0;
}
