// The application object: every piece of user-interface state, owned by the
// UI thread. Panels and dialogs are functions over it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "analysis/analysis.h"
#include "app/window.h"
#include "config/background_save.h"
#include "config/config.h"
#include "decode/decoder.h"
#include "decode/metadata.h"
#include "engine/engine.h"
#include "filelist/columns.h"
#include "filelist/file_entry.h"
#include "loudness/loudness.h"
#include "platform/folder_picker.h"
#include "update/update.h"
#include "workers/workers.h"

namespace qd {

using Clock = std::chrono::steady_clock;

// The file whose track the engine holds, replaced whole by each accepted load.
struct LoadedFile {
  std::optional<TrackMeta> meta;
  std::filesystem::path path;
  DecodedTrackPtr track;
  WavePeaksPtr peaks;
  LoudnessResultPtr loudness;
  std::uint64_t size = 0;
};

// The loudness of the selection, measured when its bounds change.
struct SelectionLoudness {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<LoudnessResult> result;
};

enum class BrowserTab { Browser, Favorites, History };
enum class CentralTab { FileList, ExportSlicing, Settings };

// The selected stretch of the track, which is also the loop range.
struct Selection {
  bool active = false;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool dragging = false;
  double anchor = 0.0;
};

// The visible stretch of the waveform.
struct WaveView {
  double view_start = 0.0;
  double view_span = 1.0;
};

// One pixel column of a waveform lane: the smallest and largest value of its
// frames (`any` false when it has none).
struct WaveColumn {
  float min = 0.0f;
  float max = 0.0f;
  bool any = false;
};

// The waveform's columns as last drawn, kept while the track, the view and
// the panel's width stay those they were made for.
struct WaveColumns {
  std::weak_ptr<const DecodedTrack> track;
  std::weak_ptr<const WavePeaks> peaks;
  double view_start = 0.0;
  double view_span = 0.0;
  double width = 0.0;
  std::vector<std::vector<WaveColumn>> lanes;
};

// The values behind the level bars.
struct MeterState {
  float level_l = -120.0f, level_r = -120.0f;
  float hold_l = -120.0f, hold_r = -120.0f;
  float max_peak = -120.0f;
  bool clip = false;
  Clock::time_point hold_since_l{}, hold_since_r{}, last_frame{};

  void reset_peaks() {
    hold_l = hold_r = max_peak = -120.0f;
    clip = false;
  }
};

struct SpectrumState {
  std::vector<float> bands;   // displayed dB level of each band
  std::vector<float> window;  // the analysis window
  std::vector<float> re, im;  // scratch reused from frame to frame
};

struct ConvertDialogState {
  std::optional<std::vector<std::filesystem::path>> files;  // open while present
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  bool running = false;
  bool finished = false;
};

// What the folder dialog was opened for: choosing the target folder, or an
// export or a conversion that waits for its first target folder. Carried out
// in the frame that takes the dialog's answer.
enum class FolderRequest { TargetFolder, ExportSelection, ExportSlices, StartConversion };

struct UpdateState {
  enum class Kind { Idle, Checking, Downloading, Failed } kind = Kind::Idle;
  std::string error;  // with Failed
  static UpdateState failed(std::string e) { return UpdateState{Kind::Failed, std::move(e)}; }
};

struct FolderTree {
  std::map<std::filesystem::path, std::vector<std::filesystem::path>> children;
  std::set<std::filesystem::path> expanded;
  // A folder opened from outside the tree, kept in view until the user
  // scrolls or clicks (the panel may still change its height meanwhile, as
  // the window takes its size at start), and the tree height it was last
  // placed for.
  std::optional<std::filesystem::path> keep_in_view;
  float kept_for_height = -1.0f;
};

struct StartImage {
  ImTextureID texture = nullptr;
  std::array<float, 2> size{0.0f, 0.0f};
};

struct App {
  // Communication and playback.
  UiSender tx;
  UiReceiver rx;
  RepaintHandlePtr repaint;  // for workers; safe after the window is gone
  std::unique_ptr<AudioOutputService> audio_out;  // outlives the engine
  std::unique_ptr<Engine> engine;
  std::optional<LoadedFile> loaded;
  std::optional<Analysis> loaded_analysis;
  std::uint64_t load_gen = 0;
  // The current load as the loaders and the background analysis see it.
  LoadTrackerPtr load_tracker = std::make_shared<LoadTracker>();
  std::optional<std::filesystem::path> loading_path;
  std::optional<std::string> load_error;
  float pitch = 0.0f;  // semitones

  // Configuration and persistence.
  Config config;
  // The record as this window last read or wrote config.json, and its text.
  Config saved_config;
  std::string saved_config_json;
  // Files loaded since (oldest first), in their order.
  std::vector<std::filesystem::path> loaded_since_save;
  Clock::time_point config_checked_at{};
  // The settings save at work on its own thread, and what it writes: the
  // record and its text, and how many of loaded_since_save it carries.
  struct ConfigSaveJob {
    Config now;
    std::string text;
    std::size_t loaded = 0;
    std::filesystem::path file;
  };
  BackgroundSave<SaveOutcome> config_saving;
  std::optional<ConfigSaveJob> config_job;
  // Changes not yet in the file, as of the last check.
  bool config_pending = false;
  // At start, changes of windows that closed before they could save them
  // were found beside config.json (see keep_pending): the first save
  // writes them even when this window changed nothing.
  bool config_pending_files = false;
  // After failed saves: no new attempt before this.
  Clock::time_point config_retry_at{};
  unsigned config_failures = 0;
  // The status line said that saves go without a lock (once per run).
  bool told_saved_unlocked = false;
  AnalysisCache cache;
  Clock::time_point cache_saved_at{};
  // The analysis cache save at work on its own thread.
  struct CacheSaveResult {
    SaveOutcome outcome = SaveOutcome::Failed;
    CacheEntries merged;
    std::filesystem::path file;
  };
  BackgroundSave<CacheSaveResult> cache_saving;
  // Work for the desktop that waits for the disk or another program (the
  // licence files, the desktop registration), on a thread of its own, one
  // job at a time in the order asked: what it reports, and a file it wrote
  // for the UI thread to open.
  struct DesktopResult {
    std::optional<std::string> status;
    std::optional<std::filesystem::path> open;
  };
  BackgroundSave<DesktopResult> desktop_work;
  std::deque<std::function<DesktopResult()>> desktop_queue;
  // Exports of the selection and of slices: rendered, flushed to the disk
  // and named on threads of their own, one after the other in the order
  // asked, so that the window never waits for the disk; each gives the
  // status line's text for when its files are complete.
  BackgroundQueue<std::string> exports;

  // Folder and file list.
  std::filesystem::path folder;
  std::vector<FileEntry> entries;
  // Row of each path text, for the worker results' lookups; rebuilt on
  // first use after the list was re-listed or re-sorted.
  mutable std::unordered_map<std::string, std::size_t> row_index;
  mutable bool row_index_valid = false;
  // Counts every change of `entries` (listing, sorting, a row's tags or
  // analysis); what the table derives from all rows is kept until it moves.
  std::uint64_t entries_version = 0;
  struct ListCache {
    std::uint64_t version = ~std::uint64_t{0};
    std::string filter;
    std::vector<std::size_t> rows;  // the filtered rows
    std::uint64_t columns_version = ~std::uint64_t{0};
    std::vector<std::string> col_hidden;
    std::array<bool, kColumnCount> visible{};
  };
  mutable ListCache list_cache;
  std::string filter;
  std::set<std::size_t> selected;
  std::optional<std::size_t> cursor;
  std::uint64_t folder_gen = 0;
  SharedFolderGen shared_folder_gen = std::make_shared<std::atomic<std::uint64_t>>(0);
  FolderTree tree;
  std::optional<std::filesystem::path> reveal_folder;
  BrowserTab browser_tab = BrowserTab::Browser;
  CentralTab central_tab = CentralTab::FileList;

  // Track views and tools.
  Selection selection;
  WaveView view;
  WaveColumns wave_columns;
  std::vector<std::uint64_t> markers;
  float auto_marker_sensitivity = 0.5f;
  SelectionLoudness sel_loudness;
  MeterState meter;
  SpectrumState spectrum;

  // Windows and status.
  std::string status;
  ConvertDialogState convert;
  // The running (or last) conversion's stop, asked for when the window closes.
  ConvertStopPtr convert_stop;
  // The desktop's folder dialog is another program: it is waited for on a
  // thread of its own, never on the UI thread. `folder_request` is what its
  // answer is for, set exactly while it is open. Meanwhile the window takes
  // no input of its own (a modal notice covers it), and load results are
  // held back in `held_messages`, so that neither the loaded file nor its
  // selection and markers change under the request.
  BackgroundSave<PickedFolder> folder_dialog;
  std::optional<FolderRequest> folder_request;
  std::vector<UiMsg> held_messages;
  // The main window's X11 id, for the dialog to stay in front of it ("" when
  // unknown).
  std::string dialog_parent;
  std::optional<Release> update_release;
  UpdateState update_state;
  std::optional<std::string> whats_new_since;
  bool show_info = false;
  bool show_readme = false;
  bool show_update = false;
  // An installer was started: the window closes and the process ends.
  bool installer_started = false;
  bool geometry_applied = false;
  std::array<ImU32, 18> palette{};
  std::vector<StartImage> start_images;

  // This frame's input as our own event pump collected it (key presses by
  // keycode, wheel deltas with their magnitude), for the panel bodies.
  FrameInput frame_input;
  // The primary press that began the waveform's current hold completed a
  // double click (kept from the press to its release).
  bool wave_press_double = false;

  // Panel sizes: measured from content (header, status, transport) or
  // dragged by the user (wave, browser).
  struct PanelSizes {
    float header = 48.0f, status = 26.0f, transport = 40.0f;
    float wave = 250.0f, browser = 280.0f;
  } panels;

  App(const App&) = delete;
  App& operator=(const App&) = delete;
  App(UiSender tx, UiReceiver rx) : tx(std::move(tx)), rx(std::move(rx)) {}

  // Builds the application object in its fixed order. Never fails.
  static std::unique_ptr<App> create(const CreationContext& ctx,
                                     std::optional<std::filesystem::path> initial_path);
  // For tests: the same construction with a given audio output and without
  // a window (no textures, no fonts).
  static std::unique_ptr<App> create_with(AudioOutputService& audio, RepaintHandlePtr repaint,
                                          const CreationContext* ctx,
                                          std::optional<std::filesystem::path> initial_path);

  // The per-frame update.
  void update(FrameIo& io);

  // Starts a save of config.json on a worker when the record changed since
  // it was last saved (looked at most every 0.5 s unless forced), and takes
  // in the result of the save before. Never waits.
  void autosave_config(bool force);
  // Starts a save of the analysis cache on a worker when it changed and 6 s
  // passed since the last one began, and takes in the result of the save
  // before. Never waits.
  void autosave_cache();
  // Waits for the saves at work, then saves what is still unsaved (the
  // settings, and the cache when `cache_too`): another instance's lock is
  // waited for until `lock_deadline`, and nothing at all beyond `deadline`.
  // For the exit and the installer start.
  void finish_saves(Clock::time_point lock_deadline, Clock::time_point deadline, bool cache_too);
  // The same with the lock waited for until half a second before `deadline`.
  void finish_saves(Clock::time_point deadline, bool cache_too);
  // What finish_saves could not write (another instance held the lock
  // throughout, the disk did not answer): kept beside the files for the
  // next start or another window to write (keep_config_changes,
  // keep_cache_changes), waiting for nothing beyond `deadline`.
  void keep_unsaved(Clock::time_point deadline, bool cache_too);
  // Queues an export job (see exports); it starts at once when no other
  // runs. Never waits.
  void run_export(BackgroundQueue<std::string>::Work job);
  // Takes in what finished exports report and starts the next.
  void poll_exports();
  // Everything the process must finish before it ends (after the window
  // has gone): exports, then the saves, then what could not be saved is
  // kept for later. For the exit and the installer start.
  void finish_before_exit(bool cache_too);
  // Queues desktop work (see desktop_work); it starts at once when no other
  // runs. Never waits.
  void run_desktop_work(std::function<DesktopResult()> work);
  // Takes in what finished desktop work reports and starts the next.
  void poll_desktop_work();
  // Opens the folder dialog for `request` on a worker; false (and nothing
  // happens) while one is open already or when no thread can be had. Never
  // waits.
  bool ask_for_folder(FolderRequest request);
  // Takes the folder dialog's answer once it is there and carries out what
  // the dialog was opened for, on the state as it is now; then lets the
  // held-back load results in.
  void poll_folder_dialog();
  // Run once when the main window has closed and left the screen: stops
  // the sound and what the window had started, and finishes the rest
  // (finish_before_exit).
  void on_exit();

  // The track's frame count (0 without a loaded file).
  std::uint64_t loaded_frames() const;
};

// The meters' update, once per frame: takes the peaks the audio callback
// left, lets levels and holds fall, keeps the maximum and the clip flag, and
// asks for the next frame while anything is above -60 dB.
void MeterUpdate(App& app, FrameIo& io);

// The six logo renderings as textures, 32 to 192 pixels.
std::vector<StartImage> load_start_images(const CreationContext& ctx);

}  // namespace qd
