// The background workers and the messages they send to the UI thread.
//
// Each job runs on a plain detached thread, gets its inputs by value and
// reports only through its sending end of the UI channel; after every
// message it asks the window for a repaint so that an idle UI wakes up and
// drains the channel. No exception ever leaves a worker body.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "analysis/analysis.h"
#include "decode/decoder.h"
#include "decode/metadata.h"
#include "loudness/loudness.h"
#include "settings/settings.h"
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

// ---- job records ---------------------------------------------------------

struct LoadJob {
  std::filesystem::path path;
  std::uint64_t gen = 0;
  UiSender tx;
  RepaintHandlePtr repaint;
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
};

struct ConvertJob {
  std::vector<std::filesystem::path> files;
  std::filesystem::path target_dir;
  Settings settings;  // fade_ms is not used: whole files are converted without fades
  UiSender tx;
  RepaintHandlePtr repaint;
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
// then LoadedAnalysis (key and tempo) when the file could be decoded.
void load_worker(LoadJob job) noexcept;
// Sends Metadata for each path whose tags can be read, in list order; stops
// when the UI is gone.
void metadata_worker(MetadataJob job) noexcept;
// Sends FolderAnalysis for each path that decodes, in list order; stops when
// the shared folder generation moves away from the job's (checked before
// each decode and before each analysis) or when the UI is gone.
void analysis_worker(AnalysisJob job) noexcept;
// Converts the files one after another into the target folder under free
// names; sends ConvertProgress after each file, the last one finished.
void convert_worker(ConvertJob job) noexcept;
// Sends UpdateChecked with the result of check_for_update.
void update_check_worker(UpdateCheckJob job) noexcept;
// Sends Downloaded with the result of download_installer.
void download_worker(DownloadJob job) noexcept;

// ---- starting a worker on its own detached thread -------------------------
// Each gives false when the system refuses a new thread; the job is then
// dropped without any message.

bool start_load_worker(LoadJob job);
bool start_metadata_worker(MetadataJob job);
bool start_analysis_worker(AnalysisJob job);
bool start_convert_worker(ConvertJob job);
bool start_update_check_worker(UpdateCheckJob job);
bool start_download_worker(DownloadJob job);

}  // namespace qd
