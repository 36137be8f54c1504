// Musical key: detection from a decoded track, keys written as text, and key
// names for display.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qd {

// One detected key. The field names and their order are also the record's
// keys in the analysis cache file.
struct KeyResult {
  std::size_t tonic = 0;      // pitch class of the tonic, 0 = C … 11 = B
  bool minor = false;
  float corr = 0.0f;          // Pearson correlation with the winning key profile
  float gap = 0.0f;           // corr minus the best candidate that is not the relative key
  float tuning_cents = 0.0f;  // deviation from A = 440 Hz, −50 … 50

  // "C Dur", "F# Moll" (tonic taken modulo 12).
  std::string label() const;
  // The relative key's label: major on tonic + 3 for a minor key, minor on
  // tonic + 9 for a major key.
  std::string relative_label() const;
  // "8B", "5A", …
  std::string_view camelot() const;

  bool operator==(const KeyResult&) const = default;
};

enum class KeyMode : std::uint8_t { Major = 0, Minor = 1, NotAKey = 2 };

// A key read from text; pitch_class has no meaning when mode is NotAKey.
struct ParsedKey {
  std::size_t pitch_class = 0;
  KeyMode mode = KeyMode::NotAKey;

  bool is_key() const { return mode != KeyMode::NotAKey; }
  bool operator==(const ParsedKey&) const = default;
};

// Key of a whole track from its interleaved samples. No result when the rate
// is below 8000, there are no channels, the track is too short or too quiet.
// Never throws: any internal failure gives no result. `stop`, when given, is
// asked every few milliseconds of the work; once it says yes, no result.
std::optional<KeyResult> detect_key(std::span<const float> samples, std::size_t channels,
                                    std::uint32_t sample_rate, const std::function<bool()>& stop = {}) noexcept;

// The ranking step of detect_key on its own: correlates a normalised 12-bin
// chroma vector (0 = C) with the 24 rotated key profiles and picks the winner.
// `tuning_semitones` only goes into tuning_cents (× 100).
KeyResult key_from_chroma(const std::array<float, 12>& chroma, float tuning_semitones);

// A key written as text: "F#m", "Eb major", "h moll", "8A", "C♯ Dur".
ParsedKey parse_key(std::string_view text);

// A key written into a file name as a separate note and mode word, e.g.
// "Bass_A minor_128bpm.wav" gives A minor.
ParsedKey key_from_text(std::string_view name);

// Note name ("C", "C#", … "B", sharps only) of a pitch class modulo 12.
std::string_view note_name(std::size_t pitch_class);

// "F# Moll", "C Dur": note name, a space, "Dur" or "Moll" in every language.
std::string key_label(std::size_t pitch_class, bool minor);

// key_label of the key found by key_from_text, or nothing.
std::optional<std::string> key_label_from_text(std::string_view name);

// Camelot code of a key ("8B" for C major, "8A" for A minor).
std::string_view camelot_code(std::size_t pitch_class, bool minor);

}  // namespace qd
