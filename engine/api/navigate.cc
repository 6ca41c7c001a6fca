// navigate.cc - the public searches and steps: find, first, last, next,
// previous, current and scan.
#include "api/api.h"
#include "io/io.h"
#include "node/cache.h"
#include "share/share.h"
#include "tree/tree.h"

using namespace ndx;

namespace {

// The request of a step (index, data buffer and capacity; no key), stored into
// the handle's fields as the searches' requests are.
NdxRequest store_step(NdxFile* f, int index, void* data, int capacity) {
    const NdxRequest rq = ndx_request_of(index, nullptr, 0, data, capacity);
    f->op_index = rq.index;
    f->op_data = rq.data;
    f->op_data_len = rq.data_len;
    return rq;
}

// The end of a search or step: op_data names the caller's buffer again (the
// entries the work read pointed it into current_key).
int16_t finished(NdxFile* f, void* data, int status) {
    f->op_data = static_cast<unsigned char*>(data);
    return static_cast<int16_t>(status);
}

// The find of the empty key with locator 0, landing on the index's first
// entry; its key and locator are the request the handle's fields show.
int first_body(NdxFile* f, NdxRequest rq) {
    rq.key = kNdxEmptyKey;
    rq.locator = 0;
    f->op_key = rq.key;
    f->op_locator = rq.locator;
    f->search_override = -1;
    int s = ndx_find_in_bracket(f, rq);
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
    const NdxRequest rq = ndx_request_of(index, key, locator, data, capacity);
    ndx_put_request(f, rq);
    return finished(f, data, ndx_find_in_bracket(f, rq));
}

extern "C" int16_t ndx_first(NdxFile* f, int index, void* data, int capacity) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    return finished(f, data, first_body(f, store_step(f, index, data, capacity)));
}

extern "C" int16_t ndx_last(NdxFile* f, int index, void* data, int capacity) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    const NdxRequest rq = store_step(f, index, data, capacity);
    return finished(f, data, ndx_step_in_bracket(f, ndx_last_work, rq.index, rq.data, rq.data_len, true));
}

extern "C" int16_t ndx_next(NdxFile* f, int index, void* data, int capacity) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    const NdxRequest rq = store_step(f, index, data, capacity);
    return finished(f, data, ndx_step_in_bracket(f, ndx_next_work, rq.index, rq.data, rq.data_len, true));
}

extern "C" int16_t ndx_prev(NdxFile* f, int index, void* data, int capacity) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    const NdxRequest rq = store_step(f, index, data, capacity);
    return finished(f, data, ndx_step_in_bracket(f, ndx_prev_work, rq.index, rq.data, rq.data_len, true));
}

extern "C" int16_t ndx_current(NdxFile* f, int index, void* data, int capacity) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    const NdxRequest rq = store_step(f, index, data, capacity);
    return finished(f, data, ndx_current_in_bracket(f, rq.index, rq.data, rq.data_len));
}

extern "C" int16_t ndx_begin_hold(NdxFile* f) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    int r = ndx_hold_begin(f);
    return ndx_store_status(f, r);
}

extern "C" int16_t ndx_end_hold(NdxFile* f) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    int r = ndx_hold_end(f);
    // Ending a hold that was not taken keeps its own status, NDX_NOT_LOCKED; other failures are
    // folded into one code.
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
    if (s == 0) s = ndx_scan_work(f, ndx_node_work(), index, data, capacity, fn);
    s = bracket.finish(s);
    return ndx_store_status(f, s);
}
