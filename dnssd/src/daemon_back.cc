// SPDX-License-Identifier: MIT
// The daemon coming back, told to whoever subscribed: one eventfd each, written by the poll
// thread. A descriptor is written only under s_mutex and closed only after it has left the
// list under the same lock, so a write never reaches a number the process has since reused.

#include "daemon_back.h"

#include <lanpeek_dnssd_ext.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

namespace lanpeek_dnssd {

namespace {

// Subscribers are the library's faces (a handful), never one per service or per peer.
constexpr size_t kMaxSubscribers = 64;

std::mutex s_mutex;
// Guarded by s_mutex; never destroyed: the poll thread outlives static destruction at exit.
std::vector<int> &s_fds = *new std::vector<int>;

}  // namespace

// Called with the poll lock held (or none); takes s_mutex.
void daemon_back_notify() {
  std::lock_guard lock(s_mutex);
  const uint64_t one = 1;
  for (int fd : s_fds) {
    // A full counter (never drained for 2^64 - 2 returns) is readable already.
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace lanpeek_dnssd

using namespace lanpeek_dnssd;

extern "C" {

// Takes s_mutex.
int lanpeek_dnssd_daemon_back_subscribe(void) {
  std::lock_guard lock(s_mutex);
  if (s_fds.size() >= kMaxSubscribers)
    return -1;
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0)
    s_fds.push_back(fd);
  return fd;
}

// Takes no lock: the descriptor is the subscriber's to read.
void lanpeek_dnssd_daemon_back_clear(int fd) {
  uint64_t count;
  while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

// Takes s_mutex.
void lanpeek_dnssd_daemon_back_unsubscribe(int fd) {
  std::lock_guard lock(s_mutex);
  auto it = std::find(s_fds.begin(), s_fds.end(), fd);
  if (it == s_fds.end())
    return;  // not one of ours: closing it would close someone else's
  s_fds.erase(it);
  close(fd);
}

}  // extern "C"
