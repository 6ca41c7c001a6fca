// file_io.cc - the engine's file and lock primitives on top of the platform.
//
// A seek only remembers the position; each read or write is then one transfer
// at that position. Locks always cover exactly one byte of the first block and
// never wait, except ndx_wait_lock_byte, which blocks in the kernel.
#include <cstring>

#include "api/api.h"
#include "node/node.h"
#include "share/platform.h"
#include "share/share.h"

using namespace ndx;

int ndx::g_last_io_status = 0;

namespace {
Share share_of(char open_mode) {
    if (open_mode == 'E') return Share::deny_read_write;
    if (open_mode == 'D') return Share::deny_write;
    return Share::deny_none;
}
}  // namespace

int ndx_file_create(NdxFile* f, const char* path) {
    f->dos_handle = platform().create(path);
    f->file_pos = 0;
    return f->dos_handle;
}

int ndx_file_open(NdxFile* f, const char* path, int access) {
    f->dos_handle = platform().open(path, access == 2, share_of(f->open_mode));
    f->file_pos = 0;
    return f->dos_handle;
}

int ndx_file_close(NdxFile* f) {
    if (f->dos_handle < 0) return NDX_NOT_FOUND;
    if (!platform().close(f->dos_handle)) return NDX_NOT_FOUND;
    f->dos_handle = -1;
    return NDX_OK;
}

bool ndx_file_remove(const char* path) { return platform().remove(path); }

int ndx_file_seek(NdxFile* f, std::int64_t block, int size, std::int64_t offset) {
    std::int64_t pos = size == 0 ? block + offset : block * size + offset;
    if (pos < 0 || f->dos_handle < 0 || !platform().seek(f->dos_handle, pos)) return NDX_SEEK_ERROR;
    f->file_pos = pos;
    return NDX_OK;
}

int ndx_file_read(NdxFile* f, void* buffer, int n) {
    if (f->dos_handle < 0 || n < 0) return NDX_READ_ERROR;
    // From the file's mapping when the platform has one: no system call.
    if (const unsigned char* p = platform().mapped(f->dos_handle, f->file_pos, static_cast<std::size_t>(n))) {
        std::memcpy(buffer, p, static_cast<std::size_t>(n));
        f->file_pos += n;
        return NDX_OK;
    }
    IoResult r = platform().read(f->dos_handle, buffer, static_cast<std::size_t>(n), f->file_pos);
    if (r.error != IoError::none || r.bytes != n) return NDX_READ_ERROR;
    f->file_pos += r.bytes;
    return NDX_OK;
}

int ndx_file_write(NdxFile* f, const void* buffer, int n) {
    if (f->dos_handle < 0 || n < 0) return NDX_IO_ERROR;
    IoResult r = platform().write(f->dos_handle, buffer, static_cast<std::size_t>(n), f->file_pos);
    if (r.error == IoError::no_space) return NDX_DISK_FULL;
    if (r.error != IoError::none) return NDX_IO_ERROR;
    f->file_pos += r.bytes;
    if (r.bytes != n) return NDX_DISK_FULL;
    return NDX_OK;
}

int ndx_file_sync(NdxFile* f) {
    if (f->dos_handle < 0 || !platform().sync(f->dos_handle)) return NDX_IO_ERROR;
    return NDX_OK;
}

// Without a commit call, a grown file's length is made durable by closing and
// reopening it. While that happens this process holds neither its user slot
// nor the update lock; the reopen mark (word 1020) tells openers to wait. The
// slot and the update lock are taken back before the mark is cleared, so no
// opener can take the slot in between.
int ndx_file_commit(NdxFile* f) {
    if (platform().has_commit()) return ndx_file_sync(f);

    int r = ndx_set_reopen_mark(f, kMarkValue);
    if (r != 0) return r;
    r = ndx_cache_drop_file(f);
    bool reopened = false;
    if (r == 0) {
        int old = f->dos_handle;
        (void)platform().close(old);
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
    return r;
}

int ndx_lock_byte(NdxFile* f, int offset) {
    if (f->dos_handle < 0) return NDX_NOT_FOUND;
    return platform().lock_byte(f->dos_handle, offset) == LockResult::granted ? NDX_OK : NDX_NOT_FOUND;
}

int ndx_unlock_byte(NdxFile* f, int offset) {
    if (f->dos_handle < 0) return NDX_NOT_FOUND;
    return platform().unlock_byte(f->dos_handle, offset) ? NDX_OK : NDX_NOT_FOUND;
}

int ndx_wait_lock_byte(NdxFile* f, int offset) {
    if (f->dos_handle < 0) return NDX_NOT_FOUND;
    return platform().wait_lock_byte(f->dos_handle, offset) == LockResult::granted ? NDX_OK
                                                                                   : NDX_NOT_FOUND;
}

char ndx_byte_in_use(NdxFile* f, int offset) {
    if (ndx_lock_byte(f, offset) != 0) return 'L';
    (void)ndx_unlock_byte(f, offset);
    return 'U';
}
