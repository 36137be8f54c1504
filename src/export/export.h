// Rendering a range of a decoded track into an audio file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decode/decoder.h"
#include "settings/settings.h"
#include "text/result.h"

namespace qd {

// Cuts frames [start, end) of the track (end is capped at the track's
// length), shapes the channels (mono mix; only the first two channels for
// MP3), resamples to the target rate, fades in and out, and writes the file
// at `path` in the settings' format. Fails with "empty region" when nothing
// is left to cut; otherwise with the writer's error text.
//
// The file is written under a temporary name in the folder of `path` (see
// FileOut) and renamed over `path` only when it is complete: whatever ends
// the export early leaves `path` as it was. Once `cancel` is set the export
// stops at the next block of work with export_cancelled_text().
Status export_region(const DecodedTrack& track, std::uint64_t start, std::uint64_t end, const Settings& settings,
                     const std::string& path, const std::atomic<bool>* cancel = nullptr);

// Exports into a new file for `stem` in `folder`, named as
// unique_output_path names it: "stem.ext", else "stem_2.ext", ... (the first
// name free when the file is complete; the name appears only with the whole
// file). Gives the name, or the error text; after a failure (or a stop
// through `cancel`) nothing of the file is left. A stem too long for a file
// name is shortened, keeping its last `kept_tail` bytes (output_candidate).
Result<std::string> export_to_new_file(const DecodedTrack& track, std::uint64_t start, std::uint64_t end,
                                       const Settings& settings, const std::string& folder, std::string_view stem,
                                       const std::atomic<bool>* cancel = nullptr, std::size_t kept_tail = 0);

class FileOut;

// Several exports into new files in one folder whose cost on the disk is
// paid once: add() renders each into a temporary file; commit() flushes all
// of them together, gives each the first name free for its stem (as
// export_to_new_file names it) and flushes the folder once
// (FileOut::commit_all). No name exists before its whole file is on the
// disk. Parts not committed when the batch goes are removed.
class ExportBatch {
 public:
  explicit ExportBatch(std::string folder);
  ExportBatch(const ExportBatch&) = delete;
  ExportBatch& operator=(const ExportBatch&) = delete;
  ~ExportBatch();

  // Renders frames [start, end) into a new file for `stem`. A part that
  // fails leaves nothing and gives the error text; it takes no part in the
  // commit. Holds one open file per part: past a few dozen parts, or when
  // the process runs out of open files, the parts so far are committed
  // first. A name too long for the folder is shortened as
  // export_to_new_file does, keeping the stem's last `kept_tail` bytes.
  // It waits for the disk (a commit): not for the UI thread.
  Status add(const DecodedTrack& track, std::uint64_t start, std::uint64_t end, const Settings& settings,
             std::string_view stem, const std::atomic<bool>* cancel = nullptr, std::size_t kept_tail = 0);

  // Gives every part added successfully its name: one result per such
  // part, in the order added, the name or the error text (a part that
  // failed leaves neither its name nor any of its file).
  std::vector<Result<std::string>> commit();

  // How many parts wait for the commit.
  std::size_t pending() const { return parts_.size(); }

 private:
  struct Part;
  void commit_pending();
  std::string folder_;
  std::vector<std::unique_ptr<Part>> parts_;
  std::vector<Result<std::string>> results_;
};

// Per frame: the sum of its samples in channel order (32-bit float) divided
// by the channel count.
SampleVector mix_to_mono(std::span<const float> samples, std::size_t channels);

// Per frame: channel 0 then channel 1.
SampleVector first_two_channels(std::span<const float> samples, std::size_t channels);

// The rate an MP3 export uses: MPEG rates stay, multiples of 11025 become
// 44100, everything else 48000.
std::uint32_t snap_mp3_rate(std::uint32_t rate);

// Output frame count of the resampler: frames × dst / src, rounded half away
// from zero.
std::uint64_t resampled_frames(std::uint64_t frames, std::uint32_t src, std::uint32_t dst);

// The largest buffer, in samples, that the resampler produces; a target rate
// that would need more is refused with an error text.
inline constexpr std::uint64_t kMaxResampledSamples = std::uint64_t{1} << 30;

// 48-tap windowed-sinc (Blackman) resampling of an interleaved buffer (the
// filter is described in export/resample.h). Long buffers are split over up
// to `threads` threads (0: as many as the machine has, at most 8); the result
// does not depend on it. Once `cancel` is set the work stops at the next
// piece with export_cancelled_text().
Result<SampleVector> resample(std::span<const float> samples, std::size_t channels, std::uint32_t src,
                              std::uint32_t dst, unsigned threads = 0, const std::atomic<bool>* cancel = nullptr);

// Linear fade-in and fade-out of fade_ms each (capped at half the buffer),
// in place. fade_ms <= 0 or NaN leaves the buffer as it is.
void apply_fades(std::span<float> samples, std::size_t channels, std::uint32_t rate, float fade_ms);

}  // namespace qd
