// navigate.cc - the public searches and steps: find, first, last, next,
// previous, current and scan.
#include "api/api.h"
#include "io/io.h"
#include "share/share.h"
#include "tree/tree.h"

using namespace ndx;

namespace {

// The argument form of a step: index, data buffer and capacity.
void store_step(NdxFile* f, int index, void* data, int capacity) {
    f->op_index = ndx_index_arg(index);
    f->op_data = static_cast<unsigned char*>(data);
    f->op_data_len = ndx_length_arg(capacity);
}

// The end of a search or step: op_data names the caller's buffer again (the
// entries the work read pointed it into current_key).
int16_t finished(NdxFile* f, void* data, int status) {
    f->op_data = static_cast<unsigned char*>(data);
    return static_cast<int16_t>(status);
}

int first_body(NdxFile* f) {
    f->op_key = kNdxEmptyKey;
    f->op_locator = 0;
    f->search_override = -1;
    int s = ndx_find_in_bracket(f, NdxRequest::of(f));
    f->search_override = 0;
    if (s == NDX_SAME_KEY || s == NDX_GREATER_KEY) {
        s = NDX_OK;
        f->last_status = NDX_OK;
    }
    return s;
}

}  // namespace

extern "C" int16_t ndx_find(NdxFile* f, int index, const void* key, int32_t locator, void* data,
                            int capacity) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    ndx_store_request(f, index, key, locator, data, capacity);
    return finished(f, data, ndx_find_in_bracket(f, NdxRequest::of(f)));
}

extern "C" int16_t ndx_first(NdxFile* f, int index, void* data, int capacity) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    store_step(f, index, data, capacity);
    return finished(f, data, first_body(f));
}

extern "C" int16_t ndx_last(NdxFile* f, int index, void* data, int capacity) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    store_step(f, index, data, capacity);
    return finished(f, data, ndx_step_in_bracket(f, ndx_last_work, f->op_index, f->op_data, f->op_data_len, true));
}

extern "C" int16_t ndx_next(NdxFile* f, int index, void* data, int capacity) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    store_step(f, index, data, capacity);
    return finished(f, data, ndx_step_in_bracket(f, ndx_next_work, f->op_index, f->op_data, f->op_data_len, true));
}

extern "C" int16_t ndx_prev(NdxFile* f, int index, void* data, int capacity) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    store_step(f, index, data, capacity);
    return finished(f, data, ndx_step_in_bracket(f, ndx_prev_work, f->op_index, f->op_data, f->op_data_len, true));
}

extern "C" int16_t ndx_current(NdxFile* f, int index, void* data, int capacity) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    store_step(f, index, data, capacity);
    return finished(f, data, ndx_current_in_bracket(f, f->op_index, f->op_data, f->op_data_len));
}

extern "C" int16_t ndx_begin_hold(NdxFile* f) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    int r = ndx_hold_begin(f);
    return ndx_store_status(f, r);
}

extern "C" int16_t ndx_end_hold(NdxFile* f) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    int r = ndx_hold_end(f);
    if (r != 0 && r != NDX_NOT_LOCKED) r = NDX_NOT_FOUND;
    return ndx_store_status(f, r);
}

// The scan keeps its place in the primary node buffer while it reads the
// following records, so the caller's function must not call the engine.
extern "C" int16_t ndx_scan(NdxFile* f, int index, void* data, int capacity, NdxScanFn fn) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (!ndx_index_ok(index) || capacity < 0) return ndx_store_status(f, NDX_BAD_INDEX);
    Bracket bracket(f, Bracket::read);
    if (bracket.begun() != 0) return ndx_store_status(f, bracket.begun());
    int s = ndx_next(f, index, nullptr, 0);
    if (s == 0) s = ndx_scan_work(f, index, data, capacity, fn);
    s = bracket.finish(s);
    return ndx_store_status(f, s);
}
