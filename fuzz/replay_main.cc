// SPDX-License-Identifier: MIT
// Runs a fuzz target once over every file named on the command line, or in a directory named
// there: the corpus replay of a build without libFuzzer.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool replay(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    fprintf(stderr, "replay: cannot read %s\n", file.c_str());
    return false;
  }
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
  // A copy of its own, so that ASan sees a read past the end of the input.
  std::vector<uint8_t> data(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(data.empty() ? nullptr : data.data(), data.size());
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; i++) {
    std::error_code error;
    if (std::filesystem::is_directory(argv[i], error)) {
      for (const auto &entry : std::filesystem::directory_iterator(argv[i], error)) {
        if (entry.is_regular_file(error))
          files.push_back(entry.path());
      }
    } else {
      files.emplace_back(argv[i]);
    }
    if (error) {
      fprintf(stderr, "replay: %s: %s\n", argv[i], error.message().c_str());
      return 1;
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto &file : files) {
    if (!replay(file))
      return 1;
  }
  if (files.empty()) {
    fprintf(stderr, "replay: no inputs\n");
    return 1;
  }
  printf("replayed %zu inputs\n", files.size());
  return 0;
}
