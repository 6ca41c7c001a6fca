// update.cc - replacing a record's data, keeping its key and locator.
//
// A replacement takes the old record out and puts the new one in where it
// stood (the insert driver's replacing modes), so a record may change its
// number of fragments. On a shared handle a change of an existing record needs
// the record lock: ndx_rewrite refuses without it, ndx_update and ndx_write
// take it around the rewrite and give it back.
#include <cstring>

#include "api/api.h"
#include "key/keys.h"
#include "node/node.h"
#include "share/share.h"
#include "tree/tree.h"

using namespace ndx;

int ndx_rewrite_body(NdxFile* f) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (f->access == 1) return NDX_READ_ONLY;
    const int index = f->op_index;
    if (!ndx_index_ok(index)) {
        f->last_status = NDX_BAD_INDEX;
        return NDX_BAD_INDEX;
    }
    int r = ndx_begin_write(f);
    if (r != 0) return r;
    NdxCursor* c = ndx_cursor(f, index);
    int result = 0;
    if (c->entry_index != index) {
        result = NDX_NOT_FOUND;
    } else if (!ndx_is_exclusive(f) && f->entry_lock_state[index - 1] != 'L') {
        result = NDX_NOT_LOCKED_BY_ME;
    }
    if (result != 0) {
        int e = ndx_end_write(f);
        result = e != 0 ? e : result;
        f->last_status = static_cast<std::int16_t>(result);
        return result;
    }
    const unsigned char* key = f->op_key;
    unsigned char* data = f->op_data;
    const std::int16_t data_len = f->op_data_len;
    unsigned char copy[sizeof c->key];
    if (ndx_is_exclusive(f)) {
        int s = ndx_reread_position(f);
        if (s < 0) {
            f->op_key = key;
            int e = ndx_end_write(f);
            result = e != 0 ? e : s;
            f->last_status = static_cast<std::int16_t>(result);
            return result;
        }
        f->op_index = static_cast<std::int16_t>(index);
        f->op_data = data;
        f->op_data_len = data_len;
    } else {
        // The cursor's key and locator still name the record; its lock kept
        // other processes from changing it.
        std::memcpy(copy, c->key, sizeof copy);
        f->op_key = copy;
        f->op_locator = c->locator;
    }
    const std::int16_t hold = f->hold_locks;
    f->hold_locks = 1;
    result = ndx_insert_body(f, INSERT_REWRITE);
    f->hold_locks = hold;
    f->op_key = key;
    int e = ndx_end_write(f);
    if (e != 0) result = e;
    f->last_status = static_cast<std::int16_t>(result);
    return result;
}

int ndx_update_body(NdxFile* f) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (f->access == 1) return NDX_READ_ONLY;
    int r = ndx_begin_write(f);
    if (r != 0) return r;
    int a;
    if (ndx_is_exclusive(f)) {
        a = ndx_insert_body(f, INSERT_REPLACE);
    } else {
        const int index = f->op_index;
        unsigned char* data = f->op_data;
        const std::int16_t data_len = f->op_data_len;
        f->op_data = nullptr;
        f->op_data_len = 0;
        a = ndx_find_body(f);
        if (a > 0) a = NDX_NOT_FOUND;
        if (a == 0) {
            a = ndx_lock_current(f, index);
            if (a == 0) {
                f->op_index = static_cast<std::int16_t>(index);
                f->op_data = data;
                f->op_data_len = data_len;
                a = ndx_rewrite_body(f);
                int b = ndx_unlock_current(f, index);
                if (a == 0) a = b;
            }
        }
        f->op_data = data;
        f->op_data_len = data_len;
    }
    int b = ndx_end_write(f);
    if (b != 0) a = b;
    f->last_status = static_cast<std::int16_t>(a);
    return a;
}

// The shared form runs in one write bracket, so no other process can slip in
// between its search and its add.
int ndx_write_body(NdxFile* f) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (ndx_is_exclusive(f)) return ndx_insert_body(f, INSERT_WRITE);
    if (f->access == 1) return NDX_READ_ONLY;
    int r = ndx_begin_write(f);
    if (r != 0) return r;
    const NdxRequest request = NdxRequest::of(f);
    const int index = request.index;
    const unsigned char* key = request.key;
    int a;
    if (!ndx_index_ok(index) || key == nullptr) {
        a = NDX_BAD_INDEX;
    } else {
        // Search with a private copy, so the caller's key is never written;
        // current_key, which the caller's key may be, is put back after.
        unsigned char copy[sizeof f->current_key];
        const int k = ndx_copy_request_key(f, index, key, copy);
        const bool key_is_current = key == f->current_key;
        f->op_key = copy;
        f->op_data = nullptr;
        f->op_data_len = 0;
        int s = ndx_find_body(f);
        request.restore(f);
        if (key_is_current && k > 0) std::memcpy(f->current_key, copy, static_cast<std::size_t>(k));
        if (s == NDX_OK) {
            a = ndx_lock_current(f, index);
            if (a == 0) a = ndx_rewrite_body(f);
            int b = ndx_unlock_current(f, index);
            if (a == 0) a = b;
        } else if (s == NDX_NOT_FOUND || s > 0) {
            a = ndx_add_body(f);
        } else {
            a = s;
        }
    }
    request.restore(f);
    int b = ndx_end_write(f);
    if (b != 0) a = b;
    f->last_status = static_cast<std::int16_t>(a);
    return a;
}


extern "C" int16_t ndx_rewrite(NdxFile* f, int index, const void* data, int length) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    ndx_store_request(f, index, f->op_key, f->op_locator, data, length);
    return static_cast<int16_t>(ndx_rewrite_body(f));
}

extern "C" int16_t ndx_update(NdxFile* f, int index, const void* key, int32_t locator, const void* data,
                              int length) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    ndx_store_request(f, index, key, locator, data, length);
    return static_cast<int16_t>(ndx_update_body(f));
}

extern "C" int16_t ndx_write(NdxFile* f, int index, const void* key, int32_t locator, const void* data,
                             int length) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    ndx_store_request(f, index, key, locator, data, length);
    return static_cast<int16_t>(ndx_write_body(f));
}
