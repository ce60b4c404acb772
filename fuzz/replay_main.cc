// SPDX-License-Identifier: MIT
// Runs a libFuzzer target over every file of the directories (or files) given, so that the
// corpus is replayed by ctest in every build, sanitizers included.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

int run_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return 1;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  unsigned files = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) {
      fprintf(stderr, "%s: not found\n", argv[i]);
      return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
      files += run_file(argv[i]) == 0;
      continue;
    }
    DIR *dir = opendir(argv[i]);
    if (dir == nullptr)
      return 1;
    while (dirent *e = readdir(dir)) {
      if (e->d_name[0] == '.')
        continue;
      files += run_file(std::string(argv[i]) + "/" + e->d_name) == 0;
    }
    closedir(dir);
  }
  printf("replayed %u inputs\n", files);
  return files > 0 ? 0 : 1;
}
