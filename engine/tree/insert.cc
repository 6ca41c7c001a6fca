// insert.cc - putting records in: fragments, the insert driver, leaf insertion
// and splits up to a new root.
//
// A record's data is cut into fragments of at most 244 - K bytes (K the key
// length); fragment i is a leaf entry with the record's key and locator and
// fragment byte i, the last one with bit 7 set; a record without data is one
// entry with fragment byte 128. At most 128 fragments make a record.
//
// A split links the new node into its level before its parent gets the
// separator (a copy of the last entry kept in the left node), so every entry
// stays findable through the level links while the parent lacks it.
//
// Failure leaves no part of a record behind: the fragments already in are
// taken out again, and a replacement that fails puts the old record back.
#include <cstdlib>
#include <cstring>

#include "io/io.h"
#include "key/keys.h"
#include "node/alloc.h"
#include "node/cache.h"
#include "node/cursor.h"
#include "node/node.h"
#include "tree/tree.h"

using namespace ndx;

namespace {

constexpr int kLockIndexNumber = 20;

// The place that the search for the exact entry found for a record that is
// not in the index: the first fragment goes there without a second descent.
// Fragment 0 and the first fragment byte (0 or 128) compare alike, so the
// place is the one a descent for the first fragment would find. Valid only
// while the primary buffer still holds that leaf as the search left it.
struct Placement {
    bool valid = false;
    std::int32_t node = -1;
    int offset = 0;  // of the entry before which the new one goes
};

// Puts `entry`, of index and with a key key_len bytes long, before the entry
// at pos of leaf a (w.primary), at slot, and splits as far up as needed;
// entry then holds each separator that goes up (kMaxEntrySize bytes of room).
int leaf_insert(NdxFile* f, NdxNodeWork& w, int index, unsigned char* entry, unsigned char* pos, std::int32_t a,
                int slot, int key_len) {
    NdxNodeBuffer& b = w.primary;
    ndx_insert_entry_bytes(entry, b.image, pos);
    NdxCursor* c = ndx_cursor(f, index);
    c->entry_index = index;
    c->slot = slot;
    ndx_cursor_from_measured_entry(f, index, pos, key_len);
    ndx_cursors_after_insert(f, index);

    bool split = false;
    int s = 0;
    while (n_free(b.image) < 0 && s == 0) {
        int r = ndx_reserve_nodes(f, w);
        if (r != 0 && !split) {
            s = r;
            break;
        }
        std::int32_t n = ndx_alloc_node(f, w);
        if (n < 0) { s = NDX_IO_ERROR; break; }
        if (n >= f->nodes_used) { s = NDX_NODE_OUT_OF_RANGE; break; }
        const int level = n_level(b.image);
        int kept = 0;
        NdxNodeBuffer& right = w.secondary;
        unsigned char* q = ndx_split_node(f, b.image, right.image, &kept);
        const std::int32_t r_node = n_next(b.image);
        set_next(right.image, r_node);
        set_next(b.image, n);
        set_prev(right.image, a);
        if (!split) ndx_cursors_after_split(f, a, n, n_count(b.image));
        s = ndx_write_node(f, right, n);
        if (s == 0) s = ndx_write_node(f, b, a);
        if (s != 0) break;
        ndx_make_branch_entry(f, q, n, entry);
        split = true;
        if (r_node >= 0) {
            s = ndx_read_node(f, b, r_node);
            if (s == 0) {
                set_prev(b.image, n);
                s = ndx_write_node(f, b, r_node);
            }
            if (s != 0) return s;
        }
        const std::int32_t parent = ndx_parent_or_new_root(f, w, b, level);
        if (parent < 0) { s = NDX_IO_ERROR; break; }
        unsigned char* p = ndx_find_child_slot(f, b.image, a);
        if (p == nullptr) { s = NDX_BAD_TREE; break; }  // the parent does not reference it
        ndx_insert_entry_bytes(entry, b.image, p);
        a = parent;
    }
    if (s == 0) {
        s = ndx_write_node(f, b, a);
        if (split) f->header_dirty = 1;
    }
    if (split) f->descent_index = -1;
    return s;
}

// Inserts fragment `fragment` of the record rq names, carrying rq's data, at
// its place; the record's key is key_len bytes long. A valid `placed` (the
// place a search just found) is taken for a first fragment and used up.
int insert_entry(NdxFile* f, NdxNodeWork& w, const NdxRequest& rq, unsigned fragment, int key_len, Placement& placed) {
    const int index = rq.index;
    unsigned char* p = nullptr;
    if (placed.valid && tag_names_file(w.primary, f) && w.primary.node_no == placed.node &&
        (fragment & 0x7F) == 0) {
        p = w.primary.image + placed.offset;
    } else {
        p = ndx_descend(f, w, index, rq.key, rq.locator, fragment, key_len);
    }
    placed.valid = false;
    int result;
    if (p == nullptr) {
        result = NDX_BAD_TREE;
    } else {
        NdxCursor* c = ndx_cursor(f, index);
        unsigned char entry[kMaxEntrySize];  // the new entry, then each separator
        ndx_make_leaf_entry(f, entry, index, rq.key, rq.locator, fragment & 0xFF, rq.data, rq.data_len,
                            key_len);
        result = leaf_insert(f, w, index, entry, p, c->node_no, c->slot, key_len);
        ndx_cursor(f, index)->deleted = false;
    }
    if (result != 0) {
        // The primary image may hold an entry that never reached the file.
        clear_tag(w.primary);
        clear_tag(w.secondary);
        f->descent_index = -1;
    }
    return ndx_store_status(f, result);
}

// Whether the exact entry (rq's key and locator, fragment 0) is in the index.
int exact_exists(NdxFile* f, NdxNodeWork& w, const NdxRequest& rq, bool* exists) {
    return ndx_find_exact(f, w, rq.index, rq.key, rq.locator, exists) == nullptr ? NDX_BAD_TREE : NDX_OK;
}

// Puts all fragments of the record rq names, with rq's data, in, the first
// one at `placed` when that is valid; 0 or the first failure. The current
// entry's fragment is the last one put in; when that is not the first, the
// steps back to the first make it the current entry.
int insert_fragments(NdxFile* f, NdxNodeWork& w, const NdxRequest& rq, int key_len, Placement& placed) {
    const int length = rq.data_len;
    int g = 0;
    unsigned fragment = kLastFragment;
    f->io_status = 0;
    if (length == 0) {
        g = insert_entry(f, w, rq, fragment, key_len, placed);
    } else {
        const int chunk = kFragmentRoom - key_len;
        int done = 0;
        NdxRequest piece_rq = rq;
        for (int n = 0; done < length; ++n) {
            const int piece = length - done > chunk ? chunk : length - done;
            fragment = static_cast<unsigned>(n | (done + piece == length ? kLastFragment : 0));
            piece_rq.data = rq.data + done;
            piece_rq.data_len = static_cast<std::int16_t>(piece);
            g = insert_entry(f, w, piece_rq, fragment, key_len, placed);
            // A reservation that failed after a split is a failure too.
            if (g == 0 && f->io_status != 0) g = f->io_status;
            if (g != 0) break;
            done += piece;
        }
    }
    f->op_fragment = static_cast<std::uint16_t>(fragment);
    if (g == 0 && (fragment & 0x7F) != 0) {
        int steps = 0;
        do {
            g = ndx_step_prev(f, w, rq.index);
        } while (g >= 0 && (f->op_fragment & 0x7F) != 0 && ++steps <= NDX_MAX_FRAGMENTS);
        if (g > 0) g = 0;
        // The record is in, but the way back to its first fragment failed:
        // that is an I/O failure, not "no such entry".
        if (g == NDX_NOT_FOUND) g = NDX_IO_ERROR;
    }
    return g;
}

// Reads the whole data of the exact record of index into a fresh heap block,
// from p, where the search just found its first fragment (last_compare still
// 0); the record becomes the current entry.
int read_record_at(NdxFile* f, NdxNodeWork& w, int index, const unsigned char* p, unsigned char** out, int* len) {
    const int cap = NDX_MAX_FRAGMENTS * kFragmentRoom;
    auto* buf = static_cast<unsigned char*>(ndx_alloc(f, static_cast<std::size_t>(cap)));
    if (buf == nullptr) return NDX_NO_MEMORY;
    f->op_fragment = 0;
    NdxCursor* c = ndx_cursor(f, index);
    c->deleted = false;
    c->resync = false;  // as a search leaves it: the steps go by position
    int s = ndx_take_result(f, index, p);
    int r = s == 0 ? ndx_deliver_data(f, w, index, buf, cap) : (s < 0 ? s : NDX_NOT_FOUND);
    *len = r == 0 ? f->op_data_total : 0;
    if (r != 0) {
        ndx_free(f, buf);
        return r;
    }
    *out = buf;
    return NDX_OK;
}

// Takes out whatever part of the record rq names is in the tree.
void remove_partial(NdxFile* f, NdxNodeWork& w, const NdxRequest& rq) {
    bool exists = false;
    if (exact_exists(f, w, rq, &exists) == 0 && exists) (void)ndx_delete_by_key(f, w, rq.index, rq.key, rq.locator);
}

}  // namespace

int ndx_insert_check(NdxFile* f, const NdxRequest& rq, int* key_length) {
    const int index = rq.index;
    int key_len = -1;
    int result = 0;
    if (!ndx_index_ok(index) || rq.data_len < 0 || rq.key == nullptr) {
        result = NDX_BAD_INDEX;
    } else {
        key_len = index_key_length(f, index, rq.key, ndx_key_limit(f, rq.key));
        // A lock entry's key is one byte longer than the key it locks, so the
        // record-lock index takes keys of one more byte.
        const int max_key = index == kLockIndexNumber ? NDX_MAX_KEY + 1 : NDX_MAX_KEY;
        if (key_len < 0 || key_len > max_key || rq.data_len > NDX_MAX_FRAGMENTS * (kFragmentRoom - key_len) ||
            (rq.data_len > 0 && rq.data == nullptr) || key_is_nan(f->key_types[index], rq.key))
            result = NDX_BAD_INDEX;
        else
            result = ndx_index_usable(f, index);
    }
    *key_length = key_len;
    return result;
}

int ndx_insert_work(NdxFile* f, NdxNodeWork& w, int mode, const NdxRequest& caller_rq, int key_len,
                    const NdxPlace* at) {
    // The key is searched with a private copy: the searches below rewrite
    // current_key, which the caller's key may be.
    unsigned char key[kMaxEntrySize] = {};
    std::memcpy(key, caller_rq.key, static_cast<std::size_t>(key_len));
    NdxRequest rq = caller_rq;
    rq.key = key;
    const int index = rq.index;

    // An add that would break the key order is refused before anything moves.
    // A key already in the index never breaks it, so duplicates still get -1.
    const bool may_add = mode == INSERT_PLAIN || mode == INSERT_NO_DUPLICATE || mode == INSERT_WRITE;
    int result = may_add ? ndx_check_key_order(f, w, index, key) : 0;
    bool exists = false;
    unsigned char* found = nullptr;
    if (result == 0) {
        found = ndx_find_exact_at(f, w, index, key, rq.locator, at, &exists, key_len);
        result = found == nullptr ? NDX_BAD_TREE : NDX_OK;
    }
    // A search that stayed in the leaf it descended to (it did not go on to
    // the next leaf, or there was none: an append) found the place of the new
    // record too.
    Placement placed;
    placed.valid = result == 0 && !exists && f->descent_index == index && tag_names_file(w.primary, f) &&
                   w.primary.node_no == f->descent_path[0] &&
                   (!is_end_marker(found) || n_next(w.primary.image) == -1);
    if (placed.valid) {
        placed.node = w.primary.node_no;
        placed.offset = static_cast<int>(found - w.primary.image);
    }
    const bool replacing = mode == INSERT_REPLACE || mode == INSERT_WRITE || mode == INSERT_REWRITE;
    if (result == 0) {
        if ((mode == INSERT_NO_DUPLICATE || mode == INSERT_PLAIN) && exists) result = NDX_NOT_FOUND;
        if ((mode == INSERT_REPLACE || mode == INSERT_REWRITE) && !exists) result = NDX_NOT_FOUND;
    }
    unsigned char* old_data = nullptr;
    int old_len = 0;
    bool removed_old = false;
    Placement refill;  // where the new record goes after the old one came out
    if (result == 0 && replacing && exists) {
        // Read and taken out where the search found it: no second descent.
        const NdxPlace here = ndx_place_of(f, index);
        const int offset = static_cast<int>(found - w.primary.image);
        result = read_record_at(f, w, index, found, &old_data, &old_len);
        if (result == 0) {
            result = ndx_delete_by_key(f, w, index, key, rq.locator, &here) == 0 ? 0 : NDX_IO_ERROR;
            removed_old = true;
            // After the removal, a descent for the first fragment reaches the
            // place where the old record began, when the search found it in
            // the leaf it descended to (not in one to its right) and the
            // record lay in that leaf alone (the buffer still holds the leaf).
            if (result == 0 && here.valid && here.descent_index == index && here.node == here.path[0] &&
                tag_names_file(w.primary, f) && w.primary.node_no == here.node) {
                refill.valid = true;
                refill.node = here.node;
                refill.offset = offset;
                NdxCursor* c = ndx_cursor(f, index);
                c->node_no = here.node;
                c->slot = here.slot;
                ndx_cursor_restart_chain(c);
            }
        }
    }
    if (result != 0 || exists) placed.valid = false;
    if (result == 0 && refill.valid) placed = refill;
    if (result == 0) {
        result = insert_fragments(f, w, rq, key_len, placed);
        if (result != 0) remove_partial(f, w, rq);
    }
    placed.valid = false;
    if (result != 0 && removed_old) {
        // The old record goes back whole, also when its removal was what
        // failed (what the removal left of it is taken out first).
        remove_partial(f, w, rq);
        NdxRequest old_rq = rq;
        old_rq.data = old_data;
        old_rq.data_len = static_cast<std::int16_t>(old_len);
        (void)insert_fragments(f, w, old_rq, key_len, placed);
    }
    if (old_data != nullptr) ndx_free(f, old_data);
    f->io_status = static_cast<std::int16_t>(result);
    return result;
}
