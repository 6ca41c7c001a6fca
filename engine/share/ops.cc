// ops.cc - the record operations that record locks need themselves, each a
// whole body in its own access bracket: find, insert, delete.
//
// Before an operation moves an index's cursor, the record lock this handle
// holds on the cursor's entry is released (unless hold_locks is set, as while
// the lock index itself is searched or changed).
#include <cstring>

#include "io/io.h"
#include "key/keys.h"
#include "node/cache.h"
#include "node/cursor.h"
#include "share/share.h"
#include "tree/tree.h"

using namespace ndx;

namespace {

// Releases the record lock this handle holds on index's current record before
// a search or step moves the cursor off it. A release that cannot be done (its
// write bracket, the write-back of the lock index or its tree failed) gives
// its status: the caller then moves nothing, so the lock flag, the lock entry
// in the file and the cursor still name the same record, and a later release
// can remove it. Where no lock of this handle is left to remove (the record or
// its lock entry is gone, or another user's entry stands there) the search
// goes on and the flag stays as it was.
int release_before_move(NdxFile* f, int index) {
    const int r = ndx_unlock_current_if_held(f, index);
    if (r >= 0 || r == NDX_NOT_FOUND || r == NDX_NO_CURRENT || r == NDX_LOCKED_BY_OTHER) return NDX_OK;
    return r;
}

}  // namespace

int ndx_find_in_bracket(NdxFile* f, const NdxRequest& rq) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (!ndx_index_ok(rq.index)) return ndx_store_status(f, NDX_BAD_INDEX);
    Bracket bracket(f, Bracket::read);
    if (bracket.begun() != 0) return ndx_store_status(f, bracket.begun());
    {
        // The lock index's own search must not run with first's override.
        const std::int16_t override = f->search_override;
        f->search_override = 0;
        const int released = release_before_move(f, rq.index);
        f->search_override = override;
        if (released != 0) return ndx_store_status(f, bracket.finish(released));
    }
    int result = bracket.finish(ndx_find_work(f, ndx_node_work(), rq));
    return ndx_store_status(f, result);
}

int ndx_insert_in_bracket(NdxFile* f, int mode, const NdxRequest& rq, const NdxPlace* at) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (f->access == 1) return NDX_READ_ONLY;
    Bracket bracket(f, Bracket::write);
    if (bracket.begun() != 0) return bracket.begun();
    int key_len = -1;
    int result = ndx_insert_check(f, rq, &key_len);
    if (result != 0) {
        result = bracket.finish(result);
        return ndx_store_status(f, result);
    }
    if (mode != INSERT_REWRITE) (void)ndx_unlock_current_if_held(f, rq.index);
    result = ndx_insert_work(f, ndx_node_work(), mode, rq, key_len, at);
    // A record without data whose write failed keeps the I/O error.
    int e = bracket.end();
    if (e != 0 && !(rq.data_len == 0 && result == NDX_IO_ERROR)) result = e;
    return ndx_store_status(f, result);
}

int ndx_delete_found_in_bracket(NdxFile* f, int index, const unsigned char* key, std::int32_t locator,
                                const NdxPlace* at) {
    f->io_status = 0;
    Bracket bracket(f, Bracket::write);
    if (bracket.begun() != 0) return bracket.begun();
    (void)ndx_unlock_current_if_held(f, index);
    return bracket.finish(ndx_delete_found_work(f, ndx_node_work(), index, key, locator, at));
}

int ndx_delete_current_in_bracket(NdxFile* f, int index) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (!ndx_index_ok(index)) return ndx_store_status(f, NDX_BAD_INDEX);
    if (f->access == 1) return NDX_READ_ONLY;
    if (!ndx_is_exclusive(f) && f->entry_lock_state[index - 1] != 'L' && index != 16 && index != 18 &&
        index != 20) {
        return ndx_store_status(f, NDX_NOT_LOCKED_BY_ME);
    }
    if (ndx_cursor(f, index)->entry_index != index) return ndx_store_status(f, NDX_NOT_FOUND);
    Bracket bracket(f, Bracket::write);
    if (bracket.begun() != 0) return bracket.begun();
    (void)ndx_unlock_current_if_held(f, index);
    int r = bracket.finish(ndx_delete_current_work(f, ndx_node_work(), index));
    return ndx_store_status(f, r);
}

int ndx_step_in_bracket(NdxFile* f, NdxStepWork work, int index, unsigned char* data, int capacity,
                        bool release_lock) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (!ndx_index_ok(index)) return ndx_store_status(f, NDX_BAD_INDEX);
    Bracket bracket(f, Bracket::read);
    if (bracket.begun() != 0) return ndx_store_status(f, bracket.begun());
    int r = ndx_index_usable(f, index);
    if (r != 0) {
        f->last_status = static_cast<std::int16_t>(bracket.finish(r));
        return f->last_status;
    }
    if (release_lock) {
        const int released = release_before_move(f, index);
        if (released != 0) return ndx_store_status(f, bracket.finish(released));
    }
    int result = bracket.finish(work(f, ndx_node_work(), index, data, capacity));
    return ndx_store_status(f, result);
}

int ndx_current_in_bracket(NdxFile* f, int index, unsigned char* data, int capacity) {
    return ndx_step_in_bracket(f, ndx_current_work, index, data, capacity, false);
}
