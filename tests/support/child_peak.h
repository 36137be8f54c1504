// Test support: runs a function in a forked child and reports what it
// returned, how far the child's resident memory rose at its peak while it
// ran (the pages it shares with this process at the start do not count),
// and the time it took. For tests that bound the memory a single call may use, also when it
// must be measured under a smaller address-space limit.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "hostile_files.h"

namespace qd::testing {

struct ChildRun {
  bool finished = false;  // false: it crashed or ran past the time limit
  std::string text;       // what the function returned
  std::uint64_t peak_bytes = 0;  // above what the child held when it began
  double seconds = 0.0;
};

// `address_room`: when set, the child may use only that many bytes of
// address space beyond what it holds when it starts (RLIMIT_AS).
inline ChildRun run_in_child(const std::function<std::string()>& fn,
                             std::optional<std::uint64_t> address_room = std::nullopt,
                             std::chrono::seconds limit = std::chrono::seconds(120)) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (address_room) {
      const rlimit rl{static_cast<std::uint64_t>(status_kib("VmSize")) * 1024 + *address_room, RLIM_INFINITY};
      ::setrlimit(RLIMIT_AS, &rl);
    }
    // The peak so far is the parent's: start counting from here.
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    const auto start = static_cast<std::uint64_t>(status_kib("VmRSS")) * 1024;
    std::string text;
    try {
      text = fn();
    } catch (const std::exception& e) {
      text = std::string("exception: ") + e.what();
    }
    const auto peak = static_cast<std::uint64_t>(status_kib("VmHWM")) * 1024;
    const std::string out = std::to_string(peak > start ? peak - start : 0) + "\n" + text;
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      const ssize_t w = ::write(fds[1], p, left);
      if (w <= 0) break;
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildRun run;
  std::string got;
  char buf[4096];
  for (;;) {
    const auto left = limit - (std::chrono::steady_clock::now() - t0);
    pollfd pfd{fds[0], POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    if (ms <= 0 || ::poll(&pfd, 1, ms) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0 && got.find('\n') != std::string::npos;
  if (run.finished) {
    run.peak_bytes = std::stoull(got.substr(0, got.find('\n')));
    run.text = got.substr(got.find('\n') + 1);
  }
  return run;
}

}  // namespace qd::testing
