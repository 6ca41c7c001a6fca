// commit.cc - making a grown file's length durable for a handle that shares
// its file with nobody.
#include "io/io.h"
#include "node/alloc.h"
#include "node/cache.h"

int ndx_reopen_file(NdxFile* f) {
    int r = ndx_cache_drop_file(f);
    if (r != 0) return r;
    (void)ndx_file_close(f);
    f->dos_handle = -1;
    return ndx_file_open(f, f->path, f->access) < 0 ? NDX_NOT_FOUND : NDX_OK;
}

int ndx_commit_exclusive(NdxFile* f) {
    int r = ndx_write_reserved(f);
    if (r != 0) return r;
    if (ndx_file_has_commit()) return ndx_file_sync(f);
    r = ndx_reopen_file(f);
    if (r != 0) ndx::note_io_failure(r);
    return r;
}
