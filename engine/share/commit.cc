// commit.cc - making a grown file's length durable while others share it.
#include "io/io.h"
#include "node/alloc.h"
#include "node/cache.h"
#include "node/header.h"
#include "share/share.h"

using namespace ndx;

// Without a commit call, a grown file's length is made durable by closing and
// reopening it. While that happens this process holds neither its user slot
// nor the update lock; the reopen mark (word 1020) tells openers to wait. The
// slot and the update lock are taken back before the mark is cleared, so no
// opener can take the slot in between.
int ndx_file_commit(NdxFile* f) {
    int r = ndx_write_reserved(f);
    if (r != 0) return r;
    if (ndx_file_has_commit()) return ndx_file_sync(f);

    r = ndx_set_reopen_mark(f, kMarkValue);
    if (r != 0) return r;
    r = ndx_cache_drop_file(f);
    bool reopened = false;
    if (r == 0) {
        (void)ndx_file_close(f);
        f->dos_handle = -1;
        if (ndx_file_open(f, f->path, f->access) < 0) {
            r = NDX_NOT_FOUND;
        } else {
            reopened = true;
        }
    }
    if (reopened && f->open_mode != 'E') {
        if (ndx_lock_byte(f, kSlotLockBase + f->user_slot) != 0) r = NDX_RELOCK_FAILED;
        if (f->update_lock_state == 'L') {
            f->update_lock_state = 'U';
            if (ndx_take_update_lock(f) != 0 && r == 0) r = NDX_RELOCK_FAILED;
        }
    }
    if (f->dos_handle >= 0) {
        int c = ndx_set_reopen_mark(f, 0);
        if (r == 0) r = c;
    }
    if (r != 0) note_io_failure(r);
    return r;
}

