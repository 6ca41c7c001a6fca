// share.h - shared access: file I/O and one-byte locks, user slots and the
// update lock, access brackets with change detection, and record locks.
#pragma once

#include <cstdint>

#include "ndx.h"

namespace ndx {
// The engine-wide last I/O status: the result of each mark operation, node
// transfer, header read/store and write-bracket begin. Meaningful only right
// after the call that set it.
extern int g_last_io_status;
// Every failed file transfer, seek, sync or commit (and every failed journal
// step) is counted here, and the first status since g_io_first_failure was
// last reset to 0 is kept, so that the end of a write bracket can tell that
// something in its middle failed although the caller went on.
extern unsigned long g_io_failures;
extern int g_io_first_failure;
void note_io_failure(int status);
}  // namespace ndx

// ---- File I/O and byte locks (file_io.cc) ------------------------------------
// Every byte the engine reads or writes and every lock it takes passes here.

// Creates a new file (never over an existing one). Sets dos_handle; returns it
// or -1.
int ndx_file_create(NdxFile* f, const char* path);
// Opens an existing file with the sharing mode of open_mode ('E' deny all, 'D'
// deny writers, else deny none), read/write when access is 2. Sets dos_handle;
// returns it or -1.
int ndx_file_open(NdxFile* f, const char* path, int access);
[[nodiscard]] int ndx_file_close(NdxFile* f);
bool ndx_file_remove(const char* path);
// Position block * size + offset (block + offset when size is 0), 64-bit.
// 0 or NDX_SEEK_ERROR. Only remembered; the next transfer uses it.
[[nodiscard]] int ndx_file_seek(NdxFile* f, std::int64_t block, int size, std::int64_t offset);
// 0 when exactly n bytes came; NDX_READ_ERROR otherwise.
[[nodiscard]] int ndx_file_read(NdxFile* f, void* buffer, int n);
// 0; NDX_DISK_FULL for a short write or no space; NDX_IO_ERROR otherwise.
[[nodiscard]] int ndx_file_write(NdxFile* f, const void* buffer, int n);
// 0, or NDX_IO_ERROR when the system could not make the data durable.
[[nodiscard]] int ndx_file_sync(NdxFile* f);
// Makes the file's data and length durable: the platform's commit, or, when it
// has none, the reopen protocol (reopen mark, drop cache, close and reopen,
// clear the mark, take the slot and update lock back).
[[nodiscard]] int ndx_file_commit(NdxFile* f);
// One attempt: 0 granted, -1 refused (held, or no locking support).
[[nodiscard]] int ndx_lock_byte(NdxFile* f, int offset);
[[nodiscard]] int ndx_unlock_byte(NdxFile* f, int offset);
// Waits until granted: 0, or -1 when the system has no locking support.
[[nodiscard]] int ndx_wait_lock_byte(NdxFile* f, int offset);
// 'L' when the byte cannot be locked now (this handle's own locks included).
char ndx_byte_in_use(NdxFile* f, int offset);

// ---- User slots and the update lock (slots.cc) ----------------------------------
[[nodiscard]] int ndx_take_user_slot(NdxFile* f);
int ndx_release_user_slot(NdxFile* f, int slot);
[[nodiscard]] int ndx_take_update_lock(NdxFile* f);
int ndx_release_update_lock(NdxFile* f);
// 0 held by someone, -1 free (no -3 check: internal callers have an open handle).
int ndx_slot_in_use(NdxFile* f, int slot);

// ---- Access brackets (bracket.cc) --------------------------------------------
[[nodiscard]] int ndx_begin_read(NdxFile* f);
int ndx_end_read(NdxFile* f);
[[nodiscard]] int ndx_begin_write(NdxFile* f);
int ndx_end_write(NdxFile* f);
[[nodiscard]] int ndx_begin_open(NdxFile* f);
int ndx_end_open(NdxFile* f);
[[nodiscard]] int ndx_check_changed(NdxFile* f);
int ndx_poll_changed(NdxFile* f);
int ndx_write_back(NdxFile* f);
[[nodiscard]] int ndx_check_update_mark(NdxFile* f);
[[nodiscard]] int ndx_set_update_mark(NdxFile* f);
[[nodiscard]] int ndx_clear_update_mark(NdxFile* f);
[[nodiscard]] int ndx_set_reopen_mark(NdxFile* f, std::uint16_t value);
[[nodiscard]] int ndx_wait_reopen_mark(NdxFile* f);
bool ndx_is_exclusive(const NdxFile* f);

// ---- Record locks (reclock.cc) ---------------------------------------------------
// 0 when the index's entry_lock_state is 'U'; otherwise releases the lock.
int ndx_unlock_current_if_held(NdxFile* f, int index);
