// The file list at 10,000 files: opening the folder (listing and rows,
// before the metadata scan), one headless frame of the table with
// filtering, and finding a row by path as each scan result does.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <fmt/format.h>

#include "app/file_list_model.h"
#include "app/folder_model.h"
#include "app/panels.h"
#include "../tests/support/app_fixture.h"
#include "../tests/support/headless_imgui.h"
#include "../tests/support/run_program.h"
#include "../tests/support/wav_fixture.h"

namespace fs = std::filesystem;
using namespace qd;

namespace {

constexpr std::size_t kFiles = 10000;

const qd::testing::TempDir& folder() {
  static qd::testing::TempDir dir;
  static bool made = false;
  if (!made) {
    // Real files of a few KB, as a sample folder holds them.
    qd::testing::write_small_wavs(dir.path(), kFiles,
                                  [](std::size_t i) { return fmt::format("Kick {} Take_{}.wav", i % 97, i); });
    made = true;
  }
  return dir;
}

void BM_OpenFolder(benchmark::State& state) {
  const auto& dir = folder();
  qd::testing::FakeWorkers workers;
  auto app = qd::testing::make_test_app();
  for (auto _ : state) {
    open_folder(*app, dir.path(), nullptr);
    benchmark::DoNotOptimize(app->entries.data());
  }
  state.counters["rows"] = static_cast<double>(app->entries.size());
}
BENCHMARK(BM_OpenFolder)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_TableFrame(benchmark::State& state) {
  const auto& dir = folder();
  qd::testing::FakeWorkers workers;
  auto app = qd::testing::make_test_app();
  open_folder(*app, dir.path(), nullptr);
  for (std::size_t i = 0; i < app->entries.size(); ++i) {
    auto& e = app->entries[i];
    e.meta = TrackMeta{};
    e.meta->sample_rate = 44100;
    e.meta->channels = 2;
    e.meta->bits_per_sample = 16;
    e.meta->frames = 44100 + i;
    e.meta->title = fmt::format("Title {}", i);
    e.meta->bpm = i % 3 == 0 ? "" : "120";
  }
  // 0: no filter; 1: a filter; 2: the filter text changes every frame (as
  // while typing), so every frame filters all rows again.
  app->filter = state.range(0) ? "take_1" : "";
  qd::testing::HeadlessImGui gui(ImVec2(1600, 1000));
  gui.frame(*app);
  bool flip = false;
  for (auto _ : state) {
    if (state.range(0) == 2) app->filter = (flip = !flip) ? "take_2" : "take_1";
    gui.frame(*app);
  }
}
BENCHMARK(BM_TableFrame)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_Filter(benchmark::State& state) {
  const auto& dir = folder();
  qd::testing::FakeWorkers workers;
  auto app = qd::testing::make_test_app();
  open_folder(*app, dir.path(), nullptr);
  app->filter = "take_1";
  for (auto _ : state) benchmark::DoNotOptimize(filtered_indices(app->entries, app->filter));
}
BENCHMARK(BM_Filter)->Unit(benchmark::kMicrosecond);

void BM_FindEntryByPath(benchmark::State& state) {
  const auto& dir = folder();
  qd::testing::FakeWorkers workers;
  auto app = qd::testing::make_test_app();
  open_folder(*app, dir.path(), nullptr);
  const fs::path last = app->entries.back().path;
  for (auto _ : state) benchmark::DoNotOptimize(find_entry_by_path(*app, last));
}
BENCHMARK(BM_FindEntryByPath)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
