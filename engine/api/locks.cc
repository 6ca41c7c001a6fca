// locks.cc - the public record-lock operations, the user-slot test, and the
// purge at open of the locks a dead holder of the same slot left behind.
#include "api/api.h"
#include "io/io.h"
#include "node/header.h"
#include "share/share.h"

using namespace ndx;

namespace {

constexpr int kLockIndex = 20;

// Record locks are kept in index 20, so its own entries cannot be locked: the
// lock entry would go in beside the entry it locks and move the position it
// names. Index 20 is refused with the other bad index numbers.
bool checks(NdxFile* f, int index, int* result) {
    if (!ndx_is_open(f)) {
        *result = NDX_NOT_OPEN;
        return false;
    }
    if (!ndx_index_ok(index) || index == kLockIndex) {
        f->last_status = NDX_BAD_INDEX;
        *result = NDX_BAD_INDEX;
        return false;
    }
    return true;
}

}  // namespace

extern "C" int16_t ndx_lock_current(NdxFile* f, int index) {
    int r = 0;
    // A lock is an entry of index 20: a change of the file a reader may not make.
    if (ndx_is_open(f) && f->access == 1 && !ndx_is_exclusive(f)) return NDX_READ_ONLY;
    if (!checks(f, index, &r)) return static_cast<int16_t>(r);
    return static_cast<int16_t>(ndx_lock_current_entry(f, index));
}

extern "C" int16_t ndx_test_current_lock(NdxFile* f, int index) {
    int r = 0;
    if (!checks(f, index, &r)) return static_cast<int16_t>(r);
    return static_cast<int16_t>(ndx_test_current_entry(f, index));
}

extern "C" int16_t ndx_unlock_current(NdxFile* f, int index) {
    int r = 0;
    if (!checks(f, index, &r)) return static_cast<int16_t>(r);
    return static_cast<int16_t>(ndx_unlock_current_entry(f, index));
}

extern "C" int16_t ndx_user_slot_in_use(NdxFile* f, int slot) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (slot < 0 || slot >= NDX_USER_SLOTS) return NDX_BAD_INDEX;
    return static_cast<int16_t>(ndx_slot_in_use(f, slot));
}

int ndx_purge_my_locks(NdxFile* f) {
    if (ndx_is_exclusive(f)) return NDX_OK;
    const std::int16_t index = f->op_index;
    f->hold_locks = 1;
    unsigned char owner[2];
    bool purged = false;
    int result = 0;
    int r = ndx_first(f, kLockIndex, owner, 2);
    for (std::int64_t steps = 0; r == 0; ++steps) {
        // Only an entry that delivered both owner bytes names an owner; the
        // buffer still holds the previous entry's bytes otherwise.
        int slot = f->op_data_len == 2 ? static_cast<std::int16_t>(ndx_order16(load_u16(owner), f->byte_order)) : -1;
        if (slot == f->user_slot) {
            int d = ndx_delete_current(f, kLockIndex);
            if (d != 0) {
                result = d;
                break;
            }
            purged = true;
        }
        if (steps > (static_cast<std::int64_t>(f->nodes_on_disk) + 1) * kMaxEntries) {
            result = NDX_BAD_TREE;  // more entries than the file can hold: a cycle
            break;
        }
        r = ndx_next(f, kLockIndex, owner, 2);
    }
    if (result == 0 && r != NDX_NOT_FOUND) result = r;
    if (purged) {
        // The purge runs in the open bracket, which raises no counter; other
        // processes must still learn that these leaves changed.
        f->change_count += 1;
        if (f->change_count == 0) f->change_count = 1;
        f->header_dirty = 1;
    }
    f->hold_locks = 0;
    f->op_index = index;
    return result;
}
