// header.cc - the header block: read, check, convert, load, build, write.
#include <cstring>

#include "io/io.h"
#include "journal/journal.h"
#include "node/alloc.h"
#include "node/header.h"

using namespace ndx;

namespace {

// The header's words in the file's byte order: the change counter, the
// signatures, the counters and the twenty roots.
constexpr int kFileWords[] = {0,  4,  12, 16, 20, 24, 28, 32, 36,
                              40, 44, 48, 52, 56, 60, 64, 68, 72};

std::int32_t get32(const NdxHeader* h, int off) { return load_i32(h->bytes + off); }
void put32(NdxHeader* h, int off, std::int32_t v) { store_i32(h->bytes + off, v); }

// Reversing bytes is its own inverse, so this one routine serves both directions, and a second
// call on the same image undoes the first. In a file of the other byte order a root of 1 loads as
// 0x01000000 and comes out as 1. The mark at offset 8 is left out of kFileWords on purpose: it
// stays as stored and keeps telling the file's order.
void convert(NdxHeader* h, const unsigned char mark[4]) {
    if (mark_native(mark)) return;
    for (int off : kFileWords) store_u32(h->bytes + off, bswap32(load_u32(h->bytes + off)));
    for (int t = 0; t < 20; ++t) {
        unsigned char* p = h->bytes + hdr::tree_roots + 4 * t;
        store_u32(p, bswap32(load_u32(p)));
    }
}

}  // namespace

std::uint32_t ndx_order32(std::uint32_t value, const unsigned char mark[4]) {
    return mark_native(mark) ? value : bswap32(value);
}

std::uint16_t ndx_order16(std::uint16_t value, const unsigned char mark[4]) {
    return mark_native(mark) ? value : bswap16(value);
}

void ndx_header_to_native(NdxHeader* h, const unsigned char mark[4]) { convert(h, mark); }
void ndx_header_to_file_order(NdxHeader* h, const unsigned char mark[4]) { convert(h, mark); }

// Expects the words in the machine's order already. The letters double as a test of the
// conversion: a 'V' left in the wrong order reads 0x56000000, not 0x56, and fails.
int ndx_check_header(const NdxHeader* h) {
    for (int i = 0; i < 8; ++i) {
        if (get32(h, hdr::signature_offsets[i]) != hdr::signature_letters[i]) return NDX_BAD_HEADER;
    }
    return NDX_OK;
}

int ndx_read_header(NdxFile* f, NdxHeader* h) {
    int r = ndx_file_seek(f, 0, 0, 0);
    if (r == 0) r = ndx_file_read(f, h->bytes, kHeaderSize);
    if (r == 0) {
        unsigned char mark[4];
        // The mark is usable before any conversion because only its first byte is looked at.
        std::memcpy(mark, h->bytes + hdr::byte_order, 4);
        ndx_header_to_native(h, mark);
        r = ndx_check_header(h);
    }
    return r;
}

// Takes an image in the machine's order, as ndx_read_header leaves it, and checks no field but the
// user area's length.
void ndx_load_header(NdxFile* f, const NdxHeader* h) {
    f->change_count = static_cast<std::uint32_t>(get32(h, hdr::change_count));
    std::memcpy(f->byte_order, h->bytes + hdr::byte_order, 4);
    f->root_node = get32(h, hdr::root_node);
    f->height = static_cast<std::int16_t>(get32(h, hdr::height));
    f->nodes_used = get32(h, hdr::nodes_used);
    f->serial = get32(h, hdr::serial);
    f->nodes_on_disk = get32(h, hdr::nodes_on_disk);
    f->free_list = get32(h, hdr::free_list);
    f->reserved_a = get32(h, hdr::reserved_a);
    std::memcpy(f->reserved_b, h->bytes + hdr::reserved_b, 4);
    std::memcpy(f->reserved_c, h->bytes + hdr::reserved_c, 4);
    f->user_value = get32(h, hdr::user_value);
    // The fields now equal the image, so nothing waits to be written.
    f->header_dirty = 0;
    int len = static_cast<std::int16_t>(get32(h, hdr::user_area_len));
    // Any other length counts as no user area. The old bytes stay in f->user_area, but
    // ndx_build_header skips them while the length is 0.
    if (len >= 1 && len <= NDX_USER_AREA_MAX) {
        f->user_area_len = static_cast<std::int16_t>(len);
        std::memcpy(f->user_area, h->bytes + hdr::user_area, static_cast<std::size_t>(len));
    } else {
        f->user_area_len = 0;
    }
    std::memcpy(f->key_types, h->bytes + hdr::key_types, 22);
    std::memcpy(f->index_tree, h->bytes + hdr::index_tree, 22);
    std::memcpy(f->tree_heights, h->bytes + hdr::tree_heights, 20);
    for (int t = 0; t < 20; ++t) f->tree_roots[t] = get32(h, hdr::tree_roots + 4 * t);
}

// Reads h before filling it: the caller must have put the change counter there, and it alone
// survives the clearing. The result is in the machine's order.
void ndx_build_header(const NdxFile* f, NdxHeader* h) {
    std::int32_t counter = get32(h, hdr::change_count);  // left to the caller
    // Supplies the zeros of the reserved runs at 76 and 214 and of the user area behind its used
    // length.
    std::memset(h->bytes, 0, sizeof h->bytes);
    put32(h, hdr::change_count, counter);
    for (int i = 0; i < 8; ++i) put32(h, hdr::signature_offsets[i], hdr::signature_letters[i]);
    std::memcpy(h->bytes + hdr::byte_order, f->byte_order, 4);
    put32(h, hdr::root_node, f->root_node);
    put32(h, hdr::height, f->height);
    put32(h, hdr::nodes_used, f->nodes_used);
    put32(h, hdr::serial, f->serial);
    put32(h, hdr::nodes_on_disk, f->nodes_on_disk);
    put32(h, hdr::free_list, f->free_list);
    put32(h, hdr::reserved_a, f->reserved_a);
    put32(h, hdr::user_value, f->user_value);
    if (f->user_area_len >= 1 && f->user_area_len <= NDX_USER_AREA_MAX) {
        put32(h, hdr::user_area_len, f->user_area_len);
        std::memcpy(h->bytes + hdr::user_area, f->user_area, static_cast<std::size_t>(f->user_area_len));
    }
    std::memcpy(h->bytes + hdr::key_types, f->key_types, 22);
    std::memcpy(h->bytes + hdr::index_tree, f->index_tree, 22);
    std::memcpy(h->bytes + hdr::tree_heights, f->tree_heights, 20);
    for (int t = 0; t < 20; ++t) put32(h, hdr::tree_roots + 4 * t, f->tree_roots[t]);
    std::memcpy(h->bytes + hdr::reserved_b, f->reserved_b, 4);
    std::memcpy(h->bytes + hdr::reserved_c, f->reserved_c, 4);
}

int ndx_store_header(NdxFile* f, NdxHeader* h) {
    int r = ndx_write_reserved(f);  // the header counts no block the file lacks
    if (r != 0) return r;
    // Converts the caller's image in place; from here on every path runs through the conversion
    // back below, so h is in the machine's order again even after a failed write. The early return
    // above comes before the conversion.
    ndx_header_to_file_order(h, f->byte_order);
    // The journal hears of the 348 bytes before they are overwritten; if it fails, the header on
    // file stays untouched.
    r = ndx_journal_before_write(f, 0, kHeaderSize);
    if (r == 0) r = ndx_file_seek(f, 0, 0, 0) == 0 ? 0 : NDX_IO_ERROR;
    if (r == 0) r = ndx_file_write(f, h->bytes, kHeaderSize);
    ndx_header_to_native(h, f->byte_order);
    return r;
}

int ndx_write_header(NdxFile* f) {
    // 0 is kept out of the file because ndx_read_change_count returns it for a failed read.
    if (f->change_count == 0) f->change_count = 1;
    NdxHeader h;
    // Must come before ndx_build_header, which picks the counter up from the otherwise unset h.
    put32(&h, hdr::change_count, static_cast<std::int32_t>(f->change_count));
    ndx_build_header(f, &h);
    int r = ndx_store_header(f, &h);
    // After a failure the flag stays as it was, so a header still marked dirty is tried again by
    // the next node write of a shared transaction.
    if (r == 0) f->header_dirty = 0;
    return r;
}

// Reads just the first word and converts it by f->byte_order, so the header must have been loaded
// or the order set beforehand.
std::uint32_t ndx_read_change_count(NdxFile* f) {
    unsigned char word[4];
    int r = ndx_file_seek(f, 0, 0, 0);
    if (r == 0) r = ndx_file_read(f, word, 4);
    if (r != 0) return 0;
    return static_cast<std::uint32_t>(load_file32(word, f->byte_order));
}

// Describes a tree of one level whose root, node 0, is counted as used though no node is on disk
// yet. The mark is only stored: the words are in the machine's order and need converting before
// they are written.
void ndx_initial_header(NdxHeader* h, const unsigned char mark[4]) {
    std::memset(h->bytes, 0, sizeof h->bytes);
    put32(h, hdr::change_count, 1);
    for (int i = 0; i < 8; ++i) put32(h, hdr::signature_offsets[i], hdr::signature_letters[i]);
    std::memcpy(h->bytes + hdr::byte_order, mark, 4);
    put32(h, hdr::root_node, 0);
    put32(h, hdr::height, 1);
    put32(h, hdr::nodes_used, 1);
    put32(h, hdr::serial, 1);
    put32(h, hdr::nodes_on_disk, 0);
    put32(h, hdr::free_list, -1);
    h->bytes[hdr::key_types + 20] = NDX_KEY_COUNTED;  // the record-lock index
    // Eight bytes cover both reserved words, 340 to 347, the end of the header.
    std::memset(h->bytes + hdr::reserved_b, 0xFF, 8);
}
