// records.cc - the public record operations: add, delete, replace.
//
// A replacement takes the old record out and puts the new one in where it
// stood (the insert driver's replacing modes), so a record may change its
// number of fragments. On a shared handle a change of an existing record needs
// the record lock: ndx_rewrite refuses without it; ndx_update, ndx_write and
// ndx_delete refuse a record that another live user locked.
//
// ndx_update and ndx_write on a shared handle hold the lock for the length of
// their change without writing a lock entry: the whole change runs in one
// write bracket, under the update lock, so no other process can see the
// record between the lock and its release, and a lock entry added and taken
// out again inside the bracket would tell nobody anything. What the lock
// needs is its test: no other live user's lock entry on the record (a stale
// one of a dead owner is removed). One search finds the record; the lock
// index is searched with the record's stored key; the record is replaced, or
// deleted, where the first search found it.
#include <cstring>

#include "api/api.h"
#include "io/io.h"
#include "key/keys.h"
#include "node/cache.h"
#include "node/cursor.h"
#include "share/share.h"
#include "tree/tree.h"

using namespace ndx;

namespace {

// The insert driver for rq. The records it reads and steps over become the
// current entry; the request fields name rq again afterwards.
int insert(NdxFile* f, int mode, const NdxRequest& rq, const NdxPlace* place = nullptr) {
    const int r = ndx_insert_in_bracket(f, mode, rq, place);
    ndx_put_request(f, rq);
    return r;
}

int add_body(NdxFile* f, const NdxRequest& rq) { return insert(f, INSERT_NO_DUPLICATE, rq); }

// The replacement of a record whose lock the change holds: the insert driver
// must not release it on the way.
int rewrite_holding_lock(NdxFile* f, const NdxRequest& rq, const NdxPlace* place = nullptr) {
    const std::int16_t hold = f->hold_locks;
    f->hold_locks = 1;
    const int r = insert(f, INSERT_REWRITE, rq, place);
    f->hold_locks = hold;
    return r;
}

// Inside a shared handle's write bracket, right after a search found the
// record on which index's cursor stands: 0 when the record may be changed (no
// lock entry, a stale one now removed, or the lock this handle holds);
// NDX_LOCKED_BY_OTHER when another live user holds its lock, and also for a
// lock entry naming this handle's own slot that the handle does not know it
// holds (a lock can only be taken once, whoever asks); -16 or an error of the
// lock index's search.
int lock_test_for_change(NdxFile* f, int index) {
    const int t = ndx_test_current_entry(f, index);
    if (t == NDX_NOT_LOCKED) return NDX_OK;
    if (t == NDX_LOCKED_BY_ME) return f->entry_lock_state[index - 1] == 'L' ? NDX_OK : NDX_LOCKED_BY_OTHER;
    return t;
}

// ndx_update and ndx_write of an existing record on a shared handle, inside
// their write bracket, right after the search that put index's cursor on the
// record: the lock test, then the replacement where the search found it,
// under the record's stored key and locator. op_key stays as the search left it.
int replace_found(NdxFile* f, int index, unsigned char* data, std::int16_t data_len) {
    const NdxPlace place = ndx_place_of(f, index);
    int a = lock_test_for_change(f, index);
    if (a != 0) return a;
    NdxCursor* c = ndx_cursor(f, index);
    unsigned char copy[sizeof c->key];
    std::memcpy(copy, c->key, sizeof copy);
    const unsigned char* key = f->op_key;
    a = rewrite_holding_lock(f, {static_cast<std::int16_t>(index), copy, c->locator, data, data_len}, &place);
    f->op_key = key;
    return a;
}

int add_unique_body(NdxFile* f, const NdxRequest& rq) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (f->access == 1) return NDX_READ_ONLY;
    Bracket bracket(f, Bracket::write);
    if (bracket.begun() != 0) return bracket.begun();
    // A private copy of the key: the find below rewrites current_key.
    unsigned char copy[kMaxEntrySize];
    (void)ndx_copy_request_key(f, rq.index, rq.key, copy);
    int s = ndx_find_in_bracket(f, {rq.index, copy, 0, nullptr, 0});
    ndx_put_request(f, rq);
    int result;
    if (s == NDX_OK || s == NDX_SAME_KEY) {
        result = NDX_NOT_FOUND;
    } else if (s == NDX_BAD_INDEX || s == NDX_KEY_TYPE_MISMATCH) {
        result = s;
    } else {
        result = insert(f, INSERT_PLAIN, rq);
    }
    result = bracket.finish(result);
    return ndx_store_status(f, result);
}

// rq's data is not used; op_data and op_data_len stay as the caller left them.
int delete_body(NdxFile* f, const NdxRequest& rq) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (f->access == 1) return NDX_READ_ONLY;
    if (!ndx_index_ok(rq.index)) return ndx_store_status(f, NDX_BAD_INDEX);
    Bracket bracket(f, Bracket::write);
    if (bracket.begun() != 0) return ndx_store_status(f, bracket.begun());
    int r = ndx_index_usable(f, rq.index);
    if (r == 0 && rq.key == nullptr) r = NDX_BAD_INDEX;
    if (r == 0 && ndx_is_exclusive(f)) {
        r = ndx_delete_found_in_bracket(f, rq.index, rq.key, rq.locator);
    } else if (r == 0) {
        unsigned char* const data = f->op_data;
        const std::int16_t data_len = f->op_data_len;
        unsigned char copy[kMaxEntrySize] = {};
        r = ndx_find_in_bracket(f, {rq.index, rq.key, rq.locator, nullptr, 0});
        if (r > 0) r = NDX_NOT_FOUND;
        if (r == 0) {
            // current_key now holds the record's key: delete by that copy,
            // where the search found it.
            std::memcpy(copy, f->current_key, sizeof copy);
            const NdxPlace place = ndx_place_of(f, rq.index);
            if (ndx_test_current_entry(f, rq.index) == NDX_LOCKED_BY_OTHER) {
                r = NDX_LOCKED_BY_OTHER;
            } else {
                r = ndx_delete_found_in_bracket(f, rq.index, copy, rq.locator, &place);
            }
        }
        // The search's entry became the current entry; the request fields
        // name the request again.
        ndx_put_request(f, {rq.index, rq.key, rq.locator, data, data_len});
    }
    r = bracket.finish(r);
    return ndx_store_status(f, r);
}

// rq: the index, data and length of the call, with the key and locator the
// handle's fields held before it.
int rewrite_body(NdxFile* f, const NdxRequest& rq) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (f->access == 1) return NDX_READ_ONLY;
    const int index = rq.index;
    if (!ndx_index_ok(index)) return ndx_store_status(f, NDX_BAD_INDEX);
    Bracket bracket(f, Bracket::write);
    if (bracket.begun() != 0) return bracket.begun();
    NdxCursor* c = ndx_cursor(f, index);
    int result = 0;
    if (c->entry_index != index) {
        result = NDX_NOT_FOUND;
    } else if (!ndx_is_exclusive(f) && f->entry_lock_state[index - 1] != 'L') {
        result = NDX_NOT_LOCKED_BY_ME;
    }
    if (result != 0) {
        result = bracket.finish(result);
        return ndx_store_status(f, result);
    }
    NdxRequest change = rq;
    unsigned char copy[sizeof c->key];
    if (ndx_is_exclusive(f)) {
        int s = ndx_reread_position(f, ndx_node_work(), index);
        if (s < 0) {
            f->op_key = rq.key;
            result = bracket.finish(s);
            return ndx_store_status(f, result);
        }
        // The entry at the cursor, read again, names the record.
        change.key = f->current_key;
        change.locator = f->op_locator;
    } else {
        // The cursor's key and locator still name the record; its lock kept
        // other processes from changing it.
        std::memcpy(copy, c->key, sizeof copy);
        change.key = copy;
        change.locator = c->locator;
    }
    result = rewrite_holding_lock(f, change);
    f->op_key = rq.key;
    result = bracket.finish(result);
    return ndx_store_status(f, result);
}

int update_body(NdxFile* f, const NdxRequest& rq) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (f->access == 1) return NDX_READ_ONLY;
    Bracket bracket(f, Bracket::write);
    if (bracket.begun() != 0) return bracket.begun();
    int a;
    if (ndx_is_exclusive(f)) {
        a = insert(f, INSERT_REPLACE, rq);
    } else {
        // The search's entry stays the current entry (op_key, op_locator);
        // op_data and op_data_len name the caller's data again afterwards.
        a = ndx_find_in_bracket(f, {rq.index, rq.key, rq.locator, nullptr, 0});
        if (a > 0) a = NDX_NOT_FOUND;
        if (a == 0) a = replace_found(f, rq.index, rq.data, rq.data_len);
        f->op_data = rq.data;
        f->op_data_len = rq.data_len;
    }
    a = bracket.finish(a);
    return ndx_store_status(f, a);
}

// The shared form runs in one write bracket, so no other process can slip in
// between its search and its add.
int write_body(NdxFile* f, const NdxRequest& rq) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (ndx_is_exclusive(f)) return insert(f, INSERT_WRITE, rq);
    if (f->access == 1) return NDX_READ_ONLY;
    Bracket bracket(f, Bracket::write);
    if (bracket.begun() != 0) return bracket.begun();
    const int index = rq.index;
    const unsigned char* key = rq.key;
    int a;
    if (!ndx_index_ok(index) || key == nullptr) {
        a = NDX_BAD_INDEX;
    } else {
        // Search with a private copy, so the caller's key is never written;
        // current_key, which the caller's key may be, is put back after.
        unsigned char copy[sizeof f->current_key];
        const int k = ndx_copy_request_key(f, index, key, copy);
        const bool key_is_current = key == f->current_key;
        int s = ndx_find_in_bracket(f, {rq.index, copy, rq.locator, nullptr, 0});
        ndx_put_request(f, rq);
        if (key_is_current && k > 0) std::memcpy(f->current_key, copy, static_cast<std::size_t>(k));
        if (s == NDX_OK) {
            a = replace_found(f, index, rq.data, rq.data_len);
        } else if (s == NDX_NOT_FOUND || s > 0) {
            a = add_body(f, rq);
        } else {
            a = s;
        }
    }
    ndx_put_request(f, rq);
    a = bracket.finish(a);
    return ndx_store_status(f, a);
}

}  // namespace

// Each operation stores its request into the handle's fields first (callers
// read them: the key, locator and data they passed, until a search's result
// replaces them) and runs its body on the request as an argument.

extern "C" int16_t ndx_add(NdxFile* f, int index, const void* key, int32_t locator, const void* data,
                           int length) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    const NdxRequest rq = ndx_request_of(index, key, locator, data, length);
    ndx_put_request(f, rq);
    return static_cast<int16_t>(add_body(f, rq));
}

extern "C" int16_t ndx_add_unique(NdxFile* f, int index, const void* key, int32_t locator,
                                  const void* data, int length) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    const NdxRequest rq = ndx_request_of(index, key, locator, data, length);
    ndx_put_request(f, rq);
    return static_cast<int16_t>(add_unique_body(f, rq));
}

extern "C" int16_t ndx_delete(NdxFile* f, int index, const void* key, int32_t locator) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    const NdxRequest rq = ndx_request_of(index, key, locator, nullptr, 0);
    f->op_index = rq.index;
    f->op_key = rq.key;
    f->op_locator = rq.locator;
    return static_cast<int16_t>(delete_body(f, rq));
}

extern "C" int16_t ndx_delete_current(NdxFile* f, int index) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    f->op_index = ndx_index_arg(index);
    return static_cast<int16_t>(ndx_delete_current_in_bracket(f, f->op_index));
}

extern "C" int16_t ndx_rewrite(NdxFile* f, int index, const void* data, int length) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    const NdxRequest rq = ndx_request_of(index, f->op_key, f->op_locator, data, length);
    ndx_put_request(f, rq);
    return static_cast<int16_t>(rewrite_body(f, rq));
}

extern "C" int16_t ndx_update(NdxFile* f, int index, const void* key, int32_t locator, const void* data,
                              int length) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    const NdxRequest rq = ndx_request_of(index, key, locator, data, length);
    ndx_put_request(f, rq);
    return static_cast<int16_t>(update_body(f, rq));
}

extern "C" int16_t ndx_write(NdxFile* f, int index, const void* key, int32_t locator, const void* data,
                             int length) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    const NdxRequest rq = ndx_request_of(index, key, locator, data, length);
    ndx_put_request(f, rq);
    return static_cast<int16_t>(write_body(f, rq));
}
