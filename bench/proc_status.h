/* SPDX-License-Identifier: MIT */
// Reading the benchmark process's own figures from /proc.
#ifndef LANPEEK_BENCH_PROC_STATUS_H
#define LANPEEK_BENCH_PROC_STATUS_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

// A numeric field of /proc/self/status ("Threads", "VmRSS" in KiB, ...), or -1.
inline long proc_status_field(const char *name) {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr)
    return -1;
  char line[256];
  long value = -1;
  const size_t len = strlen(name);
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, name, len) == 0 && line[len] == ':') {
      value = strtol(line + len + 1, nullptr, 10);
      break;
    }
  }
  fclose(f);
  return value;
}

#endif
