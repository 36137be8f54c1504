// Editing the pages of an Ogg file for tests and the fuzzer: their granule
// positions, and which pages a file keeps, with each page's checksum made
// right again so that readers still take the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qd::testing {

struct OggPageAt {
  std::size_t offset = 0;  // of its capture pattern
  std::size_t size = 0;    // header, segment table and body
};

// The pages of `bytes` in order: each begins with the capture pattern and
// holds together within the bytes. Bytes between pages are passed over;
// checksums are not looked at.
inline std::vector<OggPageAt> ogg_pages(const std::string& bytes) {
  std::vector<OggPageAt> pages;
  std::size_t at = 0;
  while ((at = bytes.find("OggS", at)) != std::string::npos) {
    if (at + 27 > bytes.size()) break;
    const std::size_t segments = static_cast<unsigned char>(bytes[at + 26]);
    std::size_t size = 27 + segments;
    if (at + size > bytes.size()) break;
    for (std::size_t i = 0; i < segments; ++i) size += static_cast<unsigned char>(bytes[at + 27 + i]);
    if (at + size > bytes.size()) break;
    pages.push_back({at, size});
    at += size;
  }
  return pages;
}

inline std::int64_t ogg_granule(const std::string& bytes, const OggPageAt& page) {
  std::uint64_t g = 0;
  for (int i = 7; i >= 0; --i) g = (g << 8) | static_cast<unsigned char>(bytes[page.offset + 6 + i]);
  return static_cast<std::int64_t>(g);
}

inline bool ogg_begins_stream(const std::string& bytes, const OggPageAt& page) {
  return (static_cast<unsigned char>(bytes[page.offset + 5]) & 0x02) != 0;
}

// The checksum of an Ogg page: CRC-32 with the polynomial 0x04c11db7, not
// reflected, starting from 0, over the page with its checksum field zeroed.
inline std::uint32_t ogg_crc(const unsigned char* data, std::size_t n) {
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= static_cast<std::uint32_t>(data[i]) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

inline void ogg_fix_crc(std::string& bytes, const OggPageAt& page) {
  for (int i = 0; i < 4; ++i) bytes[page.offset + 22 + i] = 0;
  const std::uint32_t crc = ogg_crc(reinterpret_cast<const unsigned char*>(bytes.data() + page.offset), page.size);
  for (int i = 0; i < 4; ++i) bytes[page.offset + 22 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
}

inline void set_ogg_granule(std::string& bytes, const OggPageAt& page, std::int64_t granule) {
  const auto g = static_cast<std::uint64_t>(granule);
  for (int i = 0; i < 8; ++i) bytes[page.offset + 6 + i] = static_cast<char>((g >> (8 * i)) & 0xFF);
  ogg_fix_crc(bytes, page);
}

// The pages that carry a stream's headers: those at the start whose
// granule position is 0.
inline std::size_t ogg_header_pages(const std::string& bytes, const std::vector<OggPageAt>& pages) {
  std::size_t n = 0;
  while (n < pages.size() && ogg_granule(bytes, pages[n]) == 0) ++n;
  return n;
}

// The file as a recorder that joined the stream late keeps it: the header
// pages, then the audio pages from `first` on.
inline std::string ogg_captured_from(const std::string& bytes, std::size_t first) {
  const auto pages = ogg_pages(bytes);
  const std::size_t headers = ogg_header_pages(bytes, pages);
  std::string out;
  for (std::size_t i = 0; i < pages.size(); ++i)
    if (i < headers || i >= first) out += bytes.substr(pages[i].offset, pages[i].size);
  return out;
}

}  // namespace qd::testing
