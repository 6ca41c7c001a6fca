// navigate.cc - first, last, next, previous, current and scan.
//
// Navigation moves by records, not fragments, and reports success only on a
// record's first fragment. Steps go by position (the cursor's leaf and slot,
// crossing leaves through the level links) or, on a shared handle whose file
// another process changed (resync), by key: a fresh search from the cursor's
// key, locator and fragment.
#include <algorithm>
#include <climits>
#include <cstring>

#include "io/io.h"
#include "key/keys.h"
#include "node/cache.h"
#include "node/cursor.h"
#include "node/leaf_set.h"
#include "node/node.h"
#include "tree/tree.h"

using namespace ndx;

namespace {

// The cursor's key set to the empty key with locator -1: before the index.
void set_before_index(NdxFile* f, int index) {
    NdxCursor* c = ndx_cursor(f, index);
    empty_key(f, index, c->key, sizeof c->key);
    c->locator = -1;
}

int find_with(NdxFile* f, NdxNodeWork& w, int index, const unsigned char* key, std::int32_t locator,
              unsigned char* data, int capacity) {
    return ndx_find_work(f, w, {static_cast<std::int16_t>(index), key, locator, data,
                             static_cast<std::int16_t>(capacity)});
}

bool shared(const NdxFile* f) { return !ndx_is_exclusive(f); }

// Searches for the cursor's key and locator again, keeping the record lock
// the handle may hold on that very entry; the key and locator searched come
// back in copy and *locator.
int refind(NdxFile* f, NdxNodeWork& w, int index, unsigned char* data, int capacity, unsigned char (&copy)[256],
           std::int32_t* locator) {
    NdxCursor* c = ndx_cursor(f, index);
    std::memset(copy, 0, sizeof copy);
    std::memcpy(copy, c->key, sizeof c->key);
    *locator = c->locator;
    const std::int16_t hold = f->hold_locks;
    f->hold_locks = 1;
    int s = find_with(f, w, index, copy, *locator, data, capacity);
    f->hold_locks = hold;
    return s;
}

// The entry behind the cursor's in its leaf, read in place from the cached
// leaf; null when the cache does not hold the leaf or the entry is not there
// (the leaf's last entry was the cursor's), and the caller goes the general
// way through w.primary. The cursor's memo keeps the leaf's image and the
// offset of the entry reached, so a walk along a leaf neither copies it nor
// counts its entries from the start at every step. A step is a read of the
// cursor's leaf into w.primary: the last leaf of a level (where the next
// search may append without a descent) is read there (null), and w.primary
// names no node of another handle, or another node of this one, afterwards.
const unsigned char* next_in_cached_leaf(NdxFile* f, NdxNodeWork& w, NdxCursor* c) {
    const bool held = tag_as_if_read(w.primary, f, c->node_no);
    const std::uint64_t generation = ndx_cache_generation();
    const unsigned char* image = c->memo_image;
    if (image != nullptr && c->memo_generation == generation && c->memo_node == c->node_no &&
        c->memo_handle == f->dos_handle) {
        ndx_cache_touch(image, true);  // a use of the leaf, as a step's read of it is
    } else {
        image = ndx_cache_peek(f, c->node_no, true);
        if (image == nullptr) return nullptr;
        c->memo_image = image;
        c->memo_generation = generation;
        c->memo_node = c->node_no;
        c->memo_handle = f->dos_handle;
        c->memo_slot = 0;
        c->memo_offset = nodeoff::entries;
    }
    const int slot = c->slot + 1;
    if (slot < 0 || slot >= n_count(image) || (!held && n_next(image) == -1)) return nullptr;
    int at = c->memo_slot;
    int p = c->memo_offset;
    if (slot < at) {
        at = 0;
        p = nodeoff::entries;
    }
    for (; at < slot; ++at) {
        if (p >= kNodeSize || image[p] == 0) return nullptr;
        p += image[p] + 1;
    }
    if (p >= kNodeSize || image[p] == 0 || p + image[p] + 1 > kNodeSize) return nullptr;
    c->memo_slot = slot;
    c->memo_offset = p;
    return image + p;
}

// Stands behind the last entry of index by a search; the search's status. Behind an index's last entry comes an entry of a higher index or
// the end; a search that stepped on to an entry of this index or a lower one
// came there through a leaf chain that leads back (a circle): the position
// goes back behind the last entry of the leaf the descent reached, from
// where the walk back along the chain sees every entry the chain holds.
int search_behind_index(NdxFile* f, NdxNodeWork& w, int index) {
    f->search_override = 1;
    const int s = ndx_search(f, w, index, kNdxEmptyKey, 0, 0);
    f->search_override = 0;
    NdxCursor* c = ndx_cursor(f, index);
    if (s >= NDX_NOT_FOUND && c->entry_index >= 0 && c->entry_index <= index && f->descent_path[0] >= 0 &&
        c->node_no != f->descent_path[0]) {
        c->node_no = f->descent_path[0];
        c->slot = kMaxEntries + 1;  // behind its last entry, whatever it holds
        c->entry_index = index + 1;
        c->deleted = false;
    }
    return s;
}

}  // namespace

int ndx_first_work(NdxFile* f, NdxNodeWork& w, int index, unsigned char* data, int capacity) {
    f->search_override = -1;
    int s = find_with(f, w, index, kNdxEmptyKey, 0, data, capacity);
    f->search_override = 0;
    if (s == NDX_SAME_KEY || s == NDX_GREATER_KEY) {
        s = NDX_OK;
        f->last_status = NDX_OK;
    }
    return s;
}

int ndx_last_work(NdxFile* f, NdxNodeWork& w, int index, unsigned char* data, int capacity) {
    f->io_status = 0;
    int s = search_behind_index(f, w, index);
    int result;
    if (s < NDX_NOT_FOUND) {
        result = s;
    } else {
        int p = ndx_prev_work(f, w, index, data, capacity);
        result = p == 0 ? 0 : f->last_status;
    }
    return result;
}

int ndx_next_work(NdxFile* f, NdxNodeWork& w, int index, unsigned char* data, int capacity) {
    f->io_status = 0;
    NdxCursor* c = ndx_cursor(f, index);

    // No position yet, or a position before the index that another process may
    // have changed: the next record is the index's first. (The empty key left
    // in such a cursor is not below every key of every type: integers.)
    if (c->entry_index == -1 || (shared(f) && c->resync && c->entry_index < index))
        return ndx_first_work(f, w, index, data, capacity);

    if (c->entry_index > index) {  // already behind the index
        ndx_clear_position(f, index);
        return NDX_NOT_FOUND;
    }

    if (shared(f) && c->resync) {
        unsigned char copy[256] = {};
        std::memcpy(copy, c->key, sizeof c->key);
        std::int32_t locator = c->locator;
        if (locator == INT32_MAX) {
            (void)key_successor(f, index, f->key_types[index], copy, sizeof copy);
            locator = 0;
        } else {
            locator += 1;
        }
        int s = find_with(f, w, index, copy, locator, data, capacity);
        if (s == NDX_SAME_KEY || s == NDX_GREATER_KEY) {
            s = NDX_OK;
            f->last_status = NDX_OK;
        }
        c = ndx_cursor(f, index);
        if (s != 0) {
            std::memcpy(c->key, copy, sizeof c->key);
            c->locator = locator;
        }
        c->resync = false;
        return s;
    }

    const std::int32_t from = c->node_no;
    unsigned f_byte = c->fragment;
    int s = ndx_step_next(f, w, index);
    while (s >= 0 && !(f_byte & kLastFragment) && (f->op_fragment & 0x7F) > (f_byte & 0x7F)) {
        f_byte = f->op_fragment;
        s = ndx_step_next(f, w, index);
    }
    // Entries of lower indexes that came in behind a position before the
    // index (in front of its place, or in the next leaf) all lie before the
    // index's first record: pass over them.
    while (s >= 0 && c->entry_index < index) s = ndx_step_next(f, w, index);
    int result;
    if (f->last_status < 0) {
        result = f->last_status;
    } else if (c->entry_index != index) {
        ndx_clear_position(f, index);
        result = NDX_NOT_FOUND;
    } else if (ndx_cursor_walk_repeats(f, w, c, +1, from)) {
        ndx_clear_position(f, index);  // the leaf chain runs in a circle
        result = NDX_BAD_TREE;
    } else {
        result = ndx_deliver_data(f, w, index, data, capacity);
    }
    return ndx_store_status(f, result);
}

int ndx_prev_work(NdxFile* f, NdxNodeWork& w, int index, unsigned char* data, int capacity) {
    f->io_status = 0;
    NdxCursor* c = ndx_cursor(f, index);

    if (shared(f) && c->resync && c->entry_index > index) {
        // Behind the index: its leaf and slot may be stale, so stand behind
        // the index's last entry again by a search; the step back below then
        // reaches the index's last record.
        int s = search_behind_index(f, w, index);
        c = ndx_cursor(f, index);
        c->resync = false;
        if (s < NDX_NOT_FOUND) return s;
    } else if (shared(f) && c->resync && c->entry_index == index) {
        // Find the position again by key (also when its entry was deleted):
        // the search lands on the entry itself or on the one that followed it,
        // and the step back below then reaches the record before it. A
        // position before the index needs no search: the answer is -1.
        unsigned char copy[256];
        std::int32_t locator = 0;
        int s = refind(f, w, index, nullptr, 0, copy, &locator);
        c = ndx_cursor(f, index);
        c->resync = false;
        if (s < NDX_NOT_FOUND) return s;
    }

    if (c->entry_index < index) {
        ndx_clear_position(f, index);
        set_before_index(f, index);
        return NDX_NOT_FOUND;
    }

    const std::int32_t from = c->node_no;
    int s = ndx_step_prev(f, w, index);
    // Entries of higher indexes that came in before a position behind the
    // index all lie behind its last record: pass over them.
    while (s >= 0 && c->entry_index > index) s = ndx_step_prev(f, w, index);
    for (int steps = 0; s >= 0 && (f->op_fragment & 0x7F) != 0; ++steps) {
        if (steps > NDX_MAX_FRAGMENTS) {  // fragments that never reach 0: damage
            f->last_status = NDX_BAD_FRAGMENTS;
            break;
        }
        s = ndx_step_prev(f, w, index);
    }
    int result;
    if (f->last_status < 0) {
        set_before_index(f, index);
        result = f->last_status;
    } else if (c->entry_index != index) {
        ndx_clear_position(f, index);
        set_before_index(f, index);
        result = NDX_NOT_FOUND;
    } else if (ndx_cursor_walk_repeats(f, w, c, -1, from)) {
        ndx_clear_position(f, index);  // the leaf chain runs in a circle
        set_before_index(f, index);
        result = NDX_BAD_TREE;
    } else {
        result = ndx_deliver_data(f, w, index, data, capacity);
    }
    return ndx_store_status(f, result);
}

int ndx_current_work(NdxFile* f, NdxNodeWork& w, int index, unsigned char* data, int capacity) {
    f->io_status = 0;
    NdxCursor* c = ndx_cursor(f, index);
    int result;
    if (c->entry_index != index || c->deleted) {
        ndx_clear_position(f, index);
        result = NDX_NOT_FOUND;
    } else if (shared(f) && c->resync) {
        unsigned char copy[256];
        std::int32_t locator = 0;
        result = refind(f, w, index, data, capacity, copy, &locator);
        c = ndx_cursor(f, index);
        // Gone, whether another record follows it or none does. The cursor
        // keeps the lost entry's key and stays marked, so that the next step
        // goes from that key rather than from the record the search reached.
        const bool gone = result == NDX_SAME_KEY || result == NDX_GREATER_KEY || result == NDX_NOT_FOUND;
        if (gone) {
            std::memcpy(c->key, copy, sizeof c->key);
            c->locator = locator;
            result = NDX_NO_CURRENT;
        }
        c->resync = gone;
    } else {
        int s = ndx_reread_position(f, w, index);
        result = s < 0 ? s : ndx_deliver_data(f, w, index, data, capacity);
    }
    return ndx_store_status(f, result);
}

int ndx_step_next(NdxFile* f, NdxNodeWork& w, int index) {
    NdxCursor* c = ndx_cursor(f, index);
    if (shared(f) && c->resync) {
        unsigned char copy[256] = {};
        std::memcpy(copy, c->key, sizeof c->key);
        unsigned next = (c->fragment & 0x7F) + 1;
        std::int32_t locator = c->locator;
        if (next > 127) {  // behind the last possible fragment: the next record
            locator = static_cast<std::int32_t>(static_cast<std::uint32_t>(locator) + 1u);
            next = 0;
        }
        c->resync = false;
        int s = ndx_search(f, w, index, copy, locator, next);
        f->op_key = f->current_key;
        return s;
    }
    if (const unsigned char* e = next_in_cached_leaf(f, w, c)) {
        c->slot += 1;
        ndx_cursor_take_entry(f, index, c, e);
        f->last_status = NDX_OK;
        f->op_key = f->current_key;
        c->deleted = false;
        return NDX_OK;
    }
    int r = ndx_read_node_walking(f, w.primary, c->node_no);
    if (r != 0) return ndx_store_status(f, r);
    c->slot += 1;
    unsigned char* p;
    if (c->slot >= n_count(w.primary.image)) {
        p = ndx_next_leaf(f, w, index, NdxLeafRead::walking);
    } else {
        p = ndx_entry_at(w.primary.image, c->slot);
    }
    if (p != nullptr && !is_end_marker(p)) {
        ndx_cursor_take_entry(f, index, c, p);
        f->last_status = NDX_OK;
    } else {
        c->entry_index += 1;
        ndx_clear_position(f, index);
    }
    f->op_key = f->current_key;
    c->deleted = false;
    return f->last_status;
}

int ndx_step_prev(NdxFile* f, NdxNodeWork& w, int index) {
    NdxCursor* c = ndx_cursor(f, index);
    if (c->deleted && c->slot >= 0) {
        c->deleted = false;
        return ndx_reread_position(f, w, index);
    }
    int r = ndx_read_node_walking(f, w.primary, c->node_no);
    if (r != 0) return ndx_store_status(f, r);
    const int count = n_count(w.primary.image);
    int slot = c->slot;
    if (slot > count) slot = count;  // never trust a slot beyond the leaf
    unsigned char* p = nullptr;
    if (slot != -1) {
        slot -= 1;
        c->slot = slot;
    }
    if (slot >= 0) {
        p = ndx_entry_at(w.primary.image, slot);
    } else if (n_prev(w.primary.image) != -1) {
        p = ndx_prev_leaf(f, w, index);
    }
    if (p != nullptr && !is_end_marker(p)) {
        ndx_load_entry(p, f);
        c->entry_index = e_index(p);
        ndx_cursor_from_entry(f, index, p);
        f->last_status = NDX_OK;
    } else {
        c->entry_index -= 1;
        ndx_clear_position(f, index);
    }
    f->op_key = f->current_key;
    c->deleted = false;
    return f->last_status;
}

int ndx_reread_position(NdxFile* f, NdxNodeWork& w, int index) {
    NdxCursor* c = ndx_cursor(f, index);
    int r = ndx_read_node(f, w.primary, c->node_no);
    if (r != 0) return ndx_store_status(f, r);
    unsigned char* p = nullptr;
    if (!c->deleted && c->slot >= 0 && c->slot < n_count(w.primary.image))
        p = ndx_entry_at(w.primary.image, c->slot);
    if (p != nullptr && !is_end_marker(p)) {
        ndx_load_entry(p, f);
        c->entry_index = e_index(p);
        ndx_cursor_from_entry(f, index, p);
        f->last_status = NDX_OK;
    } else {
        ndx_clear_position(f, index);
    }
    f->op_key = f->current_key;
    return f->last_status;
}

namespace {

// The walk to the next leaf that has entries, behind the leaf in *image: its
// first entry, with *image set to that leaf's image (read(n) gives leaf n's
// image, or null when it cannot be read); the end marker of the last leaf
// when only empty ones follow; null at the end of the chain, for a cycle or
// for damage. The cursor's leaf follows. The leaf behind the one reached is
// asked for ahead (passing: as ndx_read_node_passing will read it).
template <class Read>
const unsigned char* next_leaf_by(NdxFile* f, int index, const unsigned char** image, Read read, bool passing) {
    if (n_next(*image) == -1) return nullptr;
    NdxCursor* c = ndx_cursor(f, index);
    c->slot = 0;
    f->descent_index = -1;
    for (std::int32_t hops = 0; hops <= f->nodes_on_disk; ++hops) {
        const std::int32_t n = n_next(*image);
        if (n < 0) return *image + used_end(*image);
        if (ndx_cursor_crossing_repeats(f, c, +1, c->node_no, n)) return nullptr;  // a cycle
        c->node_no = n;
        const unsigned char* leaf = read(n);
        if (leaf == nullptr || n_level(leaf) != 0) return nullptr;
        *image = leaf;
        if (n_count(leaf) > 0) {
            // A walk that crossed here comes to this leaf's right neighbour next.
            if (const std::int32_t after = n_next(leaf); after >= 0) ndx_cache_prefetch(f, after, passing);
            return leaf + nodeoff::entries;
        }
    }
    return nullptr;
}

}  // namespace

unsigned char* ndx_next_leaf(NdxFile* f, NdxNodeWork& w, int index, NdxLeafRead how) {
    const unsigned char* image = w.primary.image;
    const unsigned char* p = next_leaf_by(
        f, index, &image,
        [f, &w, how](std::int32_t n) -> const unsigned char* {
            const int r =
                how == NdxLeafRead::walking ? ndx_read_node_walking(f, w.primary, n) : ndx_read_node(f, w.primary, n);
            return r == 0 ? w.primary.image : nullptr;
        },
        false);
    return p == nullptr ? nullptr : w.primary.image + (p - w.primary.image);  // inside w.primary
}

unsigned char* ndx_prev_leaf(NdxFile* f, NdxNodeWork& w, int index) {
    if (n_prev(w.primary.image) == -1) return nullptr;
    NdxCursor* c = ndx_cursor(f, index);
    c->slot = 0;
    f->descent_index = -1;
    for (std::int32_t hops = 0; hops <= f->nodes_on_disk; ++hops) {
        std::int32_t n = n_prev(w.primary.image);
        if (n < 0) return nullptr;
        if (ndx_cursor_crossing_repeats(f, c, -1, c->node_no, n)) return nullptr;  // a cycle
        c->node_no = n;
        if (ndx_read_node_walking(f, w.primary, n) != 0 || n_level(w.primary.image) != 0) return nullptr;
        const int count = n_count(w.primary.image);
        if (count > 0) {
            c->slot = count - 1;
            return ndx_entry_at(w.primary.image, count - 1);
        }
    }
    return nullptr;
}

// ---- Scan ---------------------------------------------------------------------

// The scan reads each leaf where it finds it: in the cache, or (a leaf the
// cache lacks) read into the primary node buffer without taking a block, so
// that a scan of a file larger than the cache neither evicts every block
// before its next use nor copies the leaves the cache holds. The images it
// reads stay as they are while it runs only because the caller's function
// must not call the engine.

namespace {

// The scan's step to the next leaf that has entries (next_leaf_by).
const unsigned char* scan_next_leaf(NdxFile* f, NdxNodeWork& w, int index, const unsigned char** image) {
    return next_leaf_by(
        f, index, image,
        [f, &w](std::int32_t n) -> const unsigned char* {
            if (const unsigned char* cached = ndx_cache_peek(f, n)) {
                // As a read of it into w.primary would leave that buffer: naming
                // no other node (the walk has left the descent's leaf).
                (void)tag_as_if_read(w.primary, f, n);
                return cached;
            }
            return ndx_read_node_passing(f, w.primary, n) == 0 ? w.primary.image : nullptr;
        },
        true);
}

}  // namespace

int ndx_scan_work(NdxFile* f, NdxNodeWork& w, int index, void* data, int capacity, NdxScanFn fn) {
    NdxCursor* c = ndx_cursor(f, index);
    unsigned frag = c->fragment;
    int result = ndx_read_node(f, w.primary, c->node_no);
    if (result != 0) return result;
    int v = c->slot + 1;
    NdxLeafSet leaves;  // a leaf met again: the chain runs in a circle
    (void)leaves.first_visit(c->node_no);
    bool circle = false;
    const unsigned char* image = w.primary.image;
    const unsigned char* p = ndx_entry_at(w.primary.image, c->slot);
    if (p == nullptr || is_end_marker(p)) {
        p = scan_next_leaf(f, w, index, &image);
        circle = p != nullptr && !leaves.first_visit(c->node_no);
    }
    auto* buffer = static_cast<unsigned char*>(data);
    // Every record costs at least one entry; the file cannot hold more entries
    // than this, so a longer walk is a cycle.
    const std::int64_t bound = (static_cast<std::int64_t>(f->nodes_on_disk) + 1) * kMaxEntries;
    std::int64_t visited = 0;
    bool ended = false;
    // The key length of entry p, measured once for the current entry and its
    // data.
    int measured = p != nullptr ? ndx_entry_key_length(f, p) : 0;
    for (;;) {
        if (circle) {
            ndx_clear_position(f, index);
            return NDX_BAD_TREE;
        }
        if (p == nullptr || is_end_marker(p) || e_index(p) != index || ended || visited > bound) {
            ndx_clear_position(f, index);
            return NDX_NOT_FOUND;
        }
        ndx_load_measured_entry(p, f, measured);
        int sum = 0;
        unsigned char* place = buffer;
        for (;;) {
            ++visited;
            if (buffer != nullptr && capacity != 0) {
                int n = ndx_leaf_data_len(p, measured);
                if (n > capacity - sum) n = capacity - sum;
                copy_short(place, p + entryoff::key + std::max(measured, 0), static_cast<std::size_t>(n));
                place += n;
                sum += n;
            }
            const unsigned g = frag;
            if (v < n_count(image)) {
                p += p[0] + 1;  // entry v: inside the checked image
                ++v;
            } else {
                v = 1;
                p = scan_next_leaf(f, w, index, &image);
                if (p != nullptr && !leaves.first_visit(c->node_no)) circle = true;
                if (p == nullptr || is_end_marker(p) || circle) ended = true;
            }
            if (!ended && (p == nullptr || is_end_marker(p))) ended = true;
            if (!ended) {
                frag = e_fragment(p);
                measured = ndx_entry_key_length(f, p);
            }
            if (ended || (g & kLastFragment) || (frag & 0x7F) <= (g & 0x7F) || visited > bound) break;
        }
        f->op_key = f->current_key;
        if (fn != nullptr && fn(f, static_cast<int16_t>(index), data, static_cast<int16_t>(sum)) != 0) continue;
        return NDX_OK;
    }
}
