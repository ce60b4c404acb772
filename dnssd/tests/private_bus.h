// SPDX-License-Identifier: MIT
// A private dbus-daemon for the tests that stand in for the DNS-SD daemon: it listens on a
// socket under /tmp only, and the client under test finds it as the system bus.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace private_bus {

// Starts the bus and points DBUS_SYSTEM_BUS_ADDRESS at it (ASSERTs, so call from a void
// function such as SetUpTestSuite).
inline void start(std::string *address_out, int *pid_out) {
  FILE *out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
  ASSERT_NE(out, nullptr);
  char address[512] = "", pid[32] = "";
  ASSERT_NE(fgets(address, sizeof address, out), nullptr);
  ASSERT_NE(fgets(pid, sizeof pid, out), nullptr);
  pclose(out);
  address[strcspn(address, "\n")] = '\0';
  *address_out = address;
  *pid_out = atoi(pid);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address, 1);
}

inline void stop(int pid) {
  if (pid > 0)
    kill(pid, SIGTERM);
}

}  // namespace private_bus
