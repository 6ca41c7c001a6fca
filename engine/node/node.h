// node.h - node storage: the on-disk format (format.h), the header record and
// the marks (header.h), node buffers, entries inside a node, node reads, writes
// and checks, the node cache, node allocation with the trees of a file, and
// the per-index cursors.
//
// This layer knows the bytes of the file and nothing of what other processes
// do with them: it may use io/ and key/ only. The layers above decide when the
// cache must forget a file (the access brackets of share/) and mark cursors
// for re-synchronisation; the cache never asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ndx.h"
#include "key/keys.h"
#include "node/format.h"
#include "node/header.h"

// ---- Node buffers ------------------------------------------------------------

// The working copy of one node: the image (header in the machine's order), 275
// bytes of overflow room that hold the excess of an overfull node until it is
// split (zero whenever a node is read in, so an end marker always follows the
// last entry), and a tag naming the node held.
struct NdxNodeBuffer {
    unsigned char image[ndx::kBufferSize];
    const NdxFile* owner;   // null: the tag names nothing
    int owner_handle;       // owner's dos_handle when the tag was set
    std::int32_t node_no;   // -1: none
};

namespace ndx {
// The engine's three node buffers, shared by every handle of the process.
extern NdxNodeBuffer g_primary;    // the node being searched or changed
extern NdxNodeBuffer g_secondary;  // a node from the free list; right half of a split
extern NdxNodeBuffer g_blank;      // zeros to extend the file; root of a new tree

void clear_tag(NdxNodeBuffer& b);
void set_tag(NdxNodeBuffer& b, const NdxFile* f, std::int32_t n);
bool tag_names_file(const NdxNodeBuffer& b, const NdxFile* f);

// Node header fields of an image in the machine's order.
inline std::int32_t n_first_child(const unsigned char* img) { return load_i32(img + nodeoff::first_child); }
inline std::int32_t n_next(const unsigned char* img) { return load_i32(img + nodeoff::next_node); }
inline std::int32_t n_prev(const unsigned char* img) { return load_i32(img + nodeoff::prev_node); }
inline int n_level(const unsigned char* img) { return load_i16(img + nodeoff::level); }
inline int n_count(const unsigned char* img) { return load_i16(img + nodeoff::entry_count); }
inline int n_free(const unsigned char* img) { return load_i16(img + nodeoff::free_bytes); }
inline void set_first_child(unsigned char* img, std::int32_t v) { store_i32(img + nodeoff::first_child, v); }
inline void set_next(unsigned char* img, std::int32_t v) { store_i32(img + nodeoff::next_node, v); }
inline void set_prev(unsigned char* img, std::int32_t v) { store_i32(img + nodeoff::prev_node, v); }
inline void set_level(unsigned char* img, int v) { store_i16(img + nodeoff::level, static_cast<std::int16_t>(v)); }
inline void set_count(unsigned char* img, int v) { store_i16(img + nodeoff::entry_count, static_cast<std::int16_t>(v)); }
inline void set_free(unsigned char* img, int v) { store_i16(img + nodeoff::free_bytes, static_cast<std::int16_t>(v)); }

// Where the entries of an image end (offset of the end marker when not overfull).
inline int used_end(const unsigned char* img) { return nodeoff::entries + kEntryArea - n_free(img); }

inline bool is_end_marker(const unsigned char* e) { return e[entryoff::length] == 0; }
inline int e_size(const unsigned char* e) { return e[entryoff::length] + 1; }
inline int e_index(const unsigned char* e) { return e[entryoff::index]; }
inline unsigned e_fragment(const unsigned char* e) { return e[entryoff::fragment]; }
inline const unsigned char* e_key(const unsigned char* e) { return e + entryoff::key; }
}  // namespace ndx

// ---- Node format and node I/O --------------------------------------------------

[[nodiscard]] int ndx_raw_read_node(NdxFile* f, unsigned char* image, std::int32_t n);
[[nodiscard]] int ndx_raw_write_node(NdxFile* f, unsigned char* image, std::int32_t n);
// Writes count consecutive nodes from first on, whose images (in the file's
// order) lie back to back in images, in one transfer; as ndx_raw_write_node.
[[nodiscard]] int ndx_raw_write_nodes(NdxFile* f, const unsigned char* images, std::int32_t first, int count);
void ndx_node_to_native(unsigned char* image, const unsigned char mark[4]);
void ndx_node_to_file_order(unsigned char* image, const unsigned char mark[4]);

// 0 when the image (header in the machine's order) is a sound node of the file:
// level -1..19, and for a tree node entry_count 0..143, free_bytes 0..1006 and
// equal to 1006 minus the entry sizes, every entry of index 1..20 long enough
// for its key (a leaf entry 6 + K, a branch entry 10 + K, K by the key type of
// the entry's own index, a text key ending inside its entry), zeros behind the
// last entry not required. NDX_BAD_TREE otherwise. Free nodes (level -1) are
// only range-checked in their links.
[[nodiscard]] int ndx_check_node(const NdxFile* f, unsigned char* image);

// The key type of index 0..21 (31, no key type, for any other number).
inline unsigned ndx_key_type_of(const NdxFile* f, int index) {
    return index >= 0 && index < 22 ? f->key_types[index] : 31u;
}
// Key length of an entry, by the key type of the entry's own index number,
// bounded by the entry; -1 when the key does not end inside the entry (0 for
// an end marker).
inline int ndx_entry_key_length(const NdxFile* f, const unsigned char* e) {
    if (ndx::is_end_marker(e)) return 0;
    const int room = ndx::e_size(e) - ndx::entryoff::key;
    if (room < 0) return -1;
    return ndx::key_length(ndx_key_type_of(f, ndx::e_index(e)), ndx::e_key(e), static_cast<std::size_t>(room));
}
inline std::int32_t ndx_entry_locator(const NdxFile* f, const unsigned char* e) {
    return ndx::load_file32(e + ndx::entryoff::locator, f->byte_order);
}
std::int32_t ndx_entry_child(const NdxFile* f, const unsigned char* e);
const unsigned char* ndx_entry_data(const NdxFile* f, const unsigned char* e);
int ndx_entry_data_len(const NdxFile* f, const unsigned char* e);
void ndx_load_entry(const unsigned char* e, NdxFile* f);
// The data length of leaf entry e (not an end marker) whose key is key_length
// bytes by its index's type (negative: none that fits, taken as 0).
inline int ndx_leaf_data_len(const unsigned char* e, int key_length) {
    const int len = e[ndx::entryoff::length] - ndx::kLeafOverhead - (key_length < 0 ? 0 : key_length);
    return len < 0 ? 0 : len;
}
// The same for an entry (not an end marker) whose key length by its index's
// type is already known (negative: none that fits, taken as 0).
inline void ndx_load_measured_entry(const unsigned char* e, NdxFile* f, int key_length) {
    const int k = key_length < 0 ? 0 : key_length;
    const int data_len = ndx_leaf_data_len(e, key_length);
    f->op_locator = ndx_entry_locator(f, e);
    f->op_fragment = ndx::e_fragment(e);
    ndx::copy_short(f->current_key, ndx::e_key(e), static_cast<std::size_t>(k + data_len));
    if (k + data_len < static_cast<int>(sizeof f->current_key)) f->current_key[k + data_len] = 0;
    f->op_data_len = static_cast<std::int16_t>(data_len);
    f->op_data = data_len != 0 ? f->current_key + k : nullptr;
}
// Builds a leaf entry in out (at least 256 bytes); returns its size. key_len
// is the key's length by the index's type when the caller measured it (-1:
// measured here).
int ndx_make_leaf_entry(NdxFile* f, unsigned char* out, int index, const unsigned char* key,
                        std::int32_t locator, unsigned fragment, const unsigned char* data,
                        int data_len, int key_len = -1);
int ndx_make_branch_entry(NdxFile* f, const unsigned char* src, std::int32_t child,
                          unsigned char* out);
int ndx_compare_entry(NdxFile* f, const unsigned char* e, int index, const unsigned char* key,
                      std::size_t key_limit, std::int32_t locator, unsigned fragment);
// The order of entry e against a sought entry of the same index and key: by
// locator, then fragment number (-1, 0 or +1), as ndx_compare_entry orders them.
int ndx_compare_beyond_key(const NdxFile* f, const unsigned char* e, std::int32_t locator, unsigned fragment);
void ndx_insert_entry_bytes(const unsigned char* e, unsigned char* image, unsigned char* pos);
void ndx_remove_entry_bytes(unsigned char* e, unsigned char* image);
// The last entry that stays when the node is split, and how many stay.
unsigned char* ndx_split_point(unsigned char* image, int* kept);
unsigned char* ndx_split_node(NdxFile* f, unsigned char* image, unsigned char* new_image,
                              int* kept);
unsigned char* ndx_find_child_slot(NdxFile* f, unsigned char* image, std::int32_t child);
// The entry at slot (0..entry_count; entry_count gives the end marker), or null
// when the node's entries do not reach it inside the buffer.
unsigned char* ndx_entry_at(unsigned char* image, int slot);
// The entry behind entry p of image (what ndx_entry_at gives for p's slot + 1),
// or null where the list runs out of the buffer.
inline unsigned char* ndx_entry_behind(unsigned char* image, const unsigned char* p) {
    if (p[0] == 0) return nullptr;
    const std::ptrdiff_t at = (p - image) + p[0] + 1;
    return at < ndx::kBufferSize ? image + at : nullptr;
}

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

// ---- Node allocation and index roots --------------------------------------------

std::int32_t ndx_tree_root(NdxFile* f, int index);  // index -1: root of work_tree
int ndx_tree_height(const NdxFile* f);
void ndx_set_tree_root(NdxFile* f, std::int32_t n);
void ndx_set_tree_height(NdxFile* f, int h);
std::int32_t ndx_alloc_node(NdxFile* f);
[[nodiscard]] int ndx_free_node(NdxFile* f, NdxNodeBuffer& b, std::int32_t n);
void ndx_init_node(NdxNodeBuffer& b);
// The parent of the node of level split_level just split (the node whose
// reference the last descent followed), read into b; or a new root built in b.
std::int32_t ndx_parent_or_new_root(NdxFile* f, NdxNodeBuffer& b, int split_level);
[[nodiscard]] int ndx_reserve_nodes(NdxFile* f);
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
[[nodiscard]] int ndx_assign_tree_work(NdxFile* f, int index, int tree);
[[nodiscard]] int ndx_drop_tree_work(NdxFile* f, int tree);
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

// ---- Cycles along node links --------------------------------------------------

// Brent's cycle test for a walk along node links (next_node, prev_node): the
// mark stays on one node while the walk makes `stretch` steps, then moves to
// the node reached, and the stretch doubles. A walk without a cycle never
// meets its mark again; a walk into a cycle meets it within a few times the
// number of nodes it passed. Unlike a bound by the header's node count, which
// damage may have made huge, this ends every circular walk soon.
struct NdxCycleWatch {
    std::int32_t mark;
    std::int32_t steps;
    std::int32_t stretch;
};
inline void ndx_watch_start(NdxCycleWatch& w, std::int32_t from) { w = {from, 0, 1}; }
// Notes a step to node `to`; true when the walk came round to a node it met before.
inline bool ndx_watch_repeats(NdxCycleWatch& w, std::int32_t to) {
    if (to == w.mark) return true;
    if (++w.steps >= w.stretch) {
        w.mark = to;
        w.steps = 0;
        if (w.stretch < (1 << 30)) w.stretch *= 2;
    }
    return false;
}

// ---- Cursors -----------------------------------------------------------------

class NdxLeafSet;

struct NdxCursor {
    unsigned char key[244];   // key at the position; first byte 0 when too long
    std::int32_t locator;
    unsigned fragment;
    int slot;                 // -1: before the first entry of the leaf
    std::int32_t node_no;     // leaf of the position, -1 none
    int entry_index;          // index number of the entry at the position, -1 none yet
    bool deleted;             // the entry at the position was deleted
    bool resync;              // physical position not to be trusted
    // Watch over the leaf crossings made in one direction since the position
    // was last found by a search, so that a leaf chain that runs in a circle
    // ends a walk instead of feeding it for ever: the watch, the direction
    // (+1 next, -1 prev, 0 none yet) and the change counter it belongs to.
    NdxCycleWatch chain;
    int chain_dir;
    std::uint32_t chain_stamp;
    // The walk: the leaves on which the steps (ndx_next, ndx_prev) of one
    // direction have stood since the position was last found by a search
    // (another process's change makes the next step one), a split last moved
    // the position into a new leaf or a node was last freed; the direction
    // (0 none yet), ndx_nodes_freed() then, the leaf of the last step and the
    // set, made on first use and owned by the cursor (copies share it). The
    // handle's own adds, deletes and lock changes leave the walk going: they
    // free no leaf and move the position only as the fix-ups below say.
    int walk_dir;
    std::uint32_t walk_stamp;
    std::int32_t walk_last;
    NdxLeafSet* walk_leaves;
    // What the last step in a cached leaf saw: the block's image, the cache's
    // generation then, the leaf, the handle's descriptor, and the slot and byte
    // offset of the entry it stood on. It describes the leaf's bytes, not the
    // position, so it holds while the generation has not moved (memo_image
    // null: nothing seen).
    const unsigned char* memo_image;
    std::uint64_t memo_generation;
    std::int32_t memo_node;
    int memo_handle;
    int memo_slot;
    int memo_offset;
};

// The cursor of index 1..21, created on first use. When memory is short the
// shortage is noted in deferred_status (-34) and a scratch cursor holding the
// defaults is returned, so callers carry on with the defaults. Inline: the
// tree code asks for a cursor several times an operation.
NdxCursor* ndx_cursor_slow(NdxFile* f, int index);
inline NdxCursor* ndx_cursor(NdxFile* f, int index) {
    if (index >= 1 && index <= 21) {
        if (NdxCursor* c = f->cursor[index - 1]) return c;
    }
    return ndx_cursor_slow(f, index);
}
void ndx_cursor_set_key(NdxFile* f, int index, const unsigned char* key, std::size_t limit);
void ndx_cursor_from_entry(NdxFile* f, const unsigned char* e);
// ndx_cursor_from_entry for an entry (not an end marker) whose key the caller
// knows to be key_len bytes long: it is not measured again.
void ndx_cursor_from_measured_entry(NdxFile* f, const unsigned char* e, int key_len);
// The cursor c of op_index stands on entry e (not an end marker): the same as
// ndx_load_entry(e, f), c->entry_index = e_index(e) and ndx_cursor_from_entry.
void ndx_cursor_take_entry(NdxFile* f, NdxCursor* c, const unsigned char* e);
// Notes a crossing from leaf `from` to leaf `to` in direction dir (+1, -1);
// true when `to` was already met in this run of crossings: the chain has a
// cycle. A run starts anew after a search (ndx_cursor_restart_chain), a change
// of direction or a change of the file.
bool ndx_cursor_crossing_repeats(NdxFile* f, NdxCursor* c, int dir, std::int32_t from,
                                 std::int32_t to);
inline void ndx_cursor_restart_chain(NdxCursor* c) {
    c->chain_dir = 0;
    c->walk_dir = 0;
}
// Notes that a step in direction dir (+1 next, -1 prev) went from leaf `from`
// to the cursor's leaf; true when the walk meets that leaf again after it left
// it: the leaf chain runs in a circle. A walk starts anew after a search, a
// change of direction, a split that moved the position or a freed node.
bool ndx_cursor_walk_repeats(NdxFile* f, NdxCursor* c, int dir, std::int32_t from);
// Frees what a cursor owns besides itself.
// Puts a cursor back at a position saved by value around a nested search. A
// saved copy does not own the walk's memory of leaves: the cursor keeps its
// own, and its walk starts anew from the position given back.
void ndx_cursor_put_back(NdxCursor* c, const NdxCursor& saved);
void ndx_cursor_release(NdxCursor* c);
void ndx_cursors_after_insert(NdxFile* f);
void ndx_cursors_after_delete(NdxFile* f);
void ndx_cursors_after_split(NdxFile* f, std::int32_t old_node, std::int32_t new_node, int kept);
void ndx_cursors_resync_all(NdxFile* f, bool create);
// No cursors and every entry lock state 'U' (open); all cursors freed (close).
void ndx_init_cursors(NdxFile* f);
void ndx_free_cursors(NdxFile* f);
