// request.cc - storing a public operation's arguments into the handle.
#include "api/api.h"

// An index outside the 16-bit range becomes 0 and is not cut: 65537 cut to 16 bits would be 1,
// another index.
std::int16_t ndx_index_arg(int index) {
    return static_cast<std::int16_t>(index < -32768 || index > 32767 ? 0 : index);
}

// Clamped before the cast, which alone would turn 40000 into -25536: 40000 gives 32767, -5 gives
// -1.
std::int16_t ndx_length_arg(int length) {
    return static_cast<std::int16_t>(length > 32767 ? 32767 : (length < -1 ? -1 : length));
}

NdxRequest ndx_request_of(int index, const void* key, std::int32_t locator, const void* data, int length) {
    return {ndx_index_arg(index), static_cast<const unsigned char*>(key), locator,
            static_cast<unsigned char*>(const_cast<void*>(data)), ndx_length_arg(length)};
}

void ndx_put_request(NdxFile* f, const NdxRequest& rq) {
    f->op_index = rq.index;
    f->op_key = rq.key;
    f->op_locator = rq.locator;
    f->op_data = rq.data;
    f->op_data_len = rq.data_len;
}
