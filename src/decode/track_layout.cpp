#include "decode/track_layout.h"

namespace qd::detail {

TrackLayout::Step TrackLayout::settle(Layout next) {
  Step step;
  if (count_ == 0) return step;
  if (!track_) {
    if (count_ == 1) {
      if (!(next == held_[0])) return step;  // the first two differ: known with a third
      track_ = next;  // two agree
      step.held[0] = Held::keep;
    } else if (next == held_[1]) {
      // The first lasted a single block.
      track_ = next;
      step.held[0] = single(held_[0]);
      step.held[1] = Held::keep;
    } else {
      // The second lasted a single block; where the next agrees with
      // neither, the first sets the layout.
      track_ = held_[0];
      step.held[0] = Held::keep;
      step.held[1] = single(held_[1]);
    }
  } else if (next == held_[0]) {
    // Two blocks of the new layout: the track ends before them.
    step.held[0] = Held::drop;
    step.block = Block::end;
  } else {
    step.held[0] = single(held_[0]);  // it lasted a single block
  }
  count_ = 0;
  return step;
}

TrackLayout::Step TrackLayout::next(Layout block) {
  Step step = settle(block);
  if (step.block == Block::end) return step;
  if (count_ > 0 || !track_ || !(block == *track_)) {
    held_[count_++] = block;  // known with the next block
    step.block = Block::hold;
  }
  return step;
}

TrackLayout::Step TrackLayout::at_end() {
  Step step;
  if (count_ == 0) return step;
  if (!track_) {
    track_ = held_[0];
    step.held[0] = Held::keep;
    if (count_ == 2) step.held[1] = single(held_[1]);
  } else {
    step.held[0] = single(held_[0]);
  }
  count_ = 0;
  return step;
}

}  // namespace qd::detail
