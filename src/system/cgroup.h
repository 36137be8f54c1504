// The control groups the process belongs to, and the limits they set on
// its CPU time and memory. Containers, sandboxes and systemd slices
// (`CPUQuota=`, `MemoryMax=`) limit a process this way; the machine's own
// figures (its CPU count, MemAvailable) do not show it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd::cgroup {

// One folder of a control-group hierarchy that holds the process: its own
// group or one above it. Limits of every group on the way up apply.
struct Dir {
  std::string path;
  bool v2 = false;  // the unified hierarchy (cgroup2) rather than a v1 controller's
};

// The folders whose limits apply to the process, for the CPU controller and
// for the memory controller, the process's own group first.
struct Groups {
  std::vector<Dir> cpu;
  std::vector<Dir> memory;
};

// From the text of /proc/self/mountinfo and of /proc/self/cgroup. A
// hierarchy that is not mounted (or not visible here) gives no folders.
Groups find_groups(std::string_view mountinfo, std::string_view self_cgroup);

// The process's groups as they are now (a process can be moved to another
// group while it runs).
Groups process_groups();

// CPUs' worth of time a group's quota allows per period: "max 100000" (none)
// or "50000 100000" from a v2 `cpu.max`; the v1 pair `cpu.cfs_quota_us`
// (-1: none) and `cpu.cfs_period_us`. None when unlimited or unreadable.
std::optional<double> cpu_max_quota(std::string_view cpu_max);
std::optional<double> cfs_quota(std::string_view quota_us, std::string_view period_us);

// The smallest quota of all groups that hold the process; none when no
// group limits it.
std::optional<double> cpu_quota(const Groups& groups);

// Bytes a group can still give before its limit: the limit less what its
// members hold, where file pages that can be dropped (inactive_file of
// memory.stat) do not count as held. v2: `memory.max` ("max": none),
// `memory.current`; v1: `memory.limit_in_bytes` (a value near 2^63: none),
// `memory.usage_in_bytes`, and memory.stat's total_inactive_file. None
// when unlimited or unreadable.
std::optional<std::uint64_t> memory_room(std::string_view limit, std::string_view usage, std::string_view stat,
                                         bool v2);

// The least room of all groups that hold the process; none when no group
// limits its memory.
std::optional<std::uint64_t> memory_room(const Groups& groups);

// A small file's text; empty when it cannot be read.
std::string read_small_file(const std::string& path);

}  // namespace qd::cgroup
