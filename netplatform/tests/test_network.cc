// SPDX-License-Identifier: MIT
#include "test_network.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <thread>

namespace test_network {
namespace {

int s_original_namespace = -1;
pid_t s_peer = -1;

size_t count_entries(const char *directory) {
  DIR *dir = opendir(directory);
  if (!dir) {
    return 0;
  }
  size_t n = 0;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') {
      ++n;
    }
  }
  closedir(dir);
  return n;
}

bool run_capturing(const std::string &command, std::string *out) {
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) {
    return false;
  }
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out->append(buffer, n);
  }
  int status = pclose(pipe);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string enter() {
  if (geteuid() != 0) {
    return "needs root for network namespaces";
  }
  s_original_namespace = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (s_original_namespace < 0) {
    return std::string("cannot open own namespace: ") + strerror(errno);
  }
  if (unshare(CLONE_NEWNET) != 0) {
    std::string why = std::string("unshare: ") + strerror(errno);
    close(s_original_namespace);
    s_original_namespace = -1;
    return why;
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    return "pipe failed";
  }
  pid_t parent = getpid();
  s_peer = fork();
  if (s_peer == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    char ok = getppid() == parent && unshare(CLONE_NEWNET) == 0;
    if (write(ready[1], &ok, 1) != 1) {
      _exit(1);
    }
    for (;;) {
      pause();
    }
  }
  close(ready[1]);
  char ok = 0;
  bool started = s_peer > 0 && read(ready[0], &ok, 1) == 1 && ok;
  close(ready[0]);
  if (!started) {
    return "peer namespace failed";
  }
  if (!run("ip link set lo up")) {
    return "ip failed";
  }
  return "";
}

void leave() {
  if (s_peer > 0) {
    kill(s_peer, SIGKILL);
    waitpid(s_peer, nullptr, 0);
    s_peer = -1;
  }
  if (s_original_namespace >= 0) {
    setns(s_original_namespace, CLONE_NEWNET);
    close(s_original_namespace);
    s_original_namespace = -1;
  }
}

bool run(const std::string &command) {
  std::string out;
  if (run_capturing(command, &out)) {
    return true;
  }
  fprintf(stderr, "command failed: %s\n%s", command.c_str(), out.c_str());
  return false;
}

bool run_in_peer(const std::string &command) {
  return run("nsenter -t " + std::to_string(s_peer) + " -n " + command);
}

std::string output(const std::string &command) {
  std::string out;
  run_capturing(command, &out);
  return out;
}

pid_t peer_pid() {
  return s_peer;
}

bool add_veth(const std::string &local, const std::string &peer, bool peer_up) {
  return run("ip link add " + local + " type veth peer name " + peer + " netns " +
             std::to_string(s_peer)) &&
         run("ip link set dev " + local + " addrgenmode none") &&
         run_in_peer("ip link set dev " + peer + " addrgenmode none") &&
         run("ip link set dev " + local + " up") &&
         (!peer_up || run_in_peer("ip link set dev " + peer + " up"));
}

size_t open_descriptors() {
  return count_entries("/proc/self/fd");
}

size_t threads() {
  return count_entries("/proc/self/task");
}

bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace test_network
