/*
 * Pins the JSON form of the settings record: the labels and names of the enumerated values, the
 * exact text of a default record, which inputs the reader accepts or refuses, and that written
 * records read back equal. Writing goes through settings_to_json and a json dump; reading goes
 * through parse_settings, whose Result holds either the record or an error text.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

using namespace qd;

TEST(Settings, LabelsExtensionsAndNames) {
  const char* labels[] = {"WAV", "AIFF", "FLAC", "MP3", "OGG Vorbis"};
  const char* exts[] = {"wav", "aiff", "flac", "mp3", "ogg"};
  const char* names[] = {"Wav", "Aiff", "Flac", "Mp3", "Ogg"};
  // The three arrays are matched to kExportFormats by index, so a format added there needs an
  // entry at the same position in each; the loop's bound is the size of kExportFormats, not
  // theirs.
  for (std::size_t i = 0; i < kExportFormats.size(); ++i) {
    EXPECT_STREQ(label(kExportFormats[i]), labels[i]);
    EXPECT_STREQ(extension(kExportFormats[i]), exts[i]);
    EXPECT_EQ(json_name(kExportFormats[i]), names[i]);
  }
  EXPECT_STREQ(label(SampleDepth::Pcm16), "16 Bit");
  EXPECT_STREQ(label(SampleDepth::Pcm24), "24 Bit");
  EXPECT_STREQ(label(SampleDepth::Float32), "32 Bit Float");
}

TEST(Settings, DefaultsWrittenInFieldOrder) {
  EXPECT_EQ(json::dump_compact(settings_to_json(Settings{})),
            R"({"format":"Wav","depth":"Pcm24","rate":0,"mono":false,"fade_ms":2.0,"mp3_kbps":256,"ogg_quality":0.6})");
}

TEST(Settings, ReadingRules) {
  Settings mp3;
  mp3.format = ExportFormat::Mp3;
  Settings flac16;
  flac16.format = ExportFormat::Flac;
  flac16.depth = SampleDepth::Pcm16;
  flac16.rate = 48000;
  Settings aiff;
  aiff.format = ExportFormat::Aiff;
  Settings odd;
  // A rate of 7 and a negative fade are kept as read: the reader checks types and number ranges,
  // not whether a value is sensible.
  odd.rate = 7;
  odd.fade_ms = -5.0f;
  odd.mono = true;
  Settings fade3;
  fade3.fade_ms = 3.0f;

  struct Case {
    const char* text;
    std::optional<Settings> want;  // nullopt: invalid
  } cases[] = {
      {"{}", Settings{}},
      {" []", Settings{}},
      {R"({"format":"Mp3","extra":[{"format":1,"format":2}]})", mp3},
      {R"(["Flac","Pcm16",48000])", flac16},
      {R"({"format":{"Aiff":null}})", aiff},
      {R"({"rate":7,"fade_ms":-5,"mono":true})", odd},
      {R"({"fade_ms":3})", fade3},
      {R"({"format":"Wav","format":"Wav"})", std::nullopt},
      {R"({"depth":"pcm16"})", std::nullopt},
      {R"({"format":{"Aiff":null,"Wav":null}})", std::nullopt},
      {R"(["Wav","Pcm24",0,false,2.0,256,0.6,1])", std::nullopt},
      {R"({"rate":44100.0})", std::nullopt},
      {R"({"mp3_kbps":-1})", std::nullopt},
      {R"({"rate":4294967296})", std::nullopt},
      {R"({"mono":1})", std::nullopt},
      {R"({"fade_ms":null})", std::nullopt},
      {R"({"ogg_quality":"0.5"})", std::nullopt},
      {R"("Wav")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    const Result<Settings> r = parse_settings(c.text);
    ASSERT_EQ(r.ok(), c.want.has_value()) << c.text << (r.ok() ? "" : " -> " + r.error());
    if (r.ok()) {
      EXPECT_EQ(*r, *c.want) << c.text;
    }
  }
  const auto wrong = parse_settings("1");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().find("struct Settings"), std::string::npos) << wrong.error();
}

TEST(Settings, RoundTripOfFiniteRecords) {
  Settings s;
  s.format = ExportFormat::Aiff;
  s.depth = SampleDepth::Float32;  // stored as is; the writer maps it
  // The largest 32-bit unsigned value; one more, 4294967296, is refused in ReadingRules.
  s.rate = 4294967295u;
  s.mono = true;
  // One third has no exact binary form, so equality needs enough written digits to get the same
  // float back.
  s.fade_ms = 1.0f / 3.0f;
  s.mp3_kbps = 0;
  s.ogg_quality = -0.2f;
  for (const Settings& rec : {Settings{}, s}) {
    const std::string text = json::dump_pretty(settings_to_json(rec));
    const auto back = parse_settings(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, rec) << text;
  }
}
