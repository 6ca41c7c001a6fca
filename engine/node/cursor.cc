// cursor.cc - the per-index current positions of a handle.
//
// A cursor holds a physical position (leaf and slot), which the fix-ups below
// keep right through this handle's inserts, deletes and splits, and a logical
// one (key, locator, fragment) from which navigation finds the position again
// when another process changed the file (resync).
#include <cstdint>
#include <cstring>
#include <new>

#include "io/io.h"
#include "key/keys.h"
#include "node/alloc.h"
#include "node/cursor.h"
#include "node/leaf_set.h"
#include "node/node.h"

namespace {

void set_defaults(NdxCursor* c) {
    c->key[0] = 0;
    c->locator = 0;
    c->fragment = 0;
    c->slot = 0;
    c->node_no = -1;
    c->entry_index = -1;
    c->deleted = false;
    c->resync = true;
    ndx_watch_start(c->chain, -1);
    c->chain_dir = 0;
    c->chain_stamp = 0;
    c->walk_dir = 0;
    c->memo_image = nullptr;
    c->walk_stamp = 0;
    c->walk_last = -1;
    c->walk_leaves = nullptr;
}

// Handed out when a cursor cannot be allocated: it holds the defaults at every
// hand-out, so setters on it have no lasting effect.
NdxCursor g_scratch;

NdxCursor* existing(NdxFile* f, int index) { return f->cursor[index - 1]; }

// The cursor's key becomes the len bytes at key (a measured key); a length
// that is not one, or does not fit, leaves the empty text.
void put_key(NdxCursor* c, const unsigned char* key, int len) {
    if (len < 0 || len > static_cast<int>(sizeof c->key)) {
        c->key[0] = 0;
        return;
    }
    std::memcpy(c->key, key, static_cast<std::size_t>(len));
}

// The last index whose cursor the fix-ups after a change at index b must look
// at: 21 when a cursor of an index behind b exists, else b. Most handles use
// one or two indexes, and the test costs far less than looking at every slot.
int last_cursor_to_fix(const NdxFile* f, int b) {
    std::uintptr_t any = 0;
#pragma GCC unroll 21
    for (int i = 1; i < 21; ++i) any |= i >= b ? reinterpret_cast<std::uintptr_t>(f->cursor[i]) : 0;
    return any != 0 || b > 21 ? 21 : b;
}

}  // namespace

NdxCursor* ndx_cursor_slow(NdxFile* f, int index) {
    if (index < 1 || index > 21) {
        set_defaults(&g_scratch);
        return &g_scratch;
    }
    NdxCursor*& slot = f->cursor[index - 1];
    if (slot == nullptr) {
        auto* c = static_cast<NdxCursor*>(ndx_alloc(f, sizeof(NdxCursor)));
        if (c == nullptr) {
            set_defaults(&g_scratch);
            return &g_scratch;
        }
        set_defaults(c);
        slot = c;
    }
    return slot;
}

void ndx_cursor_set_key(NdxFile* f, int index, const unsigned char* key, std::size_t limit) {
    NdxCursor* c = ndx_cursor(f, index);
    if (key == nullptr) {
        ndx::empty_key(f, index, c->key, sizeof c->key);
        return;
    }
    put_key(c, key, ndx::index_key_length(f, index, key, limit));
}

void ndx_cursor_from_entry(NdxFile* f, int index, const unsigned char* e) {
    NdxCursor* c = ndx_cursor(f, index);
    if (e != nullptr && !ndx::is_end_marker(e)) {
        const int room = ndx::e_size(e) - ndx::entryoff::key;
        ndx_cursor_from_measured_entry(
            f, index, e, ndx::index_key_length(f, index, ndx::e_key(e), static_cast<std::size_t>(room < 0 ? 0 : room)));
    } else {
        ndx_cursor_set_key(f, index, nullptr, 0);
        c->locator = 0;
        c->fragment = 0;
    }
}

void ndx_cursor_from_measured_entry(NdxFile* f, int index, const unsigned char* e, int key_len) {
    NdxCursor* c = ndx_cursor(f, index);
    put_key(c, ndx::e_key(e), key_len);
    c->locator = ndx_entry_locator(f, e);
    c->fragment = ndx::e_fragment(e);
}

void ndx_cursor_take_entry(NdxFile* f, int index, NdxCursor* c, const unsigned char* e) {
    const int room = ndx::e_size(e) - ndx::entryoff::key;
    if (ndx::is_end_marker(e) || room < 0 || ndx::e_index(e) != index) {
        ndx_load_entry(e, f);
        c->entry_index = ndx::e_index(e);
        ndx_cursor_from_entry(f, index, e);
        return;
    }
    // The entry's key is measured by its own index's type, which is the
    // cursor's: one measure serves both the current key and the cursor.
    const int k = ndx_entry_key_length(f, e);
    ndx_load_measured_entry(e, f, k);
    c->entry_index = ndx::e_index(e);
    put_key(c, ndx::e_key(e), k);
    c->locator = f->op_locator;
    c->fragment = f->op_fragment;
}

// In a sound file a run of crossings in one direction never meets a leaf
// twice: a search starts a new run, and every change of the file raises the
// change counter.
bool ndx_cursor_crossing_repeats(NdxFile* f, NdxCursor* c, int dir, std::int32_t from,
                                 std::int32_t to) {
    if (c->chain_dir != dir || c->chain_stamp != f->change_count) {
        c->chain_dir = dir;
        c->chain_stamp = f->change_count;
        ndx_watch_start(c->chain, from);
    }
    return ndx_watch_repeats(c->chain, to);
}

bool ndx_cursor_walk_repeats(NdxFile* f, NdxNodeWork& w, NdxCursor* c, int dir, std::int32_t from) {
    if (c == &g_scratch) return false;
    if (c->walk_leaves == nullptr) {
        c->walk_leaves = new (std::nothrow) NdxLeafSet;
        if (c->walk_leaves == nullptr) return false;
        c->walk_dir = 0;
    }
    if (c->walk_dir != dir || c->walk_stamp != ndx_nodes_freed()) {
        c->walk_dir = dir;
        c->walk_stamp = ndx_nodes_freed();
        c->walk_leaves->clear();
        (void)c->walk_leaves->first_visit(from);
        c->walk_last = from;
    }
    if (c->node_no == c->walk_last) return false;
    // Only a leaf that was read is noted (the set grows with its number).
    if (!ndx::tag_names_file(w.primary, f) || w.primary.node_no != c->node_no) return false;
    c->walk_last = c->node_no;
    return !c->walk_leaves->first_visit(c->node_no);
}

void ndx_cursor_put_back(NdxCursor* c, const NdxCursor& saved) {
    NdxLeafSet* own = c->walk_leaves;
    *c = saved;
    c->walk_leaves = own;
    c->walk_dir = 0;
}

void ndx_cursor_release(NdxCursor* c) {
    if (c == nullptr || c == &g_scratch) return;
    delete c->walk_leaves;
    c->walk_leaves = nullptr;
}

// After one entry of index b was inserted at slot d of leaf N (b's cursor
// already at d): cursors behind d move along; a cursor of a higher index that
// stood on the entry now pushed to d + 1 moves with it; and a cursor of a
// higher index that stood just before d on an entry of a lower index (its
// position lies before its own index) moves onto the new entry, which also
// lies before its index, so that its next step does not skip the new entry's
// followers.
void ndx_cursors_after_insert(NdxFile* f, int b) {
    NdxCursor* own = ndx_cursor(f, b);
    const std::int32_t node = own->node_no;
    const int d = own->slot;
    for (int i = b, last = last_cursor_to_fix(f, b); i <= last; ++i) {
        NdxCursor* c = existing(f, i);
        if (c == nullptr || c == own || c->node_no != node) continue;
        if (c->slot > d) {
            ++c->slot;
        } else if (c->entry_index > b && d >= c->slot) {
            ++c->slot;
        } else if (i > b && c->entry_index < i && c->slot == d - 1) {
            ++c->slot;
        }
    }
}

void ndx_cursors_after_delete(NdxFile* f, int b) {
    NdxCursor* own = ndx_cursor(f, b);
    own->deleted = true;
    const std::int32_t node = own->node_no;
    const int d = own->slot;
    for (int i = b, last = last_cursor_to_fix(f, b); i <= last; ++i) {
        NdxCursor* c = existing(f, i);
        if (c == nullptr || c->node_no != node) continue;
        if (c->slot >= d && c->slot >= 0) --c->slot;
    }
}

void ndx_cursors_after_split(NdxFile* f, std::int32_t old_node, std::int32_t new_node, int kept) {
    for (int i = 1; i <= 21; ++i) {
        NdxCursor* c = existing(f, i);
        if (c == nullptr || c->node_no != old_node) continue;
        if (c->slot >= kept) {
            c->node_no = new_node;
            c->slot -= kept;
            c->walk_dir = 0;  // the walk goes on from the new leaf, as if it began there
        }
    }
}

void ndx_cursors_resync_all(NdxFile* f, bool create) {
    for (int i = 1; i <= 21; ++i) {
        NdxCursor* c = create ? ndx_cursor(f, i) : existing(f, i);
        if (c != nullptr) c->resync = true;
    }
}

void ndx_init_cursors(NdxFile* f) {
    for (int i = 0; i < 21; ++i) {
        f->cursor[i] = nullptr;
        f->entry_lock_state[i] = 'U';
    }
}

void ndx_free_cursors(NdxFile* f) {
    for (auto& c : f->cursor) {
        ndx_cursor_release(c);
        if (c != nullptr) ndx_free(f, c);
        c = nullptr;
    }
}
