// journal.h - the rollback journal: every change of an index file is all or
// nothing.
//
// The layer above io/ and below node/: it uses io/ only (its file goes
// through the platform seam like the index file), and node/ asks it to keep
// the bytes every write of a node, the header or a mark replaces.
//
// The journal lies beside the index file, under the file's name followed by
// "-journal" ("INDEX.NDX" -> "INDEX.NDX-journal"). Programs that do not know it
// never look at it; the index file's own format is untouched. Creating it needs
// write access to the folder only.
//
// Journal file: a chain of segments, one a transaction, each starting at a
// 512-byte boundary; every number little-endian, whatever the index file's
// order. Segment header:
//   offset  size  contents
//      0      8   magic: "ndxjourn" while the transaction runs, "ndxjdone"
//                 once it ended (committed or undone)
//      8      4   version, 2
//     12      4   page size, 1024 (the index file's block size)
//     16      4   the index file's change counter when the transaction began
//     20      4   the highest change counter the transaction may have written
//     24      8   the index file's length in bytes when the transaction began
//     32      8   salt, a number new for every transaction
//     40      4   CRC-32 of up to eight sampled node blocks of the file (their
//                 numbers and images) when the transaction began (segment.h,
//                 sample_blocks)
//     44      8   the index file's inode number (0: not known)
//     52      8   the index file's device number (0: not known)
//     60      4   the number of sampled blocks (0: none were taken)
//     64      4   CRC-32 of bytes 8..63 (the magic is left out)
//     68    444   zeros
// Version 1, written by older engines, ends at 48: 40 reserved, 44 the CRC
// of 8..43; it is read, and its segments rolled back, by the length and
// counters alone.
//    512          records, back to back, 1032 bytes each:
//                   0     4  block number (0 the first block, n + 1 node n)
//                   4  1024  the block's image when the transaction began
//                1028     4  CRC-32 of the salt (8 bytes) and bytes 0..1027
// A record counts only when its checksum holds; a segment's records end at
// the first one that does not (a journal cut short, or leftovers whose salt
// differs). A block appears at most once in a segment. When a segment ends,
// its magic becomes "ndxjdone" and one byte is written at the 512-byte
// boundary behind its records, where the next segment will start: a journal
// whose length is 0 or 1 more than a multiple of 512 holds no running
// transaction, which one stat tells. Past 4 MiB the journal is cut to 0 (and
// synced) instead, and the chain starts again.
//
// A transaction is the outermost write bracket of a shared handle or of an
// exclusive handle in write modes 1..4, and, on an exclusive handle in write
// mode 0, the span from the open or a flush to the next flush or close.
// Invariants:
//  1. Before a block that existed when the transaction began is first
//     overwritten, its original image is a record of the transaction's
//     segment; in the syncing write modes (1..4) the journal is synced before
//     that overwrite and before the file first grows.
//  2. The segment header is written before the transaction's first write to
//     the index file, and the first block's original is always its first
//     record.
//  3. Commit: the file's changes are written (and synced in modes 1..4), then
//     the segment is closed (not synced). Only then has the change happened.
//     Nothing is ever written over a closed segment but by a cut that is
//     synced, so a close that a power loss undid leaves a whole segment.
//  4. Only the last segment of the chain can be hot: when it is not closed,
//     it was written for this file (the inode and the sampled blocks, taking
//     the journal's originals for blocks it has, are as they were: a file
//     copied or moved over the name is not; such a journal is kept aside as
//     "<file>-journal-unapplied", never applied), the file's change counter
//     lies between the two counters of its header
//     (wrapping), the file is at least as long as it was at the start, and no
//     live writer owns it (the journal is only looked at under the update
//     lock, or by an exclusive opener, and left alone while the file's reopen
//     mark says a committer is reopening it). A hot segment is rolled back
//     so that a rollback cut short (a second power loss) leaves the segment
//     hot and is done again by the next one: originals in (the first block's
//     with the update-in-progress mark cleared), length cut back, the file
//     synced; only then the change counter set beyond the highest the
//     transaction may have written (a 4-byte write: every other process drops
//     its cache, and the segment is stale from then on), synced; then the
//     journal removed. A last segment that is not hot is stale and is
//     discarded unapplied.
//  5. A writer's close removes the journal (cut and synced first).
//
// Durability: in write mode 4 the close of the segment is synced before the
// call returns, so that every change that returned survives a power loss. In
// modes 1..3 a committed change survives a power loss once any later sync
// completed (the next transaction's journal sync, or the close); until then a
// power loss may roll the last committed transaction back, whole. The file is
// consistent either way. This costs one sync per transaction besides the
// file's own (two when the transaction grows the file and then overwrites
// blocks; one more in mode 4).
//
// The hot-journal check at the start of a shared bracket is one stat of the
// journal's path; only a length that says "running" makes it read more.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ndx.h"

// ---- Handle life ----------------------------------------------------------------

// Journaling starts for the open handle (the file's path is in f->path).
void ndx_journal_attach(NdxFile* f);
// Journaling ends; an open journal file is closed. With remove (a writer's
// close, under the update lock or on an exclusive handle) an idle journal is
// made durable as empty and deleted.
void ndx_journal_detach(NdxFile* f, bool remove);
bool ndx_journal_attached(const NdxFile* f);
// Opens the journal file, creating it when it is missing, so that a change
// that could not be journaled is refused before it is made (a change that an
// exclusive handle in write mode 0 keeps in its cache until a flush or close).
// 0 (also without journaling), or NDX_IO_ERROR with the system's reason in
// system_error (EACCES: the folder may not be written).
[[nodiscard]] int ndx_journal_ready(NdxFile* f);
// Removes a journal left beside a file that no longer exists, before a new
// file is created under that name: it belongs to the old file only.
void ndx_journal_remove_leftover(const char* path);

// ---- Brackets -------------------------------------------------------------------

// Marks the start of an outermost write bracket: failures from here on count.
// looked_now: the hot-journal check (ndx_journal_recover) ran at this
// bracket's begin, under the update lock this bracket holds, so that the
// transaction may start from what it saw of the journal's name.
void ndx_journal_bracket_begin(NdxFile* f, bool looked_now = false);
// 0 when no file transfer or journal step failed since the bracket began;
// otherwise the first failure's status.
int ndx_journal_bracket_failure(const NdxFile* f);
// true while the handle is inside a write bracket with journaling on: the
// writes that write modes 1..3 make at once wait for the commit instead, so
// that one journal sync covers the whole transaction.
bool ndx_journal_defers(const NdxFile* f);

// The next end of an outermost write bracket ends the transaction whatever
// the write mode (a flush or a close of an exclusive handle in write mode 0).
// With remove (a writer's close) the commit also deletes the journal file,
// still under the update lock.
void ndx_journal_end_at_bracket(NdxFile* f, bool remove);
bool ndx_journal_ends_here(const NdxFile* f);

// ---- Transactions ---------------------------------------------------------------

// Called before [offset, offset + n) of the index file is written: the
// transaction starts when it has not, originals of existing blocks in the
// range go into the journal, and in the syncing modes the journal is synced
// first. 0, or the failure (the caller must not write then).
[[nodiscard]] int ndx_journal_before_write(NdxFile* f, std::int64_t offset, std::int64_t n);
// Puts the originals of n distinct blocks into the journal, in that order,
// without syncing (ahead of a batch of writes); their records go out a batch
// at a time. 0 or the failure.
[[nodiscard]] int ndx_journal_note_blocks(NdxFile* f, const std::int64_t* blocks, std::size_t n);
// Syncs the journal when it has unsynced records and the write mode syncs.
[[nodiscard]] int ndx_journal_sync(NdxFile* f);
// Ends the transaction after its changes were written (and synced): the
// journal is invalidated. 0, or NDX_IO_ERROR when it could not be; the
// transaction is then still open and the caller rolls it back (from the
// originals kept in memory).
[[nodiscard]] int ndx_journal_commit(NdxFile* f);
// Undoes the transaction in the file: originals back, appended blocks cut off,
// the file synced in the syncing modes, the journal invalidated. The caller
// drops its cached nodes and reloads the header. 0, or NDX_IO_ERROR when the
// file could not be restored (the journal stays hot and is rolled back by the
// next recovery).
[[nodiscard]] int ndx_journal_rollback(NdxFile* f);
// Lets go of the transaction without touching the journal file (a shared
// handle that lost the update lock: the journal is the next lock holder's to
// judge).
void ndx_journal_abandon(NdxFile* f);

// ---- Readers that cannot roll back ---------------------------------------------

// The journal's name beside the index file at path.
std::string ndx_journal_path(const char* path);

// A dead writer's unfinished change, as its journal's hot segment holds it.
struct NdxHotJournal {
    std::int64_t journal_bytes = -1;  // the journal's length; -1 none
    std::int64_t length = 0;          // the file's length before the change
    std::uint32_t start_count = 0;    // the change counters of the segment
    std::uint32_t high_count = 0;
    // The original of every block the change overwrote (block 0 the first).
    std::unordered_map<std::int64_t, std::vector<unsigned char>> originals;
};
// Reads the hot segment of the journal beside the index file at path, open as
// platform handle h, without writing anything: 1 when the journal is hot for
// that file (out filled: the file before the change is the file cut to
// out->length with the originals laid over it); 0 when there is none, or it is
// closed or stale (out->journal_bytes tells whether one is there);
// NDX_UPDATE_PENDING when one is there but cannot be read; NDX_READ_ERROR,
// NDX_NO_MEMORY.
[[nodiscard]] int ndx_journal_hot_originals(const char* path, int h, NdxHotJournal* out);

// ---- Recovery -------------------------------------------------------------------

// Ways of looking: every time (open; else an exclusive handle looks only
// after its own rollback failed), and past a reopen mark (one that an opener
// judged to be left by a committer that died).
inline constexpr int NDX_RECOVER_ALWAYS = 1;
inline constexpr int NDX_RECOVER_PAST_REOPEN_MARK = 2;

// Looks for a hot journal and rolls it back (invariant 4). Called by whoever
// takes the update lock (open, every outermost bracket of a shared handle) and
// by an exclusive handle whose own rollback failed. A journal of a committer
// that is reopening the file (reopen mark set) is left alone. *recovered tells whether the file
// was changed. 0; NDX_UPDATE_PENDING when a hot journal was found that this
// handle cannot roll back (no write access); NDX_IO_ERROR or NDX_READ_ERROR
// when the rollback failed.
[[nodiscard]] int ndx_journal_recover(NdxFile* f, int how, bool* recovered);
// Whether a journal beside the file was found, since the handle was opened,
// to have been written for another file (segment.h, heat_of), and so was set
// aside unapplied.
bool ndx_journal_set_aside(const NdxFile* f);
// Whether ndx_journal_recover could find something to roll back or discard
// (and so write): a journal beside the file whose length says a transaction
// runs, or this handle's own undo that failed. Writes nothing; one look at the
// journal's name. A reader that holds the update lock shared asks this before
// it lets ndx_journal_recover look, and takes the lock exclusively when true.
// When false, a reader's read overlay (ndx_overlay_set) goes: the change it
// undid has been rolled back.
bool ndx_journal_may_be_hot(NdxFile* f);
// Whether the handle's own undo failed, so that its journal on disk is hot and
// must be judged before the handle reads again.
bool ndx_journal_owes_recovery(const NdxFile* f);
