// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <mutex>

namespace lanpeek_internal {

// Told, with the lock's address, when a thread finds a WatchedMutex taken and is about to wait
// for it (waiting = true), and again once it holds it (waiting = false).
using LockWaitObserver = void (*)(const void *lock, bool waiting);

// The observer of every WatchedMutex, or none (the default). Set before the threads it should
// see start waiting; a call already under way may still reach the previous one.
void set_lock_wait_observer(LockWaitObserver observer);
LockWaitObserver lock_wait_observer();

// A std::mutex that can say when a thread waits for it. A test that holds the lock learns that
// another thread has reached it from the lock itself, not from how a kernel names the sleep.
// Uncontended locking costs what a std::mutex does; only a wait reads the observer.
class WatchedMutex {
 public:
  void lock() {
    if (mutex_.try_lock())
      return;
    const LockWaitObserver observer = lock_wait_observer();
    if (observer != nullptr)
      observer(this, true);
    mutex_.lock();
    if (observer != nullptr)
      observer(this, false);
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace lanpeek_internal
