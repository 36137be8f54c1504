// The folder's metadata scan as the UI starts it (start_metadata_worker
// over the files of a folder, in name order), and prints the wall seconds
// until the tags of every file arrived and their number. Every file must be
// readable. Whole processes of two builds are compared with bench/run_pairs:
//   run_pairs 9 -- NEW/metadata_scan DIR -- BASE/metadata_scan DIR
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "workers/workers.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: metadata_scan FOLDER\n");
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(argv[1])) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  auto [tx, rx] = qd::make_ui_channel();
  const std::size_t count = files.size();
  const auto t0 = std::chrono::steady_clock::now();
  if (!qd::start_metadata_worker(qd::MetadataJob{std::move(files), 1, tx, nullptr})) return 1;
  std::size_t read = 0;
  for (auto limit = t0 + std::chrono::minutes(5); read < count && std::chrono::steady_clock::now() < limit;) {
    if (rx.try_recv()) {
      ++read;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.6f %zu\n", secs, read);
  std::fflush(stdout);
  std::_Exit(read == count ? 0 : 1);  // the worker's threads may still be ending
}
