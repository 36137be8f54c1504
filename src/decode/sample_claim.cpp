/*
 * Keeps two counts, the track's buffer and the buffers beside it, under one lock and holds their
 * sum as a single claim. Each request asks for the new total, not the difference, and a count
 * rises only once the claim is granted, so a refusal leaves both as they were.
 */
#include "decode/sample_claim.h"

#include <algorithm>

namespace qd::detail {

bool SampleClaim::fits(std::uint64_t samples, bool stated) {
  std::lock_guard lock(mutex_);
  const std::uint64_t track = std::max(track_, samples);
  if (claim_.hold(bytes(sum(track, extra_)))) {
    track_ = track;
    return true;
  }
  const std::uint64_t b = bytes(samples);
  const std::uint64_t room = claim_.limit().value_or(0);
  const std::uint64_t beside = bytes(extra_);
  // The room named in the error is what is left for the track once the other buffers are taken
  // off, or 0 when they fill it.
  error_ = too_large_for_memory(stated ? std::optional(b) : std::nullopt, room > beside ? room - beside : 0);
  return false;
}

bool SampleClaim::take(std::uint64_t samples) {
  std::lock_guard lock(mutex_);
  const std::uint64_t track = std::max(track_, samples);
  if (!claim_.hold(bytes(sum(track, extra_)))) return false;
  track_ = track;
  return true;
}

std::optional<std::uint64_t> SampleClaim::limit() const {
  std::lock_guard lock(mutex_);
  const auto l = claim_.limit();
  if (!l) return std::nullopt;
  const std::uint64_t samples = *l / sizeof(float);
  // With a limit of 4000 bytes and 300 samples beside the track, 1000 - 300 = 700 are left.
  return samples > extra_ ? samples - extra_ : 0;
}

bool SampleClaim::take_extra(std::uint64_t samples) {
  std::lock_guard lock(mutex_);
  const std::uint64_t extra = sum(extra_, samples);
  if (!claim_.hold(bytes(sum(track_, extra)))) return false;
  extra_ = extra;
  return true;
}

void SampleClaim::give_extra(std::uint64_t samples) {
  std::lock_guard lock(mutex_);
  // Giving back more than is held ends at 0 instead of wrapping.
  extra_ = samples < extra_ ? extra_ - samples : 0;
  (void)claim_.hold(bytes(sum(track_, extra_)));
}

std::uint64_t SampleClaim::extra() const {
  std::lock_guard lock(mutex_);
  return extra_;
}

}  // namespace qd::detail
