// Test support: one short tagged file of each of twelve kinds of content
// that the decoder reads, made by ffmpeg, and copies of them under every
// supported extension (files as they come from the world are often
// misnamed). The copy without an extension is the reference: only probing
// can find what it holds.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "run_program.h"

namespace qd::testing {

inline constexpr std::array<const char*, 14> kAudioExtensions = {
    "wav", "wave", "aif", "aiff", "aifc", "flac", "mp3", "ogg", "oga", "m4a", "mp4", "caf", "mka", "webm"};

struct Content {
  std::string kind;
  std::string plain;  // the file without an extension
};

// The twelve contents in `dir`, each 0.25 s of a stereo sine with the title
// "Misnamed <kind>".
inline std::vector<Content> make_contents(const TempDir& dir) {
  struct Kind {
    const char* kind;
    std::vector<std::string> codec;
  } kinds[] = {
      {"wav", {"-c:a", "pcm_s16le", "-f", "wav"}},
      {"aiff", {"-c:a", "pcm_s16be", "-f", "aiff"}},
      {"caf", {"-c:a", "pcm_s24le", "-f", "caf"}},
      {"flac", {"-c:a", "flac", "-f", "flac"}},
      {"ogg_vorbis", {"-c:a", "libvorbis", "-f", "ogg"}},
      {"ogg_opus", {"-c:a", "libopus", "-f", "ogg"}},
      {"ogg_flac", {"-c:a", "flac", "-f", "ogg"}},
      {"mp3", {"-c:a", "libmp3lame", "-f", "mp3"}},
      {"m4a_aac", {"-c:a", "aac", "-f", "ipod"}},
      {"mp4_alac", {"-c:a", "alac", "-f", "mp4"}},
      {"mka", {"-c:a", "flac", "-f", "matroska"}},
      {"webm", {"-c:a", "libopus", "-f", "webm"}},
  };
  std::vector<Content> out;
  for (const Kind& k : kinds) {
    const std::string path = dir.file(std::string("content_") + k.kind);
    std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=441:sample_rate=48000:duration=0.25",
                                     "-ac", "2", "-metadata", std::string("title=Misnamed ") + k.kind};
    args.insert(args.end(), k.codec.begin(), k.codec.end());
    args.push_back(path);
    if (ffmpeg(args) != 0) return {};
    out.push_back({k.kind, path});
  }
  return out;
}

// A copy of `content` named "<kind>_as.<ext>".
inline std::string misnamed_copy(const TempDir& dir, const Content& content, const std::string& ext) {
  const std::string path = dir.file(content.kind + "_as." + ext);
  write_bytes(path, read_bytes(content.plain));
  return path;
}

}  // namespace qd::testing
