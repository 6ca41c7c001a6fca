// cursor.h - the per-index current positions of a handle, and how this
// handle's own inserts, deletes and splits keep them right.
//
// Part of the node-storage layer (see node.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ndx.h"
#include "node/node.h"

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
// The cursor of index takes entry e's key, locator and fragment (e null or
// an end marker: the empty key, locator 0, fragment 0).
void ndx_cursor_from_entry(NdxFile* f, int index, const unsigned char* e);
// ndx_cursor_from_entry for an entry (not an end marker) whose key the caller
// knows to be key_len bytes long: it is not measured again.
void ndx_cursor_from_measured_entry(NdxFile* f, int index, const unsigned char* e, int key_len);
// The cursor c of index stands on entry e (not an end marker): the same as
// ndx_load_entry(e, f), c->entry_index = e_index(e) and ndx_cursor_from_entry.
void ndx_cursor_take_entry(NdxFile* f, int index, NdxCursor* c, const unsigned char* e);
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
bool ndx_cursor_walk_repeats(NdxFile* f, NdxNodeWork& w, NdxCursor* c, int dir, std::int32_t from);
// Puts a cursor back at a position saved by value around a nested search. A
// saved copy does not own the walk's memory of leaves: the cursor keeps its
// own, and its walk starts anew from the position given back.
void ndx_cursor_put_back(NdxCursor* c, const NdxCursor& saved);
// Frees what a cursor owns besides itself.
void ndx_cursor_release(NdxCursor* c);
// After an entry of index went in at, or came out of, the position of index's
// cursor: the other cursors on that leaf follow.
void ndx_cursors_after_insert(NdxFile* f, int index);
void ndx_cursors_after_delete(NdxFile* f, int index);
void ndx_cursors_after_split(NdxFile* f, std::int32_t old_node, std::int32_t new_node, int kept);
void ndx_cursors_resync_all(NdxFile* f, bool create);
// No cursors and every entry lock state 'U' (open); all cursors freed (close).
void ndx_init_cursors(NdxFile* f);
void ndx_free_cursors(NdxFile* f);
