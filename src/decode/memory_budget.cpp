/*
 * Works out how many bytes of decoded audio may be held and divides them among the decodes running
 * at once. One overload of sample_memory_budget gathers the system's facts, the other does only
 * arithmetic on them and the cap. Each MemoryClaim keeps the budget read when it was constructed
 * and judges later requests against it, less what the other registered claims took beyond what
 * that reading had counted. The registry's mutex guards the list of claims and their taken_
 * values, while the cap and filled_ are relaxed atomics that need no lock.
 */
#include "decode/memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "i18n/i18n.h"
#include "system/cgroup.h"

namespace qd {

namespace {

std::atomic<std::uint64_t> g_cap{0};

// Stops at 0 instead of wrapping: 300 MiB leaves 44 MiB, 200 MiB leaves nothing.
std::uint64_t less_margin(std::uint64_t v) { return v > kMemoryMargin ? v - kMemoryMargin : 0; }

// The "MemAvailable:" line of /proc/meminfo, in bytes.
std::optional<std::uint64_t> mem_available(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  std::size_t at = 0;
  while (at < meminfo.size()) {
    std::size_t end = meminfo.find('\n', at);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::uint64_t kib = 0;
    // Parsing stops at the first character that is no digit, so a unit after the number does no
    // harm.
    const auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (ec != std::errc() || p == line.data()) return std::nullopt;
    // Saturates, because a product past 64 bits would wrap round to a small budget.
    if (kib > UINT64_MAX / 1024) return UINT64_MAX;
    return kib * 1024;
  }
  return std::nullopt;
}

// The address space in use (the first field of /proc/self/statm, pages).
std::uint64_t address_space_used() {
  const std::string statm = cgroup::read_small_file("/proc/self/statm");
  std::uint64_t pages = 0;
  std::from_chars(statm.data(), statm.data() + statm.size(), pages);
  const long page = ::sysconf(_SC_PAGESIZE);
  return pages * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

}  // namespace

std::optional<std::uint64_t> sample_memory_budget(std::string_view meminfo,
                                                  std::optional<std::uint64_t> address_limit,
                                                  std::uint64_t address_used,
                                                  std::optional<std::uint64_t> cgroup_room) {
  std::optional<std::uint64_t> budget;
  if (auto avail = mem_available(meminfo)) budget = less_margin(*avail);
  // A missing budget counts as UINT64_MAX, so the first known fact sets it and later ones can only
  // lower it: 8 GiB available and 1 GiB of group room give 768 MiB.
  if (cgroup_room) budget = std::min(budget.value_or(UINT64_MAX), less_margin(*cgroup_room));
  if (address_limit) {
    const std::uint64_t left = *address_limit > address_used ? *address_limit - address_used : 0;
    budget = std::min(budget.value_or(UINT64_MAX), less_margin(left));
  }
  // The cap applies without the margin, and gives a budget even when nothing else is known.
  if (const std::uint64_t cap = g_cap.load(std::memory_order_relaxed); cap != 0)
    budget = std::min(budget.value_or(UINT64_MAX), cap);
  return budget;
}

std::optional<std::uint64_t> sample_memory_budget() {
  std::optional<std::uint64_t> limit;
  rlimit rl{};
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = rl.rlim_cur;
  return sample_memory_budget(cgroup::read_small_file("/proc/meminfo"), limit, limit ? address_space_used() : 0,
                              cgroup::memory_room(cgroup::process_groups()));
}

void set_sample_memory_cap(std::uint64_t bytes) { g_cap.store(bytes, std::memory_order_relaxed); }

// The decodes running now. Few at a time; looked at when a decode begins,
// ends, or grows its buffer.
struct ClaimRegistry {
  std::mutex mutex;
  std::vector<MemoryClaim*> claims;
  std::uint64_t next_id = 0;

  static ClaimRegistry& get() {
    static ClaimRegistry* r = new ClaimRegistry;  // never destroyed: workers may outlive exit
    return *r;
  }
};

MemoryClaim::MemoryClaim() {
  ClaimRegistry& r = ClaimRegistry::get();
  std::lock_guard lock(r.mutex);
  // Ids start at 1 and are not reused, unlike addresses: a later claim at a freed claim's address
  // cannot be mistaken for the one in seen_.
  id_ = ++r.next_id;
  // Read under the lock together with the snapshot below, so no other claim can begin, end or take
  // more between the two.
  system_ = sample_memory_budget();
  for (const MemoryClaim* other : r.claims) seen_.emplace_back(other->id_, other->filled_.load(std::memory_order_relaxed));
  r.claims.push_back(this);
}

MemoryClaim::~MemoryClaim() {
  ClaimRegistry& r = ClaimRegistry::get();
  std::lock_guard lock(r.mutex);
  std::erase(r.claims, this);
}

// The caller must hold the registry's mutex. With a reading of 10 GB and another decode that took
// 4 GB, 1 GB of it written before the reading, 3 GB are still to come and the limit is 7 GB. A cap
// of 6 GB is charged with the full 4 GB and lowers it to 2 GB.
std::optional<std::uint64_t> MemoryClaim::limit_locked() const {
  if (!system_) return std::nullopt;
  // What the others will still take beyond what the reading counted.
  std::uint64_t others = 0, others_taken = 0;
  for (const MemoryClaim* other : ClaimRegistry::get().claims) {
    if (other == this) continue;
    // Stays 0 for a decode that began after this one, so all it took is deducted.
    std::uint64_t seen = 0;
    for (const auto& [id, bytes] : seen_)
      if (id == other->id_) seen = bytes;
    others += other->taken_ > seen ? other->taken_ - seen : 0;
    others_taken += other->taken_;
  }
  std::uint64_t limit = *system_ > others ? *system_ - others : 0;
  // The cap is one total for all of them.
  if (const std::uint64_t cap = g_cap.load(std::memory_order_relaxed); cap != 0)
    limit = std::min(limit, cap > others_taken ? cap - others_taken : 0);
  return limit;
}

std::optional<std::uint64_t> MemoryClaim::limit() const {
  std::lock_guard lock(ClaimRegistry::get().mutex);
  return limit_locked();
}

// The limit leaves out this claim's own share, so `bytes` is a total and not an increase. Checking
// and recording under one lock keeps two decodes from being granted the same room.
bool MemoryClaim::take(std::uint64_t bytes) {
  std::lock_guard lock(ClaimRegistry::get().mutex);
  const auto limit = limit_locked();
  if (limit && bytes > *limit) return false;
  taken_ = std::max(taken_, bytes);
  return true;
}

bool MemoryClaim::hold(std::uint64_t bytes) {
  std::lock_guard lock(ClaimRegistry::get().mutex);
  // Shrinking skips the check, since the limit may have dropped below what is already held, for
  // instance through a lower cap.
  if (bytes > taken_) {
    const auto limit = limit_locked();
    if (limit && bytes > *limit) return false;
  }
  taken_ = bytes;
  return true;
}

// A tie such as 1.25 GB becomes 12.5 tenths, rounds to 13 and prints as "1.3 GB".
std::string memory_size_text(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  // Rounded half away from zero first; the formatter would round ties to even.
  if (b >= 1e9) return fmt::format("{:.1f} GB", std::round(b / 1e8) / 10.0);
  return fmt::format("{:.0f} MB", std::round(b / 1e6));
}

std::string too_large_for_memory(std::optional<std::uint64_t> needed, std::uint64_t available) {
  if (!needed) {
    // The language is chosen at run time, so fmt cannot check the format string while compiling.
    return fmt::format(fmt::runtime(tr("zu groß: braucht mehr als {} Arbeitsspeicher, verfügbar sind {}",
                                       "too large: needs more than {} of memory, {} available")),
                       memory_size_text(available), memory_size_text(available));
  }
  return fmt::format(fmt::runtime(tr("zu groß: braucht {} Arbeitsspeicher, verfügbar sind {}",
                                     "too large: needs {} of memory, {} available")),
                     memory_size_text(*needed), memory_size_text(available));
}

}  // namespace qd
