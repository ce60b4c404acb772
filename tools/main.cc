// SPDX-License-Identifier: MIT
// lanpeek: find peers and advertise a service from the command line, with liblanpeek.
//
//   lanpeek discover [-i IFACE]... [-t TYPE] [-p PRODUCT]... [-k KEY]... [--timeout SECONDS]
//                    [--watch] [--json] [--by-mac | --by-ip] [-v]
//                    [--all] [-4 | -6] [--domain NAME|auto]... [--server ADDR]... [--no-wait]
//                    [--exclude-interface IFACE]... [--presence-interval MS]
//                    [--presence-misses N] [--reconfirm NAME]...
//   lanpeek discover --types [-i IFACE] [--timeout SECONDS] [--no-wait]
//   lanpeek advertise NAME [-t TYPE] [-m MAC] [-p PRODUCT] [--txt KEY[=VALUE]]... [-v]
//                     [--port PORT] [--no-rename] [--subtype SUB]... [--no-wait]
//                     [--domain NAME] [--key FILE] [--server ADDR]... [--lease SECONDS]
//                     [--ttl SECONDS] [--host NAME [--address IP]]
//   lanpeek help [COMMAND] | lanpeek --version
//
// Exit status: 0 success, 1 failure (one line on stderr), 2 bad usage.
// Everything runs on the main thread: the library's own threads never call into the tool.

#include <glib.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>

#include "cli.h"

using namespace lanpeek_tool;

namespace {

constexpr const char *kUsage =
    "Usage:\n"
    "  lanpeek discover [-i IFACE]... [-t TYPE] [-p PRODUCT]... [-k KEY]... [--timeout SECONDS]\n"
    "                   [--watch] [--json] [--by-mac | --by-ip] [-v]\n"
    "                   [--all] [-4 | -6] [--domain NAME|auto]... [--server ADDR]...\n"
    "                   [--no-wait] [--exclude-interface IFACE]...\n"
    "                   [--presence-interval MS] [--presence-misses N] [--reconfirm NAME]...\n"
    "  lanpeek discover --types [-i IFACE] [--timeout SECONDS] [--no-wait]\n"
    "  lanpeek advertise NAME [-t TYPE] [-m MAC] [-p PRODUCT] [--txt KEY[=VALUE]]... [-v]\n"
    "                    [--port PORT] [--no-rename] [--subtype SUB]... [--no-wait]\n"
    "                    [--domain NAME] [--key FILE] [--server ADDR]... [--lease SECONDS]\n"
    "                    [--ttl SECONDS] [--host NAME [--address IP]]\n"
    "  lanpeek help [COMMAND] | lanpeek COMMAND --help\n"
    "  lanpeek --version\n"
    "\n"
    "Finds peers by DNS-SD (default type _kelo-video._tcp, all interfaces) and advertises\n"
    "services, through the system's DNS-SD daemon (in the daemonless build, the library's own\n"
    "mDNS engine). Every command waits for the daemon unless given --no-wait. -v shows the\n"
    "library's log on stderr.\n"
    "Exit status: 0 success, 1 failure, 2 bad usage.\n";

}  // namespace

int main(int argc, char **argv) {
  setlocale(LC_ALL, "");
  setvbuf(stdout, nullptr, _IOLBF, 0);
  g_log_set_writer_func(log_writer, nullptr, nullptr);
  int first = 1;
  while (first < argc &&
         (strcmp(argv[first], "-v") == 0 || strcmp(argv[first], "--verbose") == 0)) {
    s_verbose = true;
    first++;
  }
  if (first >= argc) {
    fprintf(stderr, "%s", kUsage);
    return kExitUsage;
  }
  const char *command = argv[first];
  if (strcmp(command, "--version") == 0) {
    printf("lanpeek %s\n", LANPEEK_TOOL_VERSION);
    return kExitOk;
  }
  if (strcmp(command, "help") == 0 && first + 1 < argc) {
    // "help CMD" is "CMD --help".
    const char *topic = argv[first + 1];
    char *help_argv[] = {const_cast<char *>(topic), const_cast<char *>("--help"), nullptr};
    if (strcmp(topic, "discover") == 0)
      return cmd_discover(2, help_argv);
    if (strcmp(topic, "advertise") == 0)
      return cmd_advertise(2, help_argv);
    if (strcmp(topic, "help") == 0) {
      printf("%s", kUsage);
      return kExitOk;
    }
    fprintf(stderr, "lanpeek: unknown command: %s\n%s", topic, kUsage);
    return kExitUsage;
  }
  if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0 ||
      strcmp(command, "help") == 0) {
    printf("%s", kUsage);
    return kExitOk;
  }
  // The subcommand's parser sees the command as its program name.
  int sub_argc = argc - first;
  char **sub_argv = argv + first;
  if (strcmp(command, "discover") == 0)
    return cmd_discover(sub_argc, sub_argv);
  if (strcmp(command, "advertise") == 0)
    return cmd_advertise(sub_argc, sub_argv);
  fprintf(stderr, "lanpeek: unknown command: %s\n%s", command, kUsage);
  return kExitUsage;
}
