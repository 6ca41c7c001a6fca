// cache.h - the process-wide node cache: node reads and writes through it,
// write-back, journaling of a file's dirty nodes, and the in-place peek at a
// cached image with the entry samples kept beside it.
//
// Part of the node-storage layer (see node.h).
#pragma once

#include <cstdint>

#include "ndx.h"
#include "node/format.h"
#include "node/node.h"

// ---- Node cache -------------------------------------------------------------

[[nodiscard]] int ndx_read_node(NdxFile* f, NdxNodeBuffer& b, std::int32_t n);
// As ndx_read_node, for a walk that passes each node once: a node the cache
// does not hold is read (and checked) into b alone and takes no block, so a
// walk longer than the cache neither evicts what the cache holds nor fills it
// with blocks that the walk leaves behind.
[[nodiscard]] int ndx_read_node_passing(NdxFile* f, NdxNodeBuffer& b, std::int32_t n);
// As ndx_read_node, for a walk by steps, which comes back to the leaf it
// stands on at every step: once the cache is full, a node it does not hold is
// read into the least recently used block, which stays the least recently
// used (marked cold), so that the walk's next miss takes it again. A walk
// through a file larger than the cache pushes out one block instead of all
// of them. Any other use of a cold block makes it an ordinary one.
[[nodiscard]] int ndx_read_node_walking(NdxFile* f, NdxNodeBuffer& b, std::int32_t n);
[[nodiscard]] int ndx_write_node(NdxFile* f, NdxNodeBuffer& b, std::int32_t n);
[[nodiscard]] int ndx_cache_init(NdxFile* f);
// The node buffers of the process, which the cache owns (see NdxNodeWork in
// node.h). An operation of the tree layer takes them here once, at its entry,
// and hands them down to whatever reads or writes a node buffer.
NdxNodeWork& ndx_node_work();
int ndx_cache_release();
// Frees the blocks and sets up `count` new ones (0..32767); -2 for a count out
// of range, -1 while a block holds a node of an open file, -34 without memory.
[[nodiscard]] int ndx_cache_resize(int count);
// The number of blocks the cache has until ndx_set_cache_size changes it.
int ndx_cache_default_blocks();
[[nodiscard]] int ndx_cache_flush_file(NdxFile* f);
// Writes the file's dirty blocks back, gives up all its blocks, then syncs
// the file unless sync is false.
[[nodiscard]] int ndx_cache_drop_file(NdxFile* f, bool sync = true);
// Puts the originals of the first block and of every dirty cached node of the
// file into the journal, then syncs it once (ahead of a write-back).
[[nodiscard]] int ndx_cache_journal_dirty(NdxFile* f);
void ndx_cache_forget_file(NdxFile* f);
// Frees every block without writing it (in a forked child, for the parent's files).
void ndx_cache_forget_all();
bool ndx_cache_has_blocks_of(const NdxFile* f);
// Whether the cache holds changed nodes of f not yet written to the file.
bool ndx_cache_has_dirty_of(const NdxFile* f);
// The cached image of node n of f (header in the machine's order, checked when
// it came from the file), read in place without a copy; null when the cache
// does not hold it. Counts as a use of the block. The image is kNodeSize bytes
// (no overflow room behind it) and stays valid and unchanged while
// ndx_cache_generation() returns the same value.
// A walk by steps (walking) leaves a cold block where it is.
const unsigned char* ndx_cache_peek(const NdxFile* f, std::int32_t n, bool walking = false);
std::uint64_t ndx_cache_generation();
// A hint that node n of f will be read soon: its cached image, or its bytes in
// the file's mapping and (unless passing: ndx_read_node_passing will read it)
// the block a miss would fill, are fetched into the processor's caches.
// Changes nothing, not even the recency order.
void ndx_cache_prefetch(NdxFile* f, std::int32_t n, bool passing = false);
// Counts a use of the block whose image ndx_cache_peek gave, as a read of it
// would (the generation must not have moved since); walking as for ndx_cache_peek.
void ndx_cache_touch(const unsigned char* image, bool walking = false);

// Where every kSampleStride-th entry of a cached image begins, kept with the
// block until its image changes, so that a search of it need not walk all
// its entries to find them. count is -1 until they are taken, then the number
// of entries they were taken from; at[i] is the offset of entry
// i * kSampleStride, last that of the last entry. The tree layer takes them.
struct NdxEntrySamples {
    static constexpr int kSampleStride = 8;
    static constexpr int kSlots = (ndx::kMaxEntries + kSampleStride - 1) / kSampleStride;
    std::int16_t count;
    std::uint16_t last;
    std::uint16_t at[kSlots];
};
// The samples of the block whose image ndx_cache_peek gave.
NdxEntrySamples& ndx_cache_samples(const unsigned char* image);
