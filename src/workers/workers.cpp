#include "workers/workers.h"

#include <exception>
#include <new>
#include <span>
#include <thread>
#include <utility>

#include "export/export.h"
#include "export/naming.h"
#include "i18n/i18n.h"
#include "text/text.h"

namespace qd {

namespace {

// The text of the exception being handled, for a message that carries one.
std::string current_exception_text() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return tr("Nicht genug Arbeitsspeicher", "Out of memory");
  } catch (const std::exception& e) {
    std::string t(text::trim(text::utf8_lossy(e.what())));
    if (!t.empty()) return t;
  } catch (...) {
  }
  return tr("Unbekannter Fehler", "Unknown error");
}

// Gives whether the message was queued; a message that comes back is dropped.
bool send(UiSender& tx, UiMsg m) noexcept { return !tx.send(std::move(m)).has_value(); }

void repaint(const RepaintHandlePtr& handle) noexcept {
  if (handle) handle->request_repaint();
}

std::span<const float> samples_of(const DecodedTrack& t) { return {t.samples.data(), t.samples.size()}; }

// Decodes, measures and reads the tags of the file. The track is also
// returned on its own for the analysis that follows.
Result<msg::LoadedTrack> load_track(const std::filesystem::path& path, DecodedTrackPtr& track_out) {
  auto decoded = decode_file(path.string());
  if (!decoded) return Result<msg::LoadedTrack>::failure(decoded.error());
  auto track = std::make_shared<const DecodedTrack>(std::move(*decoded));
  auto peaks = std::make_shared<const WavePeaks>(compute_wave_peaks(*track));
  auto loudness = std::make_shared<const LoudnessResult>(
      analyze_loudness(samples_of(*track), track->channels, track->sample_rate));
  std::optional<TrackMeta> meta;
  try {
    auto tags = read_track_meta(path.string());
    if (tags) meta = std::move(*tags);
  } catch (...) {
    // Unreadable tags: the file still plays.
  }
  track_out = track;
  return msg::LoadedTrack{std::move(track), std::move(peaks), std::move(loudness), std::move(meta)};
}

// Converts one file; false when it cannot be decoded or exported.
bool convert_one(const std::filesystem::path& file, const std::filesystem::path& target_dir,
                 const Settings& settings) {
  const std::string stem = split_loaded_file_name(file.string());
  auto decoded = decode_file(file.string());
  if (!decoded) return false;
  const DecodedTrack& track = *decoded;
  const std::string out = unique_output_path(target_dir.string(), stem, extension(settings.format));
  Status st = Status::failure({});
  try {
    st = export_region(track, 0, track.frames(), settings, out);
  } catch (...) {
    discard_empty_output(out);
    throw;
  }
  // Only the name we reserved is removed, never a file the writer began.
  if (!st) discard_empty_output(out);
  return st.ok();
}

template <typename Job>
bool start_detached(void (*body)(Job) noexcept, Job job) {
  try {
    std::thread(body, std::move(job)).detach();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void load_worker(LoadJob job) noexcept {
  try {
    DecodedTrackPtr track;
    msg::Loaded first{job.gen, job.path};
    try {
      first.result = load_track(job.path, track);
    } catch (...) {
      track.reset();
      first.result = Result<msg::LoadedTrack>::failure(current_exception_text());
    }
    (void)send(job.tx, std::move(first));
    repaint(job.repaint);
    if (!track) return;

    Analysis analysis = analyze_file(samples_of(*track), track->channels, track->sample_rate);
    track.reset();
    (void)send(job.tx, msg::LoadedAnalysis{job.gen, std::move(analysis)});
    repaint(job.repaint);
  } catch (...) {
  }
}

void metadata_worker(MetadataJob job) noexcept {
  try {
    for (const auto& path : job.paths) {
      std::optional<TrackMeta> meta;
      try {
        auto r = read_track_meta(path.string());
        if (r) meta = std::move(*r);
      } catch (...) {
      }
      if (!meta) continue;
      if (!send(job.tx, msg::Metadata{job.gen, path, std::move(*meta)})) return;
      repaint(job.repaint);
    }
  } catch (...) {
  }
}

void analysis_worker(AnalysisJob job) noexcept {
  try {
    auto still_current = [&] {
      return !job.shared_gen || job.shared_gen->load(std::memory_order_relaxed) == job.gen;
    };
    for (const auto& path : job.paths) {
      if (!still_current()) return;
      std::optional<DecodedTrack> track;
      try {
        auto r = decode_file(path.string());
        if (r) track = std::move(*r);
      } catch (...) {
        // Too large or otherwise undecodable: skipped like a decode error.
      }
      if (!track) continue;
      if (!still_current()) return;
      Analysis analysis = analyze_file(samples_of(*track), track->channels, track->sample_rate);
      track.reset();
      if (!send(job.tx, msg::FolderAnalysis{job.gen, path, std::move(analysis)})) return;
      repaint(job.repaint);
    }
  } catch (...) {
  }
}

void convert_worker(ConvertJob job) noexcept {
  try {
    Settings settings = job.settings;
    settings.fade_ms = 0.0f;
    const std::uint64_t total = job.files.size();
    if (total == 0) {
      // Nothing to do, but the dialog still learns that the job is over.
      (void)send(job.tx, msg::ConvertProgress{0, 0, true});
      repaint(job.repaint);
      return;
    }
    std::uint64_t failed = 0;
    for (std::uint64_t n = 1; n <= total; ++n) {
      bool ok = false;
      try {
        ok = convert_one(job.files[n - 1], job.target_dir, settings);
      } catch (...) {
        ok = false;
      }
      if (!ok) ++failed;
      (void)send(job.tx, msg::ConvertProgress{n, failed, n == total});
      repaint(job.repaint);
    }
  } catch (...) {
  }
}

void update_check_worker(UpdateCheckJob job) noexcept {
  try {
    msg::UpdateChecked m{job.manual};
    try {
      m.result = check_for_update(kRunningVersion);
    } catch (...) {
      m.result = Result<std::optional<Release>>::failure(current_exception_text());
    }
    (void)send(job.tx, std::move(m));
    repaint(job.repaint);
  } catch (...) {
  }
}

void download_worker(DownloadJob job) noexcept {
  try {
    msg::Downloaded m;
    try {
      m.result = download_installer(job.release);
    } catch (...) {
      m.result = Result<std::string>::failure(current_exception_text());
    }
    (void)send(job.tx, std::move(m));
    repaint(job.repaint);
  } catch (...) {
  }
}

bool start_load_worker(LoadJob job) { return start_detached(&load_worker, std::move(job)); }
bool start_metadata_worker(MetadataJob job) { return start_detached(&metadata_worker, std::move(job)); }
bool start_analysis_worker(AnalysisJob job) { return start_detached(&analysis_worker, std::move(job)); }
bool start_convert_worker(ConvertJob job) { return start_detached(&convert_worker, std::move(job)); }
bool start_update_check_worker(UpdateCheckJob job) {
  return start_detached(&update_check_worker, std::move(job));
}
bool start_download_worker(DownloadJob job) { return start_detached(&download_worker, std::move(job)); }

}  // namespace qd
