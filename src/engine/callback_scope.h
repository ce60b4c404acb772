// SPDX-License-Identifier: MIT
// The marker of threads that run a callback the library delivers: the engine's dispatch, the
// address-change subscriptions and the singleton's lifecycle share it.
#ifndef LANPEEK_ENGINE_CALLBACK_SCOPE_H
#define LANPEEK_ENGINE_CALLBACK_SCOPE_H

namespace lanpeek_engine {

// Marks the calling thread, for the scope's lifetime, as running a callback that the library
// delivers. A call that would wait for a teardown under way must not wait there: the teardown
// may itself be waiting for that callback to return. Needs no lock (the mark is per thread).
class CallbackScope {
 public:
  CallbackScope() { ++depth_; }
  ~CallbackScope() { --depth_; }
  CallbackScope(const CallbackScope &) = delete;
  CallbackScope &operator=(const CallbackScope &) = delete;
  static bool active() { return depth_ > 0; }

 private:
  static inline thread_local int depth_ = 0;
};

}  // namespace lanpeek_engine

#endif
