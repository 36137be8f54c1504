// Declares a byte array that the build generates from an asset file with
// qd_embed (cmake/Embed.cmake): `name` and `name_size`, in qd::embedded.
#pragma once

#include <cstddef>

#define QD_EMBEDDED(name)            \
  namespace qd::embedded {           \
  extern const unsigned char name[]; \
  extern const std::size_t name##_size; \
  }
