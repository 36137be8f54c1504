// How much decoded audio the process can hold. A small compressed file can
// announce hours of many channels (a 396 KB FLAC file of silence decodes to
// 22 GB); decoding it anyway would swap the machine or end the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

namespace qd {

// Room kept free beside the decoded samples: for the rest of the program
// (the analyses, the track that still plays) and the rest of the system.
inline constexpr std::uint64_t kMemoryMargin = std::uint64_t{256} << 20;

// Bytes of decoded samples one decode may take: what the system has
// available (MemAvailable) less the margin; when an address-space limit is
// set, what is left under it less the margin; when the process's control
// groups limit its memory, the room left under the tightest of them less the
// margin (past that the kernel ends the process instead of refusing an
// allocation). The smallest of these, and never more than the cap below.
// None when nothing is known.
std::optional<std::uint64_t> sample_memory_budget();

// The same from given facts: the text of /proc/meminfo, the soft
// address-space limit (none when unlimited), the address space in use and
// the room the control groups leave (none when they set no limit).
std::optional<std::uint64_t> sample_memory_budget(std::string_view meminfo,
                                                  std::optional<std::uint64_t> address_limit,
                                                  std::uint64_t address_used,
                                                  std::optional<std::uint64_t> cgroup_room = std::nullopt);

// An upper bound on top of what the system says, shared by the decodes
// that run at the same time, for harnesses that must stay small (fuzzing)
// and for tests. 0 means none, the default.
void set_sample_memory_cap(std::uint64_t bytes);

// One decode's share of the budget. Decodes that run at the same time (the
// loader, the background analysis, a conversion) share one budget: each
// takes what it will hold (the stated length, or the buffer it has grown
// to), and the others may have only what is left. The system's budget is
// read when the decode begins; what the others had already written by then
// is in that reading, what they took and have not written yet is not.
class MemoryClaim {
 public:
  MemoryClaim();
  ~MemoryClaim();
  MemoryClaim(const MemoryClaim&) = delete;
  MemoryClaim& operator=(const MemoryClaim&) = delete;

  // The most this decode may hold in all now; none when nothing is known.
  std::optional<std::uint64_t> limit() const;
  // Takes `bytes` in all for this decode when they fit under limit(); false
  // (and nothing taken) otherwise. What was taken is never given back
  // before the decode ends.
  bool take(std::uint64_t bytes);
  // Holds exactly `bytes` in all from now on: more when they fit under
  // limit() (false, and nothing changed, otherwise), or less, which always
  // succeeds and leaves the rest to the others.
  bool hold(std::uint64_t bytes);
  // The bytes this decode has written so far. Cheap: called per block.
  void filled(std::uint64_t bytes) { filled_.store(bytes, std::memory_order_relaxed); }

 private:
  friend struct ClaimRegistry;
  std::optional<std::uint64_t> limit_locked() const;

  std::uint64_t id_ = 0;  // unique for the process's lifetime
  std::optional<std::uint64_t> system_;  // the system's budget at the start
  std::uint64_t taken_ = 0;
  std::atomic<std::uint64_t> filled_{0};
  // What each decode that ran beside this one had written when it began.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen_;  // id, bytes
};

// "1.5 GB", "230 MB": decimal units, one decimal from 1 GB on.
std::string memory_size_text(std::uint64_t bytes);

// The decoder's error for a file that does not fit: how much it needs (none
// when its length is not known: then "more than" what is available) and how
// much there is, in the current interface language.
std::string too_large_for_memory(std::optional<std::uint64_t> needed, std::uint64_t available);

}  // namespace qd
