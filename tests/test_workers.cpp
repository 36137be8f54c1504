#include "workers/workers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "decode/decode_paths.h"
#include "system/cpus.h"
#include "fakes/test_support.h"
#include "support/busy_pool.h"
#include "support/rerun.h"
#include "support/run_program.h"
#include "support/wav_fixture.h"
#include "i18n/i18n.h"

namespace qd {
namespace {

using testing::chord_with_beat;
using testing_support::install_fake;
using testing_support::path_with;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::wait_until;
using testing_support::write_file;

struct CountingRepaint : RepaintHandle {
  std::atomic<int> count{0};
  std::function<void(int)> hook;  // called with the running count
  void request_repaint() noexcept override {
    const int n = ++count;
    if (hook) hook(n);
  }
};

class Workers : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ui_language(Language::English);
    good_ = dir_.str("good.wav");
    stereo_ = dir_.str("stereo.wav");
    bad_ = dir_.str("bad.wav");
    testing::write_wav16(good_, chord_with_beat(22050, 1), 1, 22050);
    testing::write_wav16(stereo_, chord_with_beat(16000, 2), 2, 16000);
    write_file(bad_, "this is not audio at all");
  }

  std::vector<UiMsg> drain() {
    std::vector<UiMsg> out;
    while (auto m = rx_.try_recv()) out.push_back(std::move(*m));
    return out;
  }
  // Waits (generously) until `n` messages arrived.
  std::vector<UiMsg> receive(std::size_t n) {
    std::vector<UiMsg> out;
    wait_until([&] {
      while (auto m = rx_.try_recv()) out.push_back(std::move(*m));
      return out.size() >= n;
    });
    return out;
  }
  UiSender tx() { return channel_.first; }
  void close_receiver() { UiReceiver gone = std::move(rx_); }

  TempDir dir_;
  std::string good_, stereo_, bad_;
  std::pair<UiSender, UiReceiver> channel_ = make_ui_channel();
  UiReceiver& rx_ = channel_.second;
  std::shared_ptr<CountingRepaint> repaint_ = std::make_shared<CountingRepaint>();
};

// ---- loader -----------------------------------------------------------------

TEST_F(Workers, LoaderSendsTheTrackFirstAndTheAnalysisSecond) {
  load_worker(LoadJob{stereo_, 42, tx(), repaint_, nullptr});
  auto msgs = drain();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(repaint_->count, 2);

  auto& loaded = std::get<msg::Loaded>(msgs[0]);
  EXPECT_EQ(loaded.gen, 42u);
  EXPECT_EQ(loaded.path, stereo_);
  ASSERT_TRUE(loaded.result.ok()) << loaded.result.error();
  const auto& r = *loaded.result;
  ASSERT_TRUE(r.track && r.peaks && r.loudness);
  EXPECT_EQ(r.track->channels, 2u);
  EXPECT_EQ(r.track->sample_rate, 16000u);
  EXPECT_EQ(r.track->frames(), 16000u * 64 / 10);
  EXPECT_EQ(r.peaks->channels.size(), 2u);
  EXPECT_EQ(r.peaks->channels[0].size(), (r.track->frames() + 255) / 256);
  EXPECT_EQ(r.loudness->block_len, 1600u);
  EXPECT_TRUE(r.loudness->integrated.has_value());
  // Measured while the file decoded, with the same values as over the whole
  // track at once.
  const LoudnessResult whole = analyze_loudness({r.track->samples.data(), r.track->samples.size()}, 2, 16000, 1);
  EXPECT_EQ(r.loudness->momentary, whole.momentary);
  EXPECT_EQ(r.loudness->short_term, whole.short_term);
  EXPECT_EQ(r.loudness->integrated, whole.integrated);
  EXPECT_EQ(r.loudness->lra, whole.lra);
  EXPECT_EQ(r.loudness->true_peak_db, whole.true_peak_db);
  EXPECT_EQ(r.loudness->rms_db, whole.rms_db);
  // The overview too was built on the way, and is the one of the whole track.
  const WavePeaks peaks = compute_wave_peaks(*r.track);
  EXPECT_EQ(r.peaks->channels, peaks.channels);
  EXPECT_EQ(r.peaks->coarse, peaks.coarse);
  ASSERT_TRUE(r.meta.has_value());
  EXPECT_EQ(r.meta->sample_rate, 16000u);
  EXPECT_EQ(r.meta->channels, 2u);

  auto& analysed = std::get<msg::LoadedAnalysis>(msgs[1]);
  EXPECT_EQ(analysed.gen, 42u);
  EXPECT_EQ(analysed.analysis,
            analyze_file({r.track->samples.data(), r.track->samples.size()}, 2, 16000));
  EXPECT_TRUE(analysed.analysis.tempo.has_value());
}

// A long track decodes in ranges on several threads: the loudness and the
// overview, which follow the decoded prefix as it grows, are those of the
// track decoded on one thread, bit for bit.
TEST_F(Workers, LoaderOfALongTrackGivesTheValuesOfOneThread) {
  const std::string mp3 = dir_.str("long.mp3");
  ASSERT_EQ(qd::testing::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=color=pink:r=44100:a=0.4:d=40", "-af",
                                 "volume='if(lt(mod(t,7),2),0.1,1)':eval=frame", "-ac", "2", "-c:a", "libmp3lame",
                                 "-q:a", "4", mp3}),
            0);
  detail::RangePlan one_thread;
  one_thread.sequential = true;
  const auto ref = detail::decode_file_planned(mp3, {}, {}, one_thread);
  ASSERT_TRUE(ref) << ref.error();

  load_worker(LoadJob{mp3, 3, tx(), repaint_, nullptr});
  auto msgs = drain();
  ASSERT_GE(msgs.size(), 1u);
  auto& loaded = std::get<msg::Loaded>(msgs[0]);
  ASSERT_TRUE(loaded.result.ok()) << loaded.result.error();
  const auto& r = *loaded.result;
  ASSERT_EQ(r.track->samples.size(), ref->samples.size());
  EXPECT_EQ(std::memcmp(r.track->samples.data(), ref->samples.data(), ref->samples.size() * sizeof(float)), 0);
  const LoudnessResult whole = analyze_loudness({ref->samples.data(), ref->samples.size()}, 2, 44100, 1);
  EXPECT_EQ(r.loudness->momentary, whole.momentary);
  EXPECT_EQ(r.loudness->short_term, whole.short_term);
  EXPECT_EQ(r.loudness->integrated, whole.integrated);
  EXPECT_EQ(r.loudness->lra, whole.lra);
  EXPECT_EQ(r.loudness->true_peak_db, whole.true_peak_db);
  EXPECT_EQ(r.loudness->sample_peak_db, whole.sample_peak_db);
  EXPECT_EQ(r.loudness->rms_db, whole.rms_db);
  const WavePeaks peaks = compute_wave_peaks(*ref);
  EXPECT_EQ(r.peaks->channels, peaks.channels);
  EXPECT_EQ(r.peaks->coarse, peaks.coarse);
}

TEST_F(Workers, LoaderReportsADecodeErrorOnceAndNothingElse) {
  for (const std::string& path : {bad_, dir_.str("missing.wav")}) {
    repaint_->count = 0;
    load_worker(LoadJob{path, 7, tx(), repaint_, nullptr});
    auto msgs = drain();
    ASSERT_EQ(msgs.size(), 1u) << path;
    auto& loaded = std::get<msg::Loaded>(msgs[0]);
    EXPECT_EQ(loaded.gen, 7u);
    EXPECT_EQ(loaded.path, path);
    ASSERT_FALSE(loaded.result.ok());
    EXPECT_FALSE(loaded.result.error().empty());
    EXPECT_EQ(repaint_->count, 1);
  }
}

TEST_F(Workers, LoaderGoesOnWhenTheUiIsGone) {
  close_receiver();
  load_worker(LoadJob{good_, 1, tx(), repaint_, nullptr});
  EXPECT_EQ(repaint_->count, 2);
}

TEST_F(Workers, TwoDetachedLoadsBothDeliverEverythingInTheirOwnOrder) {
  ASSERT_TRUE(start_load_worker(LoadJob{good_, 1, tx(), repaint_, nullptr}));
  ASSERT_TRUE(start_load_worker(LoadJob{stereo_, 2, tx(), repaint_, nullptr}));
  auto msgs = receive(4);
  ASSERT_EQ(msgs.size(), 4u);
  std::vector<std::size_t> kinds[3];
  for (const auto& m : msgs) {
    const std::uint64_t gen = m.index() == 0 ? std::get<msg::Loaded>(m).gen : std::get<msg::LoadedAnalysis>(m).gen;
    ASSERT_TRUE(gen == 1 || gen == 2);
    kinds[gen].push_back(m.index());
  }
  EXPECT_EQ(kinds[1], (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(kinds[2], (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(wait_until([&] { return repaint_->count == 4; }));
}

TEST_F(Workers, AStaleLoaderStopsWithoutAWord) {
  auto tracker = std::make_shared<LoadTracker>();
  // Already out of date when it starts: nothing is sent.
  tracker->begin(2, good_);
  load_worker(LoadJob{stereo_, 1, tx(), repaint_, tracker});
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(repaint_->count, 0);
  EXPECT_FALSE(tracker->loading(stereo_));
  EXPECT_TRUE(tracker->loading(good_));  // the current load is still under way

  // Made out of date once its track is sent (the UI moved on while handling
  // it): key and tempo are not computed, nothing more is sent, and the load
  // the tracker waits for is the new one.
  tracker->begin(3, stereo_);
  repaint_->hook = [tracker, this](int) { tracker->begin(4, good_); };
  load_worker(LoadJob{stereo_, 3, tx(), repaint_, tracker});
  auto msgs = drain();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(std::get<msg::Loaded>(msgs[0]).result.ok());
  EXPECT_TRUE(tracker->loading(good_));
  EXPECT_FALSE(tracker->left_of(stereo_).track);
}

TEST_F(Workers, TheCurrentLoaderLeavesItsTrackAndAnalysisForTheFolderAnalysis) {
  auto tracker = std::make_shared<LoadTracker>();
  tracker->begin(8, stereo_);
  load_worker(LoadJob{stereo_, 8, tx(), repaint_, tracker});
  auto msgs = drain();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_FALSE(tracker->loading(stereo_));
  EXPECT_TRUE(tracker->wait_idle([] { return true; }));
  const LoadTracker::Left left = tracker->left_of(stereo_);
  ASSERT_TRUE(left.analysis);
  EXPECT_EQ(*left.analysis, std::get<msg::LoadedAnalysis>(msgs[1]).analysis);
  EXPECT_FALSE(tracker->left_of(good_).analysis);
}

// ---- metadata scan --------------------------------------------------------------

TEST_F(Workers, MetadataScanSkipsUnreadableFilesAndKeepsListOrder) {
  metadata_worker(MetadataJob{{stereo_, bad_, dir_.str("missing.wav"), good_}, 5, tx(), repaint_});
  auto msgs = drain();
  ASSERT_EQ(msgs.size(), 2u);
  auto& first = std::get<msg::Metadata>(msgs[0]);
  auto& second = std::get<msg::Metadata>(msgs[1]);
  EXPECT_EQ(first.gen, 5u);
  EXPECT_EQ(first.path, stereo_);
  EXPECT_EQ(first.meta.channels, 2u);
  EXPECT_EQ(second.path, good_);
  EXPECT_EQ(second.meta.sample_rate, 22050u);
  EXPECT_EQ(repaint_->count, 2);
}

TEST_F(Workers, MetadataScanOfNothingSendsNothingAndStopsWhenTheUiIsGone) {
  metadata_worker(MetadataJob{{}, 1, tx(), repaint_});
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(repaint_->count, 0);

  close_receiver();
  metadata_worker(MetadataJob{{good_, good_}, 1, tx(), repaint_});
  EXPECT_EQ(repaint_->count, 0);
}

// ---- background analysis ---------------------------------------------------------

TEST_F(Workers, FolderAnalysisSendsEachDecodableFile) {
  auto shared = std::make_shared<std::atomic<std::uint64_t>>(3);
  analysis_worker(AnalysisJob{{good_, bad_, stereo_}, shared, 3, tx(), repaint_, nullptr});
  auto msgs = drain();
  ASSERT_EQ(msgs.size(), 2u);
  auto& a = std::get<msg::FolderAnalysis>(msgs[0]);
  auto& b = std::get<msg::FolderAnalysis>(msgs[1]);
  EXPECT_EQ(a.gen, 3u);
  EXPECT_EQ(a.path, good_);
  EXPECT_EQ(b.path, stereo_);
  EXPECT_TRUE(a.analysis.tempo.has_value());
  EXPECT_NEAR(a.analysis.tempo->bpm, 120.0f, 2.0f);
  EXPECT_EQ(repaint_->count, 2);
}

TEST_F(Workers, FolderAnalysisStopsOnceANewerFolderIsOpened) {
  auto shared = std::make_shared<std::atomic<std::uint64_t>>(3);
  // The UI opens another folder while the first result is handled.
  repaint_->hook = [shared](int) { shared->store(4); };
  analysis_worker(AnalysisJob{{good_, stereo_, good_}, shared, 3, tx(), repaint_, nullptr});
  auto msgs = drain();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<msg::FolderAnalysis>(msgs[0]).path, good_);
  EXPECT_EQ(repaint_->count, 1);

  // Already out of date when it starts: nothing at all.
  repaint_->hook = nullptr;
  analysis_worker(AnalysisJob{{good_}, shared, 3, tx(), repaint_, nullptr});
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(repaint_->count, 1);
}

TEST_F(Workers, FolderAnalysisStopsWhenTheUiIsGone) {
  auto shared = std::make_shared<std::atomic<std::uint64_t>>(1);
  close_receiver();
  analysis_worker(AnalysisJob{{good_, stereo_}, shared, 1, tx(), repaint_, nullptr});
  EXPECT_EQ(repaint_->count, 0);
}

TEST_F(Workers, FolderAnalysisTakesWhatTheLastLoadLeftInsteadOfDecodingAgain) {
  // `bad_` cannot be decoded: a result for it can only come from the load.
  auto shared = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto tracker = std::make_shared<LoadTracker>();
  auto decoded = decode_file_shared(stereo_);
  ASSERT_TRUE(decoded.ok());
  const DecodedTrackPtr track = *decoded;
  const Analysis of_track = analyze_file({track->samples.data(), track->samples.size()}, 2, 16000);

  // The loader decoded the file and ended before key and tempo (or the UI
  // still holds the track): the analysis runs over that track.
  tracker->begin(5, bad_);
  tracker->decoded(5, track);
  tracker->finished(5);
  analysis_worker(AnalysisJob{{bad_}, shared, 1, tx(), repaint_, tracker});
  auto msgs = drain();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<msg::FolderAnalysis>(msgs[0]).analysis, of_track);

  // The loader got as far as key and tempo: its analysis is sent as it is.
  Analysis given;
  given.tempo = Tempo{123.0f, 61.5f, 0.5f};
  tracker->begin(6, bad_);
  tracker->decoded(6, track);
  tracker->analysed(6, given);
  tracker->finished(6);
  analysis_worker(AnalysisJob{{bad_}, shared, 1, tx(), repaint_, tracker});
  msgs = drain();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<msg::FolderAnalysis>(msgs[0]).analysis, given);

  // Once nobody holds the track any more, the file is decoded (and here
  // fails); a load of another file leaves nothing for this one.
  tracker->begin(7, bad_);
  tracker->decoded(7, decode_file_shared(stereo_).value());
  tracker->finished(7);
  analysis_worker(AnalysisJob{{bad_}, shared, 1, tx(), repaint_, tracker});
  EXPECT_TRUE(drain().empty());
}

TEST_F(Workers, FolderAnalysisWaitsWhileALoadIsUnderWay) {
  auto shared = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto tracker = std::make_shared<LoadTracker>();
  tracker->begin(9, bad_);
  std::thread worker(
      [&] { analysis_worker(AnalysisJob{{good_, bad_}, shared, 1, tx(), repaint_, tracker}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(drain().empty());  // nothing decoded beside the load

  const DecodedTrackPtr held = decode_file_shared(stereo_).value();  // as the UI holds it
  tracker->decoded(9, held);
  tracker->finished(9);
  auto msgs = receive(2);
  worker.join();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(std::get<msg::FolderAnalysis>(msgs[0]).path, good_);
  EXPECT_EQ(std::get<msg::FolderAnalysis>(msgs[1]).path, bad_);

  // A newer folder while it waits: it ends without a word.
  tracker->begin(10, good_);
  std::thread stale([&] {
    analysis_worker(AnalysisJob{{good_, stereo_}, shared, 1, tx(), repaint_, tracker});
  });
  shared->store(2);
  stale.join();
  EXPECT_TRUE(drain().empty());
}

// ---- files that never answer ------------------------------------------------------

// Run again by FilesThatNeverAnswerHoldOnlyTheirOwnThreads with the shim of
// support/fs_shim.c loaded: opening (or reading) a file whose name holds
// "_stuck_" blocks while the file QD_SHIM_HANG_WHEN exists, as on a share
// whose server went away.
TEST_F(Workers, StuckFilesChild) {
  const char* flag_env = std::getenv("QD_SHIM_HANG_WHEN");
  const char* opens_env = std::getenv("QD_SHIM_OPEN_LOG");
  if (std::getenv("QD_CHILD_MODE") == nullptr || flag_env == nullptr || opens_env == nullptr) {
    GTEST_SKIP() << "run by FilesThatNeverAnswerHoldOnlyTheirOwnThreads";
  }
  const std::string flag = flag_env, opens = opens_env;
  const std::string stuck = dir_.str("a_stuck_file.wav");
  testing::write_wav16(stuck, chord_with_beat(22050, 1), 1, 22050);
  const auto opened = [&] {
    const std::string log = read_file(opens);
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  };
  // Each call that blocks must come back within a minute.
  using qd::pool_test::returns_in_time;
  write_file(flag, "");

  // Loads: more that never answer than the process has CPUs, then one of a
  // file that does, which loads.
  auto tracker = std::make_shared<LoadTracker>();
  std::uint64_t gen = 0;
  const std::size_t stuck_loads = usable_cpus() + 1;
  for (std::size_t i = 0; i < stuck_loads; ++i) {
    tracker->begin(++gen, stuck);
    ASSERT_TRUE(start_load_worker(LoadJob{stuck, gen, tx(), repaint_, tracker}));
  }
  ASSERT_TRUE(wait_until([&] { return opened() == stuck_loads; }));
  tracker->begin(++gen, good_);
  ASSERT_TRUE(start_load_worker(LoadJob{good_, gen, tx(), repaint_, tracker}));
  auto msgs = receive(2);
  ASSERT_EQ(msgs.size(), 2u) << "the file that answers never loaded";
  EXPECT_EQ(std::get<msg::Loaded>(msgs[0]).gen, gen);
  EXPECT_TRUE(std::get<msg::Loaded>(msgs[0]).result.ok());
  EXPECT_EQ(std::get<msg::LoadedAnalysis>(msgs[1]).gen, gen);

  // The metadata scan leaves the stuck file behind and reads the others in
  // order; the stuck file's tags come once it answers.
  // Short for a quick test, long enough for a busy machine.
  const ScanLimits quick{std::chrono::milliseconds(1000), 4};
  EXPECT_TRUE(returns_in_time([&] { metadata_worker(MetadataJob{{stuck, stereo_, good_}, 5, tx(), repaint_}, quick); }));
  msgs = drain();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(std::get<msg::Metadata>(msgs[0]).path, stereo_);
  EXPECT_EQ(std::get<msg::Metadata>(msgs[1]).path, good_);

  // The folder's analysis does not wait for good while the current load is
  // stuck, leaves the stuck file behind and analyses the rest.
  tracker->begin(++gen, stuck);
  const std::size_t before = opened();
  ASSERT_TRUE(start_load_worker(LoadJob{stuck, gen, tx(), repaint_, tracker}));
  ASSERT_TRUE(wait_until([&] { return opened() > before; }));
  auto shared = std::make_shared<std::atomic<std::uint64_t>>(1);
  EXPECT_TRUE(returns_in_time(
      [&] { analysis_worker(AnalysisJob{{stuck, good_}, shared, 1, tx(), repaint_, tracker}, quick); }));
  msgs = drain();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<msg::FolderAnalysis>(msgs[0]).path, good_);
  EXPECT_FALSE(tracker->loading(stuck));  // stuck: no longer waited for

  // Once the file answers: its tags arrive late, its load (the current one)
  // completes, and the analysis left behind drops it.
  std::filesystem::remove(flag);
  msgs = receive(3);
  std::vector<std::size_t> kinds;
  for (const auto& m : msgs) kinds.push_back(m.index());
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 3}));  // Loaded, LoadedAnalysis, Metadata
  for (const auto& m : msgs) {
    if (const auto* meta = std::get_if<msg::Metadata>(&m)) {
      EXPECT_EQ(meta->path, stuck);
    }
    if (const auto* loaded = std::get_if<msg::Loaded>(&m)) {
      EXPECT_EQ(loaded->gen, gen);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more comes
  EXPECT_TRUE(drain().empty());
}

// A file that never answers, in its open or in its reads, holds only the
// thread that waits for it: other files load, and the metadata scan and the
// folder's analysis go on past it.
TEST_F(Workers, FilesThatNeverAnswerHoldOnlyTheirOwnThreads) {
  for (const char* hang : {"QD_SHIM_HANG_OPEN_MATCH", "QD_SHIM_HANG_READ_MATCH"}) {
    SCOPED_TRACE(hang);
    const auto r = qd::testing::rerun_test(
        "Workers.StuckFilesChild",
        {std::string("LD_PRELOAD=") + QD_FS_SHIM, std::string(hang) + "=_stuck_", "QD_CHILD_MODE=1",
         "QD_SHIM_HANG_WHEN=" + dir_.str("hang"), "QD_SHIM_OPEN_LOG=" + dir_.str("opens.txt"),
         "QD_SHIM_OPEN_LOG_MATCH=_stuck_"},
        dir_.path());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
    std::filesystem::remove(dir_.str("opens.txt"));
  }
}

// ---- converter ----------------------------------------------------------------------

std::vector<msg::ConvertProgress> progress_of(const std::vector<UiMsg>& msgs) {
  std::vector<msg::ConvertProgress> out;
  for (const auto& m : msgs) out.push_back(std::get<msg::ConvertProgress>(m));
  return out;
}

Settings float_wav() {
  Settings s;
  s.format = ExportFormat::Wav;
  s.depth = SampleDepth::Float32;
  s.rate = 0;
  s.fade_ms = 50.0f;  // a conversion never fades
  return s;
}

TEST_F(Workers, ConvertCountsAFailingFileAndAlwaysFinishes) {
  const auto out = dir_.path() / "out";
  std::filesystem::create_directory(out);
  convert_worker(ConvertJob{{good_, bad_, stereo_}, out, float_wav(), tx(), repaint_, nullptr});
  EXPECT_EQ(progress_of(drain()), (std::vector<msg::ConvertProgress>{{1, 0, false}, {2, 1, false}, {3, 1, true}}));
  EXPECT_EQ(repaint_->count, 3);

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(out)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"good.wav", "stereo.wav"}));

  // Whole file, same samples, no fade.
  auto src = decode_file(stereo_);
  auto dst = decode_file((out / "stereo.wav").string());
  ASSERT_TRUE(src.ok() && dst.ok());
  EXPECT_EQ(dst->channels, 2u);
  EXPECT_EQ(dst->sample_rate, 16000u);
  ASSERT_EQ(dst->samples.size(), src->samples.size());
  EXPECT_TRUE(std::equal(src->samples.begin(), src->samples.end(), dst->samples.begin()));
}

TEST_F(Workers, ConvertNeverOverwritesExistingNames) {
  const auto out = dir_.path() / "out";
  std::filesystem::create_directory(out);
  write_file((out / "good.wav").string(), "keep me");
  Settings flac = float_wav();
  flac.format = ExportFormat::Flac;
  flac.depth = SampleDepth::Pcm16;
  write_file((out / "good.flac").string(), "keep me too");
  convert_worker(ConvertJob{{good_, good_}, out, float_wav(), tx(), repaint_, nullptr});
  convert_worker(ConvertJob{{good_}, out, flac, tx(), repaint_, nullptr});
  EXPECT_EQ(progress_of(drain()),
            (std::vector<msg::ConvertProgress>{{1, 0, false}, {2, 0, true}, {1, 0, true}}));
  EXPECT_EQ(read_file((out / "good.wav").string()), "keep me");
  EXPECT_EQ(read_file((out / "good.flac").string()), "keep me too");
  EXPECT_TRUE(decode_file((out / "good_2.wav").string()).ok());
  EXPECT_TRUE(decode_file((out / "good_3.wav").string()).ok());
  EXPECT_TRUE(decode_file((out / "good_2.flac").string()).ok());
}

TEST_F(Workers, ConvertIntoAMissingFolderFailsEveryFile) {
  convert_worker(ConvertJob{{good_, stereo_}, dir_.path() / "nowhere", float_wav(), tx(), repaint_, nullptr});
  EXPECT_EQ(progress_of(drain()), (std::vector<msg::ConvertProgress>{{1, 1, false}, {2, 2, true}}));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "nowhere"));
}

TEST_F(Workers, ConvertOfNoFilesStillFinishes) {
  convert_worker(ConvertJob{{}, dir_.path(), float_wav(), tx(), repaint_, nullptr});
  EXPECT_EQ(progress_of(drain()), (std::vector<msg::ConvertProgress>{{0, 0, true}}));
}

TEST_F(Workers, ConvertGoesOnWhenTheUiIsGone) {
  close_receiver();
  convert_worker(ConvertJob{{good_, stereo_}, dir_.path(), float_wav(), tx(), repaint_, nullptr});
  EXPECT_EQ(repaint_->count, 2);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "good_2.wav"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "stereo_2.wav"));
}

TEST_F(Workers, AStoppedConversionLeavesNoPartOfItsFile) {
  const auto out = dir_.path() / "out";
  std::filesystem::create_directory(out);
  auto names = [&] {
    std::vector<std::string> n;
    for (const auto& e : std::filesystem::directory_iterator(out)) n.push_back(e.path().filename());
    return n;
  };
  Settings ogg = float_wav();
  ogg.format = ExportFormat::Ogg;

  // Asked to stop before it began: nothing is converted, nothing is sent.
  auto early = std::make_shared<ConvertStop>();
  early->request();
  convert_worker(ConvertJob{{good_, stereo_}, out, ogg, tx(), repaint_, early});
  EXPECT_TRUE(early->wait_finished(std::chrono::milliseconds(0)));
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(names().empty());

  // Asked to stop while it writes a long file: it stops within that file
  // and takes away the temporary file and the reserved name.
  const std::string long_file = dir_.str("long.wav");
  testing::write_wav16(long_file, chord_with_beat(44100, 2, 120.0), 2, 44100);
  auto stop = std::make_shared<ConvertStop>();
  std::thread worker(convert_worker, ConvertJob{{long_file, good_}, out, ogg, tx(), repaint_, stop});
  EXPECT_TRUE(wait_until([&] {
    const auto n = names();
    return std::any_of(n.begin(), n.end(), [](const std::string& x) { return x.starts_with(".quillendrift-export-"); });
  }));
  EXPECT_FALSE(stop->wait_finished(std::chrono::milliseconds(0)));
  stop->request();
  EXPECT_TRUE(stop->wait_finished(std::chrono::seconds(120)));
  worker.join();
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(drain().empty());
}

// ---- update check and download through a fake curl -----------------------------------

class NetworkWorkers : public Workers {
 protected:
  void SetUp() override {
    Workers::SetUp();
    bin_ = dir_.str("bin");
    runtime_ = dir_.str("runtime");
    for (const auto& d : {bin_, runtime_}) std::filesystem::create_directories(d);
    ::chmod(runtime_.c_str(), 0700);
    install_fake("curl.sh", bin_, "curl");
    env_.emplace_back("PATH", path_with(bin_));
    env_.emplace_back("QD_FAKE_LOG_DIR", bin_);
    env_.emplace_back("XDG_RUNTIME_DIR", runtime_);
    env_.emplace_back("QD_FAKE_CURL_BODY", dir_.str("body"));
    set_update_base_url("https://updates.example.org");
  }
  void TearDown() override {
    set_update_base_url(std::nullopt);
    Workers::TearDown();
  }
  void serve(const std::string& body) { write_file(dir_.str("body"), body); }

  std::string bin_, runtime_;
  std::list<ScopedEnv> env_;
};

TEST_F(NetworkWorkers, UpdateCheckCarriesTheManualFlagAndTheResult) {
  serve(R"({"version":"0.9.10","setup_url":"https://example.invalid/s.exe","sha256":"00"})");
  update_check_worker(UpdateCheckJob{true, tx(), repaint_});
  serve(R"({"version":"0.9.7","setup_url":"https://example.invalid/s.exe","sha256":"00"})");
  update_check_worker(UpdateCheckJob{false, tx(), repaint_});
  {
    ScopedEnv fail("QD_FAKE_CURL_EXIT", "6");
    ScopedEnv err("QD_FAKE_CURL_STDERR", "curl: (6) Could not resolve host");
    update_check_worker(UpdateCheckJob{true, tx(), repaint_});
  }
  auto msgs = drain();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(repaint_->count, 3);

  auto& newer = std::get<msg::UpdateChecked>(msgs[0]);
  EXPECT_TRUE(newer.manual);
  ASSERT_TRUE(newer.result.ok()) << newer.result.error();
  ASSERT_TRUE(newer.result->has_value());
  EXPECT_EQ((*newer.result)->version, "0.9.10");

  auto& same = std::get<msg::UpdateChecked>(msgs[1]);
  EXPECT_FALSE(same.manual);
  ASSERT_TRUE(same.result.ok()) << same.result.error();
  EXPECT_FALSE(same.result->has_value());

  auto& failed = std::get<msg::UpdateChecked>(msgs[2]);
  ASSERT_FALSE(failed.result.ok());
  EXPECT_EQ(failed.result.error(), "Version file not reachable: curl: (6) Could not resolve host");
}

TEST_F(NetworkWorkers, DownloadDeliversTheVerifiedInstallerOrTheError) {
  serve("installer bytes");
  Release r{"1.0", "https://example.invalid/s.exe", sha256_hex("installer bytes"), "", "", ""};
  ASSERT_TRUE(start_download_worker(DownloadJob{r, tx(), repaint_}));
  auto msgs = receive(1);
  ASSERT_EQ(msgs.size(), 1u);
  auto& ok = std::get<msg::Downloaded>(msgs[0]);
  ASSERT_TRUE(ok.result.ok()) << ok.result.error();
  EXPECT_EQ(read_file(*ok.result), "installer bytes");
  EXPECT_TRUE(wait_until([&] { return repaint_->count == 1; }));

  r.sha256 = sha256_hex("something else");
  download_worker(DownloadJob{r, tx(), repaint_});
  msgs = drain();
  ASSERT_EQ(msgs.size(), 1u);
  auto& bad = std::get<msg::Downloaded>(msgs[0]);
  ASSERT_FALSE(bad.result.ok());
  EXPECT_EQ(bad.result.error(), "Checksum mismatch \xE2\x80\x93 the file was discarded.");
}

TEST_F(NetworkWorkers, UpdateAndDownloadGoOnWhenTheUiIsGone) {
  serve(R"({"version":"0.9.10","setup_url":"https://example.invalid/s.exe","sha256":"00"})");
  close_receiver();
  update_check_worker(UpdateCheckJob{true, tx(), repaint_});
  download_worker(DownloadJob{Release{"1.0", "https://example.invalid/s.exe", "00", "", "", ""}, tx(), repaint_});
  EXPECT_EQ(repaint_->count, 2);
}

}  // namespace
}  // namespace qd
