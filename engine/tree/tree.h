// tree.h - the tree algorithms: search, steps, insert with splits, delete,
// replacement, scan (and, in check.h, the consistency checker).
//
// This layer works on one handle's view of the file through the node layer:
// it may use io/, key/ and node/ only. It knows nothing of access brackets,
// locks or other processes: the callers above it hold the bracket, release
// record locks before a move, and set a cursor's resync flag when the file
// changed under it (the steps then go by key instead of by position).
//
// The searches and steps take what they look for as arguments (the index, a
// key, locator and fragment, the caller's buffer and its capacity); the entry
// they reach is the handle's current entry (current_key, op_locator,
// op_fragment, op_data and op_data_len, op_key pointing at current_key), and
// the status is left in last_status. They expect an open handle and an index
// number 1..20 already checked. Whatever reads or writes a node buffer takes
// the process's node buffers (NdxNodeWork, node.h) as an argument: the caller
// above takes them from the node cache (ndx_node_work) and hands them down.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ndx.h"
#include "node/node.h"

// A record operation's request: the index, the key and locator that name the
// record, and the caller's data (what to store, or the buffer to deliver into)
// with its length or capacity.
struct NdxRequest {
    std::int16_t index;
    const unsigned char* key;
    std::int32_t locator;
    unsigned char* data;
    std::int16_t data_len;
};

// Where a search found a record, kept by a caller that changes the record in
// the same write bracket after other work (the lock test of a shared handle
// searches the record-lock index in between): the leaf and slot of the
// record's first fragment and the descent's path to it. Valid only until the
// tree's branches change; deletes never change them, so a removal of other
// entries meanwhile leaves the path sound (the entry itself is checked again).
struct NdxPlace {
    bool valid = false;
    std::int16_t index = -1;
    std::int32_t node = -1;
    int slot = -1;
    std::int16_t descent_index = -1;
    std::int32_t path[20] = {};
    std::int32_t used[20] = {};
};

// ---- Search (search.cc) --------------------------------------------------------
// The empty key (256 zero bytes) that first and last search with.
extern const unsigned char kNdxEmptyKey[256];
// Copies the request key of `index` into out (zeros behind it), so that a
// search with the copy cannot be disturbed by rewriting current_key, which the
// caller's key may be. Returns the key's length, or -1 when it has none that fits.
int ndx_copy_request_key(const NdxFile* f, int index, const unsigned char* key,
                         unsigned char (&out)[256]);
// ndx_find's work for rq (rq.data and rq.data_len: the caller's buffer and its
// capacity): a compound index without segment list gives -35 (unless
// search_override is set: first and last compare no keys), then the search,
// -1 for an entry of a later index, and the record's data into rq.data up to
// rq.data_len bytes. Stores the status in last_status.
int ndx_find_work(NdxFile* f, NdxNodeWork& w, const NdxRequest& rq);
// The search for (index, key, locator, fragment): the first entry that does
// not come before it becomes the current entry, and index's cursor stands on it.
int ndx_search(NdxFile* f, NdxNodeWork& w, int index, const unsigned char* key, std::int32_t locator,
               unsigned fragment);
// key_len: the key's length by index's type when the caller has measured it
// (a key that index_key_length found sound), -1 to have it measured here.
unsigned char* ndx_descend(NdxFile* f, NdxNodeWork& w, int index, const unsigned char* key, std::int32_t locator,
                           unsigned fragment, int key_len = -1);
// Takes entry p (from a search, whose compare last_compare describes) as the
// result: current key, locator and data, and the status. key_len: p's key
// length by its index's type when the caller knows it (-1: measured here).
int ndx_take_result(NdxFile* f, int index, const unsigned char* p, int key_len = -1);
// No current entry, and index's cursor on the empty key.
void ndx_clear_position(NdxFile* f, int index);
// The data of the record whose first fragment is the current entry (of index)
// into buffer, up to capacity bytes; op_data_len and op_data_total tell what
// was delivered and how long the record is.
int ndx_deliver_data(NdxFile* f, NdxNodeWork& w, int index, unsigned char* buffer, int capacity);
// The readable length behind the request key: bounded by current_key when it
// points there, unbounded for a caller's key.
std::size_t ndx_key_limit(const NdxFile* f, const unsigned char* key);

// ---- Navigation (navigate.cc) ---------------------------------------------------
// The work of ndx_first, ndx_last, ndx_next, ndx_prev and ndx_current on
// index, delivering into data up to capacity bytes; each stores its status in
// last_status.
int ndx_first_work(NdxFile* f, NdxNodeWork& w, int index, unsigned char* data, int capacity);
int ndx_last_work(NdxFile* f, NdxNodeWork& w, int index, unsigned char* data, int capacity);
int ndx_next_work(NdxFile* f, NdxNodeWork& w, int index, unsigned char* data, int capacity);
int ndx_prev_work(NdxFile* f, NdxNodeWork& w, int index, unsigned char* data, int capacity);
int ndx_current_work(NdxFile* f, NdxNodeWork& w, int index, unsigned char* data, int capacity);
// ndx_scan's walk from the record on which index's cursor stands (ndx_next
// just found it): 0 when fn returned 0 for a record, -1 at the end of the index.
int ndx_scan_work(NdxFile* f, NdxNodeWork& w, int index, void* data, int capacity, NdxScanFn fn);
// One entry on from index's cursor, one back, or the entry at the cursor read
// again: it becomes the current entry.
int ndx_step_next(NdxFile* f, NdxNodeWork& w, int index);
int ndx_step_prev(NdxFile* f, NdxNodeWork& w, int index);
int ndx_reread_position(NdxFile* f, NdxNodeWork& w, int index);
// How a walk to the next leaf reads it: as any read (take), or as a step
// (walking: ndx_read_node_walking).
enum class NdxLeafRead { take, walking };
// From the leaf in the primary buffer to the next (previous) leaf that has
// entries, index's cursor going along: its first (last) entry.
unsigned char* ndx_next_leaf(NdxFile* f, NdxNodeWork& w, int index, NdxLeafRead how = NdxLeafRead::take);
unsigned char* ndx_prev_leaf(NdxFile* f, NdxNodeWork& w, int index);

// ---- Insert (insert.cc) ----------------------------------------------------------
enum NdxInsertMode {
    INSERT_REPLACE = 1,       // ndx_update on an exclusive handle: must exist
    INSERT_WRITE = 2,         // ndx_write on an exclusive handle: replace or add
    INSERT_PLAIN = 3,         // ndx_add_unique (after its own key test)
    INSERT_NO_DUPLICATE = 4,  // ndx_add: must not exist
    INSERT_REWRITE = 5,       // ndx_rewrite: must exist; keeps the record lock
};
// Checks the request of an insert: index 1..20, a key that fits (243 bytes in
// the lock index, 242 elsewhere) and is not a real that is not a number, data
// that fits in 128 fragments, a buffer for non-empty data, a usable index. 0
// with the key's length in *key_length, else -2 or -35.
int ndx_insert_check(NdxFile* f, const NdxRequest& rq, int* key_length);
// 0 when adding `key` to `index` keeps the index's key order: for the integer
// types, all keys of the index within half the type's range (key/order.cc);
// -2 when it would not, or when the index already breaks the rule; a tree code
// when its first or last entry cannot be read. Leaves the request, current_key
// and the index's cursor as they were.
int ndx_check_key_order(NdxFile* f, NdxNodeWork& w, int index, const unsigned char* key);
// Puts the checked request rq (its key key_len bytes long) in by `mode`
// (replacing modes take the old record out first and put it back when the new
// one fails); leaves io_status set to the result. The record is sought at `at`
// first (ndx_find_exact_at). A record that is replaced is read (it becomes the
// current entry), taken out and put back in where that one search found it:
// the new record goes where a descent after the removal would place it,
// without one. A record of several fragments becomes the current entry.
int ndx_insert_work(NdxFile* f, NdxNodeWork& w, int mode, const NdxRequest& rq, int key_len,
                    const NdxPlace* at = nullptr);

// ---- Delete (delete.cc) ----------------------------------------------------------
// Deletes the record (index, key, locator) with all its fragments, sought at
// `at` first (ndx_find_exact_at).
int ndx_delete_found_work(NdxFile* f, NdxNodeWork& w, int index, const unsigned char* key, std::int32_t locator,
                          const NdxPlace* at = nullptr);
// Deletes the record on which index's cursor stands: at its position, or by
// its key when the position may be stale.
int ndx_delete_current_work(NdxFile* f, NdxNodeWork& w, int index);
int ndx_delete_by_key(NdxFile* f, NdxNodeWork& w, int index, const unsigned char* key, std::int32_t locator,
                      const NdxPlace* at = nullptr);
// Descends to (index, key, locator, fragment 0), crossing to the next leaf at
// a leaf's end; the place reached, or null when the descent failed. exact:
// the entry there is that very entry. key_len: key's length when the caller
// has measured it, as ndx_descend takes it.
unsigned char* ndx_find_exact(NdxFile* f, NdxNodeWork& w, int index, const unsigned char* key, std::int32_t locator,
                              bool* exact, int key_len = -1);
// The place of the entry on which index's cursor stands, taken right after the
// search that put it there; not valid when the cursor names no entry of index.
NdxPlace ndx_place_of(NdxFile* f, int index);
// ndx_find_exact without the descent when `at` (valid, of index) still holds
// the entry: its leaf is read again (from the primary buffer when that still
// holds it) and, when the entry at its slot is (index, key, locator, fragment
// 0), the cursor is put there and the descent's state put
// back as the search left it (the index's tree as the one worked on, the path
// through its levels), so a split from there finds its tree and parents. Any
// other place, or none, gives ndx_find_exact. Null when the leaf cannot be read.
unsigned char* ndx_find_exact_at(NdxFile* f, NdxNodeWork& w, int index, const unsigned char* key, std::int32_t locator,
                                 const NdxPlace* at, bool* exact, int key_len = -1);
