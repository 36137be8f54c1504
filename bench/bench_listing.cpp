// Opening a big folder, which happens on the UI thread while the window
// waits: a folder of 50,000 small real WAV files, in alternating pairs
// (median and range of the per-pair ratios, wall and CPU seconds beside
// each other):
// - list_folder_rows against the plain sequential listing it replaced
//   (tests/support/sequential_listing.h), on a warm cache;
// - the whole open_folder (listing, glyphs of the names, display sort, cache
//   lookups) against `ls -l` of the same folder as a whole process.
// Run: bench_listing [files] [pairs] [dir]
//   dir: a folder to fill (once) and keep for later runs; without it a
//   temporary folder is filled and removed.
// bench_listing profile|profile-open [files] [dir]: only the new listing
// (or the whole open_folder), in a loop for 20 s, for a profiler.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/folder_model.h"
#include "filelist/folder.h"
#include "../tests/support/app_fixture.h"
#include "../tests/support/headless_imgui.h"
#include "../tests/support/run_program.h"
#include "../tests/support/sequential_listing.h"
#include "../tests/support/wav_fixture.h"

namespace fs = std::filesystem;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// User plus system seconds of the whole process, all its threads.
double process_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

std::string load_average() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "?";
  return fmt::format("{:.2f} {:.2f} {:.2f}", l[0], l[1], l[2]);
}

struct Stats {
  double median = 0, lo = 0, hi = 0;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  const std::size_t n = v.size();
  return {n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]), v.front(), v.back()};
}

std::string show(const std::vector<double>& v, const char* fmt_spec = "{:.3f}") {
  const Stats s = stats(v);
  return fmt::format(fmt::runtime(std::string(fmt_spec) + " (" + fmt_spec + " .. " + fmt_spec + ")"), s.median, s.lo,
                     s.hi);
}

// Names as sample folders hold them: mostly ASCII with digits and takes,
// some in other scripts and letter cases, some with several dots.
std::string sample_name(std::size_t i) {
  static const char* const stems[] = {"Kick",      "snare",        "HiHat Open", "Pad Ärger",  "Bass_A minor",
                                      "Вокал",     "ボーカル",     "loop.120bpm", "FX Rise",    "Crash",
                                      "Ωmega Lead", "chord Dm7",   "Tom.low",    "ÉTÉ perc",   "vox_Take"};
  static const char* const exts[] = {"wav", "WAV", "flac", "mp3", "ogg", "aif"};
  const std::size_t k = i * 2654435761u;
  return fmt::format("{} {} Take_{}.{}", stems[k % std::size(stems)], i % 97, i, exts[(k >> 8) % std::size(exts)]);
}

fs::path fill_folder(const fs::path& dir, std::size_t files) {
  fs::create_directories(dir);
  std::size_t have = 0;
  for (const auto& e : fs::directory_iterator(dir)) have += e.is_regular_file() ? 1 : 0;
  if (have != files) {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    std::printf("writing %zu files into %s\n", files, dir.c_str());
    qd::testing::write_small_wavs(dir, files, sample_name);
  }
  return dir;
}

int profile(std::size_t files, const fs::path& dir, bool whole) {
  fill_folder(dir, files);
  qd::testing::HeadlessImGui gui(ImVec2(1600, 1000), true);
  qd::testing::FakeWorkers workers;
  auto app = qd::testing::make_test_app();
  const double t0 = now();
  std::size_t rows = 0;
  int runs = 0;
  while (now() - t0 < 20.0) {
    if (whole) {
      qd::open_folder(*app, dir, nullptr);
      rows += app->entries.size();
    } else {
      rows += qd::list_folder_rows(dir).size();
    }
    ++runs;
  }
  std::printf("%d runs, %.3f s each, %zu rows\n", runs, (now() - t0) / runs, rows / std::max(runs, 1));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "profile") == 0 || std::strcmp(argv[1], "profile-open") == 0)) {
    const std::size_t files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50000;
    return profile(files, argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "qd_bench_listing",
                   std::strcmp(argv[1], "profile-open") == 0);
  }
  const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
  const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  std::unique_ptr<qd::testing::TempDir> tmp;
  fs::path dir;
  if (argc > 3) {
    dir = argv[3];
  } else {
    tmp = std::make_unique<qd::testing::TempDir>();
    dir = tmp->path() / "samples";
  }
  fill_folder(dir, files);

  // Warm the cache of names and inodes, and check that both give the same rows.
  const auto fresh = qd::list_folder_rows(dir);
  const auto plain = qd::testing::sequential_folder_rows(dir);
  bool same = fresh.size() == plain.size();
  for (std::size_t i = 0; same && i < fresh.size(); ++i) {
    same = fresh[i].path == plain[i].path && fresh[i].name == plain[i].name && fresh[i].type == plain[i].type &&
           fresh[i].modified == plain[i].modified && fresh[i].size == plain[i].size && fresh[i].mtime == plain[i].mtime;
  }
  std::printf("%zu files, %zu rows, same rows as the sequential listing: %s\n", files, fresh.size(),
              same ? "yes" : "NO");
  std::printf("load average before: %s\n", load_average().c_str());

  std::vector<double> new_wall, new_cpu, old_wall, old_cpu, ratio_wall, ratio_cpu;
  for (int p = 0; p < pairs; ++p) {
    double w = now(), c = process_cpu();
    auto a = qd::list_folder_rows(dir);
    const double aw = now() - w, ac = process_cpu() - c;
    a = {};
    w = now();
    c = process_cpu();
    auto b = qd::testing::sequential_folder_rows(dir);
    const double bw = now() - w, bc = process_cpu() - c;
    b = {};
    new_wall.push_back(aw);
    new_cpu.push_back(ac);
    old_wall.push_back(bw);
    old_cpu.push_back(bc);
    ratio_wall.push_back(aw / bw);
    ratio_cpu.push_back(ac / bc);
  }
  std::printf("\nlist_folder_rows, median (range) of %d pairs:\n", pairs);
  std::printf("  new:        wall %s s, CPU %s s\n", show(new_wall).c_str(), show(new_cpu).c_str());
  std::printf("  sequential: wall %s s, CPU %s s\n", show(old_wall).c_str(), show(old_cpu).c_str());
  std::printf("  new / sequential: wall %s, CPU %s\n", show(ratio_wall).c_str(), show(ratio_cpu).c_str());

  // With the program's fonts, open_folder notes the glyphs of the names as
  // in the window.
  qd::testing::HeadlessImGui gui(ImVec2(1600, 1000), true);
  qd::testing::FakeWorkers workers;
  auto app = qd::testing::make_test_app();
  std::vector<double> open_wall, open_cpu, ls_wall, ls_cpu, vs_ls_wall, vs_ls_cpu;
  for (int p = 0; p < pairs; ++p) {
    double w = now(), c = process_cpu();
    qd::open_folder(*app, dir, nullptr);
    const double aw = now() - w, ac = process_cpu() - c;
    w = now();
    double lc = 0;
    if (qd::testing::run_program({"ls", "-l", dir.string()}, &lc) != 0) {
      std::printf("ls -l failed\n");
      return 1;
    }
    const double lw = now() - w;
    open_wall.push_back(aw);
    open_cpu.push_back(ac);
    ls_wall.push_back(lw);
    ls_cpu.push_back(lc);
    vs_ls_wall.push_back(aw / lw);
    vs_ls_cpu.push_back(ac / lc);
  }
  std::printf("\nopen_folder (in process) against `ls -l` (whole process), median (range) of %d pairs:\n", pairs);
  std::printf("  open_folder: wall %s s, CPU %s s (%zu rows)\n", show(open_wall).c_str(), show(open_cpu).c_str(),
              app->entries.size());
  std::printf("  ls -l:       wall %s s, CPU %s s\n", show(ls_wall).c_str(), show(ls_cpu).c_str());
  std::printf("  open_folder / ls -l: wall %s, CPU %s\n", show(vs_ls_wall).c_str(), show(vs_ls_cpu).c_str());
  std::printf("load average after: %s\n", load_average().c_str());
  return same ? 0 : 1;
}
