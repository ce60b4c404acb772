// SPDX-License-Identifier: MIT
// How a fuzz target says that what the code under test did is not what its model allows: a
// message naming the broken rule, then an abort, which libFuzzer keeps as a crash.
#ifndef LANPEEK_FUZZ_MODEL_CHECK_H
#define LANPEEK_FUZZ_MODEL_CHECK_H

#include <cstdio>
#include <cstdlib>

namespace fuzz_model {

inline void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "model mismatch: %s\n", what);
    abort();
  }
}

}  // namespace fuzz_model

#endif
