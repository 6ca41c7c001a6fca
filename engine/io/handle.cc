// handle.cc - the handle's validity signature and engine memory. A handle
// counts as open only in the process that opened it.
#include <cstdlib>
#include <iterator>
#include <new>
#include <utility>

#include "io/io.h"
#include "io/platform.h"

namespace {
// The eight signature letters and where they stand in the record.
struct Letter {
    char NdxFile::*field;
    char letter;
};
constexpr Letter kLetters[8] = {
    {&NdxFile::sig1, 'V'}, {&NdxFile::sig2, 'A'}, {&NdxFile::sig3, 'L'}, {&NdxFile::sig4, 'I'},
    {&NdxFile::sig5, 'D'}, {&NdxFile::sig6, 'A'}, {&NdxFile::sig7, 'T'}, {&NdxFile::sig8, 'E'},
};
}  // namespace

extern "C" char ndx_handle_state(const NdxFile* f) {
    if (f == nullptr) return 'I';
    // Every call of the engine asks: the test of kLetters is unrolled at
    // compile time (a loop over the member pointers stays a loop).
    const bool stamped = [f]<std::size_t... I>(std::index_sequence<I...>) {
        return ((f->*kLetters[I].field == kLetters[I].letter) && ...);
    }(std::make_index_sequence<std::size(kLetters)>{});
    if (!stamped) return 'I';
    if (f->state == 'O') return f->opener == ndx_process_id() ? 'O' : 'C';  // see process.cc
    return f->state == 'C' ? 'C' : 'I';
}

extern "C" int ndx_system_error(const NdxFile* f) { return f != nullptr ? f->system_error : 0; }

void ndx_stamp_handle(NdxFile* f, char state) {
    for (const Letter& l : kLetters) f->*l.field = l.letter;
    f->state = state;
    if (state == 'O') f->opener = ndx_process_id();
}

void* ndx_alloc(NdxFile* f, std::size_t size) {
    void* p = std::malloc(size);
    if (p == nullptr && f != nullptr) f->deferred_status = NDX_NO_MEMORY;
    return p;
}

void* ndx_alloc_large(NdxFile* f, std::size_t size) {
    void* p = ndx::allocate_large(size);
    if (p == nullptr && f != nullptr) f->deferred_status = NDX_NO_MEMORY;
    return p;
}

int ndx_free(NdxFile*, void* block) {
    std::free(block);
    return 0;
}
