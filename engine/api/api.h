// api.h - engine interface internals: handle stamping, engine memory, the
// header record, open/close helpers and index definitions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ndx.h"
#include "node/format.h"

// ---- Handle (handle.cc) -------------------------------------------------------
void ndx_stamp_handle(NdxFile* f, char state);
void* ndx_alloc(NdxFile* f, std::size_t size);   // null and deferred -34 on failure
int ndx_free(NdxFile* f, void* block);
inline bool ndx_is_open(const NdxFile* f) { return f != nullptr && ndx_handle_state(f) == 'O'; }
inline bool ndx_index_ok(int index) { return index >= 1 && index <= NDX_MAX_INDEX; }

// ---- Header (header.cc) ------------------------------------------------------------
// The 348-byte header record with its "file" words in the machine's order.
struct NdxHeader {
    unsigned char bytes[ndx::kHeaderSize];
};

std::uint32_t ndx_order32(std::uint32_t value, const unsigned char mark[4]);
std::uint16_t ndx_order16(std::uint16_t value, const unsigned char mark[4]);
void ndx_header_to_native(NdxHeader* h, const unsigned char mark[4]);
void ndx_header_to_file_order(NdxHeader* h, const unsigned char mark[4]);
[[nodiscard]] int ndx_check_header(const NdxHeader* h);
[[nodiscard]] int ndx_read_header(NdxFile* f, NdxHeader* h);
void ndx_load_header(NdxFile* f, const NdxHeader* h);
void ndx_build_header(const NdxFile* f, NdxHeader* h);
[[nodiscard]] int ndx_store_header(NdxFile* f, NdxHeader* h);
[[nodiscard]] int ndx_write_header(NdxFile* f);
// The change counter from offset 0, or 0 when it could not be read.
std::uint32_t ndx_read_change_count(NdxFile* f);
// Initial header of a new file with the given byte-order mark.
void ndx_initial_header(NdxHeader* h, const unsigned char mark[4]);

// ---- Open and close helpers (open.cc) -------------------------------------------
void ndx_init_cursors(NdxFile* f);
void ndx_free_cursors(NdxFile* f);
[[nodiscard]] int ndx_purge_my_locks(NdxFile* f);

// ---- Index definitions (defs.cc) --------------------------------------------------
// At create: writes the definitions' key types into the new header record.
[[nodiscard]] int ndx_defs_at_create(const NdxIndexSpec* defs, NdxHeader* h);
// At open: checks the key types against the file, installs segment lists.
[[nodiscard]] int ndx_defs_at_open(NdxFile* f, const NdxIndexSpec* defs);
// 0 when an operation on `index` may compare keys: a compound index needs its
// segment list; NDX_KEY_TYPE_MISMATCH otherwise.
[[nodiscard]] int ndx_index_usable(const NdxFile* f, int index);
