// image.h - what the read-only tools (statistics, salvage) share about a
// whole index file read into memory (share/snapshot.h reads it): its largest
// size, and the sound-leaf test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ndx.h"

namespace ndx {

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
