// What a save of the analysis cache costs the UI thread now that the work
// runs on a worker, against the work itself (which used to run on the UI
// thread): a cache of 20,000 entries with long paths, into which a folder's
// background analysis has just put 400 results.
//   ui_part:     begin_save (the changes and a copy of the entries for the
//                worker) and end_save (taking in the merged entries);
//   worker_part: save_cache_changes into a file of 20,000 entries (read,
//                merge, write, flush, rename), as the worker runs it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "analysis/analysis.h"
#include "../tests/support/run_program.h"

namespace {

using namespace qd;

constexpr int kEntries = 20000;
constexpr int kFolder = 400;

std::string path_of(int i) {
  return fmt::format("/home/someone/Music/Sample Packs/Some Pack With A Long Name/Drums/Kicks/kick {:05}.wav", i);
}

AnalysisCache full_cache() {
  AnalysisCache c;
  Analysis a;
  a.key = KeyResult{3, true, 0.8f, 0.1f, -4.0f};
  a.tempo = Tempo{123.5f, 61.75f, 0.6f};
  for (int i = 0; i < kEntries; ++i) c.insert(path_of(i), 100000 + i, 1700000000 + i, a);
  c.inserted.clear();
  c.dirty = false;
  return c;
}

void add_folder(AnalysisCache& c, int round) {
  Analysis a;
  a.tempo = Tempo{90.0f + static_cast<float>(round % 40), 45.0f, 0.5f};
  for (int i = 0; i < kFolder; ++i) c.insert(path_of((round * kFolder + i) % kEntries), 1, round, a);
}

void ui_part(benchmark::State& state) {
  AnalysisCache c = full_cache();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    add_folder(c, round++);
    state.ResumeTiming();
    std::optional<CacheChanges> job = c.begin_save();
    state.PauseTiming();
    CacheEntries merged = job->merged_into(job->all);  // the worker's result
    job.reset();
    state.ResumeTiming();
    c.end_save(SaveOutcome::Saved, std::move(merged));
  }
}

void worker_part(benchmark::State& state) {
  qd::testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "analysis_cache.json";
  AnalysisCache c = full_cache();
  c.dirty = true;
  c.save_to(file);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    add_folder(c, round++);
    std::optional<CacheChanges> job = c.begin_save();
    state.ResumeTiming();
    CacheEntries merged;
    benchmark::DoNotOptimize(save_cache_changes(file, *job, SaveLimits{}, &merged));
    state.PauseTiming();
    c.end_save(SaveOutcome::Saved, std::move(merged));
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(ui_part)->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(5)->UseRealTime();
BENCHMARK(worker_part)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->UseRealTime();
BENCHMARK_MAIN();
