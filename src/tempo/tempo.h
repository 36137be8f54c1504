// Tempo: detection from a decoded track, and a tempo written into a file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace qd {

// One detected tempo. The field names and their order are also the record's
// keys in the analysis cache file.
struct Tempo {
  float bpm = 0.0f;       // after octave folding, 55 … 200
  float alt = 0.0f;       // bpm × 2 when bpm < 100, else bpm × 0.5
  float strength = 0.0f;  // best score / mean score of all candidates (0 when that mean ≤ 0)

  bool operator==(const Tempo&) const = default;
};

// Tempo of a whole track from its interleaved samples. No result when the
// rate is below 8000, there are no channels, the track is shorter than about
// 5.4 s, silent, or has no periodicity between 45 and 210 BPM. Never throws:
// any internal failure gives no result. `stop`, when given, is asked every
// few milliseconds of the work; once it says yes, no result.
std::optional<Tempo> detect_tempo(std::span<const float> samples, std::size_t channels,
                                  std::uint32_t sample_rate, const std::function<bool()>& stop = {}) noexcept;

// One autocorrelation peak of the detector: its tempo and harmonic score.
struct TempoCandidate {
  float bpm = 0.0f;
  float score = 0.0f;
};

// The last steps of detect_tempo on their own: takes the candidates already
// sorted by score (highest first), folds the best one down an octave while a
// candidate near half its tempo scores at least 85 % of it, brings it into
// 55 … 200 BPM and computes alt and strength. No result for an empty list.
std::optional<Tempo> pick_tempo(std::span<const TempoCandidate> sorted);

// The number in front of the first "bpm" of a file name (any letter case),
// when it lies in 30 … 300: "Loop_120bpm.wav" gives 120, "Pad 87.5 BPM" 87.5.
std::optional<float> bpm_from_name(std::string_view name);

}  // namespace qd
