// marks.cc - reading and writing the two mark words of the first block.
#include "io/io.h"
#include "journal/journal.h"
#include "node/header.h"

using namespace ndx;

// *value is set on success only.
int ndx_read_mark(NdxFile* f, int offset, std::uint16_t* value) {
    unsigned char w[2];
    if (ndx_file_seek(f, offset, 0, 0) != 0) return NDX_IO_ERROR;
    int r = ndx_file_read(f, w, 2);
    if (r != 0) return r;
    *value = load_le16(w);
    return NDX_OK;
}

// Journals the two bytes before overwriting them and does not sync; a caller that needs the mark
// on disk syncs itself.
int ndx_write_mark(NdxFile* f, int offset, std::uint16_t value) {
    unsigned char w[2];
    store_le16(w, value);
    int r = ndx_journal_before_write(f, offset, 2);
    if (r != 0) return r;
    if (ndx_file_seek(f, offset, 0, 0) != 0) return NDX_IO_ERROR;
    return ndx_file_write(f, w, 2);
}

int ndx_check_update_mark(NdxFile* f) {
    std::uint16_t v = 0;
    int r = ndx_read_mark(f, kUpdateMarkOffset, &v);
    // Only exactly 13245 counts as set; another value passes as no mark.
    if (r == 0 && v == kMarkValue) r = NDX_UPDATE_PENDING;
    return r;
}

int ndx_set_update_mark(NdxFile* f) {
    int r = ndx_write_mark(f, kUpdateMarkOffset, kMarkValue);
    if (r == 0) r = ndx_file_sync(f);
    // Set only after the sync succeeded, so a failure leaves mark_set unchanged even if the bytes
    // were already written.
    if (r == 0) f->mark_set = 1;
    return r;
}

int ndx_clear_update_mark(NdxFile* f) {
    int r = ndx_write_mark(f, kUpdateMarkOffset, 0);
    if (r == 0) r = ndx_file_sync(f);
    // If the write or sync fails, mark_set still says the mark stands.
    if (r == 0) f->mark_set = 0;
    return r;
}

// Passing kMarkValue sets the mark and 0 clears it. Unlike the update mark it is neither synced
// nor recorded in mark_set.
int ndx_set_reopen_mark(NdxFile* f, std::uint16_t value) {
    if (ndx_is_exclusive(f)) return NDX_OK;
    return ndx_write_mark(f, kReopenMarkOffset, value);
}
