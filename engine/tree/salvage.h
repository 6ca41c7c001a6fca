// salvage.h - the records that survive in a damaged index file.
//
// The salvage scan reads every 1024-byte block of a file image as a possible
// leaf, whatever the header, the links and the trees say, and takes the
// entries of every sound leaf (sound_leaf in image.h). It then
//  0. places each entry by the tree of its index (the header's index_tree):
//     proved when its leaf is a node of that tree (reached from the tree's
//     root, or linked both ways with a node of it: a split cut short);
//     stale when it is not and that tree is whole (root, references and
//     links sound, each level one chain): the file no longer holds the entry,
//     left behind when its index moved to another tree, and it is left out;
//     unproved when that tree is damaged: the entry is kept, and counted. A
//     tree whose root is unusable is found again from the nodes no tree
//     owns: the one node standing alone at the root's level, or else the one
//     complete chain of the level below. Without a readable header every
//     entry is unproved;
//  1. orders all entries by entry order (index, key, locator, fragment);
//  2. keeps once an entry that two leaves hold with the same data (a split cut
//     short leaves such copies); when the copies differ, the proved copies
//     win (else the unproved ones), and when they do not agree, the record is
//     dropped; stale copies never decide;
//  3. joins the fragments of each record: they must be numbered 0, 1, ... with
//     bit 7 on the last one only, and every fragment but the last must carry
//     exactly 244 - key length bytes. A record that breaks this is dropped
//     whole and reported, never joined from what is there;
//  4. leaves out the record locks (index 20: their owners are gone) and the
//     records of a compound index whose segment list was not given (their
//     order cannot be known).
// Records come out index by index in entry order, so they can be appended to
// a new file as they come.
//
// Settings: when the header block is readable (a byte-order mark of either
// order and at least five of the eight signature words in place) its key
// types, trees, serial, user value and user area are reported and used;
// otherwise the byte order is the one under which more blocks are sound
// leaves, key types are text (index 20: counted), and the rest is zero.
#pragma once

#include <cstddef>

#include "ndx.h"

namespace ndx {

// Runs the scan over the image; segments as for the checker (null, or 22
// lists). Calls keep for each record in order (not 0 to go on; 0 stops the
// scan with NDX_OK and the report so far), drop (may be null) for each record
// left out. 0, or NDX_NO_MEMORY.
[[nodiscard]] int salvage_image(const unsigned char* data, std::size_t size,
                                const NdxSegment* const* segments, NdxSalvageFn keep,
                                NdxDropFn drop, void* ctx, NdxSalvageReport* report);

}  // namespace ndx
