#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "export/export.h"
#include "i18n/i18n.h"
#include "mp3/mp3.h"

namespace {

using qd::LameLibrary;

// In this program no library is ever found: the process-wide load sees an
// opener that refuses everything. Installed before any test runs.
const bool g_no_library = qd::set_lame_opener([](const std::string&) -> void* { return nullptr; });

struct Fake {
  explicit Fake(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)), lib(handle) {
    if (handle == nullptr) return;
    reset_fn = reinterpret_cast<void (*)(int, int, int, int)>(dlsym(handle, "fake_lame_reset"));
    log_fn = reinterpret_cast<const char* (*)()>(dlsym(handle, "fake_lame_log"));
  }
  // The defaults describe a run without failures and with a 4-byte tag frame, so a test names only
  // what it changes. Opening the same path again gives the same loaded library, whose state
  // outlives a Fake; hence a reset before each use.
  void reset(int refuse = 0, int tag = 4, int enc_err = 0, int flush_err = 0) { reset_fn(refuse, tag, enc_err, flush_err); }
  std::string log() const { return log_fn(); }
  void* handle;
  LameLibrary lib;
  void (*reset_fn)(int, int, int, int) = nullptr;
  const char* (*log_fn)() = nullptr;
};

class Mp3Fake : public ::testing::Test {
 protected:
  // Sets English again because tests here switch the language and leave it so. The fatal assertion
  // comes before the reset, which would otherwise call through a null pointer.
  void SetUp() override {
    qd::set_ui_language(qd::Language::English);
    ASSERT_NE(fake.handle, nullptr) << dlerror();
    fake.reset();
  }
  Fake fake{FAKE_LAME_PATH};
};

// Builds the expected log of successive chunks. The output buffer is 17440 bytes, 8192 * 1.25 +
// 7200, and keeps that size for a shorter last chunk.
std::string chunk_log(const char* kind, std::initializer_list<int> sizes) {
  std::string s;
  for (int n : sizes) s += std::string(kind) + " " + std::to_string(n) + " size 17440;";
  return s;
}

TEST_F(Mp3Fake, StereoCallOrderChunkingAndTagFrame) {
  // 20000 stereo frames split into 8192 + 8192 + 3616, so two full chunks and a partial one are
  // seen.
  std::vector<float> pcm(20000 * 2, 0.25f);
  auto r = qd::mp3_encode_with(fake.lib, pcm, 2, 44100, 256);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fake.log(),
            "init;channels 2;rate 44100;brate 256;quality 2;mode 1;init_params;" +
                chunk_log("interleaved", {8192, 8192, 3616}) +
                "flush size 17440;lametag 4096 zeroed;close;");
  // 128 + 128 + 56 chunk bytes, 8 flush bytes; the tag frame replaces the
  // first 4 bytes.
  const std::string out(r->begin(), r->end());
  // The expected sizes are one byte per 64 frames, rounded down: 8192 gives 128 and 3616 gives 56.
  // The tag overwrites bytes instead of being put in front, so the total stays 320.
  EXPECT_EQ(out, "TTTT" + std::string(128 + 128 + 56 - 4, 'E') + std::string(8, 'F'));
}

// Mono goes through the call with separate left and right inputs, 9000 frames as 8192 + 808. The
// samples vary, so that "same" in the log says more than it would for silence.
TEST_F(Mp3Fake, MonoGivesTheSameSamplesOnBothSides) {
  std::vector<float> pcm(9000);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<float>(i % 100) / 100.0f;
  auto r = qd::mp3_encode_with(fake.lib, pcm, 1, 22050, 128);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fake.log(), std::string("init;channels 1;rate 22050;brate 128;quality 2;mode 3;init_params;") +
                            "lr 8192 same size 17440;lr 808 same size 17440;" +
                            "flush size 17440;lametag 4096 zeroed;close;");
}

TEST_F(Mp3Fake, TagFrameOnlyWhenItFitsTheOutput) {
  // (tag size the library reports, frames) -> output begins with tag bytes?
  struct Case { int tag; std::size_t frames; bool replaced; std::size_t size; };
  // 640 frames give 10 bytes plus 8 from the flush, 18 in all. In the last case the output of
  // 10008 bytes could hold a tag of 5000, so only the 4096-byte tag buffer rules it out.
  const Case cases[] = {
      {0, 640, false, 18},     // no tag
      {4096, 640, false, 18},  // larger than the output so far
      {18, 640, true, 18},     // exactly the output
      {5000, 640000, false, 10008},  // above the buffer: not usable
  };
  for (const auto& c : cases) {
    fake.reset(0, c.tag);
    std::vector<float> pcm(c.frames, 0.0f);
    auto r = qd::mp3_encode_with(fake.lib, pcm, 1, 44100, 128);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), c.size) << c.tag;
    EXPECT_EQ((*r)[0] == 'T', c.replaced) << c.tag;
  }
}

// Each failure ends the call sequence at its own step, with close still following. The 100 samples
// are 50 stereo frames, hence "interleaved 50".
TEST_F(Mp3Fake, FailuresGiveTheirTextsAndStillClose) {
  std::vector<float> pcm(100, 0.0f);
  fake.reset(/*refuse=*/1);
  auto r = qd::mp3_encode_with(fake.lib, pcm, 2, 44100, 256);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "LAME: invalid parameters (rate/bitrate)");
  EXPECT_EQ(fake.log(), "init;channels 2;rate 44100;brate 256;quality 2;mode 1;init_params;close;");

  fake.reset(0, 4, /*encode error=*/-3);
  r = qd::mp3_encode_with(fake.lib, pcm, 2, 44100, 256);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "LAME: error -3 while encoding");
  EXPECT_NE(fake.log().find("interleaved 50 size 17440;close;"), std::string::npos) << fake.log();

  fake.reset(0, 4, 0, /*flush error=*/-7);
  qd::set_ui_language(qd::Language::German);
  r = qd::mp3_encode_with(fake.lib, pcm, 2, 44100, 256);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "LAME: Fehler -7 beim Abschluss");
  EXPECT_NE(fake.log().find("flush size 17440;close;"), std::string::npos) << fake.log();

  fake.reset();
  // The channel count is refused before init, so the log stays empty. The text is German because
  // the language set above still holds.
  r = qd::mp3_encode_with(fake.lib, pcm, 3, 44100, 256);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "MP3 unterstützt nur Mono und Stereo");
  EXPECT_EQ(fake.log(), "");  // nothing opened, nothing to close
}

TEST_F(Mp3Fake, NoFramesEncodesNoChunk) {
  auto r = qd::mp3_encode_with(fake.lib, {}, 2, 48000, 320);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fake.log(), "init;channels 2;rate 48000;brate 320;quality 2;mode 1;init_params;"
                        "flush size 17440;lametag 4096 zeroed;close;");
}

// A library lacking one function still counts as available; the encode is what fails, naming that
// function, and the empty log shows that init was not reached.
TEST(Mp3Library, MissingFunctionFailsEveryEncodeBeforeInit) {
  qd::set_ui_language(qd::Language::English);
  Fake notag(FAKE_LAME_NOTAG_PATH);
  ASSERT_NE(notag.handle, nullptr);
  notag.reset();
  EXPECT_TRUE(notag.lib.available());
  std::vector<float> pcm(100, 0.0f);
  auto r = qd::mp3_encode_with(notag.lib, pcm, 2, 44100, 256);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("LAME: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("lame_get_lametag_frame"), std::string::npos) << r.error();
  EXPECT_EQ(notag.log(), "");
}

TEST(Mp3Library, CandidatesInOrder) {
  char exe[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. The resize
  // keeps the trailing slash for the names appended to it.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string dir(exe, static_cast<std::size_t>(n));
  dir.resize(dir.rfind('/') + 1);
  const std::vector<std::string> tail = {dir + "libmp3lame.so.0", dir + "libmp3lame.so", "libmp3lame.so.0",
                                         "libmp3lame.so"};

  setenv("QUILLENDRIFT_LAME", "/opt/lame/liblame.so", 1);
  auto c = qd::lame_candidate_paths();
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0], "/opt/lame/liblame.so");
  EXPECT_EQ(std::vector<std::string>(c.begin() + 1, c.end()), tail);

  setenv("QUILLENDRIFT_LAME", "", 1);  // empty: skipped, dlopen("") is the program itself
  EXPECT_EQ(qd::lame_candidate_paths(), tail);
  unsetenv("QUILLENDRIFT_LAME");
  EXPECT_EQ(qd::lame_candidate_paths(), tail);
}

TEST(Mp3Library, FirstCandidateThatOpensWins) {
  std::vector<std::string> tried;
  int token = 0;
  // Records each path tried; the address of `token` serves only as a non-null handle.
  auto opener = [&](const std::string& p) -> void* {
    tried.push_back(p);
    return p == "good" || p == "also-good" ? &token : nullptr;
  };
  auto lib = LameLibrary::load_first({"broken", "good", "also-good"}, opener);
  EXPECT_TRUE(lib.available());
  EXPECT_EQ(tried, (std::vector<std::string>{"broken", "good"}));

  tried.clear();
  EXPECT_FALSE(LameLibrary::load_first({"a", "b"}, opener).available());
  EXPECT_EQ(tried, (std::vector<std::string>{"a", "b"}));

  // The real opener: an environment path naming the fake library loads it,
  // a file that is no library falls through without a message.
  setenv("QUILLENDRIFT_LAME", FAKE_LAME_PATH, 1);
  auto real = LameLibrary::load_first(qd::lame_candidate_paths(), &LameLibrary::dlopen_opener);
  unsetenv("QUILLENDRIFT_LAME");
  ASSERT_TRUE(real.available());
  EXPECT_NE(dlsym(real.handle(), "fake_lame_log"), nullptr);
  auto none = LameLibrary::load_first({"/proc/self/status", ""}, &LameLibrary::dlopen_opener);
  EXPECT_FALSE(none.available());
}

TEST(Mp3Library, WithoutLibraryOnlyMp3ExportFails) {
  ASSERT_TRUE(g_no_library);
  qd::set_ui_language(qd::Language::English);
  // This call makes the one load attempt, so it must come before the check that a new opener is
  // refused.
  EXPECT_FALSE(qd::mp3_available());
  EXPECT_FALSE(qd::set_lame_opener(nullptr));  // loaded once, never again
  EXPECT_EQ(qd::mp3_missing_dll_message(), "MP3 export needs the package libmp3lame0");
  qd::set_ui_language(qd::Language::German);
  EXPECT_EQ(qd::mp3_missing_dll_message(), "MP3-Export benötigt das Paket libmp3lame0");
  qd::set_ui_language(qd::Language::English);

  char tmpl[] = "/tmp/qd_mp3_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  qd::DecodedTrack track;
  track.channels = 2;
  track.sample_rate = 44100;
  // 2000 samples in two channels are 1000 frames, the end of the region exported below.
  track.samples.assign(2000, 0.1f);
  qd::Settings s;
  s.format = qd::ExportFormat::Mp3;
  auto r = qd::export_region(track, 0, 1000, s, dir + "/a.mp3");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), qd::mp3_missing_dll_message());
  struct stat st;
  // A refused export must leave no file behind, not even an empty one.
  EXPECT_NE(stat((dir + "/a.mp3").c_str(), &st), 0);
  s.format = qd::ExportFormat::Wav;
  EXPECT_TRUE(qd::export_region(track, 0, 1000, s, dir + "/a.wav").ok());
  // rmdir removes only an empty directory, so the WAV file goes first.
  unlink((dir + "/a.wav").c_str());
  rmdir(dir.c_str());
}

// Rounds up to the next rate in the table, so 97 gives 128 and 193 gives 224; anything above 320
// becomes 320, up to the largest 32-bit value.
TEST(Mp3Library, BitRateSnapping) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 96}, {96, 96}, {97, 128}, {100, 128}, {128, 128}, {129, 160}, {192, 192}, {193, 224},
      {225, 256}, {256, 256}, {257, 320}, {300, 320}, {1000, 320}, {4294967295u, 320}};
  for (auto [in, out] : cases) EXPECT_EQ(qd::snap_mp3_kbps(in), out) << in;
}

}  // namespace
