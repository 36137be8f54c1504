#include "decode/sample_claim.h"

namespace qd::detail {

bool SampleClaim::fits(std::uint64_t samples, bool stated) {
  const std::uint64_t b = bytes(samples);
  if (claim_.take(b)) return true;
  error_ = too_large_for_memory(stated ? std::optional(b) : std::nullopt, claim_.limit().value_or(0));
  return false;
}

std::optional<std::uint64_t> SampleClaim::limit() const {
  const auto l = claim_.limit();
  if (!l) return std::nullopt;
  return *l / sizeof(float);
}

}  // namespace qd::detail
