// snapshot.h - a whole index file read into memory for the read-only tools.
//
// The file is opened through the platform seam deny-none, without a user
// slot, so it can be read while other programs have it open; it is never
// written. Where the file permits, the update lock is waited for and held
// while the bytes are read, so the image is not one that a shared writer is
// in the middle of changing.
#pragma once

#include <cstddef>
#include <vector>

#include "ndx.h"

namespace ndx {

// Reads the file at path whole into bytes. 0; NDX_NOT_FOUND when it cannot be
// opened; NDX_BAD_HEADER when it is not a regular file (a device, a pipe);
// NDX_READ_ERROR when a read fails; NDX_BAD_INDEX when it is longer than
// max_bytes; NDX_NO_MEMORY; NDX_LOCK_BUSY when the update lock stayed held
// beyond the bound of ndx_set_lock_wait.
[[nodiscard]] int read_image(const char* path, std::vector<unsigned char>& bytes,
                             std::size_t max_bytes);

}  // namespace ndx
