#include "app/app.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <system_error>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "app/app_entry.h"
#include "app/assets.h"
#include "app/bars.h"
#include "app/convert_dialog.h"
#include "app/export_options.h"
#include "app/export_tab.h"
#include "app/file_list_model.h"
#include "app/file_list_table.h"
#include "app/folder_model.h"
#include "app/fonts.h"
#include "app/panels.h"
#include "app/theme.h"
#include "app/update_windows.h"
#include "app/window.h"
#include "config/atomic_file.h"
#include "export/file_out.h"
#include "filelist/columns.h"
#include "i18n/i18n.h"
#include "platform/sdl_audio.h"
#include "text/text.h"

namespace qd {

namespace {

constexpr std::string_view kVersion = kRunningVersion;

// A float of seconds between two time points (0 when b is before a).
float seconds_between(Clock::time_point a, Clock::time_point b) {
  if (b < a) return 0.0f;
  return std::chrono::duration<float>(b - a).count();
}

float round_half_away(float v) { return std::round(v); }

}  // namespace

std::uint64_t App::loaded_frames() const {
  if (!loaded || !loaded->track) return 0;
  return loaded->track->frames();
}

std::vector<StartImage> load_start_images(const CreationContext& ctx) {
  std::vector<StartImage> out;
  if (!ctx.create_texture) return out;
  for (const auto& img : assets::logo_images()) {
    StartImage s;
    s.texture = ctx.create_texture(img.rgba, img.size, img.size);
    s.size = std::array<float, 2>{static_cast<float>(img.size), static_cast<float>(img.size)};
    out.push_back(s);
  }
  return out;
}

std::unique_ptr<App> App::create_with(AudioOutputService& audio, RepaintHandlePtr repaint,
                                      const CreationContext* ctx,
                                      std::optional<std::filesystem::path> initial_path) {
  // Temporary files that saves cut short by an earlier run left behind.
  if (const auto dir = config_dir()) remove_stale_temp_files(*dir, {kConfigFileName, kAnalysisCacheFileName});
  // 1. Configuration, 2. language. What windows that closed could not save
  // is kept beside the file: this window shows it at once, and its first
  // save writes it (another window's save may do so first).
  Config config = Config::load();
  bool pending_config = false;
  if (const auto file = config_path()) {
    const std::vector<PendingFile> pending = read_pending(*file);
    pending_config = !pending.empty();
    if (pending_config) config = fold_pending_config(std::move(config), pending);
  }
  // Exports cut short by an earlier run: every export goes into the export
  // folder, which is saved before the first file is written there.
  if (config.export_dir) remove_stale_exports(*config.export_dir);
  set_language(config.language);
  // 3. Fonts (the display font family comes with them), 4. theme.
  if (ctx != nullptr && ctx->imgui != nullptr) {
    install_fonts(ImGui::GetIO().Fonts);
    apply_theme(config.dark);
  }
  // 5. The message channel.
  auto [tx, rx] = make_ui_channel();
  auto app = std::make_unique<App>(std::move(tx), std::move(rx));
  app->repaint = std::move(repaint);
  if (ctx != nullptr) app->dialog_parent = ctx->x11_window;
  // 6. Start folder.
  const std::filesystem::path start_folder = choose_start_folder(config);
  // 7. One clock reading for every time point.
  const Clock::time_point now = Clock::now();
  app->config_checked_at = now;
  app->cache_saved_at = now;
  app->meter.hold_since_l = app->meter.hold_since_r = app->meter.last_frame = now;
  // 8. The engine, at the square of the volume setting.
  app->engine = std::make_unique<Engine>(audio);
  app->engine->set_volume(config.volume * config.volume);
  // 9. Snapshot of the configuration as loaded: what the saves compare with
  // to find this window's own changes.
  app->saved_config_json = config.to_json();
  app->saved_config = config;
  app->config_pending_files = pending_config;
  // 10. Palette, 11. logo textures.
  app->palette = theme_palette(config.dark);
  if (ctx != nullptr) app->start_images = load_start_images(*ctx);
  // 12. Analysis cache, 13. shared folder generation (0).
  app->cache = AnalysisCache::load();
  app->shared_folder_gen->store(0);
  // 14. The record.
  app->folder = start_folder;
  app->reveal_folder = start_folder;
  app->config = std::move(config);
  // 15. What's new.
  const std::string prev = app->config.last_seen_version;
  if (prev != kVersion) {
    if (!(prev.empty() && app->config.layout_version == 0)) app->whats_new_since = prev;
    app->config.last_seen_version = std::string(kVersion);
  }
  // 16.
  app->config.layout_version = 3;
  // 17. Automatic update check.
  if (app->config.check_updates) start_update_check(*app, false);
  // 18. The start folder.
  open_folder(*app, start_folder, app->repaint);
  // 19. The path from the command line.
  if (initial_path) {
    std::error_code ec;
    if (std::filesystem::is_directory(*initial_path, ec)) {
      open_folder(*app, *initial_path, app->repaint);
      app->reveal_folder = *initial_path;
    } else {
      navigate_to_file(*app, *initial_path, app->repaint);
    }
  }
  return app;
}

namespace {

// The window's repaint request, as the workers see it.
struct WindowRepaint final : RepaintHandle {
  explicit WindowRepaint(WindowWaker w) : waker(std::move(w)) {}
  void request_repaint() noexcept override { waker.request(); }
  WindowWaker waker;
};

}  // namespace

std::unique_ptr<App> App::create(const CreationContext& ctx,
                                 std::optional<std::filesystem::path> initial_path) {
  auto audio = std::make_unique<SdlAudioOutput>();
  auto app = create_with(*audio, std::make_shared<WindowRepaint>(ctx.repaint), &ctx,
                         std::move(initial_path));
  app->audio_out = std::move(audio);
  return app;
}

namespace {

// How long one save waits for the lock of another instance before it gives
// up and leaves the changes for the next attempt (on its worker: the UI
// thread never waits for it).
constexpr auto kSaveLockWait = std::chrono::seconds(2);
// After a failed settings save (not a busy lock): the first new attempt
// after 1 s, each further one waiting twice as long, up to 30 s.
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLongestRetry = std::chrono::seconds(30);
// The least time between the starts of two analysis cache saves.
constexpr auto kCacheSaveInterval = std::chrono::seconds(6);
// Once the window has gone, how long the process waits for another
// instance's lock before it keeps what it could not save for later
// (keep_unsaved): a lock held by a stopped instance must not keep the
// process for long.
constexpr auto kExitLockWait = std::chrono::seconds(2);
// How long the process waits for the writes it must finish (exports, saves
// in their flush) once the window has gone, before it ends all the same: a
// slow disk is waited for, one that does not answer at all is not.
constexpr auto kExitWorkLimit = std::chrono::seconds(30);
// How long keeping the unsaved changes may take after that.
constexpr auto kKeepWait = std::chrono::seconds(3);

// What a finished save wakes: the next frame takes in its result.
std::function<void()> waker(const RepaintHandlePtr& repaint) {
  return [repaint] {
    if (repaint) repaint->request_repaint();
  };
}

// Where no lock file can be opened beside a settings file, windows open at
// the same time may overwrite each other's changes: said once per run, with
// the first lock file's name.
void tell_saved_unlocked(App& app, const std::filesystem::path& file) {
  if (app.told_saved_unlocked) return;
  app.told_saved_unlocked = true;
  app.status = fmt::format(
      fmt::runtime(tr("Ohne Sperre gespeichert: {} lässt sich nicht öffnen. Änderungen aus zwei gleichzeitig "
                      "offenen Fenstern können einander überschreiben.",
                      "Saved without a lock: {} cannot be opened. Changes from two windows open at the same time "
                      "may overwrite each other.")),
      text::utf8_lossy(lock_file_names(file).front().native()));
}

void finish_config_save(App& app, SaveOutcome outcome) {
  if (!app.config_job) return;
  App::ConfigSaveJob job = std::move(*app.config_job);
  app.config_job.reset();
  switch (outcome) {
    case SaveOutcome::SavedUnlocked:
      tell_saved_unlocked(app, job.file);
      [[fallthrough]];
    case SaveOutcome::Saved: {
      // The base of the next save's changes. Files loaded meanwhile stay.
      app.saved_config = std::move(job.now);
      app.saved_config_json = std::move(job.text);
      app.config_pending_files = false;  // folded in by this save
      const std::size_t n = std::min(job.loaded, app.loaded_since_save.size());
      app.loaded_since_save.erase(app.loaded_since_save.begin(), app.loaded_since_save.begin() + n);
      app.config_failures = 0;
      app.config_retry_at = {};
      break;
    }
    case SaveOutcome::Busy:
      // Another instance held the lock for the whole wait: the changes stay
      // and go with the next check.
      app.config_retry_at = {};
      break;
    case SaveOutcome::Failed: {
      const unsigned shift = std::min(app.config_failures, 5u);
      ++app.config_failures;
      app.config_retry_at = Clock::now() + std::min<Clock::duration>(kFirstRetry * (1u << shift), kLongestRetry);
      break;
    }
  }
}

// Starts a save of this window's changes on a worker; the lock of another
// instance is waited for there until `lock_deadline`.
void start_config_save(App& app, std::string text, Clock::time_point lock_deadline) {
  const std::optional<std::filesystem::path> file = config_path();
  App::ConfigSaveJob job{app.config, std::move(text), app.loaded_since_save.size(), file.value_or("")};
  if (!file) {
    // No settings folder: the program runs without saving its settings.
    app.config_job = std::move(job);
    finish_config_save(app, SaveOutcome::Saved);
    app.config_pending = false;
    return;
  }
  auto work = [file = *file, before = app.saved_config, now = app.config, loaded = app.loaded_since_save,
               lock_deadline](const std::atomic<bool>& stop) {
    return save_config_changes_to(file, before, now, loaded, SaveLimits{lock_deadline, &stop});
  };
  if (app.config_saving.start(std::move(work), waker(app.repaint))) {
    app.config_job = std::move(job);
  } else {
    // No thread to be had now: as a failed save, tried again later.
    app.config_job = std::move(job);
    finish_config_save(app, SaveOutcome::Failed);
  }
}

void finish_cache_save(App& app, App::CacheSaveResult result) {
  if (result.outcome == SaveOutcome::SavedUnlocked) tell_saved_unlocked(app, result.file);
  app.cache.end_save(result.outcome, std::move(result.merged));
}

void start_cache_save(App& app, Clock::time_point lock_deadline) {
  const std::optional<std::filesystem::path> file = analysis_cache_path();
  if (!file) {
    app.cache.dirty = false;  // nowhere to write
    return;
  }
  std::shared_ptr<const CacheChanges> changes;
  try {
    std::optional<CacheChanges> c = app.cache.begin_save();
    if (!c) return;
    changes = std::make_shared<const CacheChanges>(std::move(*c));
  } catch (...) {
    // Out of memory for the copies: the changes stay for a later save.
    if (app.cache.saving()) app.cache.end_save(SaveOutcome::Busy);
    return;
  }
  auto work = [file = *file, changes = std::move(changes), lock_deadline](const std::atomic<bool>& stop) {
    App::CacheSaveResult r;
    r.file = file;
    r.outcome = save_cache_changes(file, *changes, SaveLimits{lock_deadline, &stop}, &r.merged);
    return r;
  };
  if (!app.cache_saving.start(std::move(work), waker(app.repaint))) app.cache.end_save(SaveOutcome::Busy);
}

// Whether the settings, whose JSON text is `text`, hold changes of this
// window's own that are not in the file yet.
bool own_config_changes(const App& app, const std::string& text) {
  return !text.empty() && (text != app.saved_config_json || !app.loaded_since_save.empty());
}

// The settings' JSON text when it holds changes that are not in the file
// yet (this window's own, or those of closed windows found at start), else
// nothing.
std::optional<std::string> unsaved_config_text(App& app) {
  std::string text = app.config.to_json();
  app.config_pending = own_config_changes(app, text) || (!text.empty() && app.config_pending_files);
  if (!app.config_pending) return std::nullopt;
  return text;
}

}  // namespace

void App::autosave_config(bool force) {
  if (auto r = config_saving.take_if_done()) finish_config_save(*this, *r);
  const Clock::time_point now = Clock::now();
  if (!force && seconds_between(config_checked_at, now) < 0.5f) return;
  config_checked_at = now;
  std::optional<std::string> text = unsaved_config_text(*this);
  // Another window may save meanwhile: only this window's own changes go
  // into the file as it is then. One save at a time; what changes while it
  // is at work goes with the next.
  if (!text || config_saving.running()) return;
  if (!force && now < config_retry_at) return;
  start_config_save(*this, std::move(*text), now + kSaveLockWait);
}

void App::autosave_cache() {
  if (auto r = cache_saving.take_if_done()) finish_cache_save(*this, std::move(*r));
  const Clock::time_point now = Clock::now();
  if (!cache.dirty || cache_saving.running() || now - cache_saved_at < kCacheSaveInterval) return;
  cache_saved_at = now;
  start_cache_save(*this, now + kSaveLockWait);
}

void App::finish_saves(Clock::time_point deadline, bool cache_too) {
  // A lock wait ends a little before the deadline, so that the save can
  // still write and report before the wait for it ends.
  finish_saves(deadline - std::chrono::milliseconds(500), deadline, cache_too);
}

void App::finish_saves(Clock::time_point lock_deadline, Clock::time_point deadline, bool cache_too) {
  // The saves at work first: a later one must not overtake them.
  if (config_saving.running()) {
    if (auto r = config_saving.wait_until(deadline)) finish_config_save(*this, *r);
  }
  if (cache_too && cache_saving.running()) {
    if (auto r = cache_saving.wait_until(deadline)) finish_cache_save(*this, std::move(*r));
  }
  // Then what is still unsaved, both at once.
  if (!config_saving.running()) {
    config_checked_at = Clock::now();
    if (std::optional<std::string> text = unsaved_config_text(*this)) start_config_save(*this, std::move(*text), lock_deadline);
  }
  if (cache_too && !cache_saving.running() && cache.dirty) start_cache_save(*this, lock_deadline);
  if (config_saving.running()) {
    if (auto r = config_saving.wait_until(deadline)) finish_config_save(*this, *r);
  }
  if (cache_too && cache_saving.running()) {
    if (auto r = cache_saving.wait_until(deadline)) finish_cache_save(*this, std::move(*r));
  }
}

// How long closing waits for an open folder dialog to be closed.
constexpr auto kDialogCloseWait = std::chrono::seconds(2);

// How long closing waits for a running conversion to stop; what it leaves
// when it takes longer is removed at the next start.
constexpr auto kConvertStopWait = std::chrono::seconds(10);

void App::run_desktop_work(std::function<DesktopResult()> work) {
  desktop_queue.push_back(std::move(work));
  poll_desktop_work();
}

void App::poll_desktop_work() {
  if (auto r = desktop_work.take_if_done()) {
    if (r->status) status = std::move(*r->status);
    if (r->open) window_hooks().open(r->open->string());
  }
  if (desktop_work.running() || desktop_queue.empty()) return;
  std::function<DesktopResult()> next = std::move(desktop_queue.front());
  desktop_queue.pop_front();
  if (!desktop_work.start([next = std::move(next)](const std::atomic<bool>&) { return next(); }, waker(repaint))) {
    desktop_queue.clear();  // no thread to be had: the requests are dropped
  }
}

bool App::ask_for_folder(FolderRequest request) {
  // One dialog at a time: what the open one was asked for is still pending.
  if (folder_request || folder_dialog.running()) return false;
  auto work = [picker = folder_picker(), dialog = FolderDialog{folder_dialog_title(), dialog_parent}](
                  const std::atomic<bool>& stop) { return picker(dialog, stop); };
  // No thread to be had: as if the dialog had been cancelled.
  if (!folder_dialog.start(std::move(work), waker(repaint))) return false;
  folder_request = request;
  return true;
}

void App::keep_unsaved(Clock::time_point deadline, bool cache_too) {
  std::optional<std::pair<std::filesystem::path, ConfigChanges>> config_changes;
  if (const auto file = config_path()) {
    if (own_config_changes(*this, config.to_json()) || config_saving.running()) {
      config_changes.emplace(*file, ConfigChanges{saved_config, config, loaded_since_save});
    }
  }
  std::optional<std::pair<std::filesystem::path, CacheChanges>> cache_changes;
  if (cache_too) {
    if (const auto file = analysis_cache_path(); file && cache.unsaved()) {
      try {
        cache_changes.emplace(*file, cache.unsaved_changes());
      } catch (...) {
        // No memory for the copies: the analyses are computed again next time.
      }
    }
  }
  if (!config_changes && !cache_changes) return;
  // On a thread of its own: a disk that does not answer must not hold the
  // process beyond the deadline.
  BackgroundSave<bool> keeping;
  auto work = [config_changes = std::move(config_changes), cache_changes = std::move(cache_changes)](
                  const std::atomic<bool>&) {
    bool ok = true;
    if (config_changes) ok = keep_config_changes(config_changes->first, config_changes->second).ok() && ok;
    if (cache_changes) ok = keep_cache_changes(cache_changes->first, cache_changes->second).ok() && ok;
    return ok;
  };
  if (keeping.start(std::move(work), {})) (void)keeping.wait_until(deadline);
}

void App::run_export(BackgroundQueue<std::string>::Work job) {
  exports.push(std::move(job));
  poll_exports();
}

void App::poll_exports() {
  // An export that threw (nothing to say) leaves the status line as it is.
  if (std::optional<std::string> r = exports.poll(waker(repaint)); r && !r->empty()) status = std::move(*r);
}

void App::finish_before_exit(bool cache_too) {
  const Clock::time_point limit = Clock::now() + kExitWorkLimit;
  // Exports asked for before the close are finished, however the disk
  // takes its time.
  (void)exports.finish(limit, waker(repaint));
  const Clock::time_point now = Clock::now();
  finish_saves(std::min(now + kExitLockWait, limit), std::max(limit, now), cache_too);
  keep_unsaved(std::max(limit, Clock::now()) + kKeepWait, cache_too);
}

void App::on_exit() {
  // Closing silences the window at once.
  if (engine) engine->pause();
  // An open folder dialog goes with the window.
  if (folder_dialog.running()) {
    folder_dialog.request_stop();
    (void)folder_dialog.wait_until(Clock::now() + kDialogCloseWait);
  }
  // A conversion still running stops at its next block and removes its
  // partial output before the process ends.
  if (convert_stop) {
    convert_stop->request();
    convert_stop->wait_finished(kConvertStopWait);
  }
  // An installer started: it replaces this program, which ends as soon as
  // its settings are written; the analysis cache waits for the next run.
  finish_before_exit(!installer_started);
}

// ---------------------------------------------------------------------------
// The per-frame update.

namespace {

struct Arrivals {
  bool analysis = false;
  bool metadata = false;
};

void handle(App& app, msg::Loaded& m, Arrivals&) {
  if (m.gen != app.load_gen) return;
  app.loading_path.reset();
  if (!m.result) {
    app.loaded.reset();
    app.load_error = text::utf8_lossy(m.path.string()) + ": " + m.result.error();
    return;
  }
  msg::LoadedTrack& r = *m.result;
  app.loaded_analysis.reset();
  app.engine->load(r.track);
  const std::uint64_t frames = r.track ? r.track->frames() : 0;
  app.view.view_start = 0.0;
  app.view.view_span = static_cast<double>(std::max<std::uint64_t>(frames, 1));
  app.selection.active = false;
  app.sel_loudness = SelectionLoudness{};
  app.markers.clear();
  app.meter.reset_peaks();
  app.config.push_history(m.path);
  app.config.last_file = m.path;
  app.loaded_since_save.push_back(m.path);
  std::error_code ec;
  const auto size = std::filesystem::file_size(m.path, ec);
  app.loaded = LoadedFile{std::move(r.meta), m.path, r.track, r.peaks, r.loudness, ec ? 0 : size};
  app.engine->set_loop(app.config.looping, 0, 0);
  app.engine->set_speed(std::pow(2.0f, app.pitch / 12.0f));
  if (app.config.autoplay) app.engine->play();
}

// Gives the row of `path` its analysis and keeps it in the cache; a path
// that is no longer listed is dropped (and not cached).
void store_row_analysis(App& app, const std::filesystem::path& path, const Analysis& a, Arrivals& arrived) {
  if (auto idx = find_entry_by_path(app, path)) {
    FileEntry& e = app.entries[*idx];
    e.analysis = a;
    ++app.entries_version;
    arrived.analysis = true;
    app.cache.insert(e.path, e.size, e.mtime, a);
  }
}

void handle(App& app, msg::LoadedAnalysis& m, Arrivals& arrived) {
  if (m.gen != app.load_gen) return;
  app.loaded_analysis = m.analysis;
  if (app.loaded) store_row_analysis(app, app.loaded->path, m.analysis, arrived);
}

void handle(App& app, msg::FolderAnalysis& m, Arrivals& arrived) {
  if (m.gen == app.folder_gen) store_row_analysis(app, m.path, m.analysis, arrived);
}

void handle(App& app, msg::Metadata& m, Arrivals& arrived) {
  if (m.gen != app.folder_gen) return;
  if (auto idx = find_entry_by_path(app, m.path)) {
    app.entries[*idx].meta = std::move(m.meta);
    collect_row_glyphs(app.entries[*idx]);
    ++app.entries_version;
    arrived.metadata = true;
  }
}

void handle(App& app, msg::ConvertProgress& m, Arrivals&) {
  if (app.convert.files) {
    app.convert.done = m.done;
    app.convert.failed = m.failed;
    app.convert.finished = m.finished;
    if (m.finished) app.convert.running = false;
  } else if (!m.finished) {
    return;
  }
  if (m.finished) {
    app.status = fmt::format(fmt::runtime(tr("Konvertierung fertig: {} ok, {} Fehler", "Conversion finished: {} ok, {} errors")),
                             m.done - m.failed, m.failed);
  }
}

void handle(App& app, msg::UpdateChecked& m, Arrivals&) {
  // A download started meanwhile keeps its state: the check's result must
  // not bring back the install button while the installer is on its way.
  const bool downloading = app.update_state.kind == UpdateState::Kind::Downloading;
  if (!downloading) app.update_state = UpdateState{};
  if (!m.result) {
    if (m.manual) {
      if (!downloading) app.update_state = UpdateState::failed(m.result.error());
      app.status = fmt::format(fmt::runtime(tr("Update-Prüfung fehlgeschlagen: {}", "Update check failed: {}")), m.result.error());
    }
    return;
  }
  if (!m.result->has_value()) {
    app.update_release.reset();
    if (m.manual) {
      app.status = fmt::format(fmt::runtime(tr("quillendrift {} ist aktuell.", "quillendrift {} is up to date.")), kVersion);
    }
    return;
  }
  const Release& r = **m.result;
  app.status = fmt::format(fmt::runtime(tr("Neue Version {} verfügbar.", "New version {} available.")), r.version);
  if (m.manual || r.version != app.config.skip_version) app.show_update = true;
  app.update_release = r;
}

void handle(App& app, msg::Downloaded& m, Arrivals&) {
  if (!m.result) {
    app.update_state = UpdateState::failed(m.result.error());
    return;
  }
  const std::string sha = app.update_release ? app.update_release->sha256 : std::string();
  if (auto started = launch_installer(*m.result, sha); !started) {
    app.update_state = UpdateState::failed(started.error());
    return;
  }
  // The window closes (it leaves the screen first), and the process ends.
  app.installer_started = true;
}

void drain_channel(App& app, Arrivals& arrived) {
  while (auto m = app.rx.try_recv()) {
    // While the folder dialog is open, the loaded file stays as the pending
    // request found it: its load results wait for the answer.
    if (app.folder_request &&
        (std::holds_alternative<msg::Loaded>(*m) || std::holds_alternative<msg::LoadedAnalysis>(*m))) {
      app.held_messages.push_back(std::move(*m));
      continue;
    }
    std::visit([&](auto& msg) { handle(app, msg, arrived); }, *m);
  }
}

void resort(App& app, const Arrivals& arrived) {
  const Column c = column_from_id(app.config.sort_col);
  if (column_id(c) != app.config.sort_col) return;  // not a column id: never re-sort
  const auto col = &c;
  if (arrived.analysis && (*col == Column::Key || *col == Column::Bpm)) sort_files(app);
  if (arrived.metadata && *col != Column::Name && *col != Column::Type && *col != Column::Size &&
      *col != Column::Modified) {
    sort_files(app);
  }
}

// Carries out what the folder dialog was opened for, now that it gave a
// folder; the state is as it is now, so each request checks again what it
// needs.
void carry_out(App& app, FolderRequest request) {
  switch (request) {
    case FolderRequest::TargetFolder:
      break;  // the folder is stored: that was all
    case FolderRequest::ExportSelection:
      export_selection(app);
      break;
    case FolderRequest::ExportSlices:
      export_slices(app);
      break;
    case FolderRequest::StartConversion:
      start_conversion(app);
      break;
  }
}

// Closes the menu in front (a context menu, the columns menu), as Escape
// does in every program; a modal dialog stays. Whether there was one.
bool close_front_menu() {
  if (ImGui::GetCurrentContext() == nullptr) return false;
  const ImGuiContext& g = *GImGui;
  if (g.OpenPopupStack.Size == 0) return false;
  const ImGuiWindow* front = g.OpenPopupStack.back().Window;
  if (front != nullptr && (front->Flags & ImGuiWindowFlags_Modal) != 0) return false;
  ImGui::ClosePopupToLevel(g.OpenPopupStack.Size - 1, true);
  return true;
}

// Every press acts, in the order of the presses. A run of arrow presses
// moves the selection as far as the presses go and loads only the row it
// ends on.
void shortcuts(App& app, const FrameInput& input) {
  const bool captured = ImGui::GetCurrentContext() != nullptr && ImGui::GetIO().WantTextInput;
  const std::vector<Shortcut> keys = shortcut_presses(input.key_downs, captured);
  if (keys.empty()) return;
  std::vector<int> steps;
  const auto step = [&] {
    if (!steps.empty()) select_steps(app, steps, app.repaint);
    steps.clear();
  };
  for (const Shortcut k : keys) {
    if (k == Shortcut::Up || k == Shortcut::Down) {
      if (app.browser_tab == BrowserTab::Browser) steps.push_back(k == Shortcut::Up ? -1 : 1);
      continue;
    }
    step();
    switch (k) {
      case Shortcut::Space: toggle_play(app); break;
      case Shortcut::Home:
        app.engine->seek(app.selection.active ? static_cast<double>(app.selection.start) : 0.0);
        break;
      case Shortcut::L: toggle_loop(app); break;
      case Shortcut::M: marker_here(app); break;
      case Shortcut::Escape:
        // An open menu takes the key: it closes, and the next click goes
        // where it is aimed instead of closing the menu.
        if (close_front_menu()) break;
        app.selection.active = false;
        app.engine->set_loop(app.config.looping, 0, 0);
        break;
      case Shortcut::Up:
      case Shortcut::Down: break;
    }
  }
  step();
}

// The first frame's fit of a window opened larger than its monitor (the
// 2000 x 990 default on a small screen): at most 97 % x 92 % of the monitor,
// its top edge on the monitor, and, when its left edge is off the monitor,
// centred across it.
void fit_window(const ViewportInfo& v, FrameIo& io) {
  const Rect& inner = *v.inner_rect;
  const float lw = 0.97f * (*v.monitor_size)[0];
  const float lh = 0.92f * (*v.monitor_size)[1];
  float w = inner.w, h = inner.h;
  if (inner.w > lw || inner.h > lh) {
    w = std::min(inner.w, lw);
    h = std::min(inner.h, lh);
    io.resize_inner_to = std::array<float, 2>{w, h};
  }
  // Without the window manager's frame sizes the inner rectangle stands in.
  const Rect outer = v.outer_rect ? *v.outer_rect : inner;
  const float frame_w = std::max(outer.w - inner.w, 0.0f);
  const float mx = v.monitor_pos[0], my = v.monitor_pos[1];
  float x = outer.x, y = outer.y;
  if (y < my) y = my;
  if (x < mx) x = mx + std::max(0.0f, std::floor(((*v.monitor_size)[0] - (w + frame_w)) / 2.0f));
  if (x != outer.x || y != outer.y) io.move_outer_to = std::array<float, 2>{x, y};
}

void fit_and_record_geometry(App& app, FrameIo& io) {
  const ViewportInfo& v = io.viewport;
  if (!app.geometry_applied) {
    if (!v.monitor_size || !v.inner_rect) return;
    app.geometry_applied = true;
    // A maximised window has the size the window manager gave it; a resize
    // or move would only make SDL believe in a size the window does not have.
    if (!v.maximized) fit_window(v, io);
  }
  if (!v.maximized) {
    if (v.outer_rect && !v.minimized && v.outer_rect->x > -10000.0f && v.outer_rect->y > -10000.0f) {
      app.config.window_pos = std::array<float, 2>{round_half_away(v.outer_rect->x), round_half_away(v.outer_rect->y)};
    }
    if (v.inner_rect && v.inner_rect->w > 600.0f && v.inner_rect->h > 400.0f) {
      app.config.window_size = std::array<float, 2>{round_half_away(v.inner_rect->w), round_half_away(v.inner_rect->h)};
    }
  }
  app.config.window_maximized = v.maximized;
}

void selection_loudness(App& app) {
  if (app.selection.dragging) return;
  if (!app.selection.active || !app.loaded || !app.loaded->track) {
    app.sel_loudness.result.reset();
    return;
  }
  SelectionLoudness& s = app.sel_loudness;
  if (s.result && s.start == app.selection.start && s.end == app.selection.end) return;
  const DecodedTrack& t = *app.loaded->track;
  const std::uint64_t frames = t.frames();
  const std::uint64_t end = std::min<std::uint64_t>(app.selection.end, frames);
  const std::uint64_t start = std::min<std::uint64_t>(app.selection.start, end);
  const std::span<const float> samples(t.samples.data() + start * t.channels, (end - start) * t.channels);
  s.result = analyze_loudness(samples, t.channels, t.sample_rate);
  s.start = app.selection.start;
  s.end = app.selection.end;
}

}  // namespace

void App::poll_folder_dialog() {
  if (folder_request) {
    std::optional<PickedFolder> picked = folder_dialog.take_if_done();
    if (!picked) return;
    const FolderRequest request = *folder_request;
    folder_request.reset();
    if (take_picked_folder(std::move(*picked), config.export_dir, status)) carry_out(*this, request);
  }
  if (folder_request || held_messages.empty()) return;
  std::vector<UiMsg> held = std::move(held_messages);
  held_messages.clear();
  Arrivals arrived;
  for (UiMsg& m : held) std::visit([&](auto& msg) { handle(*this, msg, arrived); }, m);
  resort(*this, arrived);
}

void MeterUpdate(App& app, FrameIo& io) {
  MeterState& m = app.meter;
  const Clock::time_point now = Clock::now();
  float dt = seconds_between(m.last_frame, now);
  dt = std::min(dt, 0.1f);
  m.last_frame = now;
  PlaybackShared& sh = *app.engine->shared();
  const float peaks[2] = {sh.peak_l.exchange(0.0f), sh.peak_r.exchange(0.0f)};
  const float level_fall = 40.0f * dt;
  const float hold_fall = 15.0f * dt;
  float* levels[2] = {&m.level_l, &m.level_r};
  float* holds[2] = {&m.hold_l, &m.hold_r};
  Clock::time_point* since[2] = {&m.hold_since_l, &m.hold_since_r};
  for (int side = 0; side < 2; ++side) {
    const float peak = peaks[side];
    const float db = peak > 1e-6f ? 20.0f * std::log10(peak) : -120.0f;
    *levels[side] = std::max(db, *levels[side] - level_fall);
    if (db >= *holds[side]) {
      *holds[side] = db;
      *since[side] = now;
    } else if (seconds_between(*since[side], now) > 2.5f) {
      *holds[side] = std::max(*holds[side] - hold_fall, -120.0f);
    }
    if (db > m.max_peak) m.max_peak = db;
    if (peak >= 0.9995f) m.clip = true;
  }
  if (m.level_l > -60.0f || m.level_r > -60.0f || m.hold_l > -60.0f || m.hold_r > -60.0f) {
    io.repaint_now = true;
  }
}

void App::update(FrameIo& io) {
  // 1. Worker results, 2. re-sort. The folder dialog's answer is carried
  // out first of all, so that the panels show its outcome in this frame.
  // Input that came while the dialog was open is not ours: it is dropped.
  const bool dialog_was_open = folder_request.has_value();
  frame_input = io.input;
  if (dialog_was_open) {
    frame_input.key_downs.clear();
    frame_input.primary_presses.clear();
    frame_input.wheel_x = frame_input.wheel_y = 0.0f;
  }
  Arrivals arrived;
  drain_channel(*this, arrived);
  poll_folder_dialog();
  resort(*this, arrived);
  // 3. Shortcuts.
  shortcuts(*this, frame_input);
  // SDL reports a lost output device as an event, not through the stream.
  for (std::uint32_t id : io.input.removed_audio_outputs) {
    if (id != 0 && id == engine->device_id()) Engine::on_stream_error("audio device removed");
  }
  // 4. Meters.
  MeterUpdate(*this, io);
  // 5. Window geometry.
  fit_and_record_geometry(*this, io);
  // 6. Selection loudness.
  selection_loudness(*this);
  // 7. End of track; while the folder dialog is open, the next file waits
  // for its answer.
  if (!folder_request && engine->shared()->reached_end.exchange(false) && config.autoplay) {
    select_step(*this, 1, true, repaint);
  }
  // 8. Keep drawing while playing or loading (a load whose result waits for
  // the folder dialog has nothing more to show).
  if (engine->is_playing() || (loading_path && held_messages.empty())) io.repaint_now = true;
  // Exports at work: their outcome is the status line's.
  poll_exports();
  // 9. Panels, 10. windows.
  layout_panels(*this, io);
  draw_windows(*this, io);
  if (folder_dialog_notice(folder_request.has_value())) io.repaint_now = true;
  // 11. Analysis cache, 12. configuration: both written on workers. A
  // change made just before the window goes idle must not wait for the next
  // input: look again when the throttle has passed, and again when a save
  // that did not get through may be tried anew.
  autosave_cache();
  const float since_check = seconds_between(config_checked_at, Clock::now());
  autosave_config(false);
  poll_desktop_work();
  const Clock::time_point now = Clock::now();
  std::optional<double> wake;
  auto wake_by = [&](double seconds) {
    seconds = std::max(seconds, 0.0);
    wake = std::min(wake.value_or(seconds), seconds);
  };
  if (since_check < 0.5f) wake_by(0.5 - static_cast<double>(since_check));
  if (config_pending && !config_saving.running()) {
    const double throttle = 0.5 - static_cast<double>(seconds_between(config_checked_at, now));
    wake_by(std::max(throttle, std::chrono::duration<double>(config_retry_at - now).count()));
  }
  if (cache.dirty && !cache_saving.running()) {
    wake_by(std::chrono::duration<double>(cache_saved_at + kCacheSaveInterval - now).count());
  }
  if (wake) io.repaint_after = std::min(io.repaint_after.value_or(*wake), *wake);
  if (installer_started) io.close = true;
}

AppInstance create_app(const CreationContext& ctx, std::optional<std::filesystem::path> initial_path) {
  std::shared_ptr<App> app = App::create(ctx, std::move(initial_path));
  AppInstance inst;
  App* raw = app.get();
  inst.callbacks.update = [raw](FrameIo& io) { raw->update(io); };
  inst.callbacks.on_exit = [raw] { raw->on_exit(); };
  inst.owner = std::move(app);
  return inst;
}

}  // namespace qd
