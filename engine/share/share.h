// share.h - the multi-user protocol: access brackets with change detection and
// write-back, user slots and the update lock, the commit by reopening, and the
// record locks kept as entries of index 20.
//
// This layer is where other processes exist. It may use io/, key/, journal/,
// node/ and tree/: the brackets roll back a hot journal, begin, commit or undo
// the transaction of a write bracket, drop a file's cached nodes and mark its
// cursors when the change counter moved, and record locks are added, found
// and removed through the tree's own work functions. The public operations of
// api/ run their work inside a Bracket.
#pragma once

#include <cstdint>

#include "ndx.h"
#include "node/node.h"

// ---- User slots and the update lock (slots.cc) ----------------------------------
[[nodiscard]] int ndx_take_user_slot(NdxFile* f);
int ndx_release_user_slot(NdxFile* f, int slot);
// The update lock as a writer takes it: exclusively, through the turnstile;
// a reader's shared lock is given back first. Sets update_lock_state 'L'. 0,
// -1, or NDX_LOCK_BUSY when the bound of ndx_set_lock_wait ran out (nothing
// held then).
[[nodiscard]] int ndx_take_update_lock(NdxFile* f);
// The update lock as a reader takes it: shared, behind any waiting writer.
// Sets update_lock_state 'S'; nothing to do when it holds the lock either way.
// 0, -1 or NDX_LOCK_BUSY, as above.
[[nodiscard]] int ndx_take_read_lock(NdxFile* f);
// Gives back the update lock as it is held (and the turnstile with a
// writer's). 0, or -1 with the state unchanged.
int ndx_release_update_lock(NdxFile* f);
// 0 held by someone, -1 free (no -3 check: internal callers have an open handle).
int ndx_slot_in_use(NdxFile* f, int slot);

// ---- Commit (commit.cc) -----------------------------------------------------------
// Makes the file's data and length durable: the platform's commit, or, when it
// has none, the reopen protocol (reopen mark, drop cache, close and reopen,
// clear the mark, take the slot and update lock back).
[[nodiscard]] int ndx_file_commit(NdxFile* f);

// ---- Access brackets (bracket.cc) --------------------------------------------
[[nodiscard]] int ndx_begin_read(NdxFile* f);
int ndx_end_read(NdxFile* f);
[[nodiscard]] int ndx_begin_write(NdxFile* f);
int ndx_end_write(NdxFile* f);
[[nodiscard]] int ndx_begin_open(NdxFile* f);
int ndx_end_open(NdxFile* f);
// A hold keeps a shared handle's update lock, and its view of the file, from
// ndx_hold_begin to ndx_hold_end across the calls in between. Begin: 0, -105
// when a hold is open, or the read bracket's failure (nothing held then). End:
// 0, -106 when none is open, or the release's failure. Exclusive handles: 0.
[[nodiscard]] int ndx_hold_begin(NdxFile* f);
int ndx_hold_end(NdxFile* f);
bool ndx_holding(const NdxFile* f);
[[nodiscard]] int ndx_check_changed(NdxFile* f);
int ndx_write_back(NdxFile* f);
[[nodiscard]] int ndx_wait_reopen_mark(NdxFile* f);
// Undoes the open transaction of an exclusive handle (write mode 0: every
// change since the open or the last flush): the journal's originals back in
// the file, blocks it grew by cut, the handle's cached nodes dropped and the
// header read again. Outside every bracket. 0 (also for a shared or read-only
// handle, whose calls each end their own change), or NDX_IO_ERROR when the
// file could not be restored: the journal is then owed, and the handle's next
// bracket rolls the file back first.
[[nodiscard]] int ndx_rollback_pending(NdxFile* f);

namespace ndx {

// One access bracket for the length of a scope: begun by the constructor,
// ended by end() or finish(), or by the destructor on a path that returns
// early. Brackets nest; only the outermost level locks, re-reads the header
// and writes back.
class Bracket {
public:
    enum Kind { read, write };
    Bracket(NdxFile* f, Kind kind)
        : f_(f), kind_(kind), begun_(kind == read ? ndx_begin_read(f) : ndx_begin_write(f)),
          open_(begun_ == 0) {}
    Bracket(const Bracket&) = delete;
    Bracket& operator=(const Bracket&) = delete;
    ~Bracket() {
        if (open_) (void)end();
    }
    // 0 when the bracket was begun; the begin's failure otherwise (nothing
    // then needs ending).
    int begun() const { return begun_; }
    // Ends the bracket; its status (0, or the write-back's or the lock's error).
    int end() {
        open_ = false;
        return kind_ == read ? ndx_end_read(f_) : ndx_end_write(f_);
    }
    // Ends the bracket: its error wins over result.
    int finish(int result) {
        int e = end();
        return e != 0 ? e : result;
    }

private:
    NdxFile* f_;
    Kind kind_;
    int begun_;
    bool open_;
};

}  // namespace ndx

// ---- Record operations in their own bracket (ops.cc) -------------------------------
// The operations that the record locks themselves need, each a whole body: the
// handle and index checks, its bracket, the release of the index's record lock
// before the cursor moves, the tree's work. Results in last_status.

struct NdxPlace;    // tree/tree.h
struct NdxRequest;  // tree/tree.h

// ndx_find's body for rq (its data and data_len: the buffer and its
// capacity): -3, -2, -102, then the find.
int ndx_find_in_bracket(NdxFile* f, const NdxRequest& rq);
// The insert driver's body by mode for rq: -3, -33, the write bracket, the
// request check, the lock release (not for INSERT_REWRITE), the insert; the
// record is sought at `at` first (a place noted by the caller's search in its
// bracket). The records it reads become the current entry (op_key, op_locator,
// op_data, op_data_len then name them, not the request).
int ndx_insert_in_bracket(NdxFile* f, int mode, const NdxRequest& rq, const NdxPlace* at = nullptr);
// The body of a step (ndx_last, ndx_next, ndx_prev, ndx_current) on index,
// into data up to capacity bytes: -3, -2, -102, -35, the release of the
// index's record lock when release_lock, then the tree's work.
using NdxStepWork = int (*)(NdxFile* f, NdxNodeWork& w, int index, unsigned char* data, int capacity);
int ndx_step_in_bracket(NdxFile* f, NdxStepWork work, int index, unsigned char* data, int capacity,
                        bool release_lock);
// ndx_current's body: the step without lock release.
int ndx_current_in_bracket(NdxFile* f, int index, unsigned char* data, int capacity);
// Deletes (index, key, locator) in a write bracket, after releasing the
// index's record lock; sought at `at` first, as above.
int ndx_delete_found_in_bracket(NdxFile* f, int index, const unsigned char* key, std::int32_t locator,
                                const NdxPlace* at = nullptr);
// ndx_delete_current's body: -3, -2, -33, -107 on a shared handle without the
// record lock (indexes 16, 18 and 20 excepted), -1 without a current entry.
int ndx_delete_current_in_bracket(NdxFile* f, int index);

// ---- Record locks (reclock.cc) ---------------------------------------------------
// 0 when the index's entry_lock_state is 'U'; otherwise releases the lock.
int ndx_unlock_current_if_held(NdxFile* f, int index);
// ndx_lock_current, ndx_unlock_current and ndx_test_current_lock after their
// handle and index checks.
int ndx_lock_current_entry(NdxFile* f, int index);
int ndx_unlock_current_entry(NdxFile* f, int index);
int ndx_test_current_entry(NdxFile* f, int index);
// 0 when index's cursor stands on an entry of its index that was not deleted;
// NDX_NO_CURRENT otherwise.
int ndx_cursor_on_entry(NdxFile* f, int index);
