// The application object headless: construction against a settings folder of
// the test's own, and frames driven through an ImGui context without a
// renderer, with worker results sent by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <SDL_keycode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app/window.h"
#include "config/atomic_file.h"
#include "fakes/test_support.h"
#include "i18n/i18n.h"
#include "platform/file_lock.h"
#include "support/app_fixture.h"
#include "support/fake_audio.h"
#include "support/hostile_files.h"
#include "support/run_program.h"
#include "support/saved_config.h"

namespace fs = std::filesystem;
using namespace qd;
using qd::testing::FakeAudioOutput;
using qd::testing::FakeWorkers;
using qd::testing::TempDir;

namespace {

// A settings folder and a start folder of the test's own.
class AppTest : public ::testing::Test {
 protected:
  AppTest()
      : xdg_("XDG_CONFIG_HOME", dir_.path().string()),
        appdata_("APPDATA", nullptr),
        profile_("USERPROFILE", (dir_.path() / "home").string()),
        lang_("LC_ALL", std::string("en_US.UTF-8")),
        language_list_("LANGUAGE", nullptr) {
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "quillendrift");
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1600, 900);
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  }
  ~AppTest() override { ImGui::DestroyContext(ctx_); }

  fs::path config_file() const { return dir_.path() / "quillendrift" / "config.json"; }
  void write_config(const std::string& text) { qd::testing::write_bytes(config_file().string(), text); }

  std::unique_ptr<App> make_app() {
    return App::create_with(audio_, nullptr, nullptr, std::nullopt);
  }

  // One frame; `input` and `viewport` go in, the requests come back.
  FrameIo frame(App& app, std::vector<SDL_Keycode> keys = {}, ViewportInfo viewport = {}) {
    FrameIo io;
    io.input.key_downs = std::move(keys);
    io.viewport = viewport;
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    app.update(io);
    ImGui::Render();
    return io;
  }

  TempDir dir_;
  qd::testing_support::ScopedEnv xdg_, appdata_, profile_, lang_, language_list_;
  FakeAudioOutput audio_;
  FakeWorkers workers_;
  ImGuiContext* ctx_ = nullptr;
};

DecodedTrackPtr silence(std::size_t frames, std::size_t channels = 2) {
  auto t = std::make_shared<DecodedTrack>();
  t->channels = channels;
  t->sample_rate = 48000;
  t->samples.assign(frames * channels, 0.0f);
  return t;
}

msg::Loaded loaded(std::uint64_t gen, const fs::path& path, DecodedTrackPtr track) {
  msg::Loaded m;
  m.gen = gen;
  m.path = path;
  msg::LoadedTrack r;
  r.track = std::move(track);
  r.peaks = std::make_shared<WavePeaks>(compute_wave_peaks(*r.track));
  r.loudness = std::make_shared<LoudnessResult>();
  m.result = Result<msg::LoadedTrack>(std::move(r));
  return m;
}

}  // namespace

TEST_F(AppTest, WhatsNewAndTheFirstWrite) {
  struct Case {
    std::optional<std::string> config;
    std::optional<std::string> whats_new;
    bool written;
  } cases[] = {
      {std::nullopt, std::nullopt, true},  // first start: nothing shown, the file is created
      {R"({"check_updates": false, "last_seen_version": "0.9.5", "layout_version": 3})", "0.9.5", true},
      {R"({"check_updates": false, "last_seen_version": "", "layout_version": 3})", "", true},
      // Nothing changes at start (the start folder is already the last one):
      // no write.
      {R"({"check_updates": false, "last_dir": "HOME", "last_seen_version": "0.9.7", "layout_version": 3})",
       std::nullopt, false},
      {R"({"check_updates": false, "last_seen_version": "0.9.7", "layout_version": 2})", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.value_or("(none)"));
    fs::remove(config_file());
    std::optional<std::string> config = c.config;
    if (config) {
      if (auto at = config->find("HOME"); at != std::string::npos) config->replace(at, 4, (dir_.path() / "home").string());
      write_config(*config);
    }
    auto app = make_app();
    EXPECT_EQ(app->whats_new_since, c.whats_new);
    EXPECT_EQ(app->config.last_seen_version, "0.9.7");
    EXPECT_EQ(app->config.layout_version, 3u);
    // The throttle holds an unforced save right after construction.
    app->autosave_config(false);
    EXPECT_EQ(fs::exists(config_file()), c.config.has_value());
    app->autosave_config(true);
    // The save runs on a worker.
    app->finish_saves(Clock::now() + std::chrono::seconds(60), false);
    const std::string text = qd::testing::read_bytes(config_file().string());
    EXPECT_EQ(text != config.value_or(""), c.written) << text;
    // A forced save with nothing changed writes nothing.
    fs::remove(config_file());
    app->autosave_config(true);
    app->finish_saves(Clock::now() + std::chrono::seconds(60), false);
    EXPECT_FALSE(fs::exists(config_file()));
  }
}

TEST_F(AppTest, StartRemovesLeftoversOfCutSavesAndNeverWaitsOnAFifo) {
  const fs::path dir = dir_.path() / "quillendrift";
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  const std::pair<const char*, bool> leftovers[] = {
      {".config.json.k1LL3d", true}, {".analysis_cache.json.k1LL3d", true}, {".config.json.Fresh1", false}};
  for (const auto& [name, aged] : leftovers) {
    qd::testing::write_bytes((dir / name).string(), std::string(1000, '{'));
    if (aged) fs::last_write_time(dir / name, old);
  }
  // The settings and the cache are FIFOs: nobody will ever write into them.
  ASSERT_EQ(::mkfifo(config_file().c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "analysis_cache.json").c_str(), 0600), 0);
  std::unique_ptr<App> app;
  EXPECT_TRUE(qd::testing::returns_despite_fifo(config_file(), [&] { app = make_app(); }));
  ASSERT_TRUE(app);
  EXPECT_EQ(app->config.volume, Config{}.volume);
  EXPECT_TRUE(app->cache.entries.empty());

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".config.json.Fresh1", "analysis_cache.json", "config.json"}));
}

TEST_F(AppTest, StartRemovesWhatKilledExportsLeftInTheExportFolder) {
  const fs::path out = dir_.path() / "exports";
  fs::create_directories(out);
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  struct File {
    const char* name;
    const char* content;
    bool aged;
  };
  const File files[] = {
      {".quillendrift-export-k1LL3d.take.wav", "RIFF", true}, {"take.wav", "", true},  // a killed export
      {".quillendrift-export-Fresh1.new.wav", "RIFF", false}, {"new.wav", "", false},  // one just begun
      {"done.wav", "RIFF", true}};
  for (const auto& f : files) {
    qd::testing::write_bytes((out / f.name).string(), f.content);
    if (f.aged) fs::last_write_time(out / f.name, old);
  }
  write_config(R"({"check_updates": false, "export_dir": ")" + out.string() + R"("})");
  auto app = make_app();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".quillendrift-export-Fresh1.new.wav", "done.wav", "new.wav"}));
}

namespace {

// Another instance in the middle of its save: it holds the lock beside
// `file` (as every instance takes it: an open-file-description lock on
// "<file>.lock") until released.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& file) {
    fs::path lock = file;
    lock += ".lock";
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    locked_ = fd_ >= 0 && try_lock_whole_file(fd_) == LockResult::Locked;
  }
  ~HeldLock() { release(); }
  bool locked() const { return locked_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// Runs `f` on a thread of its own and tells whether it returned within
// `limit`: an operation of the UI thread that waits for a lock would hang
// the test otherwise. The thread is joined in any case (after `unblock`).
bool returns_within(std::chrono::seconds limit, const std::function<void()>& f,
                    const std::function<void()>& unblock = {}) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    f();
    done = true;
  });
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool in_time = done;
  if (unblock) unblock();
  t.join();
  return in_time;
}

// Frames every 20 ms (with the clock's throttles passed by hand) until
// `pred` holds or `limit` passes.
template <typename Pred>
bool frames_until(App& app, const std::function<FrameIo(App&)>& frame, Pred pred,
                  std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    app.config_checked_at = Clock::now() - std::chrono::seconds(1);
    frame(app);
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

TEST_F(AppTest, ASettingsChangeWhileAnotherInstanceHoldsTheLockWaitsWithoutBlockingFrames) {
  write_config(R"({"check_updates": false, "last_seen_version": "0.9.7", "layout_version": 3})");
  auto app = make_app();
  const auto frame_of = [this](App& a) { return frame(a); };
  HeldLock other(config_file());
  ASSERT_TRUE(other.locked());
  const std::string before = qd::testing::read_bytes(config_file().string());

  // The change and the frames that save it return at once.
  app->config.looping = true;
  app->loaded_since_save.push_back(dir_.path() / "home" / "played.wav");
  app->config.push_history(dir_.path() / "home" / "played.wav");
  std::string during;
  EXPECT_TRUE(returns_within(
      std::chrono::seconds(20),
      [&] {
        for (int i = 0; i < 10; ++i) {
          app->config_checked_at = Clock::now() - std::chrono::seconds(1);
          frame(*app);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        during = qd::testing::read_bytes(config_file().string());
      },
      [&] { other.release(); }))
      << "a frame waited for the lock";
  // Nothing was written past the lock; the change waited.
  EXPECT_EQ(during, before);
  EXPECT_TRUE(app->config_pending);
  // Once the lock is free (released above at the latest), the change and
  // the file played are saved, and one more change with them.
  app->config.volume = 0.25f;
  EXPECT_TRUE(frames_until(*app, frame_of, [&] {
    const auto c = qd::testing::saved_config(config_file());
    return c && c->looping && c->volume == 0.25f && !c->history.empty() && !app->config_saving.running();
  }));
  EXPECT_TRUE(app->loaded_since_save.empty());
  EXPECT_FALSE(app->config_pending);
}

TEST_F(AppTest, AFailedSettingsSaveIsTriedAgainDuringTheRunAndAtExit) {
  write_config(R"({"check_updates": false, "last_seen_version": "0.9.7", "layout_version": 3})");
  const fs::path folder = config_file().parent_path();
  const fs::path aside = dir_.path() / "aside";
  // The settings folder's name taken by a file: no save can get through.
  const auto block = [&] {
    fs::rename(folder, aside);
    qd::testing::write_bytes(folder.string(), "not a folder");
  };
  const auto unblock = [&] {
    fs::remove(folder);
    fs::rename(aside, folder);
  };
  const fs::path played = dir_.path() / "home" / "played.wav";
  for (const bool at_exit : {false, true}) {
    SCOPED_TRACE(at_exit ? "at exit" : "during the run");
    auto app = make_app();
    (void)app->tx.send(loaded(app->load_gen, played, silence(4800)));
    app->config.volume = at_exit ? 0.5f : 0.25f;
    block();
    app->autosave_config(true);
    ASSERT_TRUE(app->config_saving.running());
    // Waits for the save at work, then tries once more: both fail.
    frame(*app);
    app->finish_saves(Clock::now() + std::chrono::seconds(30), false);
    EXPECT_TRUE(app->config_pending);
    unblock();
    if (at_exit) {
      app->on_exit();
    } else {
      EXPECT_TRUE(frames_until(*app, [this](App& a) { return frame(a); },
                               [&] { return !app->config_pending && !app->config_saving.running(); }));
    }
    const auto c = qd::testing::saved_config(config_file());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->volume, app->config.volume);
    ASSERT_FALSE(c->history.empty());
    EXPECT_EQ(c->history.front(), played);
    EXPECT_TRUE(app->loaded_since_save.empty());
  }
}

TEST_F(AppTest, ClosingSavesWhatALockHeldAtTheCloseKeptBackOnceItIsFree) {
  write_config(R"({"check_updates": false, "last_seen_version": "0.9.7", "layout_version": 3})");
  auto app = make_app();
  HeldLock other(config_file());
  HeldLock other_cache(config_file().parent_path() / "analysis_cache.json");
  ASSERT_TRUE(other.locked() && other_cache.locked());
  app->config.dark = false;
  Analysis a;
  a.tempo = Tempo{120.0f, 60.0f, 0.5f};
  app->cache.insert(dir_.path() / "home" / "a.wav", 10, 20, a);
  // The other instance lets go while this one closes.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.release();
    other_cache.release();
  });
  app->on_exit();
  release.join();
  const auto c = qd::testing::saved_config(config_file());
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->dark);
  const AnalysisCache saved = AnalysisCache::load_from(config_file().parent_path() / "analysis_cache.json");
  EXPECT_EQ(saved.entries.size(), 1u);
}

// Another instance holds both locks from before the close until after this
// one has ended: the close neither waits long nor drops the changes. They
// are kept beside the files, complete; a window still open writes them
// with its next save of its own, and a window started later shows them at
// once and writes them with its first save.
TEST_F(AppTest, ChangesALockKeptBackAtTheCloseAreWrittenByTheNextWindow) {
  write_config(R"({"check_updates": false, "last_seen_version": "0.9.7", "layout_version": 3})");
  const fs::path folder = config_file().parent_path();
  const fs::path cache_file = folder / "analysis_cache.json";
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto pending = [&] {
    std::vector<std::string> all = names(), out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [](const std::string& n) { return n.find(".pending.") != std::string::npos; });
    return out;
  };
  for (const bool later_window : {false, true}) {
    SCOPED_TRACE(later_window ? "written by a window started later" : "written by a window still open");
    std::unique_ptr<App> other_window = later_window ? nullptr : make_app();
    const std::string before = qd::testing::read_bytes(config_file().string());
    auto app = make_app();
    const fs::path played = dir_.path() / "home" / (later_window ? "b.wav" : "a.wav");
    {
      HeldLock other(config_file());
      HeldLock other_cache(cache_file);
      ASSERT_TRUE(other.locked() && other_cache.locked());
      app->config.dark = later_window;
      app->config.favorites.push_back(played);
      (void)app->tx.send(loaded(app->load_gen, played, silence(4800)));
      frame(*app);
      Analysis a;
      a.tempo = Tempo{later_window ? 90.0f : 120.0f, 60.0f, 0.5f};
      app->cache.insert(played, 10, 20, a);
      const auto closed_at = Clock::now();
      app->on_exit();
      const double took = std::chrono::duration<double>(Clock::now() - closed_at).count();
      EXPECT_LT(took, 15.0) << "the close waited for the lock";
      // Nothing past the lock; the changes are beside the files, and no
      // temporary file is left.
      EXPECT_EQ(qd::testing::read_bytes(config_file().string()), before);
      EXPECT_EQ(pending().size(), 2u);
      for (const std::string& n : names()) EXPECT_NE(n[0], '.') << n << " left behind";
    }  // the other instance lets go
    app.reset();
    if (later_window) {
      other_window = make_app();
      EXPECT_EQ(other_window->config.dark, true) << "the next start shows the changes at once";
      EXPECT_EQ(other_window->config.history.front(), played);
      EXPECT_TRUE(other_window->cache.lookup(played, 10, 20).has_value());
    } else {
      other_window->config.volume = 0.25f;  // a change of its own to save
      other_window->cache.insert(dir_.path() / "home" / "c.wav", 1, 2, Analysis{std::nullopt, Tempo{100.0f, 50.0f, 0.5f}});
    }
    const auto frame_of = [this](App& x) { return frame(x); };
    EXPECT_TRUE(frames_until(*other_window, frame_of, [&] {
      other_window->cache_saved_at = std::min(other_window->cache_saved_at, Clock::now() - std::chrono::seconds(7));
      return pending().empty() && !other_window->config_saving.running() && !other_window->cache_saving.running();
    })) << "the kept changes were written";
    const auto c = qd::testing::saved_config(config_file());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->dark, later_window);
    ASSERT_FALSE(c->history.empty());
    EXPECT_EQ(c->history.front(), played);
    EXPECT_EQ(c->last_file, played);
    EXPECT_NE(std::find(c->favorites.begin(), c->favorites.end(), played), c->favorites.end());
    if (!later_window) {
      EXPECT_EQ(c->volume, 0.25f);
    }
    EXPECT_TRUE(AnalysisCache::load_from(cache_file).lookup(played, 10, 20).has_value());
    other_window->on_exit();
  }
}

TEST_F(AppTest, TheAnalysisCacheIsSavedOffTheUiThreadAndAgainWhenTheLockWasBusy) {
  auto app = make_app();
  const fs::path cache_file = config_file().parent_path() / "analysis_cache.json";
  HeldLock other(cache_file);
  ASSERT_TRUE(other.locked());
  Analysis a;
  a.tempo = Tempo{120.0f, 60.0f, 0.5f};
  app->cache.insert(dir_.path() / "home" / "a.wav", 10, 20, a);
  app->cache_saved_at = Clock::now() - std::chrono::seconds(7);
  bool written_past_lock = true;
  EXPECT_TRUE(returns_within(
      std::chrono::seconds(20),
      [&] {
        frame(*app);
        written_past_lock = fs::exists(cache_file);
      },
      [&] { other.release(); }))
      << "a frame waited for the lock";
  EXPECT_FALSE(written_past_lock);
  EXPECT_TRUE(app->cache_saving.running());
  // An analysis arriving while the save waits.
  app->cache.insert(dir_.path() / "home" / "b.wav", 10, 20, a);
  // The save gives up after its wait and is tried again once the lock is free.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  other.release();
  EXPECT_TRUE(frames_until(*app, [this](App& x) { return frame(x); }, [&] {
    app->cache_saved_at = std::min(app->cache_saved_at, Clock::now() - std::chrono::seconds(7));
    return AnalysisCache::load_from(cache_file).entries.size() == 2 && !app->cache.dirty && !app->cache_saving.running();
  }));
  EXPECT_EQ(app->cache.entries.size(), 2u);
}

TEST_F(AppTest, WhereNoLockFileCanBeOpenedTheStatusLineSaysSoOnce) {
  write_config(R"({"check_updates": false, "last_seen_version": "0.9.7", "layout_version": 3})");
  for (const fs::path& lock : lock_file_names(config_file())) fs::create_directory(lock);
  auto app = make_app();
  const auto frame_of = [this](App& a) { return frame(a); };
  app->status.clear();
  app->config.looping = true;
  EXPECT_TRUE(frames_until(*app, frame_of, [&] {
    const auto c = qd::testing::saved_config(config_file());
    return c && c->looping && !app->config_saving.running();
  })) << "saved without a lock";
  EXPECT_EQ(app->status, "Saved without a lock: " + (config_file().string() + ".lock") +
                             " cannot be opened. Changes from two windows open at the same time may overwrite each other.");
  // Once only: a later save leaves the status line as it is.
  app->status = "something else";
  app->config.volume = 0.25f;
  EXPECT_TRUE(frames_until(*app, frame_of, [&] {
    const auto c = qd::testing::saved_config(config_file());
    return c && c->volume == 0.25f && !app->config_saving.running();
  }));
  EXPECT_EQ(app->status, "something else");
}

TEST_F(AppTest, ClosingStopsARunningConversionAndWaitsForIt) {
  auto app = make_app();
  auto stop = std::make_shared<ConvertStop>();
  app->convert_stop = stop;
  std::atomic<bool> cleaned{false};
  // Stands in for the worker: it sees the request, removes its part, ends.
  std::thread worker([&] {
    while (!stop->flag().load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cleaned = true;
    stop->finished();
  });
  app->on_exit();
  EXPECT_TRUE(cleaned.load());
  worker.join();
}

TEST_F(AppTest, OutputGainIsTheSquareOfTheVolumeSetting) {
  write_config(R"({"check_updates": false, "volume": 0.5})");
  auto app = make_app();
  EXPECT_FLOAT_EQ(app->engine->shared()->volume.load(), 0.25f);
  EXPECT_EQ(app->folder, dir_.path() / "home");
}

TEST_F(AppTest, LoadResultsByGeneration) {
  write_config(R"({"check_updates": false})");
  auto app = make_app();
  app->load_gen = 2;
  app->loading_path = "/music/b.wav";
  app->markers = {5, 6};
  app->selection.active = true;

  // The first of two quick clicks arrives late and is dropped.
  ASSERT_FALSE(app->tx.send(loaded(1, "/music/a.wav", silence(100))));
  frame(*app);
  EXPECT_FALSE(app->loaded);
  EXPECT_EQ(app->loading_path, fs::path("/music/b.wav"));

  ASSERT_FALSE(app->tx.send(loaded(2, "/music/b.wav", silence(1000))));
  frame(*app);
  ASSERT_TRUE(app->loaded);
  EXPECT_EQ(app->loaded->path, fs::path("/music/b.wav"));
  EXPECT_FALSE(app->loading_path);
  EXPECT_EQ(app->view.view_span, 1000.0);
  EXPECT_TRUE(app->markers.empty());
  EXPECT_FALSE(app->selection.active);
  EXPECT_EQ(app->config.history.front(), fs::path("/music/b.wav"));
  EXPECT_EQ(app->config.last_file, fs::path("/music/b.wav"));
  EXPECT_TRUE(app->engine->is_playing());  // autoplay

  // A failed load after a successful one: nothing is loaded any more, the
  // engine keeps its old track.
  app->load_gen = 3;
  msg::Loaded failed;
  failed.gen = 3;
  failed.path = "/music/c.wav";
  failed.result = Result<msg::LoadedTrack>::failure("no audio data");
  ASSERT_FALSE(app->tx.send(std::move(failed)));
  frame(*app);
  EXPECT_FALSE(app->loaded);
  EXPECT_EQ(app->load_error, "/music/c.wav: no audio data");
  EXPECT_NE(app->engine->shared()->track, nullptr);
}

TEST_F(AppTest, TransportShortcuts) {
  write_config(R"({"check_updates": false, "autoplay": false})");
  auto app = make_app();
  // Without a file, Space does nothing and Home still seeks to 0.
  app->engine->seek(7.0);
  frame(*app, {SDLK_SPACE});
  EXPECT_FALSE(app->engine->is_playing());
  frame(*app, {SDLK_HOME});
  EXPECT_EQ(app->engine->position(), 0.0);

  ASSERT_FALSE(app->tx.send(loaded(0, "/music/a.wav", silence(10000))));
  frame(*app);
  ASSERT_TRUE(app->loaded);
  EXPECT_FALSE(app->engine->is_playing());
  app->selection = Selection{true, 1000, 2000, false, 0.0};

  // Outside the selection Space starts at its beginning, inside where it is.
  app->engine->seek(5000.0);
  frame(*app, {SDLK_SPACE});
  EXPECT_TRUE(app->engine->is_playing());
  EXPECT_EQ(app->engine->position(), 1000.0);
  frame(*app, {SDLK_SPACE});
  EXPECT_FALSE(app->engine->is_playing());
  app->engine->seek(1500.0);
  frame(*app, {SDLK_SPACE, SDLK_SPACE, SDLK_SPACE});  // each press of a frame acts: play, pause, play
  EXPECT_TRUE(app->engine->is_playing());
  EXPECT_EQ(app->engine->position(), 1500.0);

  // M twice at the same place gives two equal markers; Home goes to the
  // selection's start; Escape drops the selection and the loop range.
  app->engine->pause();
  app->engine->seek(1234.9);
  frame(*app, {SDLK_m});
  frame(*app, {SDLK_m});
  EXPECT_EQ(app->markers, (std::vector<std::uint64_t>{1234, 1234}));
  frame(*app, {SDLK_HOME});
  EXPECT_EQ(app->engine->position(), 1000.0);
  frame(*app, {SDLK_l});
  EXPECT_TRUE(app->config.looping);
  EXPECT_EQ(app->engine->shared()->loop_end.load(), 2000u);
  frame(*app, {SDLK_ESCAPE});
  EXPECT_FALSE(app->selection.active);
  EXPECT_EQ(app->engine->shared()->loop_end.load(), 0u);
  EXPECT_TRUE(app->engine->shared()->looping.load());
}

// A slow frame brings several key presses (a busy machine, a folder being
// analysed): each acts, in the order pressed. Arrow presses move the
// selection as far as they go, and only the row they end on is loaded.
TEST_F(AppTest, EveryArrowPressOfAFrameMovesARowAndOnlyTheLastRowLoads) {
  write_config(R"({"check_updates": false, "autoplay": false})");
  const SDL_Keycode D = SDLK_DOWN, U = SDLK_UP;
  struct Case {
    const char* what;
    std::size_t from;
    std::vector<SDL_Keycode> keys;
    std::size_t to;
  };
  const Case cases[] = {
      {"three Downs", 0, {D, D, D}, 3},
      {"nineteen Downs", 0, std::vector<SDL_Keycode>(19, D), 19},
      {"Down, Up, Down", 4, {D, U, D}, 5},
      {"Up twice", 5, {U, U}, 3},
      {"Up at the top is lost, the Down after it is not", 0, {U, D}, 1},
      {"past the last row", 27, {D, D, D, D}, 29},
      {"other keys between the arrows", 2, {D, SDLK_a, D, SDLK_F5, D}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto app = make_app();
    app->entries.clear();
    for (int i = 0; i < 30; ++i) {
      FileEntry e;
      e.name = fmt::format("take {:02}", i);
      e.path = fs::path("/music") / (e.name + ".wav");
      e.type = "wav";
      app->entries.push_back(e);
    }
    ++app->entries_version;
    app->selected = {c.from};
    const std::size_t loads = workers_.jobs().loads.size();
    frame(*app, c.keys);
    EXPECT_EQ(app->selected, (std::set<std::size_t>{c.to}));
    ASSERT_EQ(workers_.jobs().loads.size(), loads + 1) << "one load per frame";
    EXPECT_EQ(workers_.jobs().loads.back().path, app->entries[c.to].path);
  }
}

// Escape closes an open menu, and only that: the selection stays, and the
// next click goes where it is aimed instead of closing the menu. Without a
// menu, Escape drops the selection.
TEST_F(AppTest, EscapeClosesAnOpenMenuFirst) {
  write_config(R"({"check_updates": false, "autoplay": false})");
  auto app = make_app();
  ASSERT_FALSE(app->tx.send(loaded(0, "/music/a.wav", silence(10000))));
  frame(*app);
  app->selection = Selection{true, 1000, 2000, false, 0.0};
  // A context menu opened by the first frame, drawn while it is open.
  const auto frame_with_menu = [&](std::vector<SDL_Keycode> keys, bool open) {
    FrameIo io;
    io.input.key_downs = std::move(keys);
    ImGui::NewFrame();
    app->update(io);
    ImGui::Begin("list");
    if (open) ImGui::OpenPopup("menu");
    const bool shown = ImGui::BeginPopup("menu");
    if (shown) {
      ImGui::MenuItem("Convert");
      ImGui::EndPopup();
    }
    ImGui::End();
    ImGui::Render();
    return shown;
  };
  ASSERT_TRUE(frame_with_menu({}, true));
  ASSERT_TRUE(frame_with_menu({}, false));
  EXPECT_FALSE(frame_with_menu({SDLK_ESCAPE}, false)) << "the menu stayed open";
  EXPECT_TRUE(app->selection.active);
  EXPECT_FALSE(frame_with_menu({SDLK_ESCAPE}, false));
  EXPECT_FALSE(app->selection.active);
}

TEST_F(AppTest, ShortcutsWaitWhileATextFieldHasTheKeyboard) {
  write_config(R"({"check_updates": false, "autoplay": false})");
  auto app = make_app();
  ASSERT_FALSE(app->tx.send(loaded(0, "/music/a.wav", silence(1000))));
  frame(*app);
  // A text field that takes the keyboard, drawn after the panels each frame.
  std::string typed;
  auto frame_with_field = [&](std::vector<SDL_Keycode> keys, bool focus) {
    FrameIo io;
    io.input.key_downs = std::move(keys);
    ImGui::NewFrame();
    app->update(io);
    ImGui::Begin("typing");
    if (focus) ImGui::SetKeyboardFocusHere();
    char buf[16] = {0};
    ImGui::InputText("##typing", buf, sizeof buf);
    ImGui::End();
    ImGui::Render();
  };
  frame_with_field({}, true);   // asks for the focus
  frame_with_field({}, false);  // the field takes it
  frame_with_field({}, false);  // and holds the keyboard from here on
  ASSERT_TRUE(ImGui::GetIO().WantTextInput);
  frame_with_field({SDLK_m, SDLK_SPACE}, false);
  EXPECT_TRUE(app->markers.empty());
  EXPECT_FALSE(app->engine->is_playing());
}

TEST_F(AppTest, SelectionLoudnessFollowsTheBounds) {
  write_config(R"({"check_updates": false})");
  auto app = make_app();
  ASSERT_FALSE(app->tx.send(loaded(0, "/music/a.wav", silence(48000))));
  frame(*app);
  app->selection = Selection{true, 0, 24000, true, 0.0};
  frame(*app);
  EXPECT_FALSE(app->sel_loudness.result);  // not while dragging
  app->selection.dragging = false;
  frame(*app);
  ASSERT_TRUE(app->sel_loudness.result);
  EXPECT_EQ(app->sel_loudness.end, 24000u);
  app->selection.active = false;
  frame(*app);
  EXPECT_FALSE(app->sel_loudness.result);
}

TEST_F(AppTest, FirstFrameFitAndGeometryRecording) {
  write_config(R"({"check_updates": false})");
  auto app = make_app();
  ViewportInfo v;
  v.monitor_size = std::array<float, 2>{1920, 1080};
  v.inner_rect = Rect{10, -10, 2000, 990};
  v.outer_rect = Rect{10, -30, 2000, 1010};
  FrameIo io = frame(*app, {}, v);
  ASSERT_TRUE(io.move_outer_to);
  EXPECT_EQ(*io.move_outer_to, (std::array<float, 2>{10, 0}));
  ASSERT_TRUE(io.resize_inner_to);
  EXPECT_FLOAT_EQ((*io.resize_inner_to)[0], 1862.4f);
  EXPECT_FLOAT_EQ((*io.resize_inner_to)[1], 990.0f);
  EXPECT_EQ(app->config.window_size, (std::array<float, 2>{2000, 990}));

  // Fitted once; a maximised window records only that it is maximised.
  v.inner_rect = Rect{0, 0, 1920, 1050};
  v.maximized = true;
  io = frame(*app, {}, v);
  EXPECT_FALSE(io.resize_inner_to);
  EXPECT_TRUE(app->config.window_maximized);
  EXPECT_EQ(app->config.window_size, (std::array<float, 2>{2000, 990}));
}

// The fit of the first frame on a desktop: a window whose left edge is off
// the monitor is centred across it once shrunk; a maximised window is left
// to the window manager, neither resized nor moved.
TEST_F(AppTest, FirstFrameFitBringsTheLeftEdgeOnScreenAndLeavesAMaximisedWindowAlone) {
  write_config(R"({"check_updates": false})");
  struct Case {
    const char* what;
    Rect inner, outer;
    bool maximized;
    std::optional<std::array<float, 2>> move, resize;
  };
  const Case cases[] = {
      // 2000 x 990 centred by the platform at x = -40, frame 1 + 1 wide.
      {"left edge off", {-39, 45, 2000, 990}, {-40, 20, 2002, 1016}, false, {{27, 20}}, {{1862.4f, 990}}},
      {"both edges off", {-39, -10, 2000, 990}, {-40, -35, 2002, 1016}, false, {{27, 0}}, {{1862.4f, 990}}},
      {"fits", {100, 100, 1400, 800}, {99, 75, 1402, 826}, false, std::nullopt, std::nullopt},
      {"maximised", {0, 19, 1920, 1061}, {0, 0, 1920, 1080}, true, std::nullopt, std::nullopt},
      {"maximised, not yet by the window manager", {-39, 45, 2000, 990}, {-40, 20, 2002, 1016}, true,
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto app = make_app();
    ViewportInfo v;
    v.monitor_size = std::array<float, 2>{1920, 1080};
    v.inner_rect = c.inner;
    v.outer_rect = c.outer;
    v.maximized = c.maximized;
    const FrameIo io = frame(*app, {}, v);
    EXPECT_EQ(io.move_outer_to, c.move);
    ASSERT_EQ(io.resize_inner_to.has_value(), c.resize.has_value());
    if (c.resize) {
      EXPECT_FLOAT_EQ((*io.resize_inner_to)[0], (*c.resize)[0]);
      EXPECT_FLOAT_EQ((*io.resize_inner_to)[1], (*c.resize)[1]);
    }
    EXPECT_TRUE(app->geometry_applied);
  }
}

TEST_F(AppTest, StatusMessagesFromConversionAndUpdateCheck) {
  write_config(R"({"check_updates": false, "skip_version": "1.0.0"})");
  auto app = make_app();
  // A conversion that finishes after its dialog was closed still reports.
  ASSERT_FALSE(app->tx.send(msg::ConvertProgress{1, 0, false}));
  ASSERT_FALSE(app->tx.send(msg::ConvertProgress{3, 1, true}));
  frame(*app);
  EXPECT_EQ(app->status, "Conversion finished: 2 ok, 1 errors");

  Release r;
  r.version = "1.0.0";
  struct Case {
    bool manual;
    Result<std::optional<Release>> result;
    std::string status;
    bool show_update;
  } cases[] = {
      {false, Result<std::optional<Release>>::failure("offline"), "unchanged", false},
      {true, Result<std::optional<Release>>::failure("offline"), "Update check failed: offline", false},
      {true, Result<std::optional<Release>>(std::nullopt), "quillendrift 0.9.7 is up to date.", false},
      {false, Result<std::optional<Release>>(r), "New version 1.0.0 available.", false},  // skipped
      {true, Result<std::optional<Release>>(r), "New version 1.0.0 available.", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.status);
    app->status = "unchanged";
    app->show_update = false;
    app->update_state = UpdateState{UpdateState::Kind::Checking, {}};
    ASSERT_FALSE(app->tx.send(msg::UpdateChecked{c.manual, c.result}));
    frame(*app);
    EXPECT_EQ(app->status, c.status);
    EXPECT_EQ(app->show_update, c.show_update);
    EXPECT_EQ(app->update_state.kind,
              c.manual && !c.result ? UpdateState::Kind::Failed : UpdateState::Kind::Idle);
  }
  // A check that ends while the installer downloads leaves the download be.
  app->update_state = UpdateState{UpdateState::Kind::Downloading, {}};
  ASSERT_FALSE(app->tx.send(msg::UpdateChecked{true, Result<std::optional<Release>>::failure("offline")}));
  frame(*app);
  EXPECT_EQ(app->update_state.kind, UpdateState::Kind::Downloading);
}

TEST_F(AppTest, PanelsAreDrawnInTheirFixedOrder) {
  write_config(R"({"check_updates": false})");
  auto app = make_app();
  frame(*app);
  // Each body runs in its panel's window: the order in which the windows
  // begin is the order in which the bodies see (and change) the state.
  const char* order[] = {"##header", "##status", "##wave", "##transport", "##browser", "##meter", "##central"};
  int previous = -1;
  for (const char* name : order) {
    SCOPED_TRACE(name);
    const ImGuiWindow* w = ImGui::FindWindowByName(name);
    ASSERT_NE(w, nullptr);
    EXPECT_GT(w->BeginOrderWithinContext, previous);
    previous = w->BeginOrderWithinContext;
  }
}
