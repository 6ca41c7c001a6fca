// node.cc - nodes and entries: raw transfers, byte order, checks, and the
// operations that read, build, compare, insert and cut entries in one node.
//
// A node image in memory has its six header words in the machine's order;
// locators and child numbers inside entries stay in the file's order and are
// converted one at a time. The overflow room behind the 1024-byte image holds
// the excess of an overfull node until it is split; it is zero whenever a node
// is read, so an end marker (a zero length byte) always follows the last entry.
#include <cstring>
#include <initializer_list>

#include "io/io.h"
#include "journal/journal.h"
#include "key/keys.h"
#include "node/header.h"
#include "node/node.h"

using namespace ndx;

void ndx::clear_tag(NdxNodeBuffer& b) {
    b.owner = nullptr;
    b.owner_handle = -1;
    b.node_no = -1;
}

void ndx::set_tag(NdxNodeBuffer& b, const NdxFile* f, std::int32_t n) {
    b.owner = f;
    b.owner_handle = f->dos_handle;
    b.node_no = n;
}

bool ndx::tag_names_file(const NdxNodeBuffer& b, const NdxFile* f) {
    return b.owner == f && b.owner_handle == f->dos_handle;
}

namespace {

void convert_header(unsigned char* img, const unsigned char mark[4]) {
    if (mark_native(mark)) return;
    for (int off : {nodeoff::first_child, nodeoff::next_node, nodeoff::prev_node})
        store_u32(img + off, bswap32(load_u32(img + off)));
    for (int off : {nodeoff::level, nodeoff::entry_count, nodeoff::free_bytes})
        store_u16(img + off, bswap16(load_u16(img + off)));
}


}  // namespace

void ndx_node_to_native(unsigned char* image, const unsigned char mark[4]) { convert_header(image, mark); }
void ndx_node_to_file_order(unsigned char* image, const unsigned char mark[4]) { convert_header(image, mark); }

int ndx_raw_read_node(NdxFile* f, unsigned char* image, std::int32_t n) {
    int r = ndx_file_seek(f, n, kNodeSize, kNodeSize);
    return r == 0 ? ndx_file_read(f, image, kNodeSize) : r;
}

int ndx_raw_write_node(NdxFile* f, unsigned char* image, std::int32_t n) {
    return ndx_raw_write_nodes(f, image, n, 1);
}

int ndx_raw_write_nodes(NdxFile* f, const unsigned char* images, std::int32_t first, int count) {
    if (f->write_mode == NDX_WRITE_MARKED && !f->mark_tried) {
        if (ndx_file_seek(f, kUpdateMarkOffset, 0, 0) != 0) return NDX_IO_ERROR;
        int m = ndx_set_update_mark(f);
        f->mark_tried = 1;
        if (m != 0) return m;
    }
    // In a shared handle's transaction the header, with the raised change
    // counter, is on file before any node is overwritten: a reader that finds
    // the counter unchanged trusts that nothing else was overwritten either,
    // even when the writer then died. (The write-back writes the header first;
    // this covers a block pushed out of the cache, or written at once without
    // a cache, in the middle of the transaction.)
    if (!ndx_is_exclusive(f) && f->write_depth > 0 && f->header_dirty) {
        int h = ndx_write_header(f);
        if (h != 0) return h;
    }
    int r = ndx_journal_before_write(f, (static_cast<std::int64_t>(first) + 1) * kNodeSize,
                                     static_cast<std::int64_t>(count) * kNodeSize);
    if (r == 0) r = ndx_file_seek(f, first, kNodeSize, kNodeSize);
    if (r == 0) r = ndx_file_write(f, images, count * kNodeSize);
    return r;
}

int ndx_check_node(const NdxFile* f, unsigned char* image) {
    const int level = n_level(image);
    if (level == -1) return NDX_OK;  // a free node; callers check the level they expect
    const int count = n_count(image);
    const int free = n_free(image);
    if (level < 0 || level >= kMaxLevels || count < 0 || count > kMaxEntries || free < 0 ||
        free > kEntryArea)
        return NDX_BAD_TREE;
    int p = nodeoff::entries;
    for (int i = 0; i < count; ++i) {
        if (p >= kNodeSize) return NDX_BAD_TREE;
        const unsigned char* e = image + p;
        const int size = e_size(e);
        if (size == 1 || p + size > kNodeSize) return NDX_BAD_TREE;
        const int index = e_index(e);
        if (index < 1 || index > NDX_MAX_INDEX) return NDX_BAD_TREE;
        const int room = size - entryoff::key;
        if (room < 0) return NDX_BAD_TREE;
        const int k = key_length(ndx_key_type_of(f, index), e_key(e), static_cast<std::size_t>(room));
        if (k < 0) return NDX_BAD_TREE;
        const int overhead = level == 0 ? kLeafOverhead : kBranchOverhead;
        if (size - 1 < overhead + k) return NDX_BAD_TREE;
        if (level > 0 && size - 1 != overhead + k) return NDX_BAD_TREE;
        p += size;
    }
    if (p - nodeoff::entries != kEntryArea - free) return NDX_BAD_TREE;
    // Behind the last entry every byte must read 0, so that an end marker
    // follows it; a stray byte there is cleared rather than trusted.
    std::memset(image + p, 0, static_cast<std::size_t>(kBufferSize - p));
    return NDX_OK;
}

std::int32_t ndx_entry_child(const NdxFile* f, const unsigned char* e) {
    if (is_end_marker(e)) return -1;
    std::int32_t child = load_file32(e + e_size(e) - 4, f->byte_order);
    return child < 0 ? -1 : child;
}

const unsigned char* ndx_entry_data(const NdxFile* f, const unsigned char* e) {
    if (is_end_marker(e)) return e;
    int k = ndx_entry_key_length(f, e);
    return e + entryoff::key + (k < 0 ? 0 : k);
}

int ndx_entry_data_len(const NdxFile* f, const unsigned char* e) {
    return is_end_marker(e) ? 0 : ndx_leaf_data_len(e, ndx_entry_key_length(f, e));
}

void ndx_load_entry(const unsigned char* e, NdxFile* f) {
    if (is_end_marker(e)) return;
    ndx_load_measured_entry(e, f, ndx_entry_key_length(f, e));
}

int ndx_make_leaf_entry(NdxFile* f, unsigned char* out, int index, const unsigned char* key,
                        std::int32_t locator, unsigned fragment, const unsigned char* data,
                        int data_len, int key_len) {
    int k = key_len >= 0 ? key_len : index_key_length(f, index, key);
    if (k < 0) k = 0;
    out[entryoff::length] = static_cast<unsigned char>(k + kLeafOverhead + data_len);
    out[entryoff::index] = static_cast<unsigned char>(index);
    out[entryoff::fragment] = static_cast<unsigned char>(fragment);
    store_file32(out + entryoff::locator, locator, f->byte_order);
    if (k > 0) std::memcpy(out + entryoff::key, key, static_cast<std::size_t>(k));
    if (data_len > 0) std::memcpy(out + entryoff::key + k, data, static_cast<std::size_t>(data_len));
    return k + kLeafOverhead + data_len + 1;
}

int ndx_make_branch_entry(NdxFile* f, const unsigned char* src, std::int32_t child,
                          unsigned char* out) {
    int k = ndx_entry_key_length(f, src);
    if (k < 0) k = 0;
    std::memmove(out + 1, src + 1, static_cast<std::size_t>(6 + k));
    store_file32(out + entryoff::key + k, child, f->byte_order);
    out[entryoff::length] = static_cast<unsigned char>(k + kBranchOverhead);
    return k + kBranchOverhead + 1;
}

int ndx_compare_beyond_key(const NdxFile* f, const unsigned char* e, std::int32_t locator, unsigned fragment) {
    const int l = compare_locators(ndx_entry_locator(f, e), locator);
    return l != 0 ? l : compare_fragments(e_fragment(e), fragment);
}

int ndx_compare_entry(NdxFile* f, const unsigned char* e, int index, const unsigned char* key,
                      std::size_t key_limit, std::int32_t locator, unsigned fragment) {
    auto finish = [f](int r) {
        f->last_compare = static_cast<std::int16_t>(r);
        return r;
    };
    const int ei = e_index(e);
    if (ei != index) {
        int r = ei > index ? 1 : -1;
        f->last_key_compare = static_cast<std::int16_t>(r);
        return finish(r);
    }
    int kr;
    switch (f->search_override) {
        case 0: {
            int room = e_size(e) - entryoff::key;
            kr = compare_keys(f, index, f->key_types[index], e_key(e),
                              static_cast<std::size_t>(room < 0 ? 0 : room), key, key_limit);
            break;
        }
        case -1: kr = 1; break;
        case 1: kr = -1; break;
        default: kr = 0; break;
    }
    kr = kr > 0 ? 1 : (kr < 0 ? -1 : 0);
    f->last_key_compare = static_cast<std::int16_t>(kr);
    if (kr != 0) return finish(kr);
    return finish(ndx_compare_beyond_key(f, e, locator, fragment));
}

void ndx_insert_entry_bytes(const unsigned char* e, unsigned char* image, unsigned char* pos) {
    const int s = e_size(e);
    unsigned char* end = image + used_end(image);
    std::memmove(pos + s, pos, static_cast<std::size_t>(end - pos));
    std::memcpy(pos, e, static_cast<std::size_t>(s));
    set_count(image, n_count(image) + 1);
    set_free(image, n_free(image) - s);
}

void ndx_remove_entry_bytes(unsigned char* e, unsigned char* image) {
    const int s = e_size(e);
    unsigned char* end = image + used_end(image);
    std::memmove(e, e + s, static_cast<std::size_t>(end - (e + s)));
    set_free(image, n_free(image) + s);
    set_count(image, n_count(image) - 1);
    std::memset(end - s, 0, static_cast<std::size_t>(s));
}

// The split keeps the first k entries: with limit 1006 for the rightmost node
// of a level and 503 elsewhere, k grows from 1 while the first k + 1 entries
// stay below the limit. When that choice would leave either half over 1006
// bytes (possible with large entries), k is moved just far enough that both
// halves fit.
unsigned char* ndx_split_point(unsigned char* image, int* kept) {
    const int count = n_count(image);
    const int limit = n_next(image) == -1 ? kEntryArea : 503;
    int sizes[kMaxEntries + 2];
    int total = 0;
    {
        unsigned char* e = image + nodeoff::entries;
        for (int i = 0; i < count; ++i) {
            sizes[i] = e_size(e);
            total += sizes[i];
            e += sizes[i];
        }
    }
    int k = 1;
    int first = sizes[0];  // bytes of the first k entries
    for (;;) {
        if (k >= count || first + sizes[k] >= limit) break;
        first += sizes[k];
        ++k;
    }
    while (total - first > kEntryArea && k < count - 1) first += sizes[k++];
    while (first > kEntryArea && k > 1) first -= sizes[--k];
    *kept = k;
    unsigned char* e = image + nodeoff::entries;
    for (int i = 0; i < k - 1; ++i) e += sizes[i];
    return e;
}

unsigned char* ndx_split_node(NdxFile* f, unsigned char* image, unsigned char* new_image, int* kept) {
    int k = 0;
    unsigned char* p = ndx_split_point(image, &k);
    unsigned char* move = p + e_size(p);
    const int kept_bytes = static_cast<int>(move - (image + nodeoff::entries));
    const int moved_bytes = static_cast<int>((image + used_end(image)) - move);
    std::memset(new_image + nodeoff::entries, 0, kBufferSize - nodeoff::entries);
    std::memcpy(new_image + nodeoff::entries, move, static_cast<std::size_t>(moved_bytes));
    const int count = n_count(image);
    set_count(new_image, count - k);
    set_count(image, k);
    set_free(image, kEntryArea - kept_bytes);
    set_free(new_image, kEntryArea - moved_bytes);
    set_first_child(new_image, n_level(image) != 0 ? ndx_entry_child(f, p) : 0);
    std::memset(move, 0, static_cast<std::size_t>(kBufferSize - (move - image)));
    set_level(new_image, n_level(image));
    *kept = k;
    return p;
}

unsigned char* ndx_find_child_slot(NdxFile* f, unsigned char* image, std::int32_t child) {
    const int count = n_count(image);
    unsigned char* e = image + nodeoff::entries;
    std::int32_t prev = n_first_child(image);
    for (int i = 0; i < count && prev != child; ++i) {
        prev = ndx_entry_child(f, e);
        e += e_size(e);
    }
    return prev == child ? e : nullptr;
}

unsigned char* ndx_entry_at(unsigned char* image, int slot) {
    if (slot < 0) return nullptr;
    int p = nodeoff::entries;
    for (int i = 0; i < slot; ++i) {
        if (p >= kBufferSize || image[p] == 0) return nullptr;
        p += image[p] + 1;
    }
    return p < kBufferSize ? image + p : nullptr;
}

