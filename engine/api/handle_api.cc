// handle_api.cc - the handle for callers that cannot lay out NdxFile
// themselves (other languages, bindings): allocation, its size and read
// access to the fields a caller reads after an operation.
#include <cstdlib>
#include <cstring>

#include "ndx.h"

extern "C" int ndx_handle_size(void) { return static_cast<int>(sizeof(NdxFile)); }

extern "C" int ndx_version(void) { return NDX_VERSION; }

extern "C" NdxFile* ndx_alloc_handle(void) {
    void* p = std::calloc(1, sizeof(NdxFile));
    if (p != nullptr) static_cast<NdxFile*>(p)->dos_handle = -1;
    return static_cast<NdxFile*>(p);
}

extern "C" int16_t ndx_free_handle(NdxFile* file) {
    if (file == nullptr) return NDX_OK;
    if (ndx_handle_state(file) == 'O') {
        const int16_t r = ndx_close(file);
        if (r != NDX_OK) return r;  // still open: the caller may retry
    }
    std::free(file);
    return NDX_OK;
}

extern "C" const unsigned char* ndx_current_key(const NdxFile* file) {
    return file == nullptr ? nullptr : file->current_key;
}

extern "C" int32_t ndx_op_locator(const NdxFile* file) { return file == nullptr ? 0 : file->op_locator; }

extern "C" int ndx_op_data_len(const NdxFile* file) { return file == nullptr ? 0 : file->op_data_len; }

extern "C" int ndx_op_data_total(const NdxFile* file) { return file == nullptr ? 0 : file->op_data_total; }

extern "C" int16_t ndx_last_status(const NdxFile* file) {
    return file == nullptr ? static_cast<int16_t>(NDX_NOT_OPEN) : file->last_status;
}

extern "C" int ndx_key_type(const NdxFile* file, int index) {
    if (file == nullptr || ndx_handle_state(file) != 'O') return NDX_NOT_OPEN;
    if (index < 1 || index > NDX_MAX_INDEX) return NDX_BAD_INDEX;
    return file->key_types[index];
}

extern "C" int ndx_write_mode(const NdxFile* file) {
    if (file == nullptr || ndx_handle_state(file) != 'O') return NDX_NOT_OPEN;
    return file->write_mode;
}
