// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "log_capture.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  log_capture::install();
  return RUN_ALL_TESTS();
}
