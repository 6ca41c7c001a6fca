// header.h - the header record of the first block, and the two mark words.
//
// Part of the node-storage layer (see node.h).
#pragma once

#include <cstdint>

#include "ndx.h"
#include "node/format.h"

// The 348-byte header record with its "file" words in the machine's order.
struct NdxHeader {
    unsigned char bytes[ndx::kHeaderSize];
};

// ---- Header (header.cc) ------------------------------------------------------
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

// ---- The mark words of the first block (marks.cc) -------------------------------
// The update-in-progress mark (1010) is laid before the first node write of an
// outermost write bracket in write mode 4 and cleared when everything is
// written; the reopen mark (1020) is set while a committer closes and reopens
// the file. Both are little-endian words, 13245 while set. Each call returns
// its status and keeps it nowhere else.

// NDX_UPDATE_PENDING when the update-in-progress mark is set; 0; or the read error.
[[nodiscard]] int ndx_check_update_mark(NdxFile* f);
[[nodiscard]] int ndx_set_update_mark(NdxFile* f);    // writes and syncs; sets mark_set
[[nodiscard]] int ndx_clear_update_mark(NdxFile* f);  // writes and syncs; clears mark_set
// Writes the reopen mark (a shared handle only; an exclusive one has no peers).
[[nodiscard]] int ndx_set_reopen_mark(NdxFile* f, std::uint16_t value);
// Reads a mark word at offset into *value.
[[nodiscard]] int ndx_read_mark(NdxFile* f, int offset, std::uint16_t* value);
[[nodiscard]] int ndx_write_mark(NdxFile* f, int offset, std::uint16_t value);
