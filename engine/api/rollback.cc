// rollback.cc - undoing an exclusive handle's changes since its last flush.
#include "io/io.h"
#include "ndx.h"
#include "share/share.h"

extern "C" int16_t ndx_rollback(NdxFile* f) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (!ndx_is_exclusive(f) || f->access == 1) return NDX_OK;
    f->io_status = 0;
    return ndx_store_status(f, ndx_rollback_pending(f));
}
