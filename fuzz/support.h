// support.h - pieces the fuzz bodies share: the scratch file, descriptor
// counting, and the walks with their bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ndx.h"

namespace ndx_fuzz {

// Path of this process's scratch index file (in /dev/shm when there is one,
// else in TMPDIR or /tmp), made on first use.
const char* scratch_path();

// Replaces the scratch file with size bytes of data; false when it failed.
// Unless keep_reopen_mark, a set reopen mark (offset 1020) is cleared in the
// copy: a shared opener that meets the mark waits two seconds for a committer
// that may still be at work, as it must, and a fuzz run would take every such
// input for a hang.
bool write_scratch(const std::uint8_t* data, std::size_t size, bool keep_reopen_mark = false);

// Descriptors this process holds open now.
int open_descriptors();

// True when status is one of the codes ndx.h documents.
bool known_status(int status);

// Records one call: a status outside the documented codes becomes a problem.
struct Problems {
    std::string text;
    void note(const char* call, int status);
    void add(const std::string& what);
};

// The most records a file of file_size bytes can hold (every record takes at
// least one entry of a node), with a margin.
std::int64_t record_bound(std::size_t file_size);

// Walks index from its first record forward (forward) or from its last back,
// at most bound + 1 steps; a walk that goes beyond bound is a problem. Keeps
// up to keep_n (key, locator) pairs met, for searches afterwards. Returns the
// records met.
struct Met {
    unsigned char key[256];
    std::int32_t locator;
};
std::int64_t walk(NdxFile& f, int index, bool forward, std::int64_t bound, Problems& p,
                  Met* kept = nullptr, int keep_n = 0, int* kept_count = nullptr);

// Closes the handle; a refused close is tried once more. A handle still open
// then is a problem (it keeps its descriptor).
void close_handle(NdxFile& f, Problems& p);

}  // namespace ndx_fuzz
