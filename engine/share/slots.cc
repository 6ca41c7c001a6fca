// slots.cc - user slots and the update lock.
//
// Every shared opener holds one user slot 0..209 (lock byte 349 + n) from open
// to close; its number is the owner written into record locks, and a slot whose
// byte can be locked belongs to nobody. The update lock (byte 769) is held by a
// shared handle for the length of every outermost access bracket. Lock order:
// the slot is taken while the update lock is held and is never waited for; the
// update lock is the only lock ever waited for. Exclusive handles take neither.
// A reader whose descriptor is read-only (it may not write the file) holds its
// slot and the update lock as shared locks (io/platform_posix.cc): writers see
// both as taken, and two such readers may hold one slot number together, which
// does no harm since a slot only names the owner of record locks, and such a
// reader can write none.
#include "io/io.h"
#include "node/format.h"
#include "share/share.h"

using namespace ndx;

int ndx_take_user_slot(NdxFile* f) {
    if (ndx_is_exclusive(f)) return NDX_OK;
    for (int n = 0; n < NDX_USER_SLOTS; ++n) {
        if (ndx_lock_byte(f, kSlotLockBase + n) == 0) {
            f->user_slot = static_cast<std::int16_t>(n);
            return NDX_OK;
        }
    }
    f->user_slot = -1;
    return NDX_NO_USER_SLOT;
}

int ndx_release_user_slot(NdxFile* f, int slot) {
    if (ndx_is_exclusive(f)) return NDX_OK;
    if (slot < 0 || slot >= NDX_USER_SLOTS) return NDX_NOT_FOUND;
    return ndx_unlock_byte(f, kSlotLockBase + slot);
}

int ndx_slot_in_use(NdxFile* f, int slot) {
    return ndx_byte_in_use(f, kSlotLockBase + slot) == 'L' ? NDX_OK : NDX_NOT_FOUND;
}

int ndx_take_update_lock(NdxFile* f) {
    if (ndx_is_exclusive(f) || f->update_lock_state == 'L') return NDX_OK;
    int r = ndx_wait_lock_byte(f, kUpdateLockByte);
    if (r == 0) f->update_lock_state = 'L';
    return r;
}

int ndx_release_update_lock(NdxFile* f) {
    if (ndx_is_exclusive(f) || f->update_lock_state == 'U') return NDX_OK;
    int r = ndx_unlock_byte(f, kUpdateLockByte);
    if (r == 0) f->update_lock_state = 'U';
    return r;
}
