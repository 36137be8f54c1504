// MP3 encoding through LAME (libmp3lame), loaded at run time. The library is
// never linked: every other function works without it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "text/result.h"

namespace qd {

// Where the library is looked for, in order: $QUILLENDRIFT_LAME (when set
// and not empty), libmp3lame.so.0 and libmp3lame.so beside the running
// executable, then the bare names for the system's own search.
std::vector<std::string> lame_candidate_paths();

// A loaded LAME library (or none). Never unloaded.
class LameLibrary {
 public:
  // Opens a library file; returns a handle or null. The default uses
  // dlopen(path, RTLD_NOW | RTLD_LOCAL).
  using Opener = std::function<void*(const std::string& path)>;

  LameLibrary() = default;
  explicit LameLibrary(void* handle) : handle_(handle) {}

  // Tries the candidates in order and keeps the first that opens. Load
  // errors are not reported.
  static LameLibrary load_first(const std::vector<std::string>& candidates, const Opener& open);
  static void* dlopen_opener(const std::string& path);

  bool available() const { return handle_ != nullptr; }
  void* handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
};

// Replaces the opener the process-wide load uses. Only effective before the
// first use of the library (tests install a fake before that); returns
// whether it took effect.
bool set_lame_opener(LameLibrary::Opener open);

// The process-wide library, loaded once on first use from
// lame_candidate_paths(); safe against concurrent first use.
const LameLibrary& load_lame_library();

// Forces the one-time load; tells whether the library is there.
bool mp3_available();

// "MP3 export needs the package libmp3lame0" in the interface language.
std::string mp3_missing_dll_message();

// Interleaved float samples (full scale at ±1.0), 1 or 2 channels, to the
// bytes of a complete MP3 file, with the process-wide library. NaN reaches
// the encoder as 0 and infinities as -1 or 1. Once `cancel` is set, the
// encoding stops before the next chunk with an empty error text.
Result<std::vector<unsigned char>> mp3_encode(std::span<const float> samples, std::size_t channels,
                                              std::uint32_t rate, std::uint32_t kbps,
                                              const std::atomic<bool>* cancel = nullptr);

// The same with a given library.
Result<std::vector<unsigned char>> mp3_encode_with(const LameLibrary& lib, std::span<const float> samples,
                                                   std::size_t channels, std::uint32_t rate, std::uint32_t kbps,
                                                   const std::atomic<bool>* cancel = nullptr);

// The bit rate LAME is given for a requested one: 96, 128, 160, 192, 224,
// 256 or 320 kbit/s.
std::uint32_t snap_mp3_kbps(std::uint32_t kbps);

}  // namespace qd
