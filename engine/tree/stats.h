// stats.h - statistics of an index file's trees, indexes and node space.
//
// Computed from a file image (read_image) without trusting it: every node
// number is bounded by the image before it is read, each level's chain stops
// at the first node met before, and entries never leave their node. On a
// damaged file the numbers describe what the walks could reach.
#pragma once

#include <cstddef>

#include "ndx.h"

namespace ndx {

// Fills stats from the image. 0; NDX_BAD_HEADER when the image is no index
// file (shorter than the header block, a byte-order mark of neither order, or
// no signature word in place).
[[nodiscard]] int image_stats(const unsigned char* data, std::size_t size, NdxFileStats* stats);

}  // namespace ndx
