// delete.cc - taking records out: by key and locator, or at the cursor.
//
// A delete only takes entries out of their leaves: leaves are written back as
// they are, also when they become empty; separators stay, no node is freed and
// the tree never gets lower. Searches and steps pass over empty leaves.
#include <cstring>

#include "io/io.h"
#include "node/alloc.h"
#include "node/cache.h"
#include "node/cursor.h"
#include "node/node.h"
#include "tree/tree.h"

using namespace ndx;

namespace {

constexpr int kRecordComplete = -1;
constexpr int kOutOfSequence = -2;

// Removes the consecutive fragments of one record of index from the leaf in
// w.primary, starting at p, expecting fragment byte e (0x80: a record starts).
// Returns kRecordComplete, kOutOfSequence, or the last fragment byte removed
// when the record goes on in the next leaf.
int remove_fragment_run(NdxFile* f, NdxNodeWork& w, int index, unsigned char* p, int e) {
    if (is_end_marker(p)) return e;
    NdxCursor* c = ndx_cursor(f, index);
    unsigned last = 0;
    for (bool first = true;; first = false) {
        const unsigned frag = e_fragment(p);
        if ((frag & 0x7F) < (static_cast<unsigned>(e) & 0x7F)) return kOutOfSequence;
        if ((frag & 0x7F) == 0 && !(e & kLastFragment)) return kOutOfSequence;
        if (!first) c->slot += 1;
        ndx_remove_entry_bytes(p, w.primary.image);
        ndx_cursors_after_delete(f, index);
        e = static_cast<int>(frag);
        last = frag;
        if (is_end_marker(p) || (frag & kLastFragment)) break;
    }
    return (last & kLastFragment) ? kRecordComplete : static_cast<int>(last);
}

// Removes the record of index whose first fragment is p in the leaf held by
// w.primary (node `leaf`), going on into the leaves to its right while its
// fragments do. 0, 1 when it went on into other leaves, -1 for an I/O failure,
// -2 for a record whose fragments are out of sequence or never end.
int remove_record(NdxFile* f, NdxNodeWork& w, int index, unsigned char* p, std::int32_t leaf) {
    NdxCursor* c = ndx_cursor(f, index);
    const std::int32_t node = c->node_no;
    const int slot = c->slot;
    int expected = kLastFragment;
    std::int32_t next = n_next(w.primary.image);
    std::int32_t current = leaf;
    bool moved = false;
    bool failed = false;
    NdxCycleWatch watch;  // a leaf met twice: fragments that never end
    ndx_watch_start(watch, leaf);
    for (std::int32_t hops = 0;; ++hops) {
        expected = remove_fragment_run(f, w, index, p, expected);
        if (ndx_write_node(f, w.primary, current) != 0) { failed = true; break; }
        if (expected < 0 || next < 0 || hops > f->nodes_on_disk || ndx_watch_repeats(watch, next)) break;
        moved = true;
        if (ndx_read_node(f, w.primary, next) != 0 || n_level(w.primary.image) != 0) { failed = true; break; }
        current = next;
        next = n_next(w.primary.image);
        p = w.primary.image + nodeoff::entries;
        c->node_no = current;
        c->slot = 0;
    }
    c->node_no = node;
    c->slot = slot - 1;
    if (failed) return -1;
    if (expected != kRecordComplete) return -2;
    return moved ? 1 : 0;
}

int removal_status(int r) {
    if (r == -1) return NDX_IO_ERROR;
    if (r == -2) return NDX_BAD_FRAGMENTS;
    return NDX_OK;
}

int delete_at_cursor(NdxFile* f, NdxNodeWork& w, int index) {
    NdxCursor* c = ndx_cursor(f, index);
    int r = ndx_read_node(f, w.primary, c->node_no);
    if (r == 0) {
        if (c->deleted || c->slot < 0 || c->slot >= n_count(w.primary.image)) {
            r = NDX_NOT_FOUND;
        } else {
            unsigned char* p = ndx_entry_at(w.primary.image, c->slot);
            r = p == nullptr ? NDX_BAD_TREE : removal_status(remove_record(f, w, index, p, c->node_no));
        }
    }
    return ndx_store_status(f, r);
}

}  // namespace

unsigned char* ndx_find_exact(NdxFile* f, NdxNodeWork& w, int index, const unsigned char* key, std::int32_t locator,
                              bool* exact, int key_len) {
    *exact = false;
    unsigned char* p = ndx_descend(f, w, index, key, locator, 0, key_len);
    if (p == nullptr) return nullptr;
    if (is_end_marker(p)) {
        unsigned char* q = ndx_next_leaf(f, w, index);
        if (q != nullptr && !is_end_marker(q)) {
            (void)ndx_compare_entry(f, q, index, key, ndx_key_limit(f, key), locator, 0);
            // The position is now that entry, which may belong to a later index.
            ndx_cursor(f, index)->entry_index = e_index(q);
            ndx_cursor_from_entry(f, index, q);
            p = q;
        } else {
            // Nothing follows: the position lies behind the index (it names no
            // entry, so a delete of the current entry must not go by its key).
            ndx_cursor(f, index)->entry_index = index + 1;
            if (q == nullptr) return p;
        }
    }
    *exact = !is_end_marker(p) && f->last_compare == 0;
    return p;
}

NdxPlace ndx_place_of(NdxFile* f, int index) {
    static_assert(sizeof NdxPlace::path == sizeof NdxFile::descent_path &&
                  sizeof NdxPlace::used == sizeof NdxFile::descent_used);
    NdxPlace at;
    const NdxCursor* c = ndx_cursor(f, index);
    at.valid = c->entry_index == index && !c->deleted && c->node_no >= 0 && c->slot >= 0;
    at.index = static_cast<std::int16_t>(index);
    at.node = c->node_no;
    at.slot = c->slot;
    at.descent_index = f->descent_index;
    std::memcpy(at.path, f->descent_path, sizeof at.path);
    std::memcpy(at.used, f->descent_used, sizeof at.used);
    return at;
}

unsigned char* ndx_find_exact_at(NdxFile* f, NdxNodeWork& w, int index, const unsigned char* key, std::int32_t locator,
                                 const NdxPlace* at, bool* exact, int key_len) {
    if (at == nullptr || !at->valid || at->index != index)
        return ndx_find_exact(f, w, index, key, locator, exact, key_len);
    *exact = false;
    if (!(tag_names_file(w.primary, f) && w.primary.node_no == at->node) &&
        ndx_read_node(f, w.primary, at->node) != 0)
        return nullptr;
    unsigned char* image = w.primary.image;
    unsigned char* p = n_level(image) == 0 && at->slot < n_count(image) ? ndx_entry_at(image, at->slot) : nullptr;
    if (p == nullptr || is_end_marker(p) || ndx_compare_entry(f, p, index, key, ndx_key_limit(f, key), locator, 0) != 0)
        return ndx_find_exact(f, w, index, key, locator, exact);
    // The descent's state as the search left it: the tree whose root and
    // height a split from here uses, and the path it follows back up.
    (void)ndx_tree_root(f, index);
    f->descent_index = at->descent_index;
    std::memcpy(f->descent_path, at->path, sizeof at->path);
    std::memcpy(f->descent_used, at->used, sizeof at->used);
    // The cursor as the search left it there.
    NdxCursor* c = ndx_cursor(f, index);
    c->node_no = at->node;
    c->slot = at->slot;
    ndx_cursor_restart_chain(c);
    c->entry_index = index;
    c->deleted = false;
    ndx_cursor_from_entry(f, index, p);
    *exact = true;
    return p;
}

int ndx_delete_by_key(NdxFile* f, NdxNodeWork& w, int index, const unsigned char* key, std::int32_t locator,
                      const NdxPlace* at) {
    bool exact = false;
    unsigned char* p = ndx_find_exact_at(f, w, index, key, locator, at, &exact);
    if (p == nullptr) return ndx_store_status(f, NDX_BAD_TREE);
    int r;
    if (!exact) {
        r = NDX_NOT_FOUND;
    } else {
        NdxCursor* c = ndx_cursor(f, index);
        c->entry_index = index;
        r = removal_status(remove_record(f, w, index, p, c->node_no));
    }
    return ndx_store_status(f, r);
}

int ndx_delete_found_work(NdxFile* f, NdxNodeWork& w, int index, const unsigned char* key, std::int32_t locator,
                          const NdxPlace* at) {
    f->op_fragment = 0;  // the current entry's fragment, as a delete leaves it
    return ndx_delete_by_key(f, w, index, key, locator, at);
}

int ndx_delete_current_work(NdxFile* f, NdxNodeWork& w, int index) {
    NdxCursor* c = ndx_cursor(f, index);
    const bool by_key = (!ndx_is_exclusive(f) && index != 20 && c->resync) || f->descent_index != index;
    if (!by_key) return delete_at_cursor(f, w, index);
    if (c->deleted) return NDX_NOT_FOUND;
    unsigned char copy[sizeof c->key];
    std::memcpy(copy, c->key, sizeof copy);
    f->io_status = 0;
    int r = ndx_delete_found_work(f, w, index, copy, c->locator);
    ndx_cursor(f, index)->resync = false;
    return r;
}
