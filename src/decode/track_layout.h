// The layout of a track (channels and rate) as its decoded blocks come, one
// after another, and where a change of layout ends it.
//
// A file may change its layout in the middle (a 16 kHz intro joined to a
// 44.1 kHz recording, a mono stream followed by a stereo one): the track is
// the first layout's whole run, labelled with its own rate. A layout that
// lasts a single block is no change: it is a label of the decoding library,
// not of the stream (a decoder labels its first block with the rate the
// container was probed at, or the first block after a change with the old
// one). Such a block is kept, with the track's label, where it has the
// track's channels, and left out where it has not.
//
// So whether a block changes the layout is known only once the next block
// (or the end) is seen: a block of another layout is held until then, and
// so are the track's first blocks until two agree (or a third comes: where
// it agrees with neither of the first two, the first sets the layout).
//
// One thread and a decode in ranges give the same blocks in the same order,
// and so the same track.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qd::detail {

struct Layout {
  std::size_t channels = 0;
  std::uint32_t rate = 0;
  bool operator==(const Layout&) const = default;
};

class TrackLayout {
 public:
  // What becomes of a block held.
  enum class Held {
    none,  // none was held there
    keep,  // it goes into the track (as track()), in the order held
    drop,  // it is left out
  };
  // What becomes of the block given.
  enum class Block {
    keep,  // it goes into the track, after the blocks held that are kept
    hold,  // it waits for the next block
    end,   // the track ended before it (the blocks held are left out)
  };
  // At most two blocks are held at once (at the start of a track whose
  // first two blocks differ); held[0] is the one held first.
  struct Step {
    Held held[2] = {Held::none, Held::none};
    Block block = Block::keep;
  };

  // The next block of the track, with at least one frame. Not called
  // after a step that ended the track.
  Step next(Layout block);
  // What becomes of the blocks held, given the layout of the block that
  // comes next, which is not taken yet (next() takes it later): the same as
  // next() says of them. Nothing is settled (all Held::none) where the
  // blocks held are the track's first two and the next differs from the
  // first (it is held with them then).
  Step settle(Layout next);
  // The stream ended (or a decoding error ended it): what becomes of the
  // blocks held.
  Step at_end();

  // The track's layout, once known.
  std::optional<Layout> track() const { return track_; }
  // Blocks held now.
  std::size_t holding() const { return count_; }

 private:
  // A block held lasted a single block: it goes in where it has the
  // track's channels.
  Held single(const Layout& held) const { return held.channels == track_->channels ? Held::keep : Held::drop; }

  std::optional<Layout> track_;
  Layout held_[2];
  std::size_t count_ = 0;
};

}  // namespace qd::detail
