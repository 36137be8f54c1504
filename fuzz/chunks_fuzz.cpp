// Fuzz target for the WAV/AIFF chunk walk and the tag pass over what it finds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "decode/chunks.h"
#include "decode/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qd::ChunkScan scan = qd::walk_chunk_bytes(bytes);

  std::vector<qd::ContainerTag> tags;
  for (const qd::InfoEntry& e : scan.info) tags.push_back(qd::make_container_tag(e.id, e.id, e.text));
  qd::TrackMeta meta;
  qd::apply_container_tags(tags, meta);

  // The text helpers on the raw bytes, which need not be a chunk file at all.
  (void)qd::ixml_first_of(bytes, {"NOTE", "BPM"});
  (void)qd::normalize_whitespace(qd::tag_text(bytes));
  if (size >= 4) {
    float tempo;
    std::memcpy(&tempo, data, sizeof tempo);
    (void)qd::bpm_text(tempo);
  }
  return 0;
}
