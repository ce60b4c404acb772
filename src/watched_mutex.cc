// SPDX-License-Identifier: MIT
#include "watched_mutex.h"

namespace lanpeek_internal {
namespace {

std::atomic<LockWaitObserver> s_observer{nullptr};

}  // namespace

void set_lock_wait_observer(LockWaitObserver observer) {
  s_observer.store(observer, std::memory_order_release);
}

LockWaitObserver lock_wait_observer() {
  return s_observer.load(std::memory_order_acquire);
}

}  // namespace lanpeek_internal
