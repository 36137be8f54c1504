#include "decode/flac_frames.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "decode/audio_file.h"

namespace qd {

namespace {

// How far before the end the last frame header is looked for: more than
// the largest frame a real encoder writes.
constexpr std::uint64_t kWindow = std::uint64_t{4} << 20;

struct StreamInfo {
  unsigned min_block = 0, max_block = 0;
  unsigned rate = 0, channels = 0, bits = 0;
};

// The STREAMINFO block, which must come first after "fLaC" (itself after
// an optional ID3v2 tag).
std::optional<StreamInfo> read_stream_info(const AudioFile& file) {
  unsigned char b[10];
  std::uint64_t at = 0;
  if (file.read_at(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return std::nullopt;
  if (std::memcmp(b, "ID3", 3) == 0) {
    std::uint64_t body = 0;
    for (int i = 6; i < 10; ++i) body = body << 7 | (b[i] & 0x7F);
    at = 10 + body + ((b[5] & 0x10) ? 10 : 0);
  }
  unsigned char s[4 + 4 + 34];
  if (file.read_at(s, sizeof s, at) != static_cast<ssize_t>(sizeof s)) return std::nullopt;
  if (std::memcmp(s, "fLaC", 4) != 0 || (s[4] & 0x7F) != 0) return std::nullopt;
  const unsigned char* p = s + 8;
  StreamInfo si;
  si.min_block = unsigned(p[0]) << 8 | p[1];
  si.max_block = unsigned(p[2]) << 8 | p[3];
  si.rate = unsigned(p[10]) << 12 | unsigned(p[11]) << 4 | p[12] >> 4;
  si.channels = ((p[12] >> 1) & 7) + 1;
  si.bits = ((unsigned(p[12]) & 1) << 4 | p[13] >> 4) + 1;
  return si;
}

unsigned char crc8(const unsigned char* p, std::size_t n) {
  unsigned crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80) ? ((crc << 1) ^ 0x07) & 0xFF : (crc << 1) & 0xFF;
  }
  return static_cast<unsigned char>(crc);
}

// The frame header at `p` (up to `n` bytes) when it is a sound one that
// fits the stream: the first sample after the frame.
std::optional<std::uint64_t> frame_end(const unsigned char* p, std::size_t n, const StreamInfo& si) {
  if (n < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8) return std::nullopt;
  const bool variable = (p[1] & 1) != 0;
  const unsigned bs_code = p[2] >> 4, rate_code = p[2] & 15;
  const unsigned assignment = p[3] >> 4, size_code = (p[3] >> 1) & 7;
  if (bs_code == 0 || rate_code == 15 || assignment > 10 || size_code == 3 || (p[3] & 1)) return std::nullopt;
  const unsigned channels = assignment < 8 ? assignment + 1 : 2;
  if (channels != si.channels) return std::nullopt;
  static constexpr unsigned kBits[8] = {0, 8, 12, 0, 16, 20, 24, 32};
  if (size_code != 0 && kBits[size_code] != si.bits) return std::nullopt;

  // The frame or sample number, coded like UTF-8 in up to 7 bytes.
  std::size_t at = 4;
  std::uint64_t number = p[at];
  int extra = 0;
  if ((p[at] & 0x80) == 0) {
    extra = 0;
  } else if ((p[at] & 0xE0) == 0xC0) {
    number &= 0x1F, extra = 1;
  } else if ((p[at] & 0xF0) == 0xE0) {
    number &= 0x0F, extra = 2;
  } else if ((p[at] & 0xF8) == 0xF0) {
    number &= 0x07, extra = 3;
  } else if ((p[at] & 0xFC) == 0xF8) {
    number &= 0x03, extra = 4;
  } else if ((p[at] & 0xFE) == 0xFC) {
    number &= 0x01, extra = 5;
  } else if (p[at] == 0xFE) {
    number = 0, extra = 6;
  } else {
    return std::nullopt;
  }
  ++at;
  for (int i = 0; i < extra; ++i, ++at) {
    if (at >= n || (p[at] & 0xC0) != 0x80) return std::nullopt;
    number = number << 6 | (p[at] & 0x3F);
  }
  if (!variable && extra > 5) return std::nullopt;  // frame numbers have 31 bits

  unsigned block = 0;
  if (bs_code == 1) {
    block = 192;
  } else if (bs_code <= 5) {
    block = 576u << (bs_code - 2);
  } else if (bs_code == 6) {
    if (at + 1 > n) return std::nullopt;
    block = p[at] + 1u, at += 1;
  } else if (bs_code == 7) {
    if (at + 2 > n) return std::nullopt;
    block = (unsigned(p[at]) << 8 | p[at + 1]) + 1u, at += 2;
  } else {
    block = 256u << (bs_code - 8);
  }
  if (rate_code == 12) at += 1;
  if (rate_code == 13 || rate_code == 14) at += 2;
  if (at + 1 > n || crc8(p, at) != p[at]) return std::nullopt;

  // A stream of fixed blocks numbers its frames; every block but the last
  // has the stream's block size.
  std::uint64_t first = number;
  if (!variable) first = number * (si.max_block > 0 ? si.max_block : block);
  return first + block;
}

}  // namespace

std::optional<std::uint64_t> flac_frames_from_last_frame(const AudioFile& file, std::uint64_t end) {
  const auto si = read_stream_info(file);
  if (!si) return std::nullopt;
  end = std::min(end, file.size());
  const std::uint64_t start = end > kWindow ? end - kWindow : 0;
  std::vector<unsigned char> tail(static_cast<std::size_t>(end - start));
  if (tail.empty() || file.read_at(tail.data(), tail.size(), start) != static_cast<ssize_t>(tail.size()))
    return std::nullopt;
  for (std::size_t i = tail.size() - 1; i-- > 0;) {
    if (tail[i] != 0xFF || (tail[i + 1] & 0xFE) != 0xF8) continue;
    if (auto e = frame_end(tail.data() + i, std::min<std::size_t>(tail.size() - i, 16), *si)) return e;
  }
  return std::nullopt;
}

}  // namespace qd
