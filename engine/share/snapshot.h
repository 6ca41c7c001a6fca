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

// The file's bytes as read from handle are what a writer that died in the
// middle of a change left when the journal beside the file at path is hot.
// In memory, they become the file before that change, as the next writer's
// open will leave it (nothing is written). 0 also when there is no hot
// journal; NDX_UPDATE_PENDING when one is there that cannot be read;
// NDX_READ_ERROR, NDX_NO_MEMORY.
[[nodiscard]] int undo_unfinished(const char* path, int handle, std::vector<unsigned char>& bytes);

// Reads the file at path whole into bytes, with any change a dead writer left
// unfinished undone (undo_unfinished). 0; NDX_NOT_FOUND when it cannot be
// opened; NDX_BAD_HEADER when it is not a regular file (a device, a pipe);
// NDX_READ_ERROR when a read fails; NDX_BAD_INDEX when it is longer than
// max_bytes; NDX_NO_MEMORY; NDX_LOCK_BUSY when the update lock stayed held
// beyond the bound of ndx_set_lock_wait; NDX_UPDATE_PENDING as for
// undo_unfinished.
[[nodiscard]] int read_image(const char* path, std::vector<unsigned char>& bytes,
                             std::size_t max_bytes);

}  // namespace ndx
