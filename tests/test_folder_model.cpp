// Opening folders, going to files, loading and stepping through rows, with
// the workers replaced by recorders.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/file_list_model.h"
#include "app/folder_model.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/run_program.h"

namespace fs = std::filesystem;
using namespace qd;
using qd::testing::FakeWorkers;
using qd::testing::TempDir;

namespace {

void make_files(const TempDir& dir, std::size_t n, const std::string& prefix = "s") {
  for (std::size_t i = 0; i < n; ++i) {
    qd::testing::write_bytes(dir.file(fmt::format("{}{:03}.wav", prefix, i)), "x");
  }
}

std::vector<fs::path> row_paths(const App& app) {
  std::vector<fs::path> out;
  for (const auto& e : app.entries) out.push_back(e.path);
  return out;
}

}  // namespace

TEST(OpenFolder, BackgroundAnalysisOnlyForOneTo400UncachedFiles) {
  struct Case {
    const char* what;
    std::size_t files;
    std::size_t cached;
    bool analyze;
    std::optional<std::size_t> analysed;
  };
  const Case cases[] = {
      {"400 uncached", 400, 0, true, 400},
      {"401 uncached", 401, 0, true, std::nullopt},
      {"401 files, one cached", 401, 1, true, 400},
      {"all cached", 3, 3, true, std::nullopt},
      {"setting off", 5, 0, false, std::nullopt},
      {"empty folder", 0, 0, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    make_files(dir, c.files);
    FakeWorkers workers;
    auto app = qd::testing::make_test_app();
    app->config.analyze_folder = c.analyze;
    app->config.sort_col = "size";  // display order differs from listing order below
    for (std::size_t i = 0; i < c.cached; ++i) {
      const fs::path p = dir.file(fmt::format("s{:03}.wav", i));
      const FileEntry e = file_entry_from_dir_entry(p);
      app->cache.insert(p, e.size, e.mtime, Analysis{KeyResult{}, std::nullopt});
    }
    open_folder(*app, dir.path(), nullptr);

    ASSERT_EQ(app->entries.size(), c.files);
    ASSERT_EQ(workers.jobs().metadata.size(), 1u);
    EXPECT_EQ(workers.jobs().metadata[0].paths.size(), c.files);
    EXPECT_EQ(workers.jobs().metadata[0].gen, 1u);
    std::size_t with_analysis = 0;
    for (const auto& e : app->entries) with_analysis += e.analysis ? 1 : 0;
    EXPECT_EQ(with_analysis, c.cached);
    if (c.analysed) {
      ASSERT_EQ(workers.jobs().analyses.size(), 1u);
      const auto& job = workers.jobs().analyses[0];
      EXPECT_EQ(job.paths.size(), *c.analysed);
      EXPECT_EQ(job.gen, 1u);
      EXPECT_EQ(job.shared_gen, app->shared_folder_gen);
    } else {
      EXPECT_TRUE(workers.jobs().analyses.empty());
    }
  }
}

TEST(OpenFolder, RowsWorkListsAndGenerations) {
  TempDir dir;
  for (const char* n : {"b.wav", "c.wav", "a.wav", ".wav", "._take.wav", "x.txt"}) {
    qd::testing::write_bytes(dir.file(n), n);
  }
  qd::testing::write_bytes(dir.file("big.wav"), std::string(100, 'x'));
  fs::create_directory(dir.path() / ".hidden.wav");
  fs::create_directory(dir.path() / "sub");
  FakeWorkers workers;
  auto app = qd::testing::make_test_app();
  app->config.sort_col = "size";
  app->config.sort_desc = true;
  app->selected = {0, 1};
  app->cursor = 40;
  app->filter = "keep";

  open_folder(*app, dir.path(), nullptr);
  EXPECT_EQ(app->folder, dir.path());
  EXPECT_EQ(app->config.last_dir, dir.path());
  EXPECT_TRUE(app->selected.empty());
  EXPECT_FALSE(app->cursor);  // an old cursor would anchor a range past the end
  EXPECT_EQ(app->filter, "keep");
  EXPECT_EQ(app->folder_gen, 1u);
  EXPECT_EQ(app->shared_folder_gen->load(), 1u);
  // Display order: by size, descending; the metadata scan gets name order.
  ASSERT_EQ(app->entries.size(), 5u);
  EXPECT_EQ(app->entries[0].name, "big");
  std::vector<std::string> scan;
  for (const auto& p : workers.jobs().metadata.at(0).paths) scan.push_back(p.filename().native());
  EXPECT_EQ(scan, (std::vector<std::string>{"._take.wav", "a.wav", "b.wav", "big.wav", "c.wav"}));
  // The analysis gets the misses in display order.
  EXPECT_EQ(workers.jobs().analyses.at(0).paths, row_paths(*app));

  // The same folder again: a new generation, and the earlier one's worker
  // sees the shared generation move on.
  const auto first_shared = workers.jobs().analyses[0].shared_gen;
  app->selected = {2};
  open_folder(*app, dir.path(), nullptr);
  EXPECT_EQ(app->folder_gen, 2u);
  EXPECT_NE(first_shared->load(), workers.jobs().analyses[0].gen);
  EXPECT_EQ(workers.jobs().metadata.at(1).gen, 2u);
  EXPECT_TRUE(app->selected.empty());

  // An unreadable folder: no rows, remembered, the scan still starts.
  open_folder(*app, dir.path() / "nope", nullptr);
  EXPECT_TRUE(app->entries.empty());
  EXPECT_EQ(app->config.last_dir, dir.path() / "nope");
  EXPECT_EQ(workers.jobs().metadata.size(), 3u);
  EXPECT_TRUE(workers.jobs().metadata[2].paths.empty());
  EXPECT_EQ(workers.jobs().analyses.size(), 2u);
}

TEST(OpenFolder, BigFolderOpenedAgainAndAnother) {
  // Big enough to be listed and sorted on several threads, and for the
  // rows of the folder shown before to be freed aside.
  TempDir big;
  make_files(big, 9000, "Take ");
  TempDir small;
  make_files(small, 3);
  FakeWorkers workers;
  auto app = qd::testing::make_test_app();
  app->config.sort_col = "name";
  app->config.sort_desc = true;
  for (int round = 0; round < 2; ++round) {
    open_folder(*app, big.path(), nullptr);
    ASSERT_EQ(app->entries.size(), 9000u);
    // Display order: natural name order, descending; the scan gets the
    // listing's lower-case name order.
    EXPECT_EQ(app->entries.front().name, "Take 8999");
    EXPECT_EQ(app->entries.back().name, "Take 000");
    std::vector<std::string> want;
    for (std::size_t i = 0; i < 9000; ++i) want.push_back(fmt::format("Take {:03}", i));
    std::sort(want.begin(), want.end());
    const auto& scan = workers.jobs().metadata.back().paths;
    ASSERT_EQ(scan.size(), 9000u);
    for (std::size_t i = 0; i < scan.size(); ++i) ASSERT_EQ(scan[i].stem().native(), want[i]) << i;
    EXPECT_TRUE(workers.jobs().analyses.empty());  // more than 400 uncached
  }
  open_folder(*app, small.path(), nullptr);
  EXPECT_EQ(row_paths(*app), (std::vector<fs::path>{small.path() / "s002.wav", small.path() / "s001.wav",
                                                    small.path() / "s000.wav"}));
  EXPECT_EQ(app->folder_gen, 3u);
}

TEST(NavigateToFile, SameFolderOtherFolderAndMissingFile) {
  TempDir dir;
  fs::create_directory(dir.path() / "other");
  for (const char* n : {"a.wav", "b.wav", "other/c.wav", "other/d.wav", "other/notes.txt"}) {
    qd::testing::write_bytes(dir.file(n), "x");
  }
  FakeWorkers workers;
  auto& jobs = workers.jobs();
  auto app = qd::testing::make_test_app();
  open_folder(*app, dir.path(), nullptr);
  app->reveal_folder.reset();

  navigate_to_file(*app, dir.path() / "b.wav", nullptr);
  EXPECT_EQ(jobs.metadata.size(), 1u);  // not listed again
  ASSERT_EQ(jobs.loads.size(), 1u);
  EXPECT_EQ(jobs.loads[0].path, dir.path() / "b.wav");
  EXPECT_EQ(app->selected, (std::set<std::size_t>{1}));
  EXPECT_FALSE(app->reveal_folder);

  navigate_to_file(*app, dir.path() / "other" / "d.wav", nullptr);
  EXPECT_EQ(jobs.metadata.size(), 2u);
  EXPECT_EQ(app->folder, dir.path() / "other");
  EXPECT_EQ(app->reveal_folder, dir.path() / "other");
  ASSERT_EQ(jobs.loads.size(), 2u);
  EXPECT_EQ(jobs.loads[1].path, dir.path() / "other" / "d.wav");
  EXPECT_EQ(jobs.loads[1].gen, 2u);
  EXPECT_EQ(app->cursor, 1u);

  // A listed folder but an unlisted file: nothing is loaded.
  navigate_to_file(*app, dir.path() / "other" / "notes.txt", nullptr);
  EXPECT_EQ(jobs.loads.size(), 2u);

  set_ui_language(Language::English);
  const auto before = app->entries.size();
  navigate_to_file(*app, dir.path() / "gone.wav", nullptr);
  EXPECT_EQ(app->status, "No longer available: " + (dir.path() / "gone.wav").string());
  EXPECT_EQ(app->folder, dir.path() / "other");
  EXPECT_EQ(app->entries.size(), before);
  EXPECT_EQ(jobs.loads.size(), 2u);
  navigate_to_file(*app, dir.path() / "other", nullptr);  // a folder is not a file
  EXPECT_EQ(jobs.loads.size(), 2u);
}

TEST(FileListModel, LoadStepAndSort) {
  TempDir dir;
  make_files(dir, 5);  // s000 ... s004
  FakeWorkers workers;
  auto& jobs = workers.jobs();
  auto app = qd::testing::make_test_app();
  open_folder(*app, dir.path(), nullptr);
  app->loading_path.reset();
  app->load_error = "old";

  select_step(*app, +1, false, nullptr);  // nothing selected or loaded: the first row
  ASSERT_EQ(jobs.loads.size(), 1u);
  EXPECT_EQ(jobs.loads[0].path, app->entries[0].path);
  EXPECT_EQ(app->loading_path, app->entries[0].path);
  EXPECT_FALSE(app->load_error);
  EXPECT_EQ(app->load_gen, 1u);

  load_file(*app, 3, nullptr);
  app->loaded = LoadedFile{};
  app->loaded->path = app->entries[1].path;
  select_step(*app, +1, true, nullptr);  // from the playing row
  EXPECT_EQ(jobs.loads.back().path, app->entries[2].path);
  select_step(*app, -1, false, nullptr);  // from the smallest selected row
  EXPECT_EQ(jobs.loads.back().path, app->entries[1].path);
  EXPECT_EQ(jobs.loads.back().gen, app->load_gen);

  app->filter = "S00";  // Unicode lower-cased like the names
  load_file(*app, 4, nullptr);
  const auto n = jobs.loads.size();
  select_step(*app, +1, false, nullptr);  // the last row: no wrap-around
  EXPECT_EQ(jobs.loads.size(), n);

  // Re-sorting keeps the selected files and the cursor's file.
  app->selected = {0, 4};
  app->cursor = 4;
  const fs::path cursor_file = app->entries[4].path;
  app->config.sort_col = "no-such-column";
  app->config.sort_desc = true;
  sort_files(*app);
  EXPECT_EQ(app->entries[0].name, "s004");
  EXPECT_EQ(app->selected, (std::set<std::size_t>{0, 4}));
  EXPECT_EQ(app->entries[*app->cursor].path, cursor_file);
  EXPECT_EQ(find_entry_by_path(*app, dir.path() / "." / "s002.wav"), 2u);
  EXPECT_FALSE(find_entry_by_path(*app, dir.path() / "S002.wav"));
  EXPECT_EQ(entry_at(*app, 4)->name, "s000");
  EXPECT_EQ(entry_at(*app, 5), nullptr);
}
