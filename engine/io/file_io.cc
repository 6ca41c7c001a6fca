// file_io.cc - the engine's file and lock primitives on top of the platform.
//
// A seek only remembers the position; each read or write is then one transfer
// at that position. Locks always cover exactly one byte of the first block and
// never wait, except ndx_wait_lock_byte, which waits as io/lock_wait.h says.
#include <cerrno>
#include <cstring>

#include "io/io.h"
#include "io/lock_wait.h"
#include "io/platform.h"

using namespace ndx;

int ndx::g_last_io_status = 0;
unsigned long ndx::g_io_failures = 0;
int ndx::g_io_first_failure = 0;

void ndx::note_io_failure(int status) {
    ++g_io_failures;
    if (g_io_first_failure == 0) g_io_first_failure = status;
}

namespace {
int counted(int status) {
    if (status != 0) note_io_failure(status);
    return status;
}
}  // namespace

namespace {
Share share_of(char open_mode) {
    if (open_mode == 'E') return Share::deny_read_write;
    if (open_mode == 'D') return Share::deny_write;
    return Share::deny_none;
}

// Notes why a call failed: the system's errno, or 0 when the system reported
// no error (a short transfer).
void note_failure(NdxFile* f, bool by_system) { f->system_error = by_system ? errno : 0; }

}  // namespace

int ndx_file_create(NdxFile* f, const char* path) {
    errno = 0;
    f->dos_handle = platform().create(path);
    f->file_pos = 0;
    if (f->dos_handle < 0) note_failure(f, true);
    return f->dos_handle;
}

int ndx_file_open(NdxFile* f, const char* path, int access) {
    errno = 0;
    f->dos_handle = platform().open(path, access == 2, share_of(f->open_mode));
    f->file_pos = 0;
    if (f->dos_handle < 0) note_failure(f, true);
    return f->dos_handle;
}

int ndx_file_close(NdxFile* f) {
    if (f->dos_handle < 0) return NDX_NOT_FOUND;
    errno = 0;
    const bool closed = platform().close(f->dos_handle);
    f->dos_handle = -1;  // gone even when close failed: never closed twice
    if (!closed) {
        note_failure(f, true);
        return NDX_NOT_FOUND;
    }
    return NDX_OK;
}

bool ndx_file_remove(const char* path) { return platform().remove(path); }

int ndx_file_seek(NdxFile* f, std::int64_t block, int size, std::int64_t offset) {
    std::int64_t pos = size == 0 ? block + offset : block * size + offset;
    if (pos < 0 || f->dos_handle < 0 || !platform().seek(f->dos_handle, pos)) return counted(NDX_SEEK_ERROR);
    f->file_pos = pos;
    return NDX_OK;
}

void ndx_file_prefetch(NdxFile* f, std::int64_t offset, int n) {
    if (f->dos_handle < 0 || n <= 0) return;
    if (const unsigned char* p = platform().mapped(f->dos_handle, offset, static_cast<std::size_t>(n))) {
        for (int i = 0; i < n; i += 64) __builtin_prefetch(p + i);
    }
}

int ndx_file_read(NdxFile* f, void* buffer, int n) {
    if (f->dos_handle < 0 || n < 0) return counted(NDX_READ_ERROR);
    // From the file's mapping when the platform has one: no system call.
    if (const unsigned char* p = platform().mapped(f->dos_handle, f->file_pos, static_cast<std::size_t>(n))) {
        std::memcpy(buffer, p, static_cast<std::size_t>(n));
        f->file_pos += n;
        return NDX_OK;
    }
    errno = 0;
    IoResult r = platform().read(f->dos_handle, buffer, static_cast<std::size_t>(n), f->file_pos);
    if (r.error != IoError::none || r.bytes != n) {
        note_failure(f, r.error != IoError::none);
        return counted(NDX_READ_ERROR);
    }
    f->file_pos += r.bytes;
    return NDX_OK;
}

int ndx_file_write(NdxFile* f, const void* buffer, int n) {
    if (f->dos_handle < 0 || n < 0) return counted(NDX_IO_ERROR);
    errno = 0;
    IoResult r = platform().write(f->dos_handle, buffer, static_cast<std::size_t>(n), f->file_pos);
    if (r.error != IoError::none) note_failure(f, true);
    if (r.error == IoError::no_space) return counted(NDX_DISK_FULL);
    if (r.error != IoError::none) return counted(NDX_IO_ERROR);
    f->file_pos += r.bytes;
    if (r.bytes != n) {
        note_failure(f, false);
        return counted(NDX_DISK_FULL);
    }
    return NDX_OK;
}

int ndx_file_sync(NdxFile* f) {
    if (f->dos_handle < 0) return counted(NDX_IO_ERROR);
    errno = 0;
    if (!platform().sync(f->dos_handle)) {
        note_failure(f, true);
        return counted(NDX_IO_ERROR);
    }
    return NDX_OK;
}

bool ndx_file_written_since_sync(NdxFile* f) {
    return f->dos_handle < 0 || platform().written_since_sync(f->dos_handle);
}

bool ndx_file_has_commit() { return platform().has_commit(); }

std::int64_t ndx_file_length(NdxFile* f) {
    if (f->dos_handle < 0) return -1;
    const std::int64_t n = platform().size(f->dos_handle);
    if (n < 0) note_failure(f, true);
    return n;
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
    bool timed_out = false;
    const LockResult r = wait_lock_bounded(platform(), f->dos_handle, offset, &timed_out);
    if (r == LockResult::granted) return NDX_OK;
    return timed_out ? NDX_LOCK_BUSY : NDX_NOT_FOUND;
}

char ndx_byte_in_use(NdxFile* f, int offset) {
    if (ndx_lock_byte(f, offset) != 0) return 'L';
    (void)ndx_unlock_byte(f, offset);
    return 'U';
}
