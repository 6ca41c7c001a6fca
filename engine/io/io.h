// io.h - the bottom layer: the handle's own helpers, engine memory, and every
// byte and lock that reaches the file.
//
// This layer owns the platform seam (platform.h) and its two implementations,
// the file primitives that turn the platform's results into status codes, and
// the one-byte locks. It may use only ndx.h and the standard library; every
// other layer of the engine sits on top of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "ndx.h"

namespace ndx {
// Every failed file transfer, seek, sync or commit (and every failed journal
// step) is counted here, and the first status since g_io_first_failure was
// last reset to 0 is kept, so that the end of a write bracket can tell that
// something in its middle failed although the caller went on.
extern unsigned long g_io_failures;
extern int g_io_first_failure;
void note_io_failure(int status);

// Whether an index file on a file system of this type (statfs's f_type) is
// read with transfers only, never through a mapping: a network file system
// (NFS, SMB/CIFS, 9p, Ceph, AFS, ...) or a user-space one (FUSE) keeps a page
// cache on each client, which a mapping shows without asking the server, so
// another client's write would go unseen. A transfer made under the byte
// locks is brought up to date by the client's lock calls.
bool reads_by_transfer(std::int64_t fs_type);

// The address of bytes [offset, offset + n) of the index file open as handle
// in the platform's mapping, or null: the platform maps nothing there, or the
// file lies where only transfers are coherent (decided when the file layer
// opened or created it). Good until the next call on this handle.
const unsigned char* mapped_bytes(int handle, std::int64_t offset, std::size_t n);
}  // namespace ndx

// ---- Handle (handle.cc) -------------------------------------------------------
void ndx_stamp_handle(NdxFile* f, char state);
void* ndx_alloc(NdxFile* f, std::size_t size);   // null and deferred -34 on failure
void* ndx_alloc_large(NdxFile* f, std::size_t size);  // the same, by ndx::allocate_large
int ndx_free(NdxFile* f, void* block);
inline bool ndx_is_open(const NdxFile* f) { return f != nullptr && ndx_handle_state(f) == 'O'; }
inline bool ndx_index_ok(int index) { return index >= 1 && index <= NDX_MAX_INDEX; }
// Stores status as the handle's last_status and returns it.
inline int ndx_store_status(NdxFile* f, int status) {
    f->last_status = static_cast<std::int16_t>(status);
    return status;
}
// An exclusive handle shares its file with nobody: it takes no locks, keeps no
// lock entries and trusts its cached nodes for ever.
inline bool ndx_is_exclusive(const NdxFile* f) { return f->open_mode == 'E'; }

// ---- The process (process.cc) ---------------------------------------------------
// The process the engine runs in now (renewed in a forked child without a
// system call per question).
std::int32_t ndx_process_id();
// Runs hook in every child forked from now on, before fork() returns there:
// it forgets, without writing anything, state inherited from the parent.
// Installing a hook twice installs it once; at most four hooks.
void ndx_forget_in_child(void (*hook)());

// ---- File I/O and byte locks (file_io.cc) ------------------------------------
// Every byte the engine reads or writes and every lock it takes passes here.
// A failure that the system reported leaves its errno in the handle's
// system_error (0 for a failure that was not the system's, such as a short
// read).

// Creates a new file (never over an existing one). Sets dos_handle; returns it
// or -1.
int ndx_file_create(NdxFile* f, const char* path);
// Opens an existing file with the sharing mode of open_mode ('E' deny all, 'D'
// deny writers, else deny none), read/write when access is 2. Sets dos_handle;
// returns it or -1.
int ndx_file_open(NdxFile* f, const char* path, int access);
// Closes dos_handle. The descriptor is gone afterwards whatever the system
// answered (Linux frees it even when close fails), so dos_handle is -1 on
// every path; -1 reports a refused close (or no descriptor).
[[nodiscard]] int ndx_file_close(NdxFile* f);
bool ndx_file_remove(const char* path);
// Position block * size + offset (block + offset when size is 0), 64-bit.
// 0 or NDX_SEEK_ERROR. Only remembered; the next transfer uses it.
[[nodiscard]] int ndx_file_seek(NdxFile* f, std::int64_t block, int size, std::int64_t offset);
// 0 when exactly n bytes came; NDX_READ_ERROR otherwise.
[[nodiscard]] int ndx_file_read(NdxFile* f, void* buffer, int n);
// Asks the processor to fetch n bytes at offset from the file's mapping, when
// there is one covering them: a hint, nothing is read or checked.
void ndx_file_prefetch(NdxFile* f, std::int64_t offset, int n);
// 0; NDX_DISK_FULL for a short write or no space; NDX_IO_ERROR otherwise.
[[nodiscard]] int ndx_file_write(NdxFile* f, const void* buffer, int n);
// 0, or NDX_IO_ERROR when the system could not make the data durable.
[[nodiscard]] int ndx_file_sync(NdxFile* f);
// Whether the file was written or cut through this handle since its last
// sync; true when that cannot be told.
bool ndx_file_written_since_sync(NdxFile* f);
// The file's length in bytes as the system has it now, or -1.
std::int64_t ndx_file_length(NdxFile* f);
// Whether the platform can make one file's data and length durable itself.
bool ndx_file_has_commit();

// ---- A read overlay (file_io.cc) ---------------------------------------------
// The file as a handle that may not roll back a dead writer's change sees it:
// the length and the original images of the blocks the change touched, which
// every ndx_file_read through the handle shows in place of the bytes on file
// (nothing is written). The first block's first four bytes, the change
// counter, are still read from the file, so that the handle's change check
// sees a writer that later rolled the change back and went on. Reads past
// the length fail as at the end of the file. Goes with the handle's next open
// or close, or with ndx_overlay_clear.
void ndx_overlay_set(NdxFile* f, std::int64_t length,
                     std::unordered_map<std::int64_t, std::vector<unsigned char>>&& originals);
void ndx_overlay_clear(NdxFile* f);
bool ndx_overlay_on(const NdxFile* f);
// One attempt: 0 granted, -1 refused (held, or no locking support).
[[nodiscard]] int ndx_lock_byte(NdxFile* f, int offset);
[[nodiscard]] int ndx_unlock_byte(NdxFile* f, int offset);
// Waits until granted (for ever, or as long as ndx_set_lock_wait allows): 0;
// NDX_LOCK_BUSY when the bound ran out; -1 when the system has no locking
// support.
[[nodiscard]] int ndx_wait_lock_byte(NdxFile* f, int offset);
// 'L' when the byte cannot be locked now (this handle's own locks included).
char ndx_byte_in_use(NdxFile* f, int offset);
// One request for the n bytes from offset, shared or exclusive, waiting (as
// ndx_wait_lock_byte does) or not: 0 granted whole; -1 refused (held, or no
// locking support); NDX_LOCK_BUSY when the bound of a wait ran out.
[[nodiscard]] int ndx_lock_bytes(NdxFile* f, int offset, int n, bool shared, bool wait);
// Gives back the n bytes from offset in one request: 0, or -1.
[[nodiscard]] int ndx_unlock_bytes(NdxFile* f, int offset, int n);
// Whether no other open file holds the byte in a way that a shared request
// would wait for (no exclusive holder): true, or false (also when the
// question cannot be asked). Takes nothing.
bool ndx_byte_free_to_share(NdxFile* f, int offset);
