// SPDX-License-Identifier: MIT
// Runs fuzz inputs through a target without libFuzzer: every file named on the command line,
// and every regular file of every directory named there, in name order. Each input sits in a
// heap block of exactly its size, so that the sanitizers see a read past its end.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool read_file(const std::string &path, std::vector<uint8_t> *out) {
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr)
    return false;
  out->clear();
  uint8_t chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) out->insert(out->end(), chunk, chunk + n);
  const bool ok = !ferror(file);
  fclose(file);
  return ok;
}

bool run_file(const std::string &path) {
  std::vector<uint8_t> bytes;
  if (!read_file(path, &bytes)) {
    fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  auto *copy = static_cast<uint8_t *>(malloc(bytes.empty() ? 1 : bytes.size()));
  if (!bytes.empty())
    memcpy(copy, bytes.data(), bytes.size());
  LLVMFuzzerTestOneInput(copy, bytes.size());
  free(copy);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (LLVMFuzzerInitialize != nullptr)
    LLVMFuzzerInitialize(&argc, &argv);
  size_t inputs = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) {
      fprintf(stderr, "no such input: %s\n", argv[i]);
      return 1;
    }
    std::vector<std::string> paths;
    if (S_ISDIR(st.st_mode)) {
      DIR *dir = opendir(argv[i]);
      while (struct dirent *entry = dir ? readdir(dir) : nullptr) {
        const std::string path = std::string(argv[i]) + "/" + entry->d_name;
        struct stat file_st;
        if (stat(path.c_str(), &file_st) == 0 && S_ISREG(file_st.st_mode))
          paths.push_back(path);
      }
      if (dir)
        closedir(dir);
      std::sort(paths.begin(), paths.end());
    } else {
      paths.push_back(argv[i]);
    }
    for (const auto &path : paths) {
      if (!run_file(path))
        return 1;
      ++inputs;
    }
  }
  // An empty corpus would pass without testing anything.
  if (inputs == 0) {
    fprintf(stderr, "no inputs\n");
    return 1;
  }
  printf("replayed %zu inputs\n", inputs);
  return 0;
}
