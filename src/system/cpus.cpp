/*
 * Counts the CPUs the process can really use. The overload without arguments feeds the affinity
 * mask's count and the control groups' quota into the two-argument one and keeps the result in a
 * function-local static, so later changes to either go unnoticed.
 */
#include "system/cpus.h"

#include <sched.h>

#include <cerrno>
#include <cmath>
#include <thread>

#include "system/cgroup.h"

namespace qd {

unsigned affinity_cpus() {
  // The mask may be larger than cpu_set_t on machines with many CPUs: grow
  // until the kernel accepts it.
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<unsigned>(count) : 0;
    }
    CPU_FREE(set);
    if (errno != EINVAL) return 0;
  }
  return 0;
}

unsigned usable_cpus(unsigned affinity, std::optional<double> quota) {
  unsigned n = affinity;
  if (n == 0) n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  if (quota && std::isfinite(*quota) && *quota > 0.0) {
    const double whole = std::ceil(*quota);
    // Compared as double before the cast, so a huge quota is never converted to unsigned. With 8
    // CPUs, 2.5 gives 3 and 12 leaves 8.
    if (whole < static_cast<double>(n)) n = static_cast<unsigned>(whole);
  }
  return n < 1 ? 1 : n;
}

unsigned usable_cpus() {
  static const unsigned n = usable_cpus(affinity_cpus(), cgroup::cpu_quota(cgroup::process_groups()));
  return n;
}

}  // namespace qd
