// The Vorbis comments of FLAC files through libFLAC's metadata reader, over
// the already opened file.
#include <cstdio>
#include <memory>
#include <string_view>

#include <FLAC/metadata.h>

#include "decode/audio_file.h"
#include "decode/metadata.h"

namespace qd {

namespace {

// What libFLAC gets as its opaque handle; the callbacks below keep the end-of-file flag
// themselves, as stdio does for a FILE.
struct Reader {
  FileCursor cursor;
  bool eof = false;
};

// Follows fread: returns whole items, not bytes. Ten bytes read for ten items of 4 set eof and
// return 2.
std::size_t flac_read(void* ptr, std::size_t size, std::size_t nmemb, FLAC__IOHandle handle) {
  auto* r = static_cast<Reader*>(handle);
  if (size == 0 || nmemb == 0) return 0;
  // Saturates instead of overflowing to a small request.
  const std::size_t want = nmemb > SIZE_MAX / size ? SIZE_MAX : size * nmemb;
  const ssize_t n = r->cursor.read(ptr, want);
  if (n <= 0) {
    // Only a read of 0 bytes is the end; a negative result is an error and leaves eof unset.
    r->eof = n == 0;
    return 0;
  }
  if (static_cast<std::size_t>(n) < want) r->eof = true;
  return static_cast<std::size_t>(n) / size;
}

int flac_seek(FLAC__IOHandle handle, FLAC__int64 offset, int whence) {
  auto* r = static_cast<Reader*>(handle);
  // Cleared as fseek does, or a reader that went back would still be told it is at the end.
  r->eof = false;
  return r->cursor.seek(offset, whence) ? 0 : -1;
}

FLAC__int64 flac_tell(FLAC__IOHandle handle) {
  return static_cast<FLAC__int64>(static_cast<Reader*>(handle)->cursor.pos());
}

int flac_eof(FLAC__IOHandle handle) { return static_cast<Reader*>(handle)->eof ? 1 : 0; }

struct ChainFree {
  void operator()(FLAC__Metadata_Chain* c) const { FLAC__metadata_chain_delete(c); }
};
struct IteratorFree {
  void operator()(FLAC__Metadata_Iterator* i) const { FLAC__metadata_iterator_delete(i); }
};

}  // namespace

std::optional<std::vector<VorbisComment>> read_flac_comments(const AudioFile& file, bool ogg) {
  std::unique_ptr<FLAC__Metadata_Chain, ChainFree> chain(FLAC__metadata_chain_new());
  // Declared after the chain, so it is destroyed before the chain it walks.
  std::unique_ptr<FLAC__Metadata_Iterator, IteratorFree> it(FLAC__metadata_iterator_new());
  if (!chain || !it) throw std::bad_alloc();
  Reader reader{FileCursor(file, file.size())};
  // The empty slots are write and close: the chain is only read, and the cursor belongs to this
  // function.
  const FLAC__IOCallbacks callbacks{&flac_read, nullptr, &flac_seek, &flac_tell, &flac_eof, nullptr};
  const FLAC__bool ok = ogg ? FLAC__metadata_chain_read_ogg_with_callbacks(chain.get(), &reader, callbacks)
                            : FLAC__metadata_chain_read_with_callbacks(chain.get(), &reader, callbacks);
  if (!ok) return std::nullopt;
  FLAC__metadata_iterator_init(it.get(), chain.get());
  do {
    const FLAC__StreamMetadata* block = FLAC__metadata_iterator_get_block(it.get());
    // In a do-while loop, continue jumps to the condition, so the iterator still advances.
    if (block == nullptr || block->type != FLAC__METADATA_TYPE_VORBIS_COMMENT) continue;
    const auto& vc = block->data.vorbis_comment;
    std::vector<VorbisComment> out;
    out.reserve(vc.num_comments);
    for (FLAC__uint32 i = 0; i < vc.num_comments; ++i) {
      const FLAC__StreamMetadata_VorbisComment_Entry& e = vc.comments[i];
      if (e.entry == nullptr) continue;
      // Bounded by the stored length, not by a terminating zero; the view points into the chain's
      // memory.
      const std::string_view field(reinterpret_cast<const char*>(e.entry), e.length);
      if (auto c = split_vorbis_comment(field)) out.push_back(std::move(*c));
    }
    // The first comment block decides, even when it yields an empty list; none is returned only
    // when there is no such block or reading failed, and read_track_meta then uses the library's
    // tags.
    return out;
  } while (FLAC__metadata_iterator_next(it.get()));
  return std::nullopt;
}

}  // namespace qd
