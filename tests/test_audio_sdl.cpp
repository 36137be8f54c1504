// Smoke tests of the SDL output: the dummy driver, and the disk driver,
// which writes what the callback rendered into a file we can read back.
#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "engine/engine.h"
#include "platform/sdl_audio.h"
#include "support/run_program.h"

using namespace qd;

TEST(SdlAudio, DummyDriverOpensAndPlays) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  SdlAudioOutput out;
  Engine e(out);
  EXPECT_FALSE(e.error()) << *e.error();
  EXPECT_TRUE(e.has_stream());
  EXPECT_FALSE(e.device_name().empty());
}

TEST(SdlAudio, DiskDriverRendersConstantSignalAtVolume) {
  qd::testing::TempDir dir;
  const std::string file = dir.file("out.raw");
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  setenv("SDL_DISKAUDIODELAY", "0", 1);
  {
    SdlAudioOutput out;
    Engine e(out);
    ASSERT_FALSE(e.error()) << *e.error();
    auto t = std::make_shared<DecodedTrack>();
    t->channels = 1;
    t->sample_rate = 48000;
    t->samples.assign(48000, 0.5f);
    e.load(t);
    e.set_volume(0.25f);
    e.play();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (e.is_playing() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(e.is_playing());
    EXPECT_TRUE(e.shared()->reached_end.exchange(false));
    EXPECT_FLOAT_EQ(e.shared()->peak_l.exchange(0.0f), 0.5f);
  }
  // The disk driver writes the format it was opened with: F32 by default
  // here (the fallback configuration), stereo.
  const std::string raw = qd::testing::read_bytes(file);
  ASSERT_GE(raw.size(), 4u * 2 * 48000);
  std::size_t nonzero = 0, right = 0;
  for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) {
    float v;
    std::memcpy(&v, raw.data() + i, 4);
    if (v != 0.0f) {
      ++nonzero;
      if (v == 0.125f) ++right;
    }
  }
  EXPECT_EQ(nonzero, 2u * 48000);
  EXPECT_EQ(right, nonzero);
  unsetenv("SDL_DISKAUDIOFILE");
  setenv("SDL_AUDIODRIVER", "dummy", 1);
}
