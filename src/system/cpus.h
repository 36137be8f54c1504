// How many CPUs the process may use: the CPUs its affinity mask allows
// (`taskset`, cpusets), no more than its control groups' CPU quota gives
// time for. std::thread::hardware_concurrency() reports the machine instead,
// which under such limits makes threads that only wait for each other.
#pragma once

#include <optional>

namespace qd {

// At least 1. Counted once, at the first call: threads sized by it are
// sized alike for the process's lifetime.
unsigned usable_cpus();

// The same from given facts: the CPUs of the affinity mask (0 when it
// cannot be read) and the quota in CPUs (none when unlimited); a quota of
// 1.5 CPUs rounds up to 2.
unsigned usable_cpus(unsigned affinity, std::optional<double> quota);

// The CPUs of the calling thread's affinity mask, counted now; 0 when it
// cannot be read.
unsigned affinity_cpus();

}  // namespace qd
