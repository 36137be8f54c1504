#include "engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "fakes/test_support.h"
#include "i18n/i18n.h"
#include "support/fake_audio.h"

using namespace qd;

namespace {

DecodedTrackPtr make_track(std::size_t channels, std::uint32_t rate, std::vector<float> samples) {
  auto t = std::make_shared<DecodedTrack>();
  t->channels = channels;
  t->sample_rate = rate;
  t->samples.assign(samples.begin(), samples.end());
  return t;
}

// A ramp: sample value = (frame index + 1000 k) / 65536 for channel k, so
// values stay inside the output range.
constexpr float kRamp = 1.0f / 65536.0f;
DecodedTrackPtr ramp(std::size_t channels, std::size_t frames, std::uint32_t rate = 48000) {
  std::vector<float> s;
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t k = 0; k < channels; ++k) s.push_back(static_cast<float>(f + 1000 * k) * kRamp);
  }
  return make_track(channels, rate, s);
}

struct Rig {
  std::shared_ptr<PlaybackShared> shared = std::make_shared<PlaybackShared>();
  RenderState st;
  Rig(double rate, std::size_t channels) {
    st.shared = shared;
    st.output_rate = rate;
    st.output_channels = channels;
  }
  void load(DecodedTrackPtr t) {
    std::lock_guard<std::mutex> lock(shared->track_mutex);
    shared->track = std::move(t);
    shared->position.store(0.0);
    shared->generation.fetch_add(1);
  }
  std::vector<float> period(std::size_t n) {
    std::vector<float> out(n, 99.0f);
    render_f32(st, out.data(), n);
    return out;
  }
};

using FakeService = qd::testing::FakeAudioOutput;

}  // namespace

TEST(RenderCallback, StepFollowsRatesAndSpeed) {
  Rig rig(44100.0, 2);
  rig.load(ramp(2, 100000, 48000));
  rig.shared->playing.store(true);
  rig.period(2 * 441);
  EXPECT_NEAR(rig.shared->position.load(), 441.0 * 48000.0 / 44100.0, 1e-9);
  rig.shared->position.store(0.0);
  rig.shared->speed.store(2.0f);
  rig.period(2 * 441);
  EXPECT_NEAR(rig.shared->position.load(), 2.0 * 441.0 * 48000.0 / 44100.0, 1e-9);
}

TEST(RenderCallback, InterpolationVolumeAndPeaks) {
  Rig rig(48000.0, 2);
  rig.load(make_track(2, 24000, {0.0f, 0.5f, 1.0f, -0.5f, 0.0f, 0.0f}));
  rig.shared->playing.store(true);
  rig.shared->volume.store(0.25f);  // a slider at 0.5 squared
  auto out = rig.period(4);         // step 0.5: frames 0 and 0.5
  EXPECT_FLOAT_EQ(out[0], 0.0f);
  EXPECT_FLOAT_EQ(out[1], 0.5f * 0.25f);
  EXPECT_FLOAT_EQ(out[2], 0.5f * 0.25f);
  EXPECT_FLOAT_EQ(out[3], 0.0f);
  // Peaks are taken before the volume.
  EXPECT_FLOAT_EQ(rig.shared->peak_l.exchange(0.0f), 0.5f);
  EXPECT_FLOAT_EQ(rig.shared->peak_r.exchange(0.0f), 0.5f);

  // Volume 0 is silent but still meters the track.
  rig.shared->volume.store(0.0f);
  rig.shared->position.store(1.0);
  out = rig.period(2);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_FLOAT_EQ(rig.shared->peak_l.exchange(0.0f), 1.0f);
}

TEST(RenderCallback, ChannelMapping) {
  // Mono source on a 6-channel device: the same value everywhere.
  Rig six(48000.0, 6);
  six.load(make_track(1, 48000, {0.5f, 0.5f}));
  six.shared->playing.store(true);
  auto out = six.period(6);
  for (float v : out) EXPECT_EQ(v, 0.5f);
  EXPECT_EQ(six.shared->peak_l.load(), six.shared->peak_r.load());

  // Four source channels on stereo: only the first two are heard.
  Rig st(48000.0, 2);
  st.load(make_track(4, 48000, {0.1f, 0.2f, 0.9f, 0.9f, 0.1f, 0.2f, 0.9f, 0.9f}));
  st.shared->playing.store(true);
  out = st.period(2);
  EXPECT_FLOAT_EQ(out[0], 0.1f);
  EXPECT_FLOAT_EQ(out[1], 0.2f);
  EXPECT_FLOAT_EQ(st.shared->peak_r.load(), 0.2f);

  // Stereo on one output channel: (L + R) / 2 × volume.
  Rig one(48000.0, 1);
  one.load(make_track(2, 48000, {0.2f, 0.6f, 0.2f, 0.6f}));
  one.shared->playing.store(true);
  one.shared->volume.store(0.5f);
  out = one.period(1);
  EXPECT_FLOAT_EQ(out[0], 0.2f);

  // Stereo on four output channels: the extra ones stay silent; a buffer
  // that ends in a partial frame gets only what fits.
  Rig four(48000.0, 4);
  four.load(make_track(2, 48000, {0.2f, 0.6f, 0.2f, 0.6f, 0.2f, 0.6f}));
  four.shared->playing.store(true);
  out = four.period(6);
  EXPECT_EQ(out, (std::vector<float>{0.2f, 0.6f, 0.0f, 0.0f, 0.2f, 0.6f}));
  EXPECT_DOUBLE_EQ(four.shared->position.load(), 2.0);
}

TEST(RenderCallback, LoopWrapAndDegenerateRange) {
  Rig rig(48000.0, 1);
  rig.load(ramp(1, 10000));
  rig.shared->playing.store(true);
  rig.shared->looping.store(true);
  rig.shared->loop_start.store(1000);
  rig.shared->loop_end.store(5000);
  rig.shared->position.store(4999.5);
  auto out = rig.period(2);
  EXPECT_FLOAT_EQ(out[0], 4999.5f * kRamp);  // no wrap yet: 4999.5 < 5000
  EXPECT_FLOAT_EQ(out[1], 1000.5f * kRamp);  // 5000.5 wrapped to 1000.5
  EXPECT_DOUBLE_EQ(rig.shared->position.load(), 1001.5);

  // A range of one frame is no range: the whole track loops.
  rig.shared->loop_start.store(100);
  rig.shared->loop_end.store(101);
  rig.shared->position.store(9999.0);
  out = rig.period(2);
  EXPECT_FLOAT_EQ(out[1], 0.0f);
  EXPECT_TRUE(rig.shared->playing.load());
}

TEST(RenderCallback, EndOfTrackMidPeriod) {
  Rig rig(48000.0, 1);
  rig.load(ramp(1, 3));
  rig.shared->playing.store(true);
  rig.shared->position.store(1.0);
  auto out = rig.period(5);
  EXPECT_EQ(out, (std::vector<float>{1.0f * kRamp, 2.0f * kRamp, 0.0f, 0.0f, 0.0f}));
  EXPECT_FALSE(rig.shared->playing.load());
  EXPECT_TRUE(rig.shared->reached_end.load());
  EXPECT_EQ(rig.shared->position.load(), 0.0);

  // A seek far past the end ends the track in the next period.
  rig.shared->reached_end.store(false);
  rig.shared->playing.store(true);
  rig.shared->position.store(1e12);
  rig.period(4);
  EXPECT_FALSE(rig.shared->playing.load());
  EXPECT_TRUE(rig.shared->reached_end.load());
  EXPECT_EQ(rig.shared->position.load(), 0.0);
}

TEST(RenderCallback, LoadDuringTheEndingPeriodIsNotUndone) {
  // The interface loads and starts another track while the callback still
  // holds the old one (the lock was busy): the old track's end must neither
  // stop the new track, nor flag its end, nor move its position.
  Rig rig(48000.0, 1);
  rig.load(ramp(1, 2));
  rig.period(1);  // picks up the first track
  std::unique_lock<std::mutex> busy(rig.shared->track_mutex);
  rig.shared->track = ramp(1, 1000);
  rig.shared->generation.fetch_add(1);
  rig.shared->playing.store(true);
  rig.shared->position.store(5.0);  // past the old track's end
  rig.period(2);
  busy.unlock();
  EXPECT_TRUE(rig.shared->playing.load());
  EXPECT_FALSE(rig.shared->reached_end.load());
  EXPECT_EQ(rig.shared->position.load(), 5.0);
  auto out = rig.period(2);  // now the new track is picked up and plays
  EXPECT_FLOAT_EQ(out[0], 5.0f * kRamp);
  EXPECT_FLOAT_EQ(out[1], 6.0f * kRamp);
}

TEST(EngineTest, LoadsDuringLongPeriodsAreHeardFromTheirFirstFrame) {
  // The audio thread renders long periods one after another while the
  // interface thread loads and starts track after track at random moments,
  // often during a track's very first period (which began at position 0,
  // the same value Engine::load stores). Every track must be heard from its
  // first frame, and a long track must not be stopped or flagged as ended by
  // the end of the short track before it. Channel 0 of each track holds the
  // frame number, channel 1 the track's number; eight long and eight short
  // tracks take turns.
  FakeService svc;
  svc.cfg.channels = 2;
  svc.cfg.sample_rate = 48000;
  Engine e(svc);
  ASSERT_TRUE(e.has_stream());
  constexpr std::size_t kPeriod = 8192;  // frames
  constexpr std::size_t kLongFrames = 64 * kPeriod;
  constexpr float kFrameUnit = 1.0f / 1048576.0f;
  constexpr float kTrackUnit = 1.0f / 64.0f;
  constexpr int kKinds = 16;
  constexpr int kLoads = 600;
  constexpr int kHeardAtLeast = kLoads / 10;
  std::vector<DecodedTrackPtr> tracks;
  for (int k = 1; k <= kKinds; ++k) {
    const bool is_short = k % 2 == 0;  // ends inside its first period
    const std::size_t frames = is_short ? kPeriod / 3 : kLongFrames;
    std::vector<float> s(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
      s[2 * f] = static_cast<float>(f + 1) * kFrameUnit;
      s[2 * f + 1] = static_cast<float>(k) * kTrackUnit;
    }
    tracks.push_back(make_track(2, 48000, std::move(s)));
  }

  std::atomic<bool> done{false};
  std::atomic<long> period_ns{0};  // how long the last period took to render
  std::atomic<int> started{0}, started_late{0};
  // A long track whose last frame was rendered: it ended by playing to its
  // end, which a test thread starved for 64 periods lets happen. 0: none
  // since the interface thread last cleared it.
  std::atomic<int> played_out{0};
  std::atomic<long> periods_done{0};  // periods rendered and looked at
  std::thread audio([&] {
    std::vector<float> buf(2 * kPeriod);
    int last = 0;
    while (!done.load()) {
      const auto t0 = std::chrono::steady_clock::now();
      svc.data(buf.data(), buf.size());
      const int k = static_cast<int>(std::lround(buf[1] / kTrackUnit));
      if (k != 0) {
        period_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count());
        if (k != last) {
          last = k;
          ++started;
          if (buf[0] != kFrameUnit) ++started_late;
        }
        for (std::size_t f = 0; f < kPeriod; ++f) {
          if (buf[2 * f] == static_cast<float>(kLongFrames) * kFrameUnit &&
              std::lround(buf[2 * f + 1] / kTrackUnit) == k) {
            played_out.store(k);
          }
        }
      }
      ++periods_done;
    }
  });
  // Pauses between loads of up to two periods, however fast the machine:
  // the first track plays until a period's time is known.
  e.load(tracks[0]);
  e.play();
  ASSERT_TRUE(testing_support::wait_until([&] { return period_ns.load() > 0; }));
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> pause(0.0, 2.0);
  int stolen = 0;
  // At least kLoads loads, and on until enough tracks were heard: how many
  // are heard depends only on how the two threads happen to be scheduled.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (int i = 0; i < kLoads || (started.load() <= kHeardAtLeast && std::chrono::steady_clock::now() < give_up);
       ++i) {
    const int k = i % kKinds + 1;
    played_out.store(0);
    e.load(tracks[k - 1]);
    e.play();
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::nanoseconds(static_cast<long>(pause(rng) * period_ns.load()));
    while (std::chrono::steady_clock::now() < until) {
      if (k % 2 != 0 && (!e.is_playing() || e.shared()->reached_end.load())) {
        // Let the audio thread finish looking at the period that ended it.
        const long seen = periods_done.load();
        EXPECT_TRUE(testing_support::wait_until([&] { return periods_done.load() > seen + 1; }));
        if (played_out.load() != k) ++stolen;  // ended by another track's end
        break;
      }
      std::this_thread::yield();  // leaves a single core to the audio thread
    }
  }
  done.store(true);
  audio.join();
  EXPECT_EQ(started_late.load(), 0) << "of " << started.load() << " tracks heard";
  EXPECT_EQ(stolen, 0);
  EXPECT_GT(started.load(), kHeardAtLeast);
}

TEST(RenderCallback, PositionWrittenDuringAPeriodWins) {
  // Simulated by changing the position between the callback's read and its
  // write: compare-and-swap against the period's starting value.
  PlaybackShared sh;
  sh.position.store(10.0);
  EXPECT_TRUE(sh.position.compare_exchange(10.0, 20.0));
  EXPECT_FALSE(sh.position.compare_exchange(10.0, 30.0));
  EXPECT_EQ(sh.position.load(), 20.0);
}

TEST(RenderCallback, StoppedOrEmptyIsSilentAndKeepsPosition) {
  Rig rig(48000.0, 2);
  auto out = rig.period(4);  // no track
  EXPECT_EQ(out, std::vector<float>(4, 0.0f));
  rig.load(ramp(2, 100));
  rig.shared->position.store(7.0);
  out = rig.period(4);  // not playing
  EXPECT_EQ(out, std::vector<float>(4, 0.0f));
  EXPECT_EQ(rig.shared->position.load(), 7.0);

  // No output channels: nothing fails, nothing plays.
  Rig none(48000.0, 0);
  none.load(ramp(1, 100));
  none.shared->playing.store(true);
  out = none.period(3);
  EXPECT_EQ(out, std::vector<float>(3, 0.0f));
}

TEST(RenderCallback, SampleForms) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x;
    float f32;
    std::int32_t i32;
    std::int16_t i16;
  } cases[] = {
      {1.5f, 1.0f, 2147483647, 32767},   {1.0f, 1.0f, 2147483647, 32767},
      {-1.0f, -1.0f, std::numeric_limits<std::int32_t>::min(), -32768},
      {-7.0f, -1.0f, std::numeric_limits<std::int32_t>::min(), -32768},
      {0.5f, 0.5f, 1073741824, 16384},   {-0.00001f, -0.00001f, -21474, 0},
      {nan, 0.0f, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_output_f32(c.x), c.f32) << c.x;
    EXPECT_EQ(to_output_i32(c.x), c.i32) << c.x;
    EXPECT_EQ(to_output_i16(c.x), c.i16) << c.x;
  }

  // NaN in a track never reaches the device in any form.
  auto t = make_track(1, 48000, {nan, nan, 0.5f});
  for (int form = 0; form < 3; ++form) {
    Rig rig(48000.0, 1);
    rig.load(t);
    rig.shared->playing.store(true);
    std::int32_t i32[2] = {5, 5};
    std::int16_t i16[2] = {5, 5};
    float f32[2] = {5, 5};
    if (form == 0) {
      render_f32(rig.st, f32, 2);
      EXPECT_EQ(f32[0], 0.0f);
    } else if (form == 1) {
      render_i32(rig.st, i32, 2);
      EXPECT_EQ(i32[0], 0);
    } else {
      render_i16(rig.st, i16, 2);
      EXPECT_EQ(i16[0], 0);
    }
    EXPECT_EQ(rig.shared->peak_l.load(), 0.0f);
  }
}

TEST(EngineTest, ErrorTable) {
  set_ui_language(Language::English);
  {
    FakeService svc;
    svc.device = false;
    Engine e(svc);
    EXPECT_EQ(e.error(), "no output device");
    EXPECT_EQ(e.device_name(), "");
    EXPECT_FALSE(e.has_stream());
    // The shared state still works without output.
    e.load(ramp(1, 10));
    e.play();
    EXPECT_TRUE(e.is_playing());
    e.seek(5.0);
    EXPECT_EQ(e.position(), 5.0);
  }
  {
    FakeService svc;
    svc.name_error = "no name";
    Engine e(svc);
    EXPECT_EQ(e.device_name(), "?");
    EXPECT_FALSE(e.error());
    EXPECT_TRUE(e.has_stream());
  }
  {
    FakeService svc;
    svc.config_error = "device has no output";
    Engine e(svc);
    EXPECT_EQ(e.error(), "device has no output");
    EXPECT_EQ(e.device_name(), "");
  }
  {
    FakeService svc;
    svc.cfg.format = OutputSampleFormat::Other;
    svc.cfg.format_name = "I24";
    Engine e(svc);
    EXPECT_EQ(e.error(), "Output format I24 not supported");
    set_ui_language(Language::German);
    Engine g(svc);
    EXPECT_EQ(g.error(), "Ausgabeformat I24 nicht unterstützt");
    set_ui_language(Language::English);
  }
  {
    FakeService svc;
    svc.build_error = "cannot build";
    EXPECT_EQ(Engine(svc).error(), "cannot build");
    FakeService svc2;
    svc2.play_error = "cannot start";
    Engine e(svc2);
    EXPECT_EQ(e.error(), "cannot start");
    EXPECT_FALSE(e.has_stream());
  }
}

TEST(EngineTest, LoadResetsAndCallbackFollowsTheLastTrack) {
  FakeService svc;
  svc.cfg.format = OutputSampleFormat::I16;
  svc.cfg.channels = 1;
  Engine e(svc);
  ASSERT_TRUE(e.has_stream());
  e.load(ramp(1, 10));
  e.play();
  e.shared()->reached_end.store(true);
  e.seek(3.0);
  e.load(make_track(1, 48000, {0.25f, 0.25f}));
  EXPECT_FALSE(e.is_playing());
  EXPECT_FALSE(e.shared()->reached_end.load());
  EXPECT_EQ(e.position(), 0.0);
  EXPECT_EQ(e.shared()->generation.load(), 2u);
  e.play();
  std::int16_t out[1] = {0};
  svc.data(out, 1);
  EXPECT_EQ(out[0], 8192);

  e.seek(-5.0);
  EXPECT_EQ(e.position(), 0.0);
  e.seek(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(e.position(), 0.0);
  e.set_loop(true, 10, 20);
  EXPECT_TRUE(e.shared()->looping.load());
  EXPECT_EQ(e.shared()->loop_end.load(), 20u);
}
