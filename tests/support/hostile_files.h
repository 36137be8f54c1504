// Test support for files that are not what a reader expects: a huge sparse
// file, a FIFO in a file's place, and how much memory reading them took.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace qd::testing {

// A line "<key>: <n> kB" of /proc/self/status, in KiB; 0 when missing.
inline long status_kib(const char* key) {
  long value = 0;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    const std::size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
        value = std::strtol(line + n + 1, nullptr, 10);
        break;
      }
    }
    std::fclose(f);
  }
  return value;
}

// How far `fn` raised the resident memory of this process above what it
// held before, at its peak, in MiB. The kernel's peak mark is reset first
// ("5" to /proc/self/clear_refs); where that is refused, the process's
// peak since its start counts, which can only make the figure larger.
template <typename F>
long peak_growth_mib(F&& fn) {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "we")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  const long before = status_kib("VmRSS");
  fn();
  return (status_kib("VmHWM") - before) / 1024;
}

// A file of `bytes` zero bytes that takes no room on the disk.
inline bool make_sparse_file(const std::filesystem::path& p, off_t bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, bytes) == 0;
  ::close(fd);
  return ok;
}

// Runs `fn` while a FIFO lies at `fifo`; gives whether it returned within
// `limit`. When it did not, the FIFO is opened from this side so that the
// stuck open returns and the test can end.
template <typename F>
bool returns_despite_fifo(const std::filesystem::path& fifo, F&& fn,
                          std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
  });
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool in_time = done;
  while (!done) {
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  t.join();
  return in_time;
}

}  // namespace qd::testing
