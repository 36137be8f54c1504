#include "workers/workers.h"

#include <malloc.h>

#include <chrono>
#include <exception>
#include <functional>
#include <new>
#include <span>
#include <thread>
#include <utility>

#include "export/export.h"
#include "export/naming.h"
#include "i18n/i18n.h"
#include "system/own_thread.h"
#include "system/work_pool.h"
#include "text/text.h"

namespace qd {

namespace {

// The heap keeps what was freed in the arena of the thread that freed it,
// up to 16 MiB at each arena's top (see main): a load's buffers pass through
// several threads of the pool, and a few loads in a row (the Down key held)
// left tens of megabytes held for nothing while the next loads ran. After a
// load or a file of the folder's analysis, the free pages go back to the
// system (a few milliseconds, on this worker).
void give_back_freed_heap() noexcept { ::malloc_trim(0); }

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

// Runs `beside` on a thread of the work pool while `here` runs on the
// calling thread (both on the calling thread when no pool thread takes it
// first), and passes on the first exception of either once both are done.
void run_beside(const std::function<void()>& beside, const std::function<void()>& here) {
  std::exception_ptr beside_error;
  std::exception_ptr here_error;
  {
    WorkBatch batch;
    try {
      batch.post([&]() noexcept {
        try {
          beside();
        } catch (...) {
          beside_error = std::current_exception();
        }
      });
    } catch (...) {
      beside_error = std::current_exception();
    }
    try {
      here();
    } catch (...) {
      here_error = std::current_exception();
    }
    batch.wait();
  }
  if (here_error) std::rethrow_exception(here_error);
  if (beside_error) std::rethrow_exception(beside_error);
}

// Decodes the file, computes its overview and loudness and reads its tags.
// `stale` is asked between decoded packets and before each step; once it
// says yes, nothing is given and everything made so far is freed. The track
// is also handed out on its own for the analysis that follows.
std::optional<Result<msg::LoadedTrack>> load_track(const LoadJob& job,
                                                   const std::function<bool()>& stale,
                                                   DecodedTrackPtr& track_out) {
  using R = Result<msg::LoadedTrack>;
  // The loudness filters and the overview run over the samples while the
  // file decodes, where the decoder puts them; only the true peak, which
  // needs the peak of the whole track, is left for the end.
  std::unique_ptr<WavePeaksBuilder> overview;
  bool overview_failed = false;  // written by the stream's beside pass
  std::unique_ptr<LoudnessStream> stream;
  std::size_t stream_channels = 0;
  std::uint32_t stream_rate = 0;
  DecodeWatch watch;
  watch.appended = [&](std::span<const float> samples, std::size_t channels, std::uint32_t rate) {
    if (!stream) {
      overview = std::make_unique<WavePeaksBuilder>(channels);
      stream = std::make_unique<LoudnessStream>(channels, rate, loudness_threads(),
                                                [&](std::span<const float> piece) {
                                                  try {
                                                    if (!overview_failed) overview->append(piece);
                                                  } catch (...) {
                                                    overview_failed = true;
                                                  }
                                                });
      stream_channels = channels;
      stream_rate = rate;
    }
    // A track whose layout changed is measured once it is whole.
    if (channels == stream_channels && rate == stream_rate) stream->push(samples);
  };
  watch.release = [&] {
    if (stream) stream->release();
  };
  auto decoded = decode_file(job.path.string(), stale, watch);
  if (job.tracker) job.tracker->reading(job.gen, false);
  if (stale()) return std::nullopt;
  if (!decoded) return R::failure(decoded.error());
  auto track = std::make_shared<const DecodedTrack>(std::move(*decoded));
  if (job.tracker) job.tracker->decoded(job.gen, track);
  if (stale()) return std::nullopt;

  WavePeaksPtr peaks;
  LoudnessResultPtr loudness;
  if (stream && stream_channels == track->channels && stream_rate == track->sample_rate) {
    // The stream gives the whole-track result for exactly the samples it
    // was shown; anything else is measured anew. Once it is finished, its
    // beside pass has seen all it will see.
    loudness = std::make_shared<const LoudnessResult>(stream->finish(samples_of(*track)));
    peaks = std::make_shared<const WavePeaks>(!overview_failed && overview->frames() == track->frames()
                                                  ? overview->finish()
                                                  : compute_wave_peaks(*track));
  } else {
    stream.reset();
    run_beside([&] { peaks = std::make_shared<const WavePeaks>(compute_wave_peaks(*track)); },
               [&] {
                 loudness = std::make_shared<const LoudnessResult>(
                     analyze_loudness(samples_of(*track), track->channels, track->sample_rate));
               });
  }
  if (stale()) return std::nullopt;

  std::optional<TrackMeta> meta;
  if (job.tracker) job.tracker->reading(job.gen, true);
  try {
    auto tags = read_track_meta(job.path.string());
    if (tags) meta = std::move(*tags);
  } catch (...) {
    // Unreadable tags: the file still plays.
  }
  if (job.tracker) job.tracker->reading(job.gen, false);
  track_out = track;
  return R(msg::LoadedTrack{std::move(track), std::move(peaks), std::move(loudness), std::move(meta)});
}

// Converts one file; false when it cannot be decoded or exported.
bool convert_one(const std::filesystem::path& file, const std::filesystem::path& target_dir,
                 const Settings& settings, const std::atomic<bool>* cancel) {
  const std::string stem = split_loaded_file_name(file.string());
  auto decoded = decode_file(file.string(), [cancel] { return cancel != nullptr && cancel->load(); });
  if (!decoded) return false;
  const DecodedTrack& track = *decoded;
  return export_to_new_file(track, 0, track.frames(), settings, target_dir.string(), stem, cancel).ok();
}

// A worker on a thread of its own, below the UI's priority.
template <typename Job>
bool start_detached(void (*body)(Job) noexcept, Job job) {
  try {
    std::thread([body](Job j) noexcept {
      set_worker_priority();
      body(std::move(j));
    }, std::move(job)).detach();
    return true;
  } catch (...) {
    return false;
  }
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void LoadTracker::begin(std::uint64_t gen, const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  gen_.store(gen, std::memory_order_relaxed);
  path_ = path;
  in_flight_ = true;
  reading_.store(true, std::memory_order_relaxed);
  beat_ns_.store(steady_ns(), std::memory_order_relaxed);
  track_.reset();
  analysis_.reset();
}

void LoadTracker::beat(std::uint64_t gen) {
  if (is_current(gen)) beat_ns_.store(steady_ns(), std::memory_order_relaxed);
}

void LoadTracker::reading(std::uint64_t gen, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!is_current(gen)) return;
  beat_ns_.store(steady_ns(), std::memory_order_relaxed);
  reading_.store(on, std::memory_order_relaxed);
}

void LoadTracker::decoded(std::uint64_t gen, const DecodedTrackPtr& track) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (is_current(gen)) track_ = track;
}

void LoadTracker::analysed(std::uint64_t gen, const Analysis& analysis) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (is_current(gen)) analysis_ = analysis;
}

void LoadTracker::finished(std::uint64_t gen) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!is_current(gen)) return;
    in_flight_ = false;
  }
  idle_.notify_all();
}

bool LoadTracker::stuck() const {
  return reading_.load(std::memory_order_relaxed) &&
         steady_ns() - beat_ns_.load(std::memory_order_relaxed) >=
             std::chrono::duration_cast<std::chrono::nanoseconds>(kStuckAfter).count();
}

bool LoadTracker::loading(const std::filesystem::path& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_flight_ && path_ == path && !stuck();
}

bool LoadTracker::wait_idle(const std::function<bool()>& give_up) const {
  std::unique_lock<std::mutex> lock(mutex_);
  while (in_flight_ && !stuck()) {
    if (give_up()) return false;
    idle_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

LoadTracker::Left LoadTracker::left_of(const std::filesystem::path& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path_ != path) return {};
  if (analysis_) return {analysis_, nullptr};
  return {std::nullopt, track_.lock()};
}

void load_worker(LoadJob job) noexcept {
  // However the loader ends, the background analysis may go on. A load
  // that nobody wants any more leaves the freed heap to the load that
  // replaced it, which gives it back when it ends: giving it back holds the
  // heap's locks for tens of milliseconds, which the newest load's first
  // steps would wait for.
  struct Finished {
    LoadTracker* tracker;
    std::uint64_t gen;
    ~Finished() {
      const bool wanted = tracker == nullptr || tracker->is_current(gen);
      if (tracker) tracker->finished(gen);
      if (wanted) give_back_freed_heap();
    }
  } finished{job.tracker.get(), job.gen};
  try {
    LoadTracker* tracker = job.tracker.get();
    const std::function<bool()> stale = [tracker, gen = job.gen] {
      if (tracker == nullptr) return false;
      tracker->beat(gen);
      return !tracker->is_current(gen);
    };
    DecodedTrackPtr track;
    msg::Loaded first{job.gen, job.path};
    try {
      auto result = load_track(job, stale, track);
      if (!result) return;
      first.result = std::move(*result);
    } catch (...) {
      track.reset();
      if (stale()) return;
      first.result = Result<msg::LoadedTrack>::failure(current_exception_text());
    }
    (void)send(job.tx, std::move(first));
    repaint(job.repaint);
    if (!track) return;

    // Key and tempo only while this is still the load the UI wants.
    std::optional<Analysis> analysis =
        analyze_file(samples_of(*track), track->channels, track->sample_rate, stale);
    track.reset();
    if (!analysis) return;
    if (job.tracker) job.tracker->analysed(job.gen, *analysis);
    (void)send(job.tx, msg::LoadedAnalysis{job.gen, std::move(*analysis)});
    repaint(job.repaint);
  } catch (...) {
  }
}

void metadata_worker(MetadataJob job, ScanLimits limits) noexcept {
  try {
    // Held by every thread of the scan: one left behind may outlive this call.
    auto shared = std::make_shared<MetadataJob>(std::move(job));
    (void)scan_in_turns(
        shared->paths.size(),
        [shared](std::size_t i, ScanTurn&) {
          const std::filesystem::path& path = shared->paths[i];
          std::optional<TrackMeta> meta;
          try {
            auto r = read_track_meta(path.string());
            if (r) meta = std::move(*r);
          } catch (...) {
          }
          // Tags that come late (the scan went on meanwhile) are still sent.
          if (!meta) return true;
          if (!send(shared->tx, msg::Metadata{shared->gen, path, std::move(*meta)})) return false;
          repaint(shared->repaint);
          return true;
        },
        {}, limits);
  } catch (...) {
  }
}

void analysis_worker(AnalysisJob job, ScanLimits limits) noexcept {
  try {
    auto shared = std::make_shared<AnalysisJob>(std::move(job));
    const auto folder_stale = [shared] {
      return shared->shared_gen && shared->shared_gen->load(std::memory_order_relaxed) != shared->gen;
    };
    (void)scan_in_turns(
        shared->paths.size(),
        [shared, folder_stale](std::size_t i, ScanTurn& turn) {
          // Its decodes' ranges come after every load's work.
          WorkPool::Scope background(WorkPriority{WorkPool::kBackgroundRank, false});
          const std::filesystem::path& path = shared->paths[i];
          LoadTracker* loads = shared->loads.get();
          const auto dropped = [&] { return folder_stale() || turn.left_behind(); };
          std::optional<Analysis> analysis;
          // Tried again when a load of this very file begins during its decode.
          for (bool again = true; again;) {
            again = false;
            if (dropped()) return !folder_stale();
            if (loads != nullptr) {
              ScanTurn::OffFile waiting(turn);
              if (!loads->wait_idle(folder_stale)) return false;
            }
            LoadTracker::Left left = loads != nullptr ? loads->left_of(path) : LoadTracker::Left{};
            if (left.analysis) {
              analysis = std::move(left.analysis);
              break;
            }
            DecodedTrackPtr track = std::move(left.track);
            if (!track) {
              const std::function<bool()> stop = [&] {
                turn.beat();
                if (dropped()) return true;
                again = loads != nullptr && loads->loading(path);
                return again;
              };
              try {
                auto r = decode_file_one_thread(path.string(), stop);
                if (r) track = std::make_shared<const DecodedTrack>(std::move(*r));
              } catch (...) {
                // Too large or otherwise undecodable: skipped like a decode error.
              }
              if (dropped()) return !folder_stale();
              if (again || !track) continue;
            }
            ScanTurn::OffFile computing(turn);
            analysis = analyze_file(samples_of(*track), track->channels, track->sample_rate);
          }
          give_back_freed_heap();
          if (!analysis || dropped()) return !folder_stale();
          if (!send(shared->tx, msg::FolderAnalysis{shared->gen, path, std::move(*analysis)})) return false;
          repaint(shared->repaint);
          return true;
        },
        folder_stale, limits);
  } catch (...) {
  }
}

void ConvertStop::finished() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  cv_.notify_all();
}

bool ConvertStop::wait_finished(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return finished_; });
}

void convert_worker(ConvertJob job) noexcept {
  struct Finished {
    ConvertStop* stop;
    ~Finished() {
      if (stop) stop->finished();
    }
  } finished{job.stop.get()};
  const std::atomic<bool>* cancel = job.stop ? &job.stop->flag() : nullptr;
  const auto stopped = [cancel] { return cancel != nullptr && cancel->load(); };
  WorkPool::Scope background(WorkPriority{WorkPool::kBackgroundRank, false});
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
      if (stopped()) return;
      bool ok = false;
      try {
        ok = convert_one(job.files[n - 1], job.target_dir, settings, cancel);
      } catch (...) {
        ok = false;
      }
      if (stopped()) return;  // the file it stopped in counts for nothing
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

bool start_load_worker(LoadJob job) {
  // A thread of its own: a file that never answers holds only that one.
  // Its work on the pool ranks ahead of that of every earlier load, so its
  // decode starts at once even while stale loads still have work there.
  const WorkPriority priority{WorkPool::newest_rank(), false};
  auto shared = std::make_shared<LoadJob>(std::move(job));
  return run_on_own_thread([shared, priority]() noexcept {
    WorkPool::Scope scope(priority);
    load_worker(std::move(*shared));
  });
}
// The scans wait for their turns' threads, which read the files; they too
// take a parked thread, so that opening a folder starts none on the UI's.
bool start_metadata_worker(MetadataJob job) {
  auto shared = std::make_shared<MetadataJob>(std::move(job));
  return run_on_own_thread([shared]() noexcept { metadata_worker(std::move(*shared)); });
}
bool start_analysis_worker(AnalysisJob job) {
  auto shared = std::make_shared<AnalysisJob>(std::move(job));
  return run_on_own_thread([shared]() noexcept { analysis_worker(std::move(*shared)); });
}
bool start_convert_worker(ConvertJob job) { return start_detached(&convert_worker, std::move(job)); }
bool start_update_check_worker(UpdateCheckJob job) {
  return start_detached(&update_check_worker, std::move(job));
}
bool start_download_worker(DownloadJob job) { return start_detached(&download_worker, std::move(job)); }

}  // namespace qd
