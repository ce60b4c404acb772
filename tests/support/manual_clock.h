/* SPDX-License-Identifier: MIT */
// A manual clock for the library's timers. While enabled, every g_timeout_source_new and
// g_timeout_source_new_seconds made by code in the test binary (the library's units are
// linked in statically) is a virtual timer that fires only when the test advances the clock
// past its deadline. While disabled, both calls make GLib's real sources.
#ifndef LANPEEK_TESTS_MANUAL_CLOCK_H
#define LANPEEK_TESTS_MANUAL_CLOCK_H

#include <glib.h>

#include <cstdint>

namespace manual_clock {

void enable();   // virtual time starts at 0
void disable();  // timers already made stay virtual
bool enabled();

// Moves virtual time forward and wakes every context holding a virtual timer. Timers whose
// deadline is now reached are dispatched by their own loop threads; advance() returns once
// each of them has been dispatched (or destroyed) or after a bound of 5 s.
void advance_ms(uint64_t ms);
inline void advance_s(uint64_t s) {
  advance_ms(s * 1000);
}
uint64_t now_ms();

// Virtual timers that are attached and not yet destroyed, and their intervals.
size_t pending();
size_t pending_with_interval_ms(uint64_t interval_ms);
// Virtual timers ever dispatched since enable().
size_t dispatched();

}  // namespace manual_clock

#endif
