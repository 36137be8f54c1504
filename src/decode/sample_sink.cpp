/*
 * Sizes the track's buffer: once from the expected length, then on demand before an append. Memory
 * is claimed before the buffer grows, and the watcher lets go before it moves.
 */
#include "decode/sample_sink.h"

#include <algorithm>

namespace qd::detail {

void SampleSink::reserve(double expected) {
  // A header may claim anything: never more than 4 GB up front.
  double n = std::min(expected, static_cast<double>(std::size_t{1} << 30));
  if (const auto limit = claim_.limit()) n = std::min(n, static_cast<double>(*limit));
  // A negative, zero or NaN estimate fails the first test, so it never reaches the cast.
  if (n >= 1.0 && claim_.take(static_cast<std::uint64_t>(n))) {
    move_to(static_cast<std::size_t>(n));
  }
}

bool SampleSink::room(std::size_t extra) {
  const std::size_t filled = v_.size();
  claim_.filled(filled);
  const std::size_t need = v_.size() + extra;
  if (need <= v_.capacity()) return true;
  // A full 1000-sample buffer that is copied to take 100 more needs 1100 + 1000 claimed; the
  // quarter then asks for 1250.
  const std::size_t copied = SampleBuffer::grows_in_place(v_.capacity()) ? 0 : v_.capacity();
  if (!claim_.fits(need + copied, false)) return false;
  std::size_t grown = std::max(need, v_.capacity() + v_.capacity() / 4);
  if (const auto limit = claim_.limit()) grown = std::min<std::uint64_t>(grown, *limit - copied);
  grown = std::max(grown, need);
  (void)claim_.take(grown + copied);
  move_to(grown);
  return true;
}

void SampleSink::move_to(std::size_t capacity) {
  let_go();
  v_.reserve(capacity);
}

}  // namespace qd::detail
