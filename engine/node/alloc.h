// alloc.h - node allocation, the free list, the roots and heights of a file's
// trees, and the commit of a grown file by a handle nobody else shares.
//
// Part of the node-storage layer (see node.h).
#pragma once

#include <cstdint>

#include "ndx.h"
#include "node/node.h"

// ---- Node allocation and index roots --------------------------------------------

std::int32_t ndx_tree_root(NdxFile* f, int index);  // index -1: root of work_tree
int ndx_tree_height(const NdxFile* f);
void ndx_set_tree_root(NdxFile* f, std::int32_t n);
void ndx_set_tree_height(NdxFile* f, int h);
std::int32_t ndx_alloc_node(NdxFile* f, NdxNodeWork& w);
[[nodiscard]] int ndx_free_node(NdxFile* f, NdxNodeBuffer& b, std::int32_t n);
void ndx_init_node(NdxNodeBuffer& b);
// The parent of the node of level split_level just split (the node whose
// reference the last descent followed), read into b; or a new root built in b.
std::int32_t ndx_parent_or_new_root(NdxFile* f, NdxNodeWork& w, NdxNodeBuffer& b, int split_level);
[[nodiscard]] int ndx_reserve_nodes(NdxFile* f, NdxNodeWork& w);
// file_grew of an exclusive handle in write mode 0 whose reserved blocks at the
// file's end are counted in nodes_on_disk but not written yet.
inline constexpr std::int16_t kGrewUnwritten = 2;
// Makes the file reach every block nodes_on_disk counts (a zero block written
// as the last one, when the file ends before it): due before the header that
// counts them is written and before a grown length is committed. 0 or the
// write's code.
[[nodiscard]] int ndx_write_reserved(NdxFile* f);
// Header write after allocation changes, by write mode (1..3 now, else dirty).
[[nodiscard]] int ndx_header_changed(NdxFile* f);
// The work of ndx_assign_tree and ndx_drop_tree inside their write bracket
// (trees.cc): the index gets tree 1..20, created with an empty root leaf when
// it has none; a tree's nodes all go to the free list and its indexes back to
// tree 0.
[[nodiscard]] int ndx_assign_tree_work(NdxFile* f, NdxNodeWork& w, int index, int tree);
[[nodiscard]] int ndx_drop_tree_work(NdxFile* f, NdxNodeWork& w, int tree);
// true when n is a node number of the file (0 <= n < nodes_on_disk).
bool ndx_node_in_range(const NdxFile* f, std::int32_t n);
// Nodes this process has freed so far (any file): while the count stays, no
// node number a walk has met can come back as another node.
std::uint32_t ndx_nodes_freed();

// ---- Commit of a file nobody else has open (commit.cc) ----------------------------

// Writes the file's dirty blocks, closes and reopens it: the only way to make
// a grown file's length durable on a platform without a commit call.
[[nodiscard]] int ndx_reopen_file(NdxFile* f);
// The platform's commit, or a reopen where it has none; for exclusive handles.
[[nodiscard]] int ndx_commit_exclusive(NdxFile* f);
