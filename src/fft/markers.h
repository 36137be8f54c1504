// Automatic markers: the starts of the hits in a decoded track, found from its
// level in steps of about 5 ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/decoder.h"

namespace qd {

// Mean absolute level (over the channels and the h frames of each bucket) of
// the buckets first … last−1, where bucket i holds frames i·h … (i+1)·h − 1.
// Buckets beyond the last whole bucket of the track are left out, so the
// result may be shorter than last − first. h = 0 gives nothing.
std::vector<float> onset_envelope(const DecodedTrack& track, std::size_t h, std::size_t first,
                                  std::size_t last);

// Marker positions in sample frames, strictly ascending: one before each clear
// rise of the level, at least 20 buckets (about 100 ms) between the rises.
// `sensitivity` runs from 0 (only very clear rises) to 1 (any rise); values
// outside are clamped, NaN counts as 0. Never throws; a track without
// channels, shorter than four buckets, or silent gives an empty list.
std::vector<std::uint64_t> detect_auto_markers(const DecodedTrack& track, float sensitivity);

}  // namespace qd
