// Loudness measurement: K-weighted, gated loudness (integrated, momentary,
// short-term, loudness range), sample peak, RMS and an interpolated true peak.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qd {

// All loudness values in LUFS (the range in LU), levels in dB relative to
// full scale 1.0. Negative infinity stands for silence.
struct LoudnessResult {
  // One value per block of block_len frames: the loudness of this block and
  // the 3 (momentary) or 29 (short-term) blocks before it, fewer at the start.
  std::vector<float> momentary;
  std::vector<float> short_term;
  // Gated integrated loudness; absent when no 400 ms window passes the gates.
  std::optional<float> integrated;
  // Loudness range; absent for 30 blocks or fewer, or fewer than 2 gated values.
  std::optional<float> lra;
  // Largest finite loudness over full 400 ms / 3 s windows.
  std::optional<float> max_momentary;
  std::optional<float> max_short_term;
  // Frames per block and per series value: sample rate / 10.
  std::size_t block_len = 0;
  float sample_peak_db = 0.0f;
  float rms_db = 0.0f;
  float true_peak_db = 0.0f;
  // True when the signal is shorter than 4 blocks (400 ms): both series then
  // hold one value for the whole clip, and there is no loudness range.
  bool is_short = false;

  // Whether the value of `series` (momentary or short_term) that covers the
  // frame position `frame` is finite. The index is frame / block_len,
  // truncated (negative or NaN positions count as 0) and limited to the last
  // value. An empty series or a block_len of 0 gives false.
  bool is_finite_at(const std::vector<float>& series, double frame) const;
};
using LoudnessResultPtr = std::shared_ptr<const LoudnessResult>;

// Measures interleaved 32-bit float samples with the given channel count and
// sample rate (a whole track, or the frames of a selection). Pure and
// thread-safe; never fails. Samples after the last whole frame count only for
// the sample peak and the RMS. NaN and infinite samples count as silence for
// the loudness and the RMS; the peaks pass over NaN but not infinity. With no
// channels, a sample rate below 10 or fewer samples than channels it gives
// the empty result: empty series, no optional values, all three dB levels
// negative infinity. A long signal is measured on all the CPUs the process
// may use (loudness_threads()), a short one on the calling thread.
LoudnessResult analyze_loudness(std::span<const float> samples, std::size_t channels,
                                std::uint32_t sample_rate);

// The same on at most `threads` threads, the calling one included (1: all on
// the calling thread). The result is the same bit for bit whatever the count.
LoudnessResult analyze_loudness(std::span<const float> samples, std::size_t channels,
                                std::uint32_t sample_rate, unsigned threads);

// The CPUs the process may use (at least 1).
unsigned loudness_threads();

// Measures a signal while it is still arriving, as a decoder appends it: the
// channels' filters run over each piece pushed on threads of the program's
// work pool (or the pusher's own, when it would otherwise wait for them), so
// that little is left to do once the last piece came. The samples are read
// where they are, not copied. The result is the one analyze_loudness gives
// for the same samples, bit for bit.
class LoudnessStream {
 public:
  // A second pass over the same samples (the loader builds the waveform
  // overview with it): shown every piece in order, whole frames, one piece
  // at a time, beside the filters. Must not throw.
  using Beside = std::function<void(std::span<const float> samples)>;

  // Up to `threads` threads work for it, the pusher's among them (1: all
  // on the pusher's thread).
  LoudnessStream(std::size_t channels, std::uint32_t sample_rate,
                 unsigned threads = loudness_threads(), Beside beside = {});
  // Waits for the pool threads that may still read samples pushed since the
  // last release().
  ~LoudnessStream();
  LoudnessStream(const LoudnessStream&) = delete;
  LoudnessStream& operator=(const LoudnessStream&) = delete;

  // Appends interleaved samples. They must stay where they are, unchanged,
  // until release() or finish() has returned. A push may end inside a frame
  // only when the next one continues it in memory (otherwise the stream gives
  // up and finish() measures `all` from the start). While the filters are
  // many pieces behind, it runs them itself.
  void push(std::span<const float> samples);
  // Waits until nothing reads the samples pushed so far, so that they may
  // move or go away. Pushing may go on afterwards.
  void release() noexcept;
  // The measurement of `all`, which must be the samples pushed, in order
  // (the true peak needs the sample peak of the whole signal, so it reads
  // them again). When `all` is not as long as what was pushed, it is
  // measured from the start. Call once; afterwards the beside pass has seen
  // everything it will see.
  LoudnessResult finish(std::span<const float> all);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qd
