#include "decode/decoder.h"

namespace qd {
// Implementation in progress.
}  // namespace qd
