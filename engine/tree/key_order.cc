// key_order.cc - the add that would break an integer index's key order.
//
// The rule and why the index's first and last keys decide it are in
// key/order.cc. The two ends are found with the ordinary first and last steps;
// everything those steps change in the handle is put back, so that the caller
// sees the add's own descent only.
#include <cstring>

#include "key/keys.h"
#include "node/cursor.h"
#include "tree/tree.h"

using namespace ndx;

namespace {

// What the first and last steps change in the handle, put aside.
struct SavedPosition {
    // The request fields, which the steps rewrite with the current entry
    // (op_index, which they leave, is kept with the rest).
    std::int16_t op_index;
    const unsigned char* op_key;
    std::int32_t op_locator;
    unsigned char* op_data;
    std::int16_t op_data_len;
    unsigned char current_key[sizeof NdxFile::current_key];
    std::int16_t data_total, last_status, last_compare, last_key_compare, search_override;
    std::uint16_t fragment;
    NdxCursor cursor;

    void save(NdxFile* f, int index) {
        op_index = f->op_index;
        op_key = f->op_key;
        op_locator = f->op_locator;
        op_data = f->op_data;
        op_data_len = f->op_data_len;
        std::memcpy(current_key, f->current_key, sizeof current_key);
        data_total = f->op_data_total;
        last_status = f->last_status;
        last_compare = f->last_compare;
        last_key_compare = f->last_key_compare;
        search_override = f->search_override;
        fragment = f->op_fragment;
        // The walk's set of met leaves stays with the saved cursor, untouched:
        // the steps to the ends make a set of their own (freed by restore),
        // and a walk under way goes on with the leaves it met itself.
        NdxCursor* c = ndx_cursor(f, index);
        cursor = *c;
        c->walk_leaves = nullptr;
    }
    void restore(NdxFile* f, int index) const {
        f->op_index = op_index;
        f->op_key = op_key;
        f->op_locator = op_locator;
        f->op_data = op_data;
        f->op_data_len = op_data_len;
        std::memcpy(f->current_key, current_key, sizeof current_key);
        f->op_data_total = data_total;
        f->last_status = last_status;
        f->last_compare = last_compare;
        f->last_key_compare = last_key_compare;
        f->search_override = search_override;
        f->op_fragment = fragment;
        NdxCursor* c = ndx_cursor(f, index);
        if (c->walk_leaves != cursor.walk_leaves) ndx_cursor_release(c);
        *c = cursor;
    }
};

}  // namespace

int ndx_check_key_order(NdxFile* f, NdxNodeWork& w, int index, const unsigned char* key) {
    const unsigned type = f->key_types[index];
    if (!key_wraps(type)) return NDX_OK;
    SavedPosition saved;
    saved.save(f, index);
    int result = ndx_first_work(f, w, index, nullptr, 0);
    std::uint32_t lo = 0, hi = 0;
    if (result == NDX_OK) {
        lo = wrapping_value(type, f->current_key);
        result = ndx_last_work(f, w, index, nullptr, 0);
        if (result == NDX_OK) hi = wrapping_value(type, f->current_key);
        // An index that has a first entry has a last one: not finding it means
        // a step failed (a read), which must not pass for an empty index.
        if (result == NDX_NOT_FOUND) result = f->io_status < 0 ? f->io_status : NDX_BAD_TREE;
    }
    saved.restore(f, index);
    if (result == NDX_NOT_FOUND) return NDX_OK;  // an empty index takes any key
    if (result != NDX_OK) return result;
    return span_admits(type, lo, hi, wrapping_value(type, key)) ? NDX_OK : NDX_BAD_INDEX;
}
