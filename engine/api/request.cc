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

void ndx_store_request(NdxFile* f, int index, const void* key, std::int32_t locator, const void* data,
                       int length) {
    f->op_index = ndx_index_arg(index);
    // The pointer is kept, not the bytes.
    f->op_key = static_cast<const unsigned char*>(key);
    f->op_locator = locator;
    f->op_data = static_cast<unsigned char*>(const_cast<void*>(data));
    f->op_data_len = ndx_length_arg(length);
}
