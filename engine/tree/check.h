// check.h - the consistency checker of an index file.
//
// The checker reads a whole file into memory, directly through the platform
// seam (read-only, deny-none, without the update lock or a user slot), and
// tests every invariant of the format that it can see from the bytes alone.
// It never changes the file, never trusts a value before it has bounded it, and
// returns every broken invariant it found, each with the node where it lies.
//
// Invariants checked (node -1 is the header block or the file as a whole):
//
//  Header
//   1. The eight signature words hold V A L I D A T 1; the byte-order mark is
//      the value 1 in one of the two orders; the change counter is not 0.
//   2. The file is exactly 1024 * (nodes_on_disk + 1) bytes long, and
//      0 <= nodes_used <= nodes_on_disk.
//   3. Tree 0 has a height of 1..20; trees 1..20 have a height of 0..20, and a
//      root of 0 exactly when their height is 0.
//   4. Indexes 1..20 name trees 0..20, each one with a root, and have key
//      types 0..20; index 20 holds the record locks and has key type 2; the
//      user-area length is 0..100.
//   5. The update-in-progress mark (1010) is not set; both marks (1010 and
//      1020) hold 0 or 13245. (A set reopen mark is a note: see below.)
//
//  Nodes, each one reached from a root
//   6. Every node number used lies in 0..nodes_on_disk - 1 (and in the file),
//      below nodes_used, and is reached once: from one parent, in one tree.
//   7. A root has level height - 1; a child has its parent's level - 1.
//   8. entry_count is 0..143 and matches the entries up to the end marker;
//      free_bytes is 1006 minus their total size; every byte behind the last
//      entry is 0.
//   9. Every entry has an index number 1..20 and a key of its index's type
//      that ends inside the entry; a leaf entry has L >= 6 + K, a branch entry
//      L == 10 + K; a leaf's first_child is 0.
//  10. Entries ascend strictly inside each node (index, key by type, locator
//      by the sign of the wrapping difference, fragment number), and along the
//      next_node chain of each level from its leftmost node.
//  11. Separators bound their subtrees: every entry under the child of branch
//      entry K comes after K and at or before the next entry of the node;
//      first_child and the last child take the node's own bounds. A node's
//      last child may be its right neighbour's first_child (the double
//      reference a branch split leaves); it then belongs to the neighbour,
//      and the last child of a node with a right neighbour has no upper bound.
//      Separators may be copies of deleted entries: only order is tested.
//  12. Each level is one chain: prev_node of the leftmost node and next_node
//      of the rightmost are -1, every next/prev pair is mutual, and the nodes
//      on the chain are exactly the nodes the level above refers to.
//
//  Records (leaf entries along the leaf chain of each tree)
//  13. The fragments of a record (same index, key and locator) are numbered
//      0, 1, 2, ... and the last one, only the last, carries bit 7; every
//      fragment but the last carries exactly 244 - K bytes of data, none more.
//  14. A lock entry (index 20) carries exactly 2 bytes: an owner slot 0..209.
//  14a. The keys of an index of an integer type (3, 4, 5, 10) lie within half
//      the type's range of one another, the condition under which their
//      wrapping comparison is an order at all.
//
//  Node space
//  15. The free list, from the header's free_list, holds only nodes below
//      nodes_used with level -1, first_child -1 and prev_node -1, none of them
//      in a tree, and ends in -1 without a cycle.
//  16. Every node below nodes_used is in a tree or on the free list (otherwise
//      it is lost); every node from nodes_used on is a zero block.
//
// Empty leaves are allowed anywhere in a leaf chain and are counted.
//
// Notes. Two states that a writer or committer who died leaves behind, and
// that the engine reads correctly, are reported as notes, not problems:
//  - a node on its level's chain that the level above does not reference
//    (yet): the split that made it stopped before the parent received its
//    separator (or, beside a root, before the new root was made). Searches
//    reach it from its left neighbour, walks along the chain; it is a note
//    only while its entries stay inside the bound of that neighbour, and
//    the chain's order and links are tested as everywhere;
//  - the reopen mark set: a commit by reopening whose committer died; the
//    next opener waits for it a while and then clears it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ndx.h"

namespace ndx {

// One broken invariant: the node where it lies (-1: the header or the file as
// a whole) and what is wrong, in words.
struct CheckProblem {
    std::int32_t node;
    std::string what;
};

struct CheckReport {
    std::vector<CheckProblem> problems;  // in the order found
    std::vector<CheckProblem> notes;     // leftovers the engine reads correctly
    std::int64_t records = 0;            // records begun (fragment 0) in leaf chains
    std::int64_t entries = 0;            // leaf entries in leaf chains
    std::int64_t free_nodes = 0;         // nodes on the free list
    std::int64_t empty_leaves = 0;       // leaves without entries in leaf chains
    bool ok() const { return problems.empty(); }
};

// Checks the index file at path. segments: null, or 22 segment lists (index
// 0..21, each null or ended by NDX_SEGMENT_END) that give the order of compound
// keys; without a list, compound keys of an index are tested for equality only.
// The file is read whole, without locks; a file that cannot be opened or read
// gives one problem at node -1. Never changes the file.
CheckReport check_file(const char* path, const NdxSegment* const* segments = nullptr);

// The same for a file image already in memory (size bytes at data, which stay
// untouched and must live for the call).
CheckReport check_image(const unsigned char* data, std::size_t size,
                        const NdxSegment* const* segments = nullptr);

}  // namespace ndx
