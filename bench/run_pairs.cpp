// Runs two commands as whole processes in alternating pairs (A B A B ...,
// after one unmeasured run of each) and prints, for each side, the wall
// seconds from start to exit, the CPU seconds (user + system, all threads)
// and the peak resident memory, then the medians and ranges over the pairs
// and the median of the per-pair ratios A / B.
// Used by the comparison scripts in bench/.
// Usage: run_pairs PAIRS -- A [ARGS...] -- B [ARGS...]
// The last line is machine-readable:
//   result WALL_RATIO CPU_RATIO A_WALL A_CPU B_WALL B_CPU A_PEAK_BYTES
// (medians). Exit status 1 when a run fails.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/support/spawn_quiet.h"

namespace {

struct Run {
  double wall = 0;
  double cpu = 0;
  double peak = 0;  // bytes
};

bool run(const std::vector<char*>& argv, Run& out) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = spawn_quiet(argv.data());
  if (pid < 0) return false;
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
  }
  out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  out.cpu = secs(ru.ru_utime) + secs(ru.ru_stime);
  out.peak = static_cast<double>(ru.ru_maxrss) * 1024.0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Stats {
  double median, lo, hi;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]), v.front(), v.back()};
}

void print(const char* what, const std::vector<double>& v) {
  const Stats s = stats(v);
  std::printf("%s %.3f (%.3f .. %.3f)", what, s.median, s.lo, s.hi);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> a, b;
  int pairs = 0;
  {
    int i = 1;
    if (i < argc) pairs = std::atoi(argv[i++]);
    if (i < argc && std::strcmp(argv[i], "--") == 0) ++i;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) a.push_back(argv[i]);
    if (i < argc) ++i;
    for (; i < argc; ++i) b.push_back(argv[i]);
  }
  if (pairs < 1 || a.empty() || b.empty()) {
    std::fprintf(stderr, "usage: run_pairs PAIRS -- A [ARGS...] -- B [ARGS...]\n");
    return 2;
  }
  a.push_back(nullptr);
  b.push_back(nullptr);
  Run ra, rb;
  for (const auto* cmd : {&a, &b}) {
    if (!run(*cmd, ra)) {
      std::fprintf(stderr, "run_pairs: %s failed\n", (*cmd)[0]);
      return 1;
    }
  }
  std::vector<double> a_wall, a_cpu, a_peak, b_wall, b_cpu, wall_ratio, cpu_ratio;
  for (int p = 0; p < pairs; ++p) {
    if (!run(a, ra)) {
      std::fprintf(stderr, "run_pairs: %s failed\n", a[0]);
      return 1;
    }
    if (!run(b, rb)) {
      std::fprintf(stderr, "run_pairs: %s failed\n", b[0]);
      return 1;
    }
    a_wall.push_back(ra.wall);
    a_cpu.push_back(ra.cpu);
    a_peak.push_back(ra.peak);
    b_wall.push_back(rb.wall);
    b_cpu.push_back(rb.cpu);
    wall_ratio.push_back(ra.wall / rb.wall);
    cpu_ratio.push_back(rb.cpu > 0 ? ra.cpu / rb.cpu : 0.0);
  }
  std::printf("  A  ");
  print("wall s", a_wall);
  print(", CPU s", a_cpu);
  std::printf(", peak %.0f MB\n", stats(a_peak).median / 1e6);
  std::printf("  B  ");
  print("wall s", b_wall);
  print(", CPU s", b_cpu);
  std::printf("\n  A/B (median of %d pairs) ", pairs);
  print("wall", wall_ratio);
  print(", CPU", cpu_ratio);
  std::printf("\nresult %.4f %.4f %.4f %.4f %.4f %.4f %.0f\n", stats(wall_ratio).median, stats(cpu_ratio).median,
              stats(a_wall).median, stats(a_cpu).median, stats(b_wall).median, stats(b_cpu).median,
              stats(a_peak).median);
  return 0;
}
