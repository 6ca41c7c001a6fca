// image.h - a whole index file read into memory for the read-only tools
// (statistics, salvage), and the sound-leaf test they share.
//
// The file is opened through the platform seam deny-none, without a user
// slot, so it can be read while other programs have it open; it is never
// written. Where the file permits, the update lock is waited for and held
// while the bytes are read, so the image is not one that a shared writer is
// in the middle of changing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ndx.h"

namespace ndx {

// Reads the file at path whole into bytes. 0; NDX_NOT_FOUND when it cannot be
// opened; NDX_READ_ERROR when a read fails; NDX_BAD_INDEX when it is longer
// than max_bytes; NDX_NO_MEMORY.
[[nodiscard]] int read_image(const char* path, std::vector<unsigned char>& bytes,
                             std::size_t max_bytes);

// The longest file the tools read: 2^31 node blocks would overflow node
// numbers long before this.
inline constexpr std::size_t kMaxImageBytes = std::size_t{1} << 34;

// One leaf entry of a block, as found by sound_leaf.
struct LeafEntry {
    const unsigned char* key;  // into the block
    const unsigned char* data; // into the block
    int index;
    int key_len;
    int data_len;
    std::int32_t locator;
    unsigned fragment;         // fragment byte, bit 7 the last fragment
};

// True when the 1024-byte block (words in the order of mark) is a sound leaf:
// level 0, first_child 0, entry_count and free_bytes matching the entries, zero
// bytes behind the last entry, every entry of index 1..20 with a key of its
// index's type (key_types, 22 bytes) that ends inside it and data that fits one
// fragment, no key longer than the format allows, and entries strictly
// ascending (file is a scratch handle holding key_types and segment lists; a
// compound index without a list is compared by bytes). The entries go to out.
bool sound_leaf(const unsigned char* block, const unsigned char mark[4], NdxFile* file,
                std::vector<LeafEntry>& out);

// Sign of the entry order of a and b (index, key by type, locator by wrapping
// difference, fragment number); compound keys without a segment list compare
// by their bytes.
int compare_entries(NdxFile* file, const LeafEntry& a, const LeafEntry& b);

}  // namespace ndx
