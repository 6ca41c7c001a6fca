// cache.cc - the process-wide node cache.
//
// A fixed number of 1024-byte blocks (10 unless changed), shared by every open
// handle, kept in most-recently-used order; a miss reuses the least recently
// used block. A block matches only by (owner handle, owner's dos_handle, node
// number), so two handles on one file keep separate blocks. Invariants:
//  1. The list holds exactly cache_block_count blocks while the cache is ready.
//  2. A free block has no owner, handle -1, node -1 and is clean.
//  3. A dirty block's image is newer than its node on disk; it is written only
//     when evicted, or when its file is flushed or dropped.
//  4. Images in blocks have their node header in the machine's order.
//  5. A shared handle reads and writes nodes only inside an access bracket,
//     under the update lock and after the brackets compared the change
//     counter; the brackets drop a file's blocks when another process changed
//     it (ndx_cache_forget_file). The cache itself never looks at the file's
//     header.
#include <cstring>

#include "io/io.h"
#include "journal/journal.h"
#include "node/node.h"

using namespace ndx;

namespace {

struct Block {
    NdxFile* owner;
    int owner_handle;
    std::int32_t node_no;
    bool dirty;
    Block* next;
    unsigned char image[kNodeSize];
};

int g_block_count = 10;
bool g_ready = false;
Block* g_head = nullptr;

void free_block(Block* b) {
    b->owner = nullptr;
    b->owner_handle = -1;
    b->node_no = -1;
    b->dirty = false;
}

// Finds (f, n); moves the block found, or on a miss the tail, to the head.
bool lookup(const NdxFile* f, std::int32_t n) {
    Block* prev = nullptr;
    Block* b = g_head;
    bool hit = false;
    for (;;) {
        if (b->owner == f && b->node_no == n && b->owner_handle == f->dos_handle) {
            hit = true;
            break;
        }
        if (b->next == nullptr) break;
        prev = b;
        b = b->next;
    }
    if (prev != nullptr) {
        prev->next = b->next;
        b->next = g_head;
        g_head = b;
    }
    return hit;
}

int write_block(Block* b) {
    NdxFile* owner = b->owner;
    ndx_node_to_file_order(b->image, owner->byte_order);
    int r = ndx_raw_write_node(owner, b->image, b->node_no);
    ndx_node_to_native(b->image, owner->byte_order);
    if (r == 0) b->dirty = false;
    return r;
}

void clear_tags_of(const NdxFile* f) {
    if (tag_names_file(g_primary, f)) clear_tag(g_primary);
    if (tag_names_file(g_secondary, f)) clear_tag(g_secondary);
}

// Reads node n from the disk into the buffer and checks it.
int read_from_disk(NdxFile* f, NdxNodeBuffer& b, std::int32_t n) {
    std::memset(b.image + kNodeSize, 0, kOverflowRoom);
    int r = ndx_raw_read_node(f, b.image, n);
    if (r == 0) {
        ndx_node_to_native(b.image, f->byte_order);
        r = ndx_check_node(f, b.image);
    }
    if (r != 0) clear_tag(b);  // the image is undefined now
    return r;
}

}  // namespace

bool ndx_node_in_range(const NdxFile* f, std::int32_t n) { return n >= 0 && n < f->nodes_on_disk; }

int ndx_cache_init(NdxFile* f) {
    if (g_ready) return NDX_OK;
    ndx_forget_in_child(ndx_cache_forget_all);
    clear_tag(g_primary);
    clear_tag(g_secondary);
    g_head = nullptr;
    Block* tail = nullptr;
    for (int i = 0; i < g_block_count; ++i) {
        auto* b = static_cast<Block*>(ndx_alloc(f, sizeof(Block)));
        if (b == nullptr) {
            // Give back what was obtained; the cache stays not ready.
            while (g_head != nullptr) {
                Block* next = g_head->next;
                ndx_free(f, g_head);
                g_head = next;
            }
            return NDX_NO_MEMORY;
        }
        free_block(b);
        b->next = nullptr;
        if (tail == nullptr) g_head = b; else tail->next = b;
        tail = b;
    }
    g_ready = true;
    return NDX_OK;
}

int ndx_cache_release() {
    clear_tag(g_primary);
    clear_tag(g_secondary);
    if (!g_ready) return NDX_OK;
    for (Block* b = g_head; b != nullptr; b = b->next) {
        if (b->owner != nullptr) return NDX_NOT_FOUND;
    }
    while (g_head != nullptr) {
        Block* next = g_head->next;
        ndx_free(nullptr, g_head);
        g_head = next;
    }
    g_ready = false;
    return NDX_OK;
}

int ndx_cache_resize(int count) {
    if (count < 0 || count > 32767) return NDX_BAD_INDEX;
    int r = ndx_cache_release();
    if (r != 0) return r;
    g_block_count = count;
    return ndx_cache_init(nullptr);
}

bool ndx_cache_has_blocks_of(const NdxFile* f) {
    for (Block* b = g_head; b != nullptr; b = b->next) {
        if (b->owner == f) return true;
    }
    return false;
}

int ndx_read_node(NdxFile* f, NdxNodeBuffer& b, std::int32_t n) {
    if (!ndx_node_in_range(f, n)) return NDX_BAD_TREE;
    if (g_head == nullptr) {
        int r = read_from_disk(f, b, n);
        if (r == 0) set_tag(b, f, n);
        return r;
    }
    if (lookup(f, n)) {
        std::memcpy(b.image, g_head->image, kNodeSize);
        std::memset(b.image + kNodeSize, 0, kOverflowRoom);
        set_tag(b, f, n);
        return NDX_OK;
    }
    if (g_head->dirty) {
        int r = write_block(g_head);
        if (r != 0) return r;
    }
    int r = read_from_disk(f, b, n);
    if (r != 0) return r;
    std::memcpy(g_head->image, b.image, kNodeSize);
    g_head->owner = f;
    g_head->owner_handle = f->dos_handle;
    g_head->node_no = n;
    g_head->dirty = false;
    set_tag(b, f, n);
    return NDX_OK;
}

int ndx_write_node(NdxFile* f, NdxNodeBuffer& b, std::int32_t n) {
    if (n_free(b.image) < 0 || n_count(b.image) < 0 || !ndx_node_in_range(f, n)) return NDX_BAD_TREE;
    f->header_dirty = 1;
    set_tag(b, f, n);
    if (&b == &g_secondary && g_primary.node_no == n) clear_tag(g_primary);
    if (g_head == nullptr) {
        ndx_node_to_file_order(b.image, f->byte_order);
        int r = ndx_raw_write_node(f, b.image, n);
        ndx_node_to_native(b.image, f->byte_order);
        return r;
    }
    if (!lookup(f, n) && g_head->dirty) {
        int r = write_block(g_head);
        if (r != 0) return r;
    }
    Block* blk = g_head;
    blk->owner = f;
    blk->owner_handle = f->dos_handle;
    blk->node_no = n;
    std::memcpy(blk->image, b.image, kNodeSize);
    blk->dirty = true;
    const bool now = (f->write_mode == NDX_WRITE_THROUGH ||
                      (f->write_mode == NDX_WRITE_LEAVES && n_level(blk->image) == 0)) &&
                     !ndx_journal_defers(f);  // a journaled bracket writes at its commit
    return now ? write_block(blk) : NDX_OK;
}

int ndx_cache_flush_file(NdxFile* f) {
    for (Block* b = g_head; b != nullptr; b = b->next) {
        if (b->owner == f && b->owner_handle == f->dos_handle && b->dirty) {
            int r = write_block(b);
            if (r != 0) return r;
        }
    }
    return ndx_file_sync(f);
}

int ndx_cache_journal_dirty(NdxFile* f) {
    int r = 0;
    for (Block* b = g_head; b != nullptr && r == 0; b = b->next) {
        if (b->owner == f && b->owner_handle == f->dos_handle && b->dirty)
            r = ndx_journal_note(f, static_cast<std::int64_t>(b->node_no) + 1);
    }
    if (r == 0 && f->header_dirty) r = ndx_journal_note(f, 0);
    return r != 0 ? r : ndx_journal_sync(f);
}

int ndx_cache_drop_file(NdxFile* f) {
    clear_tags_of(f);
    if (g_head == nullptr) return NDX_OK;
    for (Block* b = g_head; b != nullptr; b = b->next) {
        if (b->owner != f) continue;
        if (b->dirty && b->owner_handle == f->dos_handle) {
            int r = write_block(b);
            if (r != 0) return r;
        }
        free_block(b);
    }
    return ndx_file_sync(f);
}

void ndx_cache_forget_file(NdxFile* f) {
    clear_tags_of(f);
    for (Block* b = g_head; b != nullptr; b = b->next) {
        if (b->owner == f) free_block(b);
    }
}

// In a forked child (io/process.cc): every block belongs to the parent's
// handles, whose files the child must not write.
void ndx_cache_forget_all() {
    clear_tag(g_primary);
    clear_tag(g_secondary);
    for (Block* b = g_head; b != nullptr; b = b->next) free_block(b);
}
