// bracket.cc - access brackets, change detection, write-back and the wait for
// the reopen mark.
//
// Every operation that touches the tree runs inside a bracket; brackets nest
// and only the outermost level does real work. Invariants:
//  1. A shared handle holds the update lock exactly while read_depth or
//     write_depth is above 0 (the open bracket counts as a write level):
//     exclusively ('L') from the begin of a write level, or of a hold on a
//     handle that may write, to the end of the outermost level; shared ('S')
//     while only read levels are open. A shared lock never writes: a read
//     bracket that finds something to write at its begin (a journal that may
//     be hot), and a write bracket begun inside a read bracket, give the
//     shared lock back, wait for it exclusively and look at the file again.
//  2. Every successful begin is matched by one end; a failed begin leaves the
//     depths and the locks as they were.
//  3. The change counter is raised once per outermost write bracket.
//  4. Cached nodes of a shared handle are trusted only under the update lock
//     after the counter was compared (ndx_check_changed), or after a poll.
//  5. The update-in-progress mark, once laid in write mode 4, stays on disk
//     until the end of the outermost write bracket has written everything.
//  6. A hold (ndx_hold_begin) is a read level of its own, marked by the top
//     bit of read_depth: while it is set the update lock stays held between
//     calls, and each call's bracket is still outermost for its statuses
//     (deferred_status is cleared at its begin and reported at its end). A
//     read-only handle holds it shared; a handle that may write holds it
//     exclusively, so that no change inside the hold ever gives the lock back.
#include <chrono>
#include <thread>

#include "io/check.h"
#include "io/io.h"
#include "journal/journal.h"
#include "node/cache.h"
#include "node/cursor.h"
#include "node/header.h"
#include "share/share.h"

using namespace ndx;

namespace {

constexpr std::uint8_t kHeld = 0x80;       // read_depth: a hold is open
constexpr std::uint8_t kDepthMask = 0x7F;  // read_depth: read brackets

int read_levels(const NdxFile* f) { return f->read_depth & kDepthMask; }

// No bracket of a call is open: the update lock may go (unless a hold keeps it).
bool outside_brackets(const NdxFile* f) { return read_levels(f) == 0 && f->write_depth == 0; }

int reload_header(NdxFile* f) {
    NdxHeader h;
    int r = ndx_read_header(f, &h);
    if (r == 0) ndx_load_header(f, &h);
    return r;
}

// The handle's view after the file changed under it (a rollback): nothing
// cached of the file is trusted, the header is read again.
void forget_and_reload(NdxFile* f) {
    ndx_cache_forget_file(f);
    (void)reload_header(f);
    f->file_grew = 0;
    f->mark_tried = 0;
    f->mark_set = 0;
    ndx_cursors_resync_all(f, false);
}

// Rolls back a journal that a dead writer left (or this handle's own, after
// its undo failed), at the start of an outermost bracket.
int recover(NdxFile* f) {
    bool recovered = false;
    int r = ndx_journal_recover(f, 0, &recovered);
    if (recovered && ndx_is_exclusive(f)) forget_and_reload(f);
    else if (recovered) ndx_cache_forget_file(f);  // ndx_check_changed reloads
    return r;
}

// The end of a transaction's last bracket. status: what the bracket's own
// steps gave. A failure anywhere since the bracket began undoes the whole
// transaction: originals back, appended blocks cut, the handle's cached nodes
// dropped and the header read again; the first failure is returned. Otherwise,
// when commits, the journal is invalidated.
int finish(NdxFile* f, int status, bool commits) {
    int failure = status != 0 ? status : ndx_journal_bracket_failure(f);
    if (failure == 0 && commits) failure = ndx_journal_commit(f);
    if (failure == 0) return NDX_OK;
    if (!ndx_is_exclusive(f) && f->update_lock_state != 'L') {
        // The reopen of an emulated commit did not get the update lock back:
        // neither the file nor the journal may be touched now. The journal is
        // left to the next holder of the update lock, this handle too: its
        // counter is forgotten, so its next bracket judges the journal.
        ndx_journal_abandon(f);
        ndx_cache_forget_file(f);
        f->change_count = 0;
        return failure;
    }
    if (ndx_journal_attached(f)) {
        (void)ndx_journal_rollback(f);
        forget_and_reload(f);
    }
    return failure;
}

// Whether nothing was overwritten in the file since this handle last looked:
// its change counter is the one this handle saw or wrote last. A writer puts
// the raised counter on file before it overwrites any node (node/node.cc
// ndx_raw_write_node), so even a writer that died in its transaction left the
// counter changed if it changed anything; then, and when this handle's own
// undo failed, the journal is judged.
bool unchanged_since_last_look(NdxFile* f) {
    return f->change_count != 0 && !f->header_dirty && !ndx_journal_owes_recovery(f) &&
           ndx_read_change_count(f) == f->change_count;
}

// Turns a reader's shared update lock into a writer's: given back, then
// waited for exclusively (two readers turning theirs in place would wait for
// each other). Whatever was read before may have changed in between; the
// caller looks at the file again. When the exclusive lock is not granted the
// shared one is taken back if it can be, and the failure is also noted for the
// end of the outermost bracket.
int upgrade(NdxFile* f) {
    if (f->update_lock_state != 'S') return NDX_OK;
    if (ndx_take_update_lock(f) == 0) return NDX_OK;
    if (f->update_lock_state == 'U') (void)ndx_take_read_lock(f);
    f->deferred_status = NDX_LOCK_BUSY;
    return NDX_LOCK_BUSY;
}

// The start of an outermost bracket of a shared handle that just took the
// update lock (either way): a journal that a dead writer left is rolled back,
// and the header and counter are read again. Under a shared lock only reads
// are made: when the journal may need its judgement, the lock is taken
// exclusively first.
int look_at_file(NdxFile* f) {
    int r = NDX_OK;
    if (f->update_lock_state != 'S') {
        r = recover(f);
    } else if (ndx_journal_may_be_hot(f)) {
        r = upgrade(f);
        if (r == 0) r = recover(f);
    }
    return r == 0 ? ndx_check_changed(f) : r;
}

// ndx_begin_read, with the update lock taken shared or exclusively when it is
// not held.
int begin_read_as(NdxFile* f, bool shared) {
    int r = ndx_cache_init(f);
    if (r != 0) return r;
    if (ndx_is_exclusive(f))
        return f->read_depth == 0 && f->write_depth == 0 && ndx_journal_owes_recovery(f) ? recover(f) : NDX_OK;
    if (read_levels(f) == kDepthMask) return NDX_LOCK_BUSY;  // nested beyond any real use
    if (read_levels(f) == 0) f->deferred_status = 0;
    if (f->update_lock_state == 'U') {
        if ((shared ? ndx_take_read_lock(f) : ndx_take_update_lock(f)) != 0) return NDX_LOCK_BUSY;
        // A reader that finds the file as it left it needs neither the
        // journal's judgement nor a fresh header.
        if (unchanged_since_last_look(f)) {
            ++f->read_depth;
            return NDX_OK;
        }
        r = look_at_file(f);
        if (r != 0) {
            (void)ndx_release_update_lock(f);
            return r;
        }
    }
    ++f->read_depth;
    return NDX_OK;
}

int end_read(NdxFile* f) {
    if (ndx_is_exclusive(f)) return NDX_OK;
    if (read_levels(f) > 0) --f->read_depth;
    if (!outside_brackets(f)) return NDX_OK;
    int r = (f->read_depth & kHeld) != 0 ? NDX_OK : ndx_release_update_lock(f);
    return f->deferred_status != 0 ? f->deferred_status : r;
}

int hold_begin(NdxFile* f) {
    if (ndx_is_exclusive(f)) return NDX_OK;
    if ((f->read_depth & kHeld) != 0) return NDX_LOCKED_BY_ME;
    int r = begin_read_as(f, f->access == 1);
    if (r != 0) return r;
    // The read level just begun becomes the hold.
    f->read_depth = static_cast<std::uint8_t>((f->read_depth - 1) | kHeld);
    return NDX_OK;
}

int hold_end(NdxFile* f) {
    if (ndx_is_exclusive(f)) return NDX_OK;
    if ((f->read_depth & kHeld) == 0) return NDX_NOT_LOCKED;
    f->read_depth = static_cast<std::uint8_t>(f->read_depth & kDepthMask);
    f->deferred_status = 0;
    return outside_brackets(f) ? ndx_release_update_lock(f) : NDX_OK;
}

int begin_write(NdxFile* f) {
    int r = ndx_cache_init(f);
    if (r != 0) return r;
    if (f->write_depth == 0) f->deferred_status = 0;
    bool took_lock = false;
    bool looked_now = false;  // the journal was judged under this bracket's exclusive lock
    if (!ndx_is_exclusive(f) && f->update_lock_state != 'L') {
        // From nothing, or from a reader's shared lock (a change inside a read
        // bracket): the file is looked at again either way.
        took_lock = f->update_lock_state == 'U';
        looked_now = true;
        if ((took_lock ? ndx_take_update_lock(f) : upgrade(f)) != 0) return NDX_LOCK_BUSY;
        r = look_at_file(f);
    } else if (ndx_is_exclusive(f) && f->write_depth == 0) {
        r = recover(f);
        // In write mode 0 the change stays in the cache until a flush or the
        // close: one that could not be journaled then is refused now, before
        // anything of it is made.
        if (r == 0 && f->write_mode == NDX_WRITE_LAZY && (r = ndx_journal_ready(f)) != 0) return r;
    }
    if (r == 0 && f->write_depth == 0) ndx_journal_bracket_begin(f, looked_now);
    if (r == 0 && f->write_depth == 0 && f->write_mode == NDX_WRITE_MARKED) {
        f->mark_tried = 0;
        f->mark_set = 0;
        r = ndx_check_update_mark(f);
    }
    if (f->write_depth == 0) {
        f->change_count += 1;
        f->header_dirty = 1;
    }
    if (r == 0) {
        ++f->write_depth;
    } else if (took_lock) {
        (void)ndx_release_update_lock(f);
    }
    return r;
}

int end_write(NdxFile* f) {
    std::int16_t remembered = f->last_status;
    int r = 0;
    if (f->write_depth == 1) {
        // A transaction ends here on a shared handle and, in write modes 1..4,
        // on an exclusive one: everything is written back and committed.
        const bool commits = !ndx_is_exclusive(f) || f->write_mode != 0 || ndx_journal_ends_here(f);
        if (f->write_mode == NDX_WRITE_MARKED || !ndx_is_exclusive(f) ||
            (f->write_mode > 0 && ndx_journal_attached(f))) {
            r = ndx_write_back(f);
        } else if (f->write_mode > 0) {
            r = ndx_file_sync(f);
        }
        if (f->file_grew && f->write_mode != 0 && r == 0) {
            r = ndx_file_commit(f);
            f->file_grew = 0;
        }
        if (r == 0 && f->mark_set) {
            r = ndx_clear_update_mark(f);
            f->mark_tried = 0;
        }
        r = finish(f, r, commits);
        if (!ndx_is_exclusive(f) && f->read_depth == 0) {  // neither a read level nor a hold
            int u = ndx_release_update_lock(f);
            if (r == 0) r = u;
        }
        if (f->deferred_status != 0) r = f->deferred_status;
    }
    if (f->write_depth > 0) --f->write_depth;
    f->last_status = remembered;
    return r;
}

int begin_open(NdxFile* f) {
    ++f->write_depth;
    f->mark_tried = 0;
    f->mark_set = 0;
    ndx_journal_bracket_begin(f);
    if (ndx_is_exclusive(f)) return NDX_OK;
    f->deferred_status = 0;
    int r = ndx_take_update_lock(f);
    if (r != 0) --f->write_depth;
    return r;
}

int end_open(NdxFile* f) {
    if (f->write_depth > 0) --f->write_depth;
    if (ndx_is_exclusive(f)) {
        int s = ndx_journal_attached(f) && f->header_dirty ? ndx_write_back(f) : ndx_file_sync(f);
        return finish(f, s, true);
    }
    int w = finish(f, ndx_write_back(f), true);
    int r = ndx_release_update_lock(f);
    if (f->deferred_status != 0) return f->deferred_status;
    return w != 0 ? w : r;
}

// ---- Checks of invariants 1, 2 and 6 (where checks are on: io/check.h) -------

// A handle's depths and lock before a bracket call.
struct Levels {
    std::uint8_t read_depth;
    std::uint8_t write_depth;
    char lock;
};

Levels levels_of(const NdxFile* f) { return {f->read_depth, f->write_depth, f->update_lock_state}; }

// After a begin: one that failed left the depths as they were (invariant 2;
// the lock may have been given up, or kept exclusive, on the way out), one
// that succeeded left a shared handle holding the update lock, exclusively for
// a write level (invariant 1).
int checked_begin(const NdxFile* f, const Levels& before, int r) {
    if (r != 0) {
        NDX_CHECK(f->read_depth == before.read_depth && f->write_depth == before.write_depth,
                  "bracket invariant 2: a begin that failed changed the depths");
    } else if (!ndx_is_exclusive(f)) {
        NDX_CHECK(f->update_lock_state == 'L' || f->update_lock_state == 'S',
                  "bracket invariant 1: a bracket began without the update lock");
        NDX_CHECK(f->write_depth == 0 || f->update_lock_state == 'L',
                  "bracket invariant 1: a write bracket began under a shared update lock");
    }
    return r;
}

// After an end that succeeded: a shared handle holds the update lock no longer
// once no level is open, and still exclusively while a write level is
// (invariant 1).
int checked_end(const NdxFile* f, int r) {
    if (r == 0 && !ndx_is_exclusive(f)) {
        NDX_CHECK(f->read_depth != 0 || f->write_depth != 0 || f->update_lock_state == 'U',
                  "bracket invariant 1: the update lock is held after the last bracket ended");
        NDX_CHECK(f->write_depth == 0 || f->update_lock_state == 'L',
                  "bracket invariant 1: a write bracket is open without the exclusive update lock");
    }
    return r;
}

}  // namespace

int ndx_rollback_pending(NdxFile* f) {
    if (!ndx_is_exclusive(f) || f->access == 1) return NDX_OK;
    int r = ndx_journal_attached(f) ? ndx_journal_rollback(f) : NDX_OK;
    // The handle's cached changes are dropped whether or not the file could
    // be restored: a failed restore leaves the journal owed, and the next
    // bracket rolls the file back before it reads.
    ndx_cache_forget_file(f);
    const int h = reload_header(f);
    f->file_grew = 0;
    f->mark_tried = 0;
    f->mark_set = 0;
    ndx_cursors_resync_all(f, false);
    if (r == 0 && h != 0 && !ndx_journal_owes_recovery(f)) r = h;
    return r;
}

// The brackets: each checks the invariants it may have changed (the checks
// compile to nothing where they are off).
int ndx_begin_read(NdxFile* f) {
    const Levels before = levels_of(f);
    return checked_begin(f, before, begin_read_as(f, true));
}

int ndx_end_read(NdxFile* f) {
    NDX_CHECK(ndx_is_exclusive(f) || read_levels(f) > 0, "bracket invariant 2: a read bracket ends that did not begin");
    return checked_end(f, end_read(f));
}

int ndx_hold_begin(NdxFile* f) {
    const Levels before = levels_of(f);
    const int r = checked_begin(f, before, hold_begin(f));
    NDX_CHECK(r != 0 || ndx_is_exclusive(f) || before.lock != 'U' || f->access == 1 || f->update_lock_state == 'L',
              "bracket invariant 6: a hold of a handle that may write holds the update lock shared");
    return r;
}

int ndx_hold_end(NdxFile* f) { return checked_end(f, hold_end(f)); }

bool ndx_holding(const NdxFile* f) { return (f->read_depth & kHeld) != 0; }

int ndx_begin_write(NdxFile* f) {
    const Levels before = levels_of(f);
    return checked_begin(f, before, begin_write(f));
}

int ndx_end_write(NdxFile* f) {
    NDX_CHECK(f->write_depth > 0, "bracket invariant 2: a write bracket ends that did not begin");
    return checked_end(f, end_write(f));
}

int ndx_begin_open(NdxFile* f) {
    const Levels before = levels_of(f);
    return checked_begin(f, before, begin_open(f));
}

int ndx_end_open(NdxFile* f) {
    NDX_CHECK(f->write_depth > 0, "bracket invariant 2: the bracket of an open ends that did not begin");
    return checked_end(f, end_open(f));
}

int ndx_write_back(NdxFile* f) {
    f->io_status = 0;
    int r = ndx_cache_journal_dirty(f);
    if (r == 0 && f->header_dirty) r = ndx_write_header(f);
    // After a failure the transaction is undone: nothing more is written.
    if (r == 0) r = ndx_cache_flush_file(f);
    return ndx_store_status(f, r);
}

int ndx_check_changed(NdxFile* f) {
    std::uint32_t value = ndx_read_change_count(f);
    if (value == 0) return NDX_IO_ERROR;
    // Every change of the header raises the counter, so an unchanged counter
    // leaves the header this handle holds as it is on disk, unless its own
    // last write of the header failed.
    if (value == f->change_count) return f->header_dirty ? reload_header(f) : NDX_OK;
    ndx_cache_forget_file(f);
    int r = reload_header(f);
    f->change_count = value;
    ndx_cursors_resync_all(f, false);
    return r;
}

// A committer that reopens the file sets the reopen mark, and needs the update
// lock back before it clears the mark. So the waiting opener lets the update
// lock go between its polls; a mark still set after about two seconds is taken
// to belong to a committer that died, and is cleared.
int ndx_wait_reopen_mark(NdxFile* f) {
    if (ndx_is_exclusive(f)) return NDX_OK;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(2);
    for (;;) {
        std::uint16_t v = 0;
        int r = ndx_read_mark(f, kReopenMarkOffset, &v);
        if (r != 0) return r;
        if (v != kMarkValue) return NDX_OK;
        if (clock::now() >= deadline) break;
        (void)ndx_release_update_lock(f);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        r = ndx_take_update_lock(f);
        if (r != 0) return NDX_LOCK_BUSY;
    }
    // The committer's journal, if it left one, is judged first: rolled back
    // when its transaction had not ended.
    bool recovered = false;
    int r = ndx_journal_recover(f, NDX_RECOVER_ALWAYS | NDX_RECOVER_PAST_REOPEN_MARK, &recovered);
    if (r != 0) return r;
    // A read-only opener cannot clear the mark; it goes on without it.
    if (f->access == 1) return NDX_OK;
    return ndx_write_mark(f, kReopenMarkOffset, 0);
}
