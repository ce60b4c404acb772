// SPDX-License-Identifier: MIT
// The library's own address-change subscription, and the marker of threads that run a library
// callback. Not part of the API.
#ifndef LANPEEK_ADDRESS_CHANGE_INTERNAL_H
#define LANPEEK_ADDRESS_CHANGE_INTERNAL_H

namespace lanpeek_internal {

// The same as subscribe_address_changed and unsubscribe_address_changed, on subscriptions of
// the library's own: the host's calls neither see nor drop them. Callers serialise them.
int subscribe_library_address_changed(void (*callback)(void));
void unsubscribe_library_address_changed();

// Marks the calling thread, for the scope's lifetime, as running a callback that the library
// delivers. A call that would wait for a teardown under way must not wait there: the teardown
// may itself be waiting for that callback to return.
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

}  // namespace lanpeek_internal

#endif
