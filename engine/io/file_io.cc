// file_io.cc - the engine's file and lock primitives on top of the platform.
//
// A seek only remembers the position; each read or write is then one transfer
// at that position. Locks always cover exactly one byte of the first block and
// never wait, except ndx_wait_lock_byte, which waits as io/lock_wait.h says.
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "io/io.h"
#include "io/lock_wait.h"
#include "io/platform.h"

using namespace ndx;

unsigned long ndx::g_io_failures = 0;
int ndx::g_io_first_failure = 0;

void ndx::note_io_failure(int status) {
    ++g_io_failures;
    // Later failures raise the count but leave this status alone until someone resets it to 0.
    if (g_io_first_failure == 0) g_io_first_failure = status;
}

namespace {
int counted(int status) {
    if (status != 0) note_io_failure(status);
    return status;
}
}  // namespace

namespace {

// By descriptor: 1 when the file open there is read with transfers only. Set
// for each descriptor the file layer opens or creates; a number the platform
// gives out again is decided again.
std::vector<unsigned char>& by_transfer() {
    static std::vector<unsigned char> table;
    return table;
}

void decide_reads(int handle) {
    if (handle < 0) return;
    auto& t = by_transfer();
    if (static_cast<std::size_t>(handle) >= t.size()) t.resize(static_cast<std::size_t>(handle) + 1, 0);
    t[static_cast<std::size_t>(handle)] = reads_by_transfer(platform().facts(handle).fs_type) ? 1 : 0;
}

}  // namespace

bool ndx::reads_by_transfer(std::int64_t fs_type) {
    switch (static_cast<std::uint32_t>(fs_type)) {
        case 0x6969u:      // NFS (v2, v3, v4)
        case 0x517Bu:      // SMB (smbfs)
        case 0xFF534D42u:  // CIFS
        case 0xFE534D42u:  // SMB2/3 (the kernel's smb3 client)
        case 0x65735546u:  // FUSE (sshfs, s3fs, glusterfs, ...)
        case 0x01021997u:  // 9p (virtio, WSL)
        case 0x00C36400u:  // Ceph
        case 0x5346414Fu:  // AFS (kAFS)
        case 0x6B414653u:  // AFS (OpenAFS)
        case 0x73757245u:  // Coda
        case 0x564Cu:      // NCP (NetWare)
        case 0x7461636Fu:  // OCFS2
        case 0x01161970u:  // GFS2
        case 0x0BD00BD0u:  // Lustre
        case 0x47504653u:  // GPFS
        case 0x20030528u:  // OrangeFS
            return true;
        default:
            return false;
    }
}

const unsigned char* ndx::mapped_bytes(int handle, std::int64_t offset, std::size_t n) {
    const auto& t = by_transfer();
    if (handle < 0 || (static_cast<std::size_t>(handle) < t.size() && t[static_cast<std::size_t>(handle)] != 0))
        return nullptr;
    return platform().mapped(handle, offset, n);
}

namespace {

struct Overlay {
    std::int64_t length = 0;
    std::unordered_map<std::int64_t, std::vector<unsigned char>> originals;  // block -> 1024 bytes
};

// Few handles ever have one: every read asks whether the table is empty first.
std::unordered_map<const NdxFile*, Overlay>& overlays() {
    static std::unordered_map<const NdxFile*, Overlay> table;
    return table;
}

Overlay* overlay_of(const NdxFile* f) {
    auto& t = overlays();
    if (t.empty()) return nullptr;
    auto it = t.find(f);
    return it == t.end() ? nullptr : &it->second;
}

// Puts the originals over bytes [pos, pos + n) just read into buffer.
void lay_over(const Overlay& o, std::int64_t pos, unsigned char* buffer, int n) {
    constexpr std::int64_t kBlock = 1024;
    for (std::int64_t b = pos / kBlock; b * kBlock < pos + n; ++b) {
        auto it = o.originals.find(b);
        if (it == o.originals.end() || it->second.size() != kBlock) continue;
        std::int64_t from = std::max(pos, b * kBlock);
        if (b == 0) from = std::max<std::int64_t>(from, 4);  // the change counter stays the file's
        const std::int64_t to = std::min(pos + n, (b + 1) * kBlock);
        if (from < to)
            std::memcpy(buffer + (from - pos), it->second.data() + (from - b * kBlock), static_cast<std::size_t>(to - from));
    }
}

}  // namespace

void ndx_overlay_set(NdxFile* f, std::int64_t length,
                     std::unordered_map<std::int64_t, std::vector<unsigned char>>&& originals) {
    Overlay& o = overlays()[f];
    o.length = length;
    o.originals = std::move(originals);
}

void ndx_overlay_clear(NdxFile* f) {
    auto& t = overlays();
    if (!t.empty()) t.erase(f);
}

bool ndx_overlay_on(const NdxFile* f) { return overlay_of(f) != nullptr; }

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
    ndx_overlay_clear(f);
    f->dos_handle = platform().create(path);
    f->file_pos = 0;
    decide_reads(f->dos_handle);
    if (f->dos_handle < 0) note_failure(f, true);
    return f->dos_handle;
}

int ndx_file_open(NdxFile* f, const char* path, int access) {
    errno = 0;
    ndx_overlay_clear(f);
    f->dos_handle = platform().open(path, access == 2, share_of(f->open_mode));
    f->file_pos = 0;
    decide_reads(f->dos_handle);
    if (f->dos_handle < 0) note_failure(f, true);
    return f->dos_handle;
}

int ndx_file_close(NdxFile* f) {
    ndx_overlay_clear(f);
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
    // Block 3 of size 512 with offset 10 gives 1546; with size 0 the same call gives 13. A refused
    // position leaves file_pos as it was.
    std::int64_t pos = size == 0 ? block + offset : block * size + offset;
    if (pos < 0 || f->dos_handle < 0 || !platform().seek(f->dos_handle, pos)) return counted(NDX_SEEK_ERROR);
    f->file_pos = pos;
    return NDX_OK;
}

void ndx_file_prefetch(NdxFile* f, std::int64_t offset, int n) {
    if (f->dos_handle < 0 || n <= 0) return;
    if (const unsigned char* p = mapped_bytes(f->dos_handle, offset, static_cast<std::size_t>(n))) {
        for (int i = 0; i < n; i += 64) __builtin_prefetch(p + i);
    }
}

namespace {
int read_plain(NdxFile* f, void* buffer, int n);
}  // namespace

int ndx_file_read(NdxFile* f, void* buffer, int n) {
    if (f->dos_handle < 0 || n < 0) return counted(NDX_READ_ERROR);
    if (const Overlay* o = overlay_of(f)) {
        // The file as it was before the change that the overlay undoes.
        const std::int64_t pos = f->file_pos;
        if (pos + n > o->length) {
            note_failure(f, false);
            return counted(NDX_READ_ERROR);
        }
        const int r = read_plain(f, buffer, n);
        if (r == 0) lay_over(*o, pos, static_cast<unsigned char*>(buffer), n);
        return r;
    }
    return read_plain(f, buffer, n);
}

namespace {
int read_plain(NdxFile* f, void* buffer, int n) {
    // From the file's mapping when the platform has one: no system call.
    if (const unsigned char* p = mapped_bytes(f->dos_handle, f->file_pos, static_cast<std::size_t>(n))) {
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
}  // namespace

int ndx_file_write(NdxFile* f, const void* buffer, int n) {
    if (f->dos_handle < 0 || n < 0) return counted(NDX_IO_ERROR);
    errno = 0;
    IoResult r = platform().write(f->dos_handle, buffer, static_cast<std::size_t>(n), f->file_pos);
    if (r.error != IoError::none) note_failure(f, true);
    if (r.error == IoError::no_space) return counted(NDX_DISK_FULL);
    if (r.error != IoError::none) return counted(NDX_IO_ERROR);
    // Unlike a short read, a short write moves the position: 200 bytes of 512 advances it by 200,
    // then returns NDX_DISK_FULL with system_error 0.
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
    // Without an open file the answer is true, the same as for "cannot tell".
    return f->dos_handle < 0 || platform().written_since_sync(f->dos_handle);
}

bool ndx_file_has_commit() { return platform().has_commit(); }

std::int64_t ndx_file_length(NdxFile* f) {
    if (f->dos_handle < 0) return -1;
    if (const Overlay* o = overlay_of(f)) return o->length;
    const std::int64_t n = platform().size(f->dos_handle);
    if (n < 0) note_failure(f, true);
    return n;
}

int ndx_lock_byte(NdxFile* f, int offset) {
    if (f->dos_handle < 0) return NDX_NOT_FOUND;
    // Held, unsupported and error all become NDX_NOT_FOUND, so the caller cannot tell them apart.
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
    // Probes by really taking the lock, so a free byte is held for a moment until the unlock
    // below. A closed handle or missing lock support also answers 'L'.
    if (ndx_lock_byte(f, offset) != 0) return 'L';
    (void)ndx_unlock_byte(f, offset);
    return 'U';
}

int ndx_lock_bytes(NdxFile* f, int offset, int n, bool shared, bool wait) {
    if (f->dos_handle < 0) return NDX_NOT_FOUND;
    if (!wait)
        return platform().lock_bytes(f->dos_handle, offset, n, shared, false) == LockResult::granted ? NDX_OK
                                                                                                     : NDX_NOT_FOUND;
    bool timed_out = false;
    const LockResult r = wait_lock_bounded(platform(), f->dos_handle, offset, n, shared, &timed_out);
    if (r == LockResult::granted) return NDX_OK;
    return timed_out ? NDX_LOCK_BUSY : NDX_NOT_FOUND;
}

int ndx_unlock_bytes(NdxFile* f, int offset, int n) {
    if (f->dos_handle < 0) return NDX_NOT_FOUND;
    return platform().unlock_bytes(f->dos_handle, offset, n) ? NDX_OK : NDX_NOT_FOUND;
}

bool ndx_byte_free_to_share(NdxFile* f, int offset) {
    return f->dos_handle >= 0 && platform().test_byte(f->dos_handle, offset, true) == LockResult::granted;
}
