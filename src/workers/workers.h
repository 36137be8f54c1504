// The background workers and the messages they send to the UI thread.
//
// Each job gets its inputs by value and reports only through its sending end
// of the UI channel; after every message it asks the window for a repaint so
// that an idle UI wakes up and drains the channel. No exception ever leaves
// a worker body.
//
// Where jobs run: whatever may block on a file system (opening, probing,
// reading tags and packets) runs on threads of its own, never on the work
// pool's threads, which only compute. A file load is a thread of its own
// (run_on_own_thread); its decoding ranges and loudness filters are work
// of the pool. The metadata scan and the folder's analysis go through
// their files in turns (scan_in_turns): a file that blocks its reader for
// good is left to that thread, and the next files go on. The other jobs
// (conversions, the update check and download) are each a detached thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "analysis/analysis.h"
#include "decode/decoder.h"
#include "decode/metadata.h"
#include "loudness/loudness.h"
#include "settings/settings.h"
#include "system/scan_turns.h"
#include "text/result.h"
#include "update/update.h"
#include "workers/channel.h"

namespace qd {

// Asks the main window to run a frame soon. Called from worker threads; an
// implementation must be thread-safe and harmless once the window is gone
// (workers may outlive it).
struct RepaintHandle {
  virtual ~RepaintHandle() = default;
  virtual void request_repaint() noexcept = 0;
};
using RepaintHandlePtr = std::shared_ptr<RepaintHandle>;

namespace msg {

// What the loader gives for a file it could decode. The track, overview and
// loudness are shared read-only with the UI, the engine and later workers.
struct LoadedTrack {
  DecodedTrackPtr track;
  WavePeaksPtr peaks;
  LoudnessResultPtr loudness;
  std::optional<TrackMeta> meta;  // absent when the tags could not be read
};

struct Loaded {
  std::uint64_t gen = 0;  // load generation
  std::filesystem::path path;  // as requested
  Result<LoadedTrack> result = Result<LoadedTrack>::failure({});  // or the error text
};

struct LoadedAnalysis {
  std::uint64_t gen = 0;  // load generation
  Analysis analysis;
};

struct FolderAnalysis {
  std::uint64_t gen = 0;  // folder generation
  std::filesystem::path path;
  Analysis analysis;
};

struct Metadata {
  std::uint64_t gen = 0;  // folder generation
  std::filesystem::path path;
  TrackMeta meta;
};

struct ConvertProgress {
  std::uint64_t done = 0;    // converted and failed files together
  std::uint64_t failed = 0;
  bool finished = false;
  bool operator==(const ConvertProgress&) const = default;
};

struct UpdateChecked {
  bool manual = false;  // the user asked for the check
  // An error text, no newer version (empty optional), or the newer release.
  Result<std::optional<Release>> result = Result<std::optional<Release>>::failure({});
};

struct Downloaded {
  Result<std::string> result = Result<std::string>::failure({});  // verified installer path, or the error
};

}  // namespace msg

// One message from a worker to the UI; the alternatives in this order.
using UiMsg = std::variant<msg::Loaded, msg::LoadedAnalysis, msg::FolderAnalysis, msg::Metadata,
                           msg::ConvertProgress, msg::UpdateChecked, msg::Downloaded>;
using UiSender = Sender<UiMsg>;
using UiReceiver = Receiver<UiMsg>;

inline std::pair<UiSender, UiReceiver> make_ui_channel() { return make_channel<UiMsg>(); }

// ---- the load in flight -----------------------------------------------------

// The file load the UI wants now, shared by the UI, the loaders and the
// background analysis. The UI moves the generation on with every load; a
// loader whose generation is no longer the current one stops at its next
// check and frees what it holds. The background analysis waits while a load
// is under way (decoding beside it would double the memory and slow the load
// the user waits for), unless that load is stuck on its file, and takes the
// track or the analysis that the last load left instead of decoding that
// file a second time. Thread-safe.
class LoadTracker {
 public:
  // A load that reads its file without progress for this long counts as
  // stuck (a file system that stopped answering).
  static constexpr std::chrono::milliseconds kStuckAfter{2000};

  // UI: the load of `path` with generation `gen` begins (replacing any).
  void begin(std::uint64_t gen, const std::filesystem::path& path);
  // Whether `gen` is still the load the UI wants.
  bool is_current(std::uint64_t gen) const {
    return gen_.load(std::memory_order_relaxed) == gen;
  }
  // Loader of `gen`: progress (a packet, a step). Cheap.
  void beat(std::uint64_t gen);
  // Loader of `gen`: it reads its file from now on (true; a load begins so)
  // or only computes (false).
  void reading(std::uint64_t gen, bool on);
  // Loader of `gen`: the file is decoded; kept only while somebody else
  // holds the track (the UI and the engine, once it is accepted).
  void decoded(std::uint64_t gen, const DecodedTrackPtr& track);
  // Loader of `gen`: its key and tempo.
  void analysed(std::uint64_t gen, const Analysis& analysis);
  // Loader of `gen` ends, whatever the reason. Also the UI, when the
  // loader's thread could not be started.
  void finished(std::uint64_t gen);

  // Whether the load under way (if any) is of `path` and not stuck.
  bool loading(const std::filesystem::path& path) const;
  // Waits until no load is under way, or the one under way is stuck; false
  // when `give_up` turned true first (asked every 50 ms).
  bool wait_idle(const std::function<bool()>& give_up) const;
  // What the last load left of `path`: its analysis when the loader got that
  // far, else its decoded track while it is still held; both empty when the
  // last load was of another file.
  struct Left {
    std::optional<Analysis> analysis;
    DecodedTrackPtr track;
  };
  Left left_of(const std::filesystem::path& path) const;

 private:
  // The current load reads its file and made no progress for kStuckAfter.
  bool stuck() const;

  std::atomic<std::uint64_t> gen_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  std::filesystem::path path_;  // of the current load
  bool in_flight_ = false;
  std::atomic<bool> reading_{false};       // the current load reads its file
  std::atomic<std::int64_t> beat_ns_{0};  // its last progress, steady clock
  std::weak_ptr<const DecodedTrack> track_;
  std::optional<Analysis> analysis_;
};
using LoadTrackerPtr = std::shared_ptr<LoadTracker>;

// ---- job records ---------------------------------------------------------

struct LoadJob {
  std::filesystem::path path;
  std::uint64_t gen = 0;
  UiSender tx;
  RepaintHandlePtr repaint;
  // The UI's current load; without it the loader never counts as stale.
  LoadTrackerPtr tracker;
};

struct MetadataJob {
  std::vector<std::filesystem::path> paths;
  std::uint64_t gen = 0;
  UiSender tx;
  RepaintHandlePtr repaint;
};

using SharedFolderGen = std::shared_ptr<std::atomic<std::uint64_t>>;

struct AnalysisJob {
  std::vector<std::filesystem::path> paths;
  SharedFolderGen shared_gen;  // the UI's current folder generation
  std::uint64_t gen = 0;       // the generation this job belongs to
  UiSender tx;
  RepaintHandlePtr repaint;
  // The UI's file loads, to keep out of their way; may be empty.
  LoadTrackerPtr loads;
};

// Lets the window stop a running conversion and wait until it has stopped.
class ConvertStop {
 public:
  // Asks the conversion to stop: before its next file, or within a file at
  // the next block of decoding or exporting, whose output is then removed.
  void request() noexcept { flag_.store(true); }
  const std::atomic<bool>& flag() const noexcept { return flag_; }
  // Called by the worker once it is over, however it ends.
  void finished() noexcept;
  // Waits until finished() or until `limit` has passed; true when finished.
  bool wait_finished(std::chrono::milliseconds limit);

 private:
  std::atomic<bool> flag_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
};
using ConvertStopPtr = std::shared_ptr<ConvertStop>;

struct ConvertJob {
  std::vector<std::filesystem::path> files;
  std::filesystem::path target_dir;
  Settings settings;  // fade_ms is not used: whole files are converted without fades
  UiSender tx;
  RepaintHandlePtr repaint;
  ConvertStopPtr stop;  // may be empty
};

struct UpdateCheckJob {
  bool manual = false;
  UiSender tx;
  RepaintHandlePtr repaint;
};

struct DownloadJob {
  Release release;
  UiSender tx;
  RepaintHandlePtr repaint;
};

// ---- worker bodies (run on the calling thread; never throw) ---------------

// Sends Loaded (decoded track, overview, loudness, tags; or the error text),
// then LoadedAnalysis (key and tempo) when the file could be decoded. Stops
// without a further message as soon as its load is no longer the current
// one (checked between decoded packets and before every later step).
void load_worker(LoadJob job) noexcept;
// Sends Metadata for each path whose tags can be read, in list order; stops
// when the UI is gone. A file whose tags do not come within the limits'
// time is left behind: the scan goes on with the next file, and its tags
// are sent whenever they come.
void metadata_worker(MetadataJob job, ScanLimits limits = {}) noexcept;
// Sends FolderAnalysis for each path that decodes, in list order; stops when
// the shared folder generation moves away from the job's (checked before,
// during and after each decode) or when the UI is gone. Never decodes while
// a file load is under way (unless that load is stuck); the file that the
// last load decoded is not decoded again. A file whose decode makes no
// progress within the limits' time is left behind and gets no analysis.
void analysis_worker(AnalysisJob job, ScanLimits limits = {}) noexcept;
// Converts the files one after another into the target folder under free
// names; sends ConvertProgress after each file, the last one finished. Once
// the job's stop is requested it ends without a further message, leaving
// no part of the file it was working on.
void convert_worker(ConvertJob job) noexcept;
// Sends UpdateChecked with the result of check_for_update.
void update_check_worker(UpdateCheckJob job) noexcept;
// Sends Downloaded with the result of download_installer.
void download_worker(DownloadJob job) noexcept;

// ---- starting a worker on a thread of its own -----------------------------
// Each gives false when the system refuses a new thread; the job is then
// dropped without any message. Workers run below the UI's priority.

// A load's work on the pool ranks ahead of that of every earlier load.
bool start_load_worker(LoadJob job);
bool start_metadata_worker(MetadataJob job);
bool start_analysis_worker(AnalysisJob job);
bool start_convert_worker(ConvertJob job);
bool start_update_check_worker(UpdateCheckJob job);
bool start_download_worker(DownloadJob job);

}  // namespace qd
