// How much decoded audio the process can hold. A small compressed file can
// announce hours of many channels (a 396 KB FLAC file of silence decodes to
// 22 GB); decoding it anyway would swap the machine or end the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qd {

// Room kept free beside the decoded samples: for the rest of the program
// (the analyses, the track that still plays) and the rest of the system.
inline constexpr std::uint64_t kMemoryMargin = std::uint64_t{256} << 20;

// Bytes of decoded samples one decode may take: what the system has
// available (MemAvailable) less the margin and, when an address-space limit
// is set, what is left under it less the margin; the smaller of the two,
// and never more than the cap below. None when nothing is known.
std::optional<std::uint64_t> sample_memory_budget();

// The same from given facts: the text of /proc/meminfo, the soft
// address-space limit (none when unlimited) and the address space in use.
std::optional<std::uint64_t> sample_memory_budget(std::string_view meminfo,
                                                  std::optional<std::uint64_t> address_limit,
                                                  std::uint64_t address_used);

// An upper bound on every decode on top of what the system says, for
// harnesses that must stay small (fuzzing). 0 means none, the default.
void set_sample_memory_cap(std::uint64_t bytes);

// "1.5 GB", "230 MB": decimal units, one decimal from 1 GB on.
std::string memory_size_text(std::uint64_t bytes);

// The decoder's error for a file that does not fit: how much it needs (none
// when its length is not known: then "more than" what is available) and how
// much there is, in the current interface language.
std::string too_large_for_memory(std::optional<std::uint64_t> needed, std::uint64_t available);

}  // namespace qd
