// open.cc - open, create, close and flush.
//
// Open binds a handle to an existing file: sharing mode, update lock, reopen
// mark, header, user slot, purge of the slot's stale record locks, the
// update-in-progress mark and the caller's index definitions. Create builds a
// new file exclusively (4096 bytes: header block, an empty root leaf, two spare
// nodes), closes it and opens it like open. Close writes everything back and
// gives up locks, file and cursors; a close whose write-back failed leaves the
// handle open so that it can be called again, one whose system close failed
// leaves it closed. An open that fails writes nothing to the file.
#include <cstring>

#include "api/api.h"
#include "io/io.h"
#include "io/platform.h"
#include "journal/journal.h"
#include "node/alloc.h"
#include "node/cache.h"
#include "node/cursor.h"
#include "node/header.h"
#include "node/node.h"
#include "share/share.h"

using namespace ndx;

namespace {

bool copy_path(NdxFile* f, const char* path) {
    if (path == nullptr) return false;
    std::size_t len = std::strlen(path);
    if (len == 0 || len >= sizeof f->path) return false;
    std::memcpy(f->path, path, len + 1);
    return true;
}

// Puts every field that lives only while the file is open into its initial state.
void reset_runtime(NdxFile* f) {
    f->io_status = 0;
    f->deferred_status = 0;
    f->hold_locks = 0;
    f->read_depth = 0;
    f->write_depth = 0;
    f->file_grew = 0;
    f->change_count = 0;
    f->update_lock_state = 'U';
    f->mark_tried = 0;
    f->mark_set = 0;
    f->header_dirty = 0;
    f->search_override = 0;
    f->work_tree = 0;
    f->user_slot = -1;
    f->descent_index = -1;
    f->drop_fail_node = -1;
    f->drop_fail_code = 0;
    f->file_pos = 0;
    f->current_key[0] = 0;
    for (auto& s : f->segments) s = nullptr;
    ndx_init_cursors(f);
}

// Gives up the file after a failed open without writing anything.
void abandon(NdxFile* f) {
    ndx_journal_detach(f, false);
    ndx_cache_forget_file(f);
    (void)ndx_file_close(f);
    f->dos_handle = -1;
    ndx_free_cursors(f);
    ndx_stamp_handle(f, 'C');
}

// Ends an open that failed after it had taken its slot: nothing it changed in
// memory reaches the file (a close would write the header back with the change
// counter raised), and closing the descriptor gives up the slot and every lock.
int16_t give_up(NdxFile* f, int code) {
    f->header_dirty = 0;
    f->write_depth = 0;
    f->read_depth = 0;
    f->update_lock_state = 'U';
    abandon(f);
    return ndx_store_status(f, code);
}

// Removes the file unless someone has it open: a probe that denies every
// other opener is let in only when nobody has it, and while the probe holds
// it nobody else gets in before the name is gone.
void remove_unless_opened(const char* path) {
    int probe = platform().open(path, false, Share::deny_read_write);
    if (probe < 0) return;
    (void)ndx_file_remove(path);
    (void)platform().close(probe);
}

// Reads the header into the handle and takes a user slot. *header_status is
// the header read's own result (0 when the header was read and valid), which
// a failed open leaves in io_status.
int read_and_load_header(NdxFile* f, int* header_status) {
    NdxHeader h;
    int r = ndx_read_header(f, &h);
    *header_status = r;
    if (r != 0) return r;
    ndx_load_header(f, &h);
    // A valid file never holds 0 in its change counter; every bracket of a
    // shared handle would fail on it, close included.
    if (f->change_count == 0) return NDX_IO_ERROR;
    return ndx_take_user_slot(f);
}

}  // namespace

extern "C" int16_t ndx_open(NdxFile* f, const char* path, char mode, int access,
                            const NdxIndexSpec* defs) {
    if (f == nullptr) return NDX_NOT_OPEN;
    ndx_stamp_handle(f, 'C');
    f->dos_handle = -1;
    if (!copy_path(f, path)) return ndx_store_status(f, NDX_NOT_FOUND);
    f->io_status = 0;
    f->system_error = 0;
    f->open_mode = mode;
    int r = ndx_cache_init(f);
    if (r != 0) return static_cast<int16_t>(r);

    if (ndx_file_open(f, f->path, access) < 0 && mode != 'E') {
        f->open_mode = 'E';
        (void)ndx_file_open(f, f->path, access);
    }
    if (f->dos_handle < 0) return ndx_store_status(f, NDX_NOT_FOUND);
    ndx_stamp_handle(f, 'O');
    reset_runtime(f);
    f->access = static_cast<unsigned char>(access);
    ndx_journal_attach(f);

    r = ndx_begin_open(f);
    if (r == NDX_LOCK_BUSY) {
        // The update lock stayed held beyond the bound of ndx_set_lock_wait.
        abandon(f);
        return ndx_store_status(f, NDX_LOCK_BUSY);
    }
    if (r != 0) {
        // No locking support: go on as an exclusive opener.
        (void)ndx_file_close(f);
        ndx_stamp_handle(f, 'C');
        f->open_mode = 'E';
        if (ndx_file_open(f, f->path, access) < 0) return NDX_FILE_IN_USE;
        ndx_stamp_handle(f, 'O');
        (void)ndx_begin_open(f);
    }

    r = ndx_wait_reopen_mark(f);
    if (r == 0) {
        // A journal left by a writer that died is rolled back before anything
        // of the file is read.
        bool recovered = false;
        r = ndx_journal_recover(f, NDX_RECOVER_ALWAYS, &recovered);
    }
    if (r != 0) {
        (void)ndx_end_open(f);
        abandon(f);
        return ndx_store_status(f, r);
    }
    int header_status = 0;
    r = read_and_load_header(f, &header_status);
    if (r != 0) {
        // The end of the bracket writes back and so clears io_status.
        (void)ndx_end_open(f);
        f->io_status = static_cast<std::int16_t>(header_status);
        abandon(f);
        return ndx_store_status(f, r);
    }
    f->write_mode = ndx_is_exclusive(f) ? NDX_WRITE_THROUGH : NDX_WRITE_HEADER;
    f->search_override = 0;

    if (f->access != 1 && !ndx_is_exclusive(f)) {
        // A half-written update must be refused before the purge writes anything.
        r = ndx_check_update_mark(f);
        if (r != 0) {
            (void)ndx_end_open(f);
            abandon(f);
            return ndx_store_status(f, r);
        }
    }
    r = f->access != 1 ? ndx_purge_my_locks(f) : 0;
    if (r != 0) return give_up(f, r);
    r = ndx_end_open(f);
    if (r != 0) return give_up(f, r);

    r = ndx_check_update_mark(f);
    if (r != 0) {
        abandon(f);
        return ndx_store_status(f, r);
    }
    r = ndx_defs_at_open(f, defs);
    if (r != 0) return give_up(f, r);
    return ndx_store_status(f, NDX_OK);
}

extern "C" int16_t ndx_open_exclusive(NdxFile* f, const char* path) {
    return ndx_open(f, path, 'E', 2, nullptr);
}

extern "C" int16_t ndx_create(NdxFile* f, const char* path, char mode, int byte_order,
                              const NdxIndexSpec* defs) {
    if (f == nullptr) return NDX_NOT_OPEN;
    unsigned char mark[4];
    switch (byte_order) {
        case 3: byte_order = kMachineLittle ? 1 : 2; break;  // the machine's order
        case 1: case 2: break;
        default: return NDX_BAD_BYTE_ORDER;
    }
    switch (byte_order) {
        case 1: mark[0] = 1; mark[1] = mark[2] = mark[3] = 0; break;
        case 2: mark[0] = mark[1] = mark[2] = 0; mark[3] = 1; break;
        default: return NDX_BAD_BYTE_ORDER;
    }
    f->dos_handle = -1;
    if (!copy_path(f, path)) return NDX_NOT_FOUND;
    reset_runtime(f);
    f->system_error = 0;
    f->open_mode = 'E';
    f->access = 2;
    int r = ndx_cache_init(f);
    if (r != 0) return static_cast<int16_t>(r);

    int probe = platform().open(f->path, false, Share::deny_none);
    if (probe >= 0) {
        (void)platform().close(probe);
        return NDX_FILE_EXISTS;
    }
    ndx_journal_remove_leftover(f->path);
    if (ndx_file_create(f, f->path) < 0) return NDX_NOT_FOUND;
    f->change_count = 1;

    auto fail = [f](int code) {
        ndx_cache_forget_file(f);
        (void)ndx_file_close(f);
        f->dos_handle = -1;
        (void)ndx_file_remove(f->path);
        return ndx_store_status(f, code);
    };

    NdxHeader h;
    ndx_initial_header(&h, mark);
    r = ndx_defs_at_create(defs, &h);
    if (r != 0) return fail(r);

    unsigned char zeros[kBlockSize] = {};
    r = ndx_file_seek(f, 0, 0, 0);
    if (r == 0) r = ndx_file_write(f, zeros, kBlockSize);
    if (r == 0) r = ndx_store_header(f, &h);
    if (r != 0) {
        f->io_status = static_cast<std::int16_t>(r);
        return fail(NDX_IO_ERROR);
    }
    ndx_load_header(f, &h);
    f->write_mode = NDX_WRITE_LAZY;
    NdxNodeWork& w = ndx_node_work();
    if (ndx_reserve_nodes(f, w) != 0) return fail(NDX_DISK_FULL);
    ndx_init_node(w.blank);
    r = ndx_write_node(f, w.blank, 0);
    if (r != 0) {
        f->io_status = static_cast<std::int16_t>(r);
        return fail(NDX_IO_ERROR);
    }
    ndx_stamp_handle(f, 'O');
    f->header_dirty = 1;
    r = ndx_close(f);
    if (r != 0) {
        ndx_free_cursors(f);
        ndx_stamp_handle(f, 'C');
        return fail(r);
    }
    r = ndx_open(f, path, mode, 2, defs);
    if (r != 0) {
        // Between the close above and this open another program may have
        // opened the new file; it is removed only while nobody has it open.
        const int why = f->system_error;
        remove_unless_opened(path);
        f->system_error = why;
        return static_cast<int16_t>(r);
    }
    return NDX_OK;
}

extern "C" int16_t ndx_create_exclusive(NdxFile* f, const char* path) {
    return ndx_create(f, path, 'E', 1, nullptr);
}

namespace {

// The close of a handle whose journal cannot be made (a folder this user may
// not write): nothing can be written, so nothing is. What the handle changed
// and has not written yet (changed cached nodes, a changed header, entry
// locks in the file) is lost, and the close says so (-4, the system's reason
// in system_error); a handle that changed nothing closes with 0. Either way
// the handle is released: its cached nodes, user slot, locks and descriptor.
int16_t close_unjournaled(NdxFile* f) {
    const int why = f->system_error;
    bool lost = ndx_cache_has_dirty_of(f) || f->header_dirty != 0;
    if (!ndx_is_exclusive(f)) {
        for (int i = 1; i <= NDX_MAX_INDEX; ++i) lost = lost || f->entry_lock_state[i - 1] == 'L';
    }
    ndx_cache_forget_file(f);
    f->header_dirty = 0;
    (void)ndx_release_user_slot(f, f->user_slot);
    ndx_journal_detach(f, false);
    const int closed = ndx_file_close(f);
    ndx_stamp_handle(f, 'C');
    ndx_free_cursors(f);
    if (lost) {
        f->io_status = NDX_IO_ERROR;
        f->system_error = why;
        return ndx_store_status(f, NDX_IO_ERROR);
    }
    return ndx_store_status(f, closed != 0 ? NDX_NOT_FOUND : NDX_OK);
}

}  // namespace

extern "C" int16_t ndx_close(NdxFile* f) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    // The close's own bracket takes the update lock again.
    if (ndx_holding(f)) (void)ndx_hold_end(f);
    const bool read_only = f->access == 1;
    if (!read_only && ndx_journal_ready(f) != 0) return close_unjournaled(f);
    Bracket bracket(f, read_only ? Bracket::read : Bracket::write);
    int r = bracket.begun();
    if (r != 0) return static_cast<int16_t>(r);
    // Close syncs what the handle changed. A shared handle in write mode 0
    // has written every change of its own by the end of its call, so when
    // nothing was written since the last sync (the rollback of a dead
    // writer's change by the bracket's start included) the close's only
    // change is its raised counter: it is written, not synced. A crash that
    // loses it loses nothing, since nobody is left holding nodes cached under
    // the old one.
    const bool sync = ndx_is_exclusive(f) || f->write_mode != NDX_WRITE_LAZY || ndx_file_written_since_sync(f);
    // A write-back that fails leaves the handle open for another close.
    auto write_back_failed = [f, &bracket](int status) {
        (void)bracket.end();
        f->io_status = static_cast<std::int16_t>(status);
        return ndx_store_status(f, NDX_IO_ERROR);
    };
    if (!read_only) {
        for (int i = 1; i <= NDX_MAX_INDEX; ++i) {
            if (f->cursor[i - 1] != nullptr) (void)ndx_unlock_current_if_held(f, i);
        }
        f->io_status = 0;
        if (f->header_dirty && (r = ndx_write_header(f)) != 0) return write_back_failed(r);
        if ((r = ndx_cache_journal_dirty(f)) != 0) return write_back_failed(r);
    }
    if ((r = ndx_cache_drop_file(f, sync)) != 0) return write_back_failed(r);
    if (!read_only) ndx_journal_end_at_bracket(f, true);
    r = bracket.end();
    if (r != 0) return static_cast<int16_t>(r);
    (void)ndx_release_user_slot(f, f->user_slot);
    ndx_journal_detach(f, false);
    // From here on the handle is closed whatever close(2) answers: the
    // descriptor is gone, and a retry could only close a descriptor that a
    // later open was given.
    r = ndx_file_close(f);
    ndx_stamp_handle(f, 'C');
    ndx_free_cursors(f);
    if (r != 0) return ndx_store_status(f, NDX_NOT_FOUND);
    return NDX_OK;
}

extern "C" int16_t ndx_flush(NdxFile* f) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    // A shared handle is written back at the end of every bracket; a read-only
    // one never has anything to write.
    if (!ndx_is_exclusive(f) || f->access == 1) return NDX_OK;
    // Without a journal nothing can be written: only a handle that holds
    // nothing unwritten has flushed.
    if (ndx_journal_ready(f) != 0)
        return ndx_store_status(f, ndx_cache_has_dirty_of(f) || f->header_dirty ? NDX_IO_ERROR : NDX_OK);
    f->io_status = 0;
    Bracket bracket(f, Bracket::write);
    int r = bracket.begun();
    if (r != 0) return static_cast<int16_t>(r);
    r = ndx_cache_journal_dirty(f);
    if (r == 0 && f->header_dirty) r = ndx_write_header(f);
    if (r == 0) r = ndx_cache_flush_file(f);
    if (r == 0 && f->file_grew) {
        r = ndx_file_commit(f);
        f->file_grew = 0;
    }
    ndx_journal_end_at_bracket(f, false);
    r = bracket.finish(r);
    return ndx_store_status(f, r);
}

extern "C" int ndx_unapplied_journal(const NdxFile* file) {
    if (file == nullptr || ndx_handle_state(file) != 'O') return NDX_NOT_OPEN;
    return ndx_journal_set_aside(file) ? 1 : 0;
}
