// alloc.cc - node allocation, the free list, and the trees of a file.
//
// A file grows one node at a time and never shrinks. Invariants:
//  1. Nodes 0 .. nodes_used - 1 are in a tree or on the free list; nodes
//     nodes_used .. nodes_on_disk - 1 exist in the file as zero blocks. An
//     exclusive handle in write mode 0 only counts them and writes them at
//     its next header write or commit (file_grew kGrewUnwritten): until then
//     the header on disk counts only blocks the file has, and a failed span
//     is cut back by its journal all the same.
//  2. Before an insert may split, nodes_on_disk - nodes_used >= height of the
//     working tree + 1, so a cascade up to a new root never extends the file
//     halfway (ndx_reserve_nodes).
//  3. The free list is a stack through next_node of free nodes (level -1).
//  4. Tree 0 always exists; a tree 1..20 with root 0 has no root.
#include <cstdint>
#include <cstring>

#include "io/io.h"
#include "journal/journal.h"
#include "node/alloc.h"
#include "node/cache.h"
#include "node/header.h"
#include "node/node.h"

using namespace ndx;

std::int32_t ndx_tree_root(NdxFile* f, int index) {
    int t = f->work_tree;
    if (index != -1) {
        if (index < 1 || index > 22) return -1;
        t = f->index_tree[index - 1];
        if (t > 20) return -1;
        f->work_tree = static_cast<std::int16_t>(t);
    }
    if (t < 0 || t > 20) return -1;
    return t == 0 ? f->root_node : f->tree_roots[t - 1];
}

int ndx_tree_height(const NdxFile* f) {
    int t = f->work_tree;
    if (t <= 0 || t > 20) return f->height;
    return f->tree_heights[t - 1];
}

void ndx_set_tree_root(NdxFile* f, std::int32_t n) {
    int t = f->work_tree;
    if (t <= 0 || t > 20) f->root_node = n; else f->tree_roots[t - 1] = n;
}

void ndx_set_tree_height(NdxFile* f, int h) {
    int t = f->work_tree;
    if (t <= 0 || t > 20) f->height = static_cast<std::int16_t>(h);
    else f->tree_heights[t - 1] = static_cast<unsigned char>(h);
}

int ndx_header_changed(NdxFile* f) {
    // Inside a journaled bracket the header goes out with the commit.
    if (f->write_mode >= NDX_WRITE_HEADER && f->write_mode <= NDX_WRITE_THROUGH && !ndx_journal_defers(f))
        return ndx_write_header(f);
    f->header_dirty = 1;
    return NDX_OK;
}

std::int32_t ndx_alloc_node(NdxFile* f, NdxNodeWork& w) {
    std::int32_t n;
    if (f->free_list == -1) {
        if (f->nodes_used < 0 || f->nodes_used == INT32_MAX) return -1;  // damaged header
        n = f->nodes_used;
        f->nodes_used += 1;
    } else {
        // A free-list node must really be free; anything else is damage.
        if (ndx_read_node(f, w.secondary, f->free_list) != 0 || n_level(w.secondary.image) != -1) return -1;
        n = f->free_list;
        f->free_list = n_next(w.secondary.image);
    }
    return ndx_header_changed(f) == 0 ? n : -1;
}

namespace {
std::uint32_t g_nodes_freed = 0;
}  // namespace

std::uint32_t ndx_nodes_freed() { return g_nodes_freed; }

int ndx_free_node(NdxFile* f, NdxNodeBuffer& b, std::int32_t n) {
    ++g_nodes_freed;
    set_level(b.image, -1);
    set_first_child(b.image, -1);
    set_prev(b.image, -1);
    set_next(b.image, f->free_list);
    f->free_list = n;
    return ndx_header_changed(f);
}

void ndx_init_node(NdxNodeBuffer& b) {
    std::memset(b.image, 0, sizeof b.image);
    clear_tag(b);
    set_count(b.image, 0);
    set_prev(b.image, -1);
    set_next(b.image, -1);
    set_free(b.image, kEntryArea);
    set_first_child(b.image, 0);
    set_level(b.image, 0);
}

std::int32_t ndx_parent_or_new_root(NdxFile* f, NdxNodeWork& w, NdxNodeBuffer& b, int split_level) {
    const int height = ndx_tree_height(f);
    if (height - 1 != split_level) {
        if (split_level + 1 >= kMaxLevels) return -1;
        std::int32_t parent = f->descent_used[split_level + 1];
        if (ndx_read_node(f, b, parent) != 0 || n_level(b.image) != split_level + 1) return -1;
        return parent;
    }
    if (height >= kMaxLevels) return -1;
    std::int32_t n = ndx_alloc_node(f, w);
    if (n < 0) return -1;
    std::int32_t old_root = ndx_tree_root(f, -1);
    ndx_init_node(b);
    set_level(b.image, height);
    ndx_set_tree_height(f, height + 1);
    set_first_child(b.image, old_root);
    ndx_set_tree_root(f, n);
    if (ndx_write_node(f, b, n) != 0) return -1;
    if (ndx_header_changed(f) != 0) return -1;
    return n;
}

int ndx_write_reserved(NdxFile* f) {
    if (f->file_grew != kGrewUnwritten) return NDX_OK;
    const std::int64_t end = (static_cast<std::int64_t>(f->nodes_on_disk) + 1) * kNodeSize;
    const std::int64_t length = ndx_file_length(f);
    if (length < 0) return NDX_IO_ERROR;
    // The file ends before the last counted block, so nothing was written
    // there: the blocks before it that it lacks read as zeros once it is.
    if (length < end) {
        const unsigned char zeros[kNodeSize] = {};
        int r = ndx_file_seek(f, f->nodes_on_disk - 1, kNodeSize, kNodeSize);
        if (r == 0) r = ndx_file_write(f, zeros, kNodeSize);
        if (r != 0) return r;
    }
    f->file_grew = 1;
    return NDX_OK;
}

int ndx_reserve_nodes(NdxFile* f, NdxNodeWork& w) {
    const int need = ndx_tree_height(f) + 1;
    // A sound header asks for at most need blocks (need + 1 in a new file,
    // whose root leaf counts as used before its block exists). Counts that
    // contradict each other are damage: trusting them would write blocks until
    // the disk is full, or count past the largest node number.
    const std::int64_t missing = static_cast<std::int64_t>(f->nodes_used) + need - f->nodes_on_disk;
    if (need < 1 || need > kMaxLevels + 1 || f->nodes_used < 0 || missing > need + 1 ||
        f->nodes_on_disk > INT32_MAX - (kMaxLevels + 2)) {
        f->io_status = NDX_BAD_TREE;
        return NDX_BAD_TREE;
    }
    int r = 0;
    if (static_cast<std::int64_t>(f->nodes_on_disk) - f->nodes_used < need) {
        // Bulk appends allocate a block every few adds: in write mode 0 an
        // open exclusive handle writes none of them now, only the last at the
        // end. Create writes its first blocks at once, so that a file that
        // cannot grow is refused there.
        const bool defer = ndx_is_exclusive(f) && f->write_mode == NDX_WRITE_LAZY && ndx_is_open(f);
        if (!defer) {
            std::memset(w.blank.image, 0, sizeof w.blank.image);
            clear_tag(w.blank);
        }
        if (f->file_grew == 0) f->file_grew = 1;
        while (static_cast<std::int64_t>(f->nodes_on_disk) - f->nodes_used < need) {
            r = ndx_journal_before_write(
                f, (static_cast<std::int64_t>(f->nodes_on_disk) + 1) * kNodeSize, kNodeSize);
            if (r == 0 && !defer) r = ndx_file_seek(f, f->nodes_on_disk, kNodeSize, kNodeSize);
            if (r == 0 && !defer) r = ndx_file_write(f, w.blank.image, kNodeSize);
            if (r != 0) break;
            f->nodes_on_disk += 1;
            f->header_dirty = 1;
            if (defer) f->file_grew = kGrewUnwritten;
        }
    }
    if (f->file_grew && f->write_mode >= NDX_WRITE_HEADER && f->write_mode <= NDX_WRITE_THROUGH &&
        r == 0 && ndx_is_exclusive(f) && !ndx_journal_defers(f)) {
        r = ndx_commit_exclusive(f);
        f->file_grew = 0;
        if (r == 0) r = ndx_write_header(f);
    }
    f->io_status = static_cast<std::int16_t>(r);
    return r;
}
