// slots.cc - user slots and the update lock.
//
// Every shared opener holds one user slot 0..209 (lock byte 349 + n) from open
// to close; its number is the owner written into record locks, and a slot whose
// byte can be locked belongs to nobody. The update lock (byte 769) is held by a
// shared handle for the length of every outermost access bracket: exclusively
// by a writer (update_lock_state 'L'), shared by a reader ('S'), so that
// readers run together while a writer excludes them all, as it excludes and is
// excluded by a program that takes the byte exclusively for its reads too.
//
// Readers must not keep a writer waiting for ever, nor writers the readers:
// a writer first takes the turnstile byte 770 exclusively (waiting behind
// another writer), then the update lock, and holds both until it is done. A
// reader first looks whether anyone holds the turnstile (a question that takes
// nothing): when nobody does it takes the update lock shared; when a writer
// does, it asks for 769 and 770 together, in one shared request that waits
// until the writer is done, and gives 770 back at once. So a reader that
// arrives after a writer began to wait goes in after that writer (a reader
// that looked just before may still go in once), readers never hold the
// turnstile long enough to keep a writer from it, and when a writer lets go,
// the readers and writers waiting all wake and race for the bytes alike.
//
// Lock order: the slot is taken while the update lock is held and is never
// waited for; the turnstile is waited for before the update lock, never while
// holding it alone. A shared lock is never turned into an exclusive one in
// place (two readers doing so would wait for each other): it is given back,
// and the exclusive lock is then waited for like any writer's. Exclusive
// handles take none of these.
// A reader whose descriptor is read-only (it may not write the file) holds all
// its locks as shared locks (io/platform_posix.cc): writers see its slot and
// the update lock as taken, and two such readers may hold one slot number
// together, which does no harm since a slot only names the owner of record
// locks, and such a reader can write none.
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
    if (f->update_lock_state == 'S' && ndx_release_update_lock(f) != 0) return NDX_NOT_FOUND;
    int r = ndx_wait_lock_byte(f, kTurnstileByte);
    if (r != 0) return r;
    // With the turnstile held no new reader comes in: only those inside are
    // waited for.
    if (ndx_lock_byte(f, kUpdateLockByte) != 0) r = ndx_wait_lock_byte(f, kUpdateLockByte);
    if (r != 0) {
        (void)ndx_unlock_byte(f, kTurnstileByte);
        return r;
    }
    f->update_lock_state = 'L';
    return NDX_OK;
}

int ndx_take_read_lock(NdxFile* f) {
    if (ndx_is_exclusive(f) || f->update_lock_state != 'U') return NDX_OK;
    if (ndx_byte_free_to_share(f, kTurnstileByte)) {
        // No writer waits or writes: the update lock alone, and the turnstile
        // never held, so that a writer's take of it waits for no reader. A
        // writer that takes it right after this look waits for this one
        // bracket of this reader, which then queues behind it next time.
        const int r = ndx_lock_bytes(f, kUpdateLockByte, 1, true, true);
        if (r != 0) return r;
        f->update_lock_state = 'S';
        return NDX_OK;
    }
    const int r = ndx_lock_bytes(f, kUpdateLockByte, 2, true, true);
    if (r != 0) return r;
    if (ndx_unlock_byte(f, kTurnstileByte) != 0) {
        (void)ndx_unlock_bytes(f, kUpdateLockByte, 2);
        return NDX_NOT_FOUND;
    }
    f->update_lock_state = 'S';
    return NDX_OK;
}

int ndx_release_update_lock(NdxFile* f) {
    if (ndx_is_exclusive(f) || f->update_lock_state == 'U') return NDX_OK;
    int r = f->update_lock_state == 'L' ? ndx_unlock_bytes(f, kUpdateLockByte, 2)
                                        : ndx_unlock_byte(f, kUpdateLockByte);
    if (r == 0) f->update_lock_state = 'U';
    return r;
}
