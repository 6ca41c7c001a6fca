// tree.h - tree operations: search, navigation, insert, delete, update.
//
// Field forms ("bodies") read their request from the handle's operation fields
// (op_index, op_key, op_locator, op_data, op_data_len); the public argument
// forms store their arguments there and run the body.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ndx.h"

// The five request fields, put aside around a nested operation that borrows
// them and given back afterwards.
struct NdxRequest {
    std::int16_t index;
    const unsigned char* key;
    std::int32_t locator;
    unsigned char* data;
    std::int16_t data_len;

    static NdxRequest of(const NdxFile* f) {
        return {f->op_index, f->op_key, f->op_locator, f->op_data, f->op_data_len};
    }
    void restore(NdxFile* f) const {
        f->op_index = index;
        f->op_key = key;
        f->op_locator = locator;
        f->op_data = data;
        f->op_data_len = data_len;
    }
};

// ---- Search (search.cc) --------------------------------------------------------
// The empty key (256 zero bytes) that first and last search with.
extern const unsigned char kNdxEmptyKey[256];
// Copies the request key of `index` into out (zeros behind it), so that a
// search with the copy cannot be disturbed by rewriting current_key, which the
// caller's key may be. Returns the key's length, or -1 when it has none that fits.
int ndx_copy_request_key(const NdxFile* f, int index, const unsigned char* key,
                         unsigned char (&out)[256]);
int ndx_find_body(NdxFile* f);
int ndx_search(NdxFile* f);
unsigned char* ndx_descend(NdxFile* f, int index, const unsigned char* key, std::int32_t locator,
                           unsigned fragment);
int ndx_take_result(NdxFile* f, const unsigned char* p);
void ndx_clear_position(NdxFile* f);
int ndx_deliver_data(NdxFile* f, unsigned char* buffer, int capacity);
// The readable length behind the request key: bounded by current_key when it
// points there, unbounded for a caller's key.
std::size_t ndx_key_limit(const NdxFile* f, const unsigned char* key);

// ---- Navigation (navigate.cc) ---------------------------------------------------
int ndx_first_body(NdxFile* f);
int ndx_last_body(NdxFile* f);
int ndx_next_body(NdxFile* f);
int ndx_prev_body(NdxFile* f);
int ndx_current_body(NdxFile* f);
int ndx_step_next(NdxFile* f);
int ndx_step_prev(NdxFile* f);
int ndx_reread_position(NdxFile* f);
unsigned char* ndx_next_leaf(NdxFile* f);
unsigned char* ndx_prev_leaf(NdxFile* f);

// ---- Insert (insert.cc) ----------------------------------------------------------
enum NdxInsertMode {
    INSERT_REPLACE = 1,       // ndx_update on an exclusive handle: must exist
    INSERT_WRITE = 2,         // ndx_write on an exclusive handle: replace or add
    INSERT_PLAIN = 3,         // ndx_add_unique (after its own key test)
    INSERT_NO_DUPLICATE = 4,  // ndx_add: must not exist
    INSERT_REWRITE = 5,       // ndx_rewrite: must exist; keeps the record lock
};
int ndx_insert_body(NdxFile* f, int mode);
// Stores a request into the operation fields (the argument forms' first step),
// clamping the 16-bit fields.
void ndx_store_request(NdxFile* f, int index, const void* key, std::int32_t locator, const void* data,
                       int length);
int ndx_add_body(NdxFile* f);
int ndx_add_unique_body(NdxFile* f);

// ---- Delete (delete.cc) ----------------------------------------------------------
int ndx_delete_body(NdxFile* f);
int ndx_delete_current_body(NdxFile* f);
int ndx_delete_found(NdxFile* f);
int ndx_delete_by_key(NdxFile* f);
// Descends to (op_index, op_key, op_locator, fragment 0), crossing to the next
// leaf at a leaf's end; the place reached, or null when the descent failed.
// exact: the entry there is that very entry.
unsigned char* ndx_find_exact(NdxFile* f, bool* exact);

// ---- Update (update.cc) ----------------------------------------------------------
int ndx_rewrite_body(NdxFile* f);
int ndx_update_body(NdxFile* f);
int ndx_write_body(NdxFile* f);
