// Outside text in the whole window, headless (no renderer; uploading the
// changed rows to the GPU is not part of these figures):
//
// - Listing a folder of 1,000 files with Chinese names (about 1,500 distinct
//   characters): the time of the listing, of the step between two frames
//   that adds the glyphs, the atlas size, whether one frame later every
//   name has all its glyphs, and the frame time afterwards against a folder
//   of Latin names (paired runs).
// - A loaded file with title, artist, album and comment tags of a megabyte
//   each, shown in the Info tab and the file list: frame time against a file
//   with ordinary tags (paired runs).
//
// Paired runs: A B A B …, 15 pairs of 30 frames each; the median and range
// of the per-pair ratios B / A are reported.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/folder_model.h"
#include "app/fonts.h"
#include "app/glyphs.h"
#include "app/theme.h"
#include "../tests/support/app_fixture.h"
#include "../tests/support/fake_audio.h"
#include "../tests/support/headless_imgui.h"
#include "../tests/support/run_program.h"

namespace fs = std::filesystem;
using namespace qd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPairs = 15;
constexpr int kFramesPerRun = 30;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A headless application with the program's fonts, in a settings folder of
// its own.
struct Window {
  qd::testing::TempDir dir;
  qd::testing::HeadlessImGui imgui{ImVec2(2000, 990), true};
  qd::testing::FakeAudioOutput audio;
  qd::testing::FakeWorkers workers;
  std::unique_ptr<App> app;

  Window() {
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    setenv("USERPROFILE", dir.path().c_str(), 1);
    unsetenv("APPDATA");
    apply_theme(true);
    app = App::create_with(audio, nullptr, nullptr, std::nullopt);
    app->config.check_updates = false;
  }

  void frame() { imgui.app_frame(*app); }
  double frames_ms(int n) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) frame();
    return ms_since(t0) / n;
  }
};

struct Ratios {
  double median = 0, low = 0, high = 0, a_ms = 0, b_ms = 0;
};

// A B A B …: `a` and `b` prepare their state, then frames are timed.
Ratios paired(Window& w, const std::function<void()>& a, const std::function<void()>& b) {
  std::vector<double> ratios, as, bs;
  for (int i = 0; i < kPairs; ++i) {
    a();
    w.frame();
    const double ta = w.frames_ms(kFramesPerRun);
    b();
    w.frame();
    const double tb = w.frames_ms(kFramesPerRun);
    ratios.push_back(tb / ta);
    as.push_back(ta);
    bs.push_back(tb);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(ratios), *std::min_element(ratios.begin(), ratios.end()),
          *std::max_element(ratios.begin(), ratios.end()), median(as), median(bs)};
}

void report(benchmark::State& state, const Ratios& r, const char* a_name, const char* b_name) {
  state.counters[a_name] = r.a_ms;
  state.counters[b_name] = r.b_ms;
  state.counters["ratio_median"] = r.median;
  state.counters["ratio_low"] = r.low;
  state.counters["ratio_high"] = r.high;
}

std::string utf8(unsigned c) {
  char buf[5] = {};
  return ImTextCharToUtf8(buf, c);
}

// 1,000 names of six characters from 1,500 distinct CJK ideographs (each
// used four times), and 1,000 Latin names as long.
void make_folders(const fs::path& han, const fs::path& latin) {
  fs::create_directories(han);
  fs::create_directories(latin);
  std::vector<unsigned> pool;
  for (unsigned c = 0x4E00; pool.size() < 1500; c += 7) pool.push_back(c);
  for (std::size_t i = 0; i < 1000; ++i) {
    std::string name;
    for (std::size_t k = 0; k < 6; ++k) name += utf8(pool[(i * 6 + k * 251) % pool.size()]);
    qd::testing::write_bytes((han / (name + fmt::format(" {:03}.wav", i))).string(), "x");
    qd::testing::write_bytes((latin / fmt::format("Snare {:03} take.wav", i)).string(), "x");
  }
}

// Code points of the listed names the body font still lacks.
std::size_t missing_glyphs(const App& app) {
  const ImFont* f = font(FontFamily::Proportional, 14);
  std::size_t missing = 0;
  for (const FileEntry& e : app.entries) {
    const char* p = e.name.data();
    const char* end = p + e.name.size();
    while (p < end) {
      unsigned c = 0;
      p += std::max(1, ImTextCharFromUtf8(&c, p, end));
      if (f->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr) ++missing;
    }
  }
  return missing;
}

void BM_ListingChineseNames(benchmark::State& state) {
  constexpr int kRepeats = 9;
  for (auto _ : state) {
    Window w;
    const fs::path han = w.dir.path() / "han", latin = w.dir.path() / "latin";
    make_folders(han, latin);
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    std::vector<double> listing, step_ms;
    for (int rep = 0; rep < kRepeats; ++rep) {
      // A fresh atlas, as the program has it a while after its start (the
      // installed fonts known, none of them read yet).
      install_fonts(ImGui::GetIO().Fonts);
      apply_theme(true);  // the default font is the new atlas's
      unsigned char* px = nullptr;
      int tw = 0, th = 0;
      ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &tw, &th);
      fallback_font_has(U' ');
      open_folder(*w.app, latin, nullptr);
      w.frame();

      // The click that lists the folder, the frame that draws it, the step
      // between frames, and the next frame.
      auto t0 = Clock::now();
      open_folder(*w.app, han, nullptr);
      listing.push_back(ms_since(t0));
      w.frame();
      state.counters["missing_after_listing_frame"] = static_cast<double>(missing_glyphs(*w.app));
      t0 = Clock::now();
      const GlyphStep step = add_pending_glyphs();
      step_ms.push_back(ms_since(t0));
      state.counters["glyphs_added"] = static_cast<double>(step.added);
      state.counters["rows_uploaded"] = step.rows_end - step.rows_begin;
      state.counters["steps_left"] = glyphs_pending() ? 1 : 0;
      w.frame();
      state.counters["missing_one_frame_later"] = static_cast<double>(missing_glyphs(*w.app));
    }
    auto put = [&](const char* name, std::vector<double> v) {
      std::sort(v.begin(), v.end());
      state.counters[std::string(name) + "_median"] = v[v.size() / 2];
      state.counters[std::string(name) + "_min"] = v.front();
      state.counters[std::string(name) + "_max"] = v.back();
    };
    put("listing_ms", listing);
    put("add_step_ms", step_ms);
    state.counters["atlas_w"] = atlas->TexWidth;
    state.counters["atlas_h"] = atlas->TexHeight;

    // Frames afterwards: the Chinese folder against the Latin one.
    open_folder(*w.app, han, nullptr);
    std::vector<FileEntry> han_rows = w.app->entries;
    open_folder(*w.app, latin, nullptr);
    std::vector<FileEntry> latin_rows = w.app->entries;
    auto show = [&](const std::vector<FileEntry>& rows) {
      return [&w, &rows] {
        w.app->entries = rows;
        w.app->row_index_valid = false;
        ++w.app->entries_version;
      };
    };
    report(state, paired(w, show(latin_rows), show(han_rows)), "frame_latin_ms", "frame_han_ms");
  }
}
BENCHMARK(BM_ListingChineseNames)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_MegabyteTagsFrame(benchmark::State& state) {
  for (auto _ : state) {
    Window w;
    const fs::path music = w.dir.path() / "music";
    fs::create_directories(music);
    qd::testing::write_bytes((music / "long.wav").string(), "x");
    qd::testing::write_bytes((music / "normal.wav").string(), "x");
    open_folder(*w.app, music, nullptr);
    std::string words;
    while (words.size() < (1u << 20)) words += "long comment words ";
    TrackMeta long_meta;
    long_meta.title = std::string(1 << 20, 'T');
    long_meta.artist = long_meta.album = long_meta.comment = words;
    TrackMeta normal_meta;
    normal_meta.title = "Normal title";
    normal_meta.artist = "Artist";
    normal_meta.album = "Album";
    normal_meta.comment = "A comment of a few words";
    for (TrackMeta* m : {&long_meta, &normal_meta}) {
      m->sample_rate = 44100;
      m->channels = 2;
      m->bits_per_sample = 16;
      m->frames = 44100;
    }
    for (FileEntry& e : w.app->entries) e.meta = e.path.stem() == "long" ? long_meta : normal_meta;
    ++w.app->entries_version;

    auto load = [&](const char* stem, const TrackMeta& meta) {
      return [&w, &music, stem, &meta] {
        msg::Loaded m = qd::testing::loaded_message(++w.app->load_gen, music / (std::string(stem) + ".wav"), 2.0);
        m.result->meta = meta;
        (void)w.app->tx.send(std::move(m));
        w.frame();
        w.app->engine->pause();  // frames as when idle, not paced by playback
      };
    };
    w.app->config.meter_view = 0;  // Info
    report(state, paired(w, load("normal", normal_meta), load("long", long_meta)), "frame_normal_ms",
           "frame_long_ms");
  }
}
BENCHMARK(BM_MegabyteTagsFrame)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
