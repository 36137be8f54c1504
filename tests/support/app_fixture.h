// Test support for the application object's folder and file list
// operations: an App without window or audio, and worker starters that
// record the jobs instead of running them.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "app/app.h"
#include "app/folder_model.h"
#include "decode/decoder.h"
#include "loudness/loudness.h"

namespace qd::testing {

struct RecordedJobs {
  std::vector<LoadJob> loads;
  std::vector<MetadataJob> metadata;
  std::vector<AnalysisJob> analyses;
};

// Replaces the process-wide worker starters for its lifetime.
class FakeWorkers {
 public:
  FakeWorkers() : saved_(worker_starters()) {
    auto jobs = jobs_;
    worker_starters().load = [jobs](LoadJob j) { jobs->loads.push_back(std::move(j)); return true; };
    worker_starters().metadata = [jobs](MetadataJob j) { jobs->metadata.push_back(std::move(j)); return true; };
    worker_starters().analysis = [jobs](AnalysisJob j) { jobs->analyses.push_back(std::move(j)); return true; };
  }
  ~FakeWorkers() { worker_starters() = saved_; }
  FakeWorkers(const FakeWorkers&) = delete;
  FakeWorkers& operator=(const FakeWorkers&) = delete;

  RecordedJobs& jobs() { return *jobs_; }

 private:
  std::shared_ptr<RecordedJobs> jobs_ = std::make_shared<RecordedJobs>();
  WorkerStarters saved_;
};

// What the loader sends for `path` when it has decoded `seconds` of a steady
// stereo signal at `level` (with its overview and loudness).
inline msg::Loaded loaded_message(std::uint64_t gen, const std::filesystem::path& path, double seconds,
                                  std::uint32_t rate = 48000, float level = 0.25f) {
  auto track = std::make_shared<DecodedTrack>();
  track->channels = 2;
  track->sample_rate = rate;
  track->samples.assign(static_cast<std::size_t>(seconds * rate) * 2, level);
  msg::Loaded m;
  m.gen = gen;
  m.path = path;
  msg::LoadedTrack r;
  r.track = track;
  r.peaks = std::make_shared<WavePeaks>(compute_wave_peaks(*track));
  r.loudness = std::make_shared<LoudnessResult>(analyze_loudness(track->samples, 2, rate));
  m.result = Result<msg::LoadedTrack>(std::move(r));
  return m;
}

inline std::unique_ptr<App> make_test_app() {
  auto [tx, rx] = make_ui_channel();
  return std::make_unique<App>(std::move(tx), std::move(rx));
}

}  // namespace qd::testing
