// node.h - the node-storage layer, and its nodes: node buffers, the header
// words of a node image and the entries inside it, node reads, writes and
// checks, and the cycle test of walks along node links.
//
// The layer's other parts have headers of their own: the on-disk format
// (format.h), the header record and the marks (header.h), the node cache
// (cache.h), node allocation with the trees of a file (alloc.h), and the
// per-index cursors (cursor.h).
//
// This layer knows the bytes of the file and nothing of what other processes
// do with them: it may use io/, key/ and journal/ (every write of a node, of
// the header or of a mark first lets the journal keep the bytes it replaces).
// The layers above decide when the cache must forget a file (the access
// brackets of share/) and mark cursors for re-synchronisation; the cache
// never asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ndx.h"
#include "key/keys.h"
#include "node/format.h"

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

// The engine's node buffers. There is one set per process, shared by every
// handle and owned by the node cache (ndx_node_work in cache.h): the tag of
// primary says which node of which handle it holds, and the search's append
// shortcut, the insertion's placement checks, the cursors and the cache's
// invalidations all read that one tag. Whoever reads or writes a node buffer
// is handed the set; nothing reaches it otherwise.
struct NdxNodeWork {
    NdxNodeBuffer primary{{}, nullptr, -1, -1};    // the node being searched or changed
    NdxNodeBuffer secondary{{}, nullptr, -1, -1};  // a node from the free list; right half of a split
    NdxNodeBuffer blank{{}, nullptr, -1, -1};      // zeros to extend the file; root of a new tree
};

namespace ndx {
void clear_tag(NdxNodeBuffer& b);
void set_tag(NdxNodeBuffer& b, const NdxFile* f, std::int32_t n);
bool tag_names_file(const NdxNodeBuffer& b, const NdxFile* f);
// Leaves b's tag as a read of node n of f into b would leave it, for a caller
// that takes that node's image from the cache in place instead: b keeps its
// tag (and its image) when it names node n of f, and names nothing otherwise.
// true when b names node n of f. A null owner names nothing: clear_tag leaves
// it so, and set_tag is the only other writer of a tag.
inline bool tag_as_if_read(NdxNodeBuffer& b, const NdxFile* f, std::int32_t n) {
    if (b.owner == nullptr) return false;
    if (tag_names_file(b, f) && b.node_no == n) return true;
    clear_tag(b);
    return false;
}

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
