// The length of a native FLAC stream as its frames give it. The header's
// total sample count is only what the encoder wrote there (0 for unknown,
// and a damaged or crafted header may state anything); every frame header
// carries the number of its first sample, so the last frame tells how many
// samples the stream really holds.
#pragma once

#include <cstdint>
#include <optional>

namespace qd {

class AudioFile;

// Frames (samples per channel) up to the end of the last frame whose header
// is found in the last few megabytes before `end`; none when the file is
// not native FLAC or no sound frame header is found there.
std::optional<std::uint64_t> flac_frames_from_last_frame(const AudioFile& file, std::uint64_t end);

}  // namespace qd
