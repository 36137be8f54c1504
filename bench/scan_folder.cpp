// Reads the tags and format facts of every file in a folder, in name order,
// on one thread, as the folder's metadata scan does, and prints the wall
// seconds and the number of files read. Used by bench/builds_paired.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "decode/metadata.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: scan_folder FOLDER\n");
    return 2;
  }
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(argv[1])) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t read = 0;
  for (const auto& f : files) read += qd::read_track_meta(f).ok();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.6f %zu\n", secs, read);
  return read == files.size() ? 0 : 1;
}
