// cache.cc - the process-wide node cache.
//
// A fixed number of 1024-byte blocks (kDefaultBlocks unless changed), shared
// by every open handle, kept in most-recently-used order; a miss takes a
// freed block, else one never used, else the least recently used. A block
// matches only by (owner handle, owner's dos_handle, node number), so two
// handles on one file keep separate blocks.
//
// Beside the recency list, each owner has a table from node number to block
// (for the descriptor it has now), and a hash on (owner, dos_handle, node)
// finds the blocks of an older descriptor: a lookup is one load from a dense
// array that stays in the processor's caches. Each owner also has its own list
// of its blocks, so that flushing, dropping or forgetting one file costs in
// proportion to that file's blocks. Lookup, insertion and eviction are O(1)
// whatever the cache's size. A walk by steps that misses once the cache is
// full fills the tail block and leaves it at the tail, marked cold, so that
// its next miss takes the same block; any other use of it (a read, a write, a
// search's peek) brings it to the head as an ordinary block. Dirty blocks are
// written back in node order, consecutive nodes in one transfer; a write-back
// is one change, undone whole by the journal when a write of it fails, and a
// failure leaves the blocks not written dirty. Their originals go into the
// journal in recency order, most recent first. Invariants:
//  1. While the cache is ready, the recency list and the fresh blocks (never
//     used yet: blocks_[fresh_..]) together hold exactly block_count_
//     blocks. Fresh blocks count as free blocks behind the tail, so a miss
//     takes a freed block (2) while there is one, then a fresh block while
//     there is one and the tail after that, just as a list of block_count_
//     free blocks would. Fresh blocks are not touched
//     before use, so a large cache costs no memory it does not use (beyond
//     the rest of the page the last block used lies on, 2 MiB for a cache on
//     large pages).
//  2. A free block has no owner, handle -1, node -1, is clean, is in no hash
//     chain and in no owner's list. Freeing a block leaves it where it stands
//     in the recency list and puts it on the list of freed blocks (freed_,
//     linked through own_prev/own_next, `freed` set), which a miss takes
//     from before it takes a fresh block or the tail: a handle whose blocks
//     are dropped again and again (a shared handle whose file others change)
//     refills the memory it used before instead of touching more of the
//     cache, and evicts nothing for it.
//  3. Every owned block is in its owner's list and is found by its tag in
//     exactly one place: its owner's node table when the tag's descriptor is
//     the table's (`in_table`), else the hash chain of its tag. No two owned
//     blocks have the same tag.
//  4. A block is dirty exactly when it is in its owner's dirty list. Blocks
//     reached the head in the order of their `used` stamps, so sorting dirty
//     blocks by stamp gives their order in the recency list.
//  5. A dirty block's image is newer than its node on disk; it is written only
//     when evicted (for an exclusive handle, with the dirty blocks of its file
//     near the tail of the recency list, in one batch), or when its file is
//     flushed or dropped.
//  6. Images in blocks have their node header in the machine's order.
//  7. A shared handle reads and writes nodes only inside an access bracket,
//     under the update lock and after the brackets compared the change
//     counter; the brackets drop a file's blocks when another process changed
//     it (ndx_cache_forget_file). The cache itself never looks at the file's
//     header.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include <new>
#include <unordered_map>

#include "io/check.h"
#include "io/io.h"
#include "io/platform.h"
#include "journal/journal.h"
#include "node/alloc.h"
#include "node/cache.h"
#include "node/node.h"

using namespace ndx;

namespace {

// The default cache: a sixteenth of the machine's memory, at least 4 MiB
// (the working set of a file of some hundred thousand records) and at most
// 256 MiB (a file of some three million records held whole). Blocks are taken
// only as they are first used (invariant 1), so a process that reads a small
// file holds little of it.
constexpr int kMinDefaultBlocks = 4096;
constexpr int kMaxDefaultBlocks = 262144;

int default_blocks() {
    const std::uint64_t blocks = ndx::physical_memory() / 16 / kNodeSize;
    if (blocks == 0) return kMinDefaultBlocks;
    return static_cast<int>(std::clamp<std::uint64_t>(blocks, kMinDefaultBlocks, kMaxDefaultBlocks));
}

struct Block;

// A table of size entries from node number to block (0: none), zeros until
// set; grown by grow_to, which keeps the entries.
struct NodeTable {
    struct Free {
        void operator()(std::int32_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::int32_t[], Free> entries;
    std::size_t size = 0;
    std::int32_t& operator[](std::size_t i) { return entries[i]; }
    std::int32_t operator[](std::size_t i) const { return entries[i]; }
    // false without memory (the table stays as it was).
    bool grow_to(std::size_t n) {
        auto* p = static_cast<std::int32_t*>(std::calloc(n, sizeof(std::int32_t)));
        if (p == nullptr) return false;
        if (size > 0) std::memcpy(p, entries.get(), size * sizeof(std::int32_t));
        entries.reset(p);
        size = n;
        return true;
    }
};

// The blocks of one owner and its dirty blocks, both in no particular order
// (a hit touches only the recency list).
struct OwnerList {
    Block* head = nullptr;
    Block* tail = nullptr;
    long count = 0;
    Block* dirty = nullptr;
    // Node n's block is blocks_[table[n] - 1] (0: not cached) for blocks
    // tagged with descriptor table_handle; table_count of them. The table is
    // zeroed by the system (calloc), page by page as it is used: a walk that
    // touches a few nodes of a large file costs a few pages of it.
    NodeTable table;
    int table_handle = -1;
    long table_count = 0;
    long hashed = 0;  // its blocks in the hash
};

// A hit found through the node table reads and writes only the first cache
// line of its block (the recency stamp, the cold mark and the entry samples);
// the descriptor of its tag, which the hash, a retag and a write-back compare,
// and the lists a miss, an eviction or a write-back works on lie in the second.
struct alignas(64) Block {
    NdxFile* owner;
    std::int32_t node_no;
    bool cold;          // filled by a walk's miss and left at the tail
    std::uint64_t used; // its entry in the recency log: when it last came to the head
    NdxEntrySamples samples;  // of its image; count -1 whenever the image changes
    int owner_handle;
    bool dirty;
    bool in_table;      // found through its owner's node table, not the hash
    bool freed;         // on the list of freed blocks
    Block* hash_next;   // hash chain
    Block* own_prev;    // owner's list
    Block* own_next;
    OwnerList* own;     // the owner's list, null when free
    Block* dirty_prev;  // owner's dirty blocks
    Block* dirty_next;
};
static_assert(offsetof(Block, samples) + sizeof(NdxEntrySamples) <= 64);
static_assert(offsetof(Block, cold) < 64);

// The recency list is kept as a log of uses: entry s (log_[s & log_mask_])
// names the block that came to the head at stamp s, and stays live while that
// block's `used` is s. The live entries, oldest first, are the recency list
// from tail to head; the tail is the oldest live entry. A use appends an entry
// and marks the block's previous one dead (kDeadEntry), touching no other
// block, so that neither the search for the tail nor the compaction reads the
// bookkeeping of a block to learn that its entry is dead (they still compare
// the stamp of the others). When the log is full its live entries (at most
// block_count_, in a log of at least eight times that) are moved together and
// renumbered in their order: O(1) per use, amortized, and a block's
// bookkeeping is renumbered once per seven uses at most. Until the cache has
// used all its blocks the log is compacted as soon as it spans eight times the
// blocks used so far, so that a large cache that holds few nodes touches no
// more of its log than a small one. Only the order of the stamps means
// anything.
constexpr std::uint32_t kDeadEntry = 0xFFFFFFFF;
constexpr std::uint64_t kNotInLog = ~std::uint64_t{0};  // `used` of a block never used
constexpr std::size_t kLogPerBlock = 8;

// Node tables cover the first 4M nodes of a file (16 MiB of table at most);
// the blocks of nodes behind them, which only files of over 4 GiB have, go
// into the hash. A damaged header may claim any count of nodes.
constexpr std::int32_t kTableNodes = std::int32_t{1} << 22;

// Blocks of nodes that follow each other go out in one transfer of up to this
// many (1 MiB), cut where the file offset is a multiple of that size: a flush
// of a grown file makes a few dozen writes instead of one per node, and the
// system then keeps the file in large pages, aligned as the transfers are. A
// later mapping of the file faults those in a large page at a time: listing
// a 1M-record file written so takes about 340 page faults, against about 900
// after unaligned runs of 256 KiB.
constexpr int kRunBlocks = 1024;
static_assert(kNodeSize * kRunBlocks % 4096 == 0);

// An eviction of a dirty block writes up to this many dirty blocks of its file
// found among this many entries at the tail of the recency list (a look that
// finds none costs a few microseconds, less than the write it comes with).
constexpr std::size_t kEvictBatch = 64;
constexpr std::uint64_t kEvictLook = 256;

enum class Take { block, none, cold };

// The node cache of the process, shared by every handle: the blocks, the
// places that find them (the owners' node tables and the hash), the recency
// log, and the work areas of its write-backs. The invariants at the top of
// this file are its own.
class NodeCache {
public:
    [[nodiscard]] int init(NdxFile* f);
    int release();
    [[nodiscard]] int resize(int count);
    bool has_blocks_of(const NdxFile* f) { return blocks_of(f) != nullptr; }
    bool has_dirty_of(const NdxFile* f) {
        const OwnerList* l = blocks_of(f);
        return l != nullptr && l->dirty != nullptr;
    }
    [[nodiscard]] int read_node(NdxFile* f, NdxNodeBuffer& b, std::int32_t n, Take take);
    const unsigned char* peek(const NdxFile* f, std::int32_t n, bool walking);
    std::uint64_t generation() const { return generation_; }
    void prefetch(NdxFile* f, std::int32_t n, bool passing);
    NdxEntrySamples& samples(const unsigned char* image) { return block_of(image)->samples; }
    void touch(const unsigned char* image, bool walking);
    [[nodiscard]] int write_node(NdxFile* f, NdxNodeBuffer& b, std::int32_t n);
    [[nodiscard]] int flush_file(NdxFile* f);
    [[nodiscard]] int journal_dirty(NdxFile* f);
    [[nodiscard]] int drop_file(NdxFile* f, bool sync);
    void forget_file(NdxFile* f);
    void forget_all();
    NdxNodeWork& work() { return work_; }

    // Where checks are on (io/check.h): after a call that changed the cache,
    // the block tagged (f, n) or the block of image, and now and then the
    // whole cache (check_now_and_then). Nothing where checks are off.
    void check(const NdxFile* f, std::int32_t n) {
        if constexpr (kCheckInvariants) check_tag(f, n);
    }
    void check(const unsigned char* image) {
        if constexpr (kCheckInvariants) check_image(image);
    }
    void check() {
        if constexpr (kCheckInvariants) check_now_and_then();
    }

private:
    unsigned char* image_of(const Block* b) const {
        return images_ + static_cast<std::size_t>(b - blocks_) * kNodeSize;
    }
    Block* block_of(const unsigned char* image) const {
        NDX_CHECK(gave_image(image), "node cache: an image that ndx_cache_peek did not give");
        return &blocks_[static_cast<std::size_t>(image - images_) / kNodeSize];
    }
    void set_log_span();
    void set_image(Block* b, const unsigned char* image);
    std::size_t bucket_of(const NdxFile* f, int handle, std::int32_t n) const;
    OwnerList* owner_list(const NdxFile* f);
    void forget_owner(const NdxFile* f);
    void unhash(Block* b);
    void enhash(OwnerList* l, Block* b);
    void freed_push(Block* b);
    void freed_unlink(Block* b);
    void free_block(Block* b);
    void retag(Block* b, NdxFile* f, std::int32_t n);
    Block* live_at(std::uint64_t s) const;
    void compact_log();
    void push_head(Block* b);
    void move_to_head(Block* b);
    Block* tail_block();
    Block* find_block(const NdxFile* f, std::int32_t n) const;
    Block* fresh_block();
    bool miss_takes_tail() const { return freed_ == nullptr && fresh_ >= block_count_; }
    Block* miss_block(bool stay);
    Block* lookup(const NdxFile* f, std::int32_t n, bool* hit);
    [[nodiscard]] int write_block(Block* b);
    [[nodiscard]] int write_run(NdxFile* f, Block* const* run, int count, unsigned char* staging);
    [[nodiscard]] int write_in_node_order(NdxFile* f, std::vector<Block*>& dirty);
    [[nodiscard]] int journal_originals(NdxFile* f, const std::vector<Block*>& blocks, bool header);
    [[nodiscard]] int evict_dirty(Block* b);
    void release_memory(NdxFile* f);
    OwnerList* blocks_of(const NdxFile* f) const;
    std::vector<Block*>& dirty_of(OwnerList* l, int handle);
    std::vector<Block*>& dirty_in_order(OwnerList* l, int handle);
    [[nodiscard]] int write_back(NdxFile* f, OwnerList* l);
    bool gave_image(const unsigned char* image) const;
    void check_block(const Block* b) const;
    std::uint64_t check_all();
    void check_now_and_then();
    void check_tag(const NdxFile* f, std::int32_t n);
    void check_image(const unsigned char* image);

    int block_count_ = -1;  // -1 until the first init: default_blocks()
    bool ready_ = false;
    // The blocks' bookkeeping in one array and their images in another, block
    // i's image at images_ + i * kNodeSize: a lookup and the recency list touch
    // only the compact bookkeeping, which stays in the processor's caches.
    Block* blocks_ = nullptr;  // all blocks, aligned to cache lines; null: cache disabled
    void* blocks_memory_ = nullptr;  // the allocation blocks_ lies in
    unsigned char* images_ = nullptr;
    int fresh_ = 0;            // first block never used
    Block* freed_ = nullptr;   // the freed blocks, most recently freed first
    Block** buckets_ = nullptr;
    std::size_t bucket_mask_ = 0;
    std::unordered_map<const NdxFile*, OwnerList>* owners_ = nullptr;
    // The owner list found last (most calls are for the same file as the last).
    const NdxFile* last_owner_ = nullptr;
    OwnerList* last_list_ = nullptr;
    // The recency log (see above).
    std::uint32_t* log_ = nullptr;
    std::uint64_t log_mask_ = 0;
    std::uint64_t log_begin_ = 0;  // the oldest entry kept
    std::uint64_t clock_ = 0;      // the next entry: the log holds [log_begin_, clock_)
    std::uint64_t log_span_ = 0;   // the log is compacted when it spans more entries than this
    // Raised whenever a block changes its image or its tag (a write, a miss
    // that reuses a block, a free): an image found by peek stays what it was
    // while the generation has not moved.
    std::uint64_t generation_ = 1;
    // Work areas, kept from one use to the next: the transfer of a run of
    // blocks in the file's order (made on first need), the node numbers given
    // to the journal, an eviction's batch and a file's dirty blocks.
    std::unique_ptr<unsigned char[]> staging_;
    std::vector<std::int64_t> numbers_;
    std::vector<Block*> batch_;
    std::vector<Block*> dirty_;
    // The node buffers of the process: their tags name cached nodes, so every
    // call that frees, drops or forgets a node of a file clears them.
    NdxNodeWork work_;
    // The checks' state: the credit the calls since the last whole walk have
    // earned, what that walk cost, and the hash chain the next walk starts at.
    std::uint64_t check_credit_ = 0;
    std::uint64_t check_cost_ = 0;
    std::size_t check_bucket_ = 0;
};

// Set up without running any code at load time: no other file's static
// initialisation can find it half made.
constinit NodeCache cache;

// The span for the blocks used so far (fresh_): eight entries a block, up to
// the whole log.
void NodeCache::set_log_span() {
    log_span_ = std::min<std::uint64_t>(
        log_mask_, std::max<std::uint64_t>(15, kLogPerBlock * static_cast<std::uint64_t>(fresh_) - 1));
}

// Copies one node image (the build has the compiler leave such copies to the
// C library, whose copy is chosen for the processor at load time).
void copy_image(unsigned char* to, const unsigned char* from) { std::memcpy(to, from, kNodeSize); }

// Asks for all lines of an image at once, so that the misses of what reads
// (or, with for_write, writes) it next overlap instead of queueing.
void prefetch_image(const unsigned char* image, bool for_write) {
    for (int i = 0; i < kNodeSize; i += 64) {
        if (for_write) __builtin_prefetch(image + i, 1);
        else __builtin_prefetch(image + i);
    }
}

// Gives block b a new image: every image found before (peek) and the entry
// samples taken of it no longer hold.
void NodeCache::set_image(Block* b, const unsigned char* image) {
    ++generation_;
    copy_image(image_of(b), image);
    b->samples.count = -1;
}

void set_dirty(Block* b) {
    if (b->dirty) return;
    b->dirty = true;
    OwnerList* l = b->own;
    b->dirty_prev = nullptr;
    b->dirty_next = l->dirty;
    if (l->dirty != nullptr) l->dirty->dirty_prev = b;
    l->dirty = b;
}

void set_clean(Block* b) {
    if (!b->dirty) return;
    b->dirty = false;
    OwnerList* l = b->own;
    if (b->dirty_prev != nullptr) b->dirty_prev->dirty_next = b->dirty_next; else l->dirty = b->dirty_next;
    if (b->dirty_next != nullptr) b->dirty_next->dirty_prev = b->dirty_prev;
    b->dirty_prev = b->dirty_next = nullptr;
}

std::size_t NodeCache::bucket_of(const NdxFile* f, int handle, std::int32_t n) const {
    std::uint64_t h = reinterpret_cast<std::uintptr_t>(f);
    h ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(n)) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(handle)) << 40;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h) & bucket_mask_;
}

OwnerList* NodeCache::owner_list(const NdxFile* f) {
    if (f != last_owner_ || last_list_ == nullptr) {
        last_list_ = &(*owners_)[f];
        last_owner_ = f;
    }
    return last_list_;
}

// Forgets the entry of an owner that has no blocks left.
void NodeCache::forget_owner(const NdxFile* f) {
    if (last_owner_ == f) {
        last_owner_ = nullptr;
        last_list_ = nullptr;
    }
    owners_->erase(f);
}

// Takes an owned block out of the place that finds it by its tag.
void NodeCache::unhash(Block* b) {
    if (b->in_table) {
        OwnerList* l = b->own;
        l->table[static_cast<std::size_t>(b->node_no)] = 0;
        --l->table_count;
        b->in_table = false;
        return;
    }
    Block** p = &buckets_[bucket_of(b->owner, b->owner_handle, b->node_no)];
    while (*p != b) {
        NDX_CHECK(*p != nullptr, "node cache invariant 3: a hashed block is not in its hash chain");
        p = &(*p)->hash_next;
    }
    *p = b->hash_next;
    b->hash_next = nullptr;
    --b->own->hashed;
}

// Makes block b (tagged, in list l) findable by its tag: in l's node table
// when the table is for b's descriptor or empty, else (another descriptor, a
// node behind the table's reach, or no memory for a larger table) in the hash.
void NodeCache::enhash(OwnerList* l, Block* b) {
    if (l->table_count == 0) l->table_handle = b->owner_handle;
    if (l->table_handle == b->owner_handle && b->node_no < kTableNodes) {
        const auto at = static_cast<std::size_t>(b->node_no);
        // Room for every node the file has (a damaged header may claim any
        // count: the table's reach caps it), or twice what it had.
        const auto nodes = static_cast<std::size_t>(std::max<std::int32_t>(b->owner->nodes_on_disk, 0));
        const bool room =
            at < l->table.size ||
            l->table.grow_to(std::min<std::size_t>(std::max({at + 1, l->table.size * 2, nodes}), kTableNodes));
        if (room) {
            l->table[at] = static_cast<std::int32_t>(b - blocks_) + 1;
            ++l->table_count;
            b->in_table = true;
            return;
        }
    }
    Block** bucket = &buckets_[bucket_of(b->owner, b->owner_handle, b->node_no)];
    b->hash_next = *bucket;
    *bucket = b;
    ++l->hashed;
}

void own_unlink(Block* b) {
    OwnerList* l = b->own;
    if (b->own_prev != nullptr) b->own_prev->own_next = b->own_next; else l->head = b->own_next;
    if (b->own_next != nullptr) b->own_next->own_prev = b->own_prev; else l->tail = b->own_prev;
    b->own_prev = b->own_next = nullptr;
    --l->count;
}

void own_push_front(OwnerList* l, Block* b) {
    b->own = l;
    b->own_prev = nullptr;
    b->own_next = l->head;
    if (l->head != nullptr) l->head->own_prev = b; else l->tail = b;
    l->head = b;
    ++l->count;
}

void NodeCache::freed_push(Block* b) {
    b->freed = true;
    b->own_prev = nullptr;
    b->own_next = freed_;
    if (freed_ != nullptr) freed_->own_prev = b;
    freed_ = b;
}

// Takes a free block off the list of freed blocks (when it is on it).
void NodeCache::freed_unlink(Block* b) {
    if (!b->freed) return;
    if (b->own_prev != nullptr) b->own_prev->own_next = b->own_next; else freed_ = b->own_next;
    if (b->own_next != nullptr) b->own_next->own_prev = b->own_prev;
    b->own_prev = b->own_next = nullptr;
    b->freed = false;
}

// Takes an owned block out of the hash and its owner's list and frees it.
void NodeCache::free_block(Block* b) {
    ++generation_;
    set_clean(b);
    if (b->owner != nullptr) {
        unhash(b);
        own_unlink(b);
    }
    b->owner = nullptr;
    b->owner_handle = -1;
    b->node_no = -1;
    b->own = nullptr;
    b->cold = false;
    if (!b->freed) freed_push(b);
}

// Gives a block (just moved to the head of the recency list) the tag (f, n).
void NodeCache::retag(Block* b, NdxFile* f, std::int32_t n) {
    if (b->owner == f && b->owner_handle == f->dos_handle && b->node_no == n) return;
    ++generation_;
    NDX_CHECK(!b->dirty, "node cache: a dirty block is given another node before it was written back");
    set_clean(b);  // callers write a dirty block back before they reuse it
    if (b->owner != nullptr) {
        unhash(b);
        own_unlink(b);
    } else {
        freed_unlink(b);
    }
    b->owner = f;
    b->owner_handle = f->dos_handle;
    b->node_no = n;
    OwnerList* l = owner_list(f);
    own_push_front(l, b);
    enhash(l, b);
}

// The block that log entry s names while the entry is live, else null.
Block* NodeCache::live_at(std::uint64_t s) const {
    const std::uint32_t i = log_[s & log_mask_];
    return i != kDeadEntry && blocks_[i].used == s ? &blocks_[i] : nullptr;
}

// Drops the log's dead entries; the live ones keep their order.
void NodeCache::compact_log() {
    std::uint64_t to = log_begin_;
    for (std::uint64_t s = log_begin_; s < clock_; ++s) {
        // A live entry's block is renumbered here: reading its stamp first
        // costs no other line.
        Block* b = live_at(s);
        if (b == nullptr) continue;
        log_[to & log_mask_] = static_cast<std::uint32_t>(b - blocks_);
        b->used = to++;
    }
    clock_ = to;
}

// Puts block b at the head of the recency list (b new to the list or in it).
void NodeCache::push_head(Block* b) {
    if (b->used != kNotInLog) log_[b->used & log_mask_] = kDeadEntry;
    if (clock_ - log_begin_ > log_span_) compact_log();
    log_[clock_ & log_mask_] = static_cast<std::uint32_t>(b - blocks_);
    b->used = clock_++;
}

void NodeCache::move_to_head(Block* b) {
    b->cold = false;
    if (b->used + 1 != clock_) push_head(b);  // else it is the head already
}

// The least recently used block (the list is not empty).
Block* NodeCache::tail_block() {
    for (;; ++log_begin_) {
        NDX_CHECK(log_begin_ < clock_, "node cache invariant 1: the recency list is empty");
        if (Block* b = live_at(log_begin_)) return b;
    }
}

// The block tagged (f, f's descriptor, n), or null; the recency list as it is.
// n is a node of f's file (not negative).
Block* NodeCache::find_block(const NdxFile* f, std::int32_t n) const {
    NDX_CHECK(n >= 0, "node cache: a block is looked for by a negative node number");
    const OwnerList* l = last_list_;
    if (f != last_owner_ || l == nullptr) {
        const auto it = owners_->find(f);
        if (it == owners_->end()) return nullptr;
        l = &it->second;
    }
    if (l->table_handle == f->dos_handle && l->table_count > 0) {
        const auto at = static_cast<std::size_t>(n);
        if (at < l->table.size && l->table[at] != 0) return &blocks_[l->table[at] - 1];
    }
    if (l->hashed == 0) return nullptr;
    for (Block* b = buckets_[bucket_of(f, f->dos_handle, n)]; b != nullptr; b = b->hash_next) {
        if (b->owner == f && b->node_no == n && b->owner_handle == f->dos_handle) return b;
    }
    return nullptr;
}

// The first block never used, set up free and put at the head (there is one).
Block* NodeCache::fresh_block() {
    Block* b = &blocks_[fresh_++];
    set_log_span();
    b->owner = nullptr;
    b->owner_handle = -1;
    b->node_no = -1;
    b->dirty = false;
    b->in_table = false;
    b->freed = false;
    b->cold = false;
    b->samples.count = -1;
    b->hash_next = b->own_prev = b->own_next = nullptr;
    b->dirty_prev = b->dirty_next = nullptr;
    b->own = nullptr;
    b->used = kNotInLog;
    push_head(b);
    return b;
}

// The block a miss fills: the one freed last, moved to the head, while there
// is one; else a fresh one while there is one; else the tail, moved to the
// head unless it stays (a walk's cold block). The block stays free (and on
// the list of freed blocks) until it is tagged.
Block* NodeCache::miss_block(bool stay) {
    if (freed_ != nullptr) {
        Block* b = freed_;
        move_to_head(b);
        return b;
    }
    if (fresh_ < block_count_) return fresh_block();
    Block* b = tail_block();
    if (!stay) move_to_head(b);
    return b;
}

// Finds (f, n) and moves the block found, or on a miss the block miss_block
// takes, to the head; returns that block, *hit tells which.
Block* NodeCache::lookup(const NdxFile* f, std::int32_t n, bool* hit) {
    *hit = false;
    if (Block* b = find_block(f, n)) {
        move_to_head(b);
        *hit = true;
        return b;
    }
    return miss_block(false);
}

int NodeCache::write_block(Block* b) {
    NdxFile* owner = b->owner;
    NDX_CHECK(ndx_is_exclusive(owner) || owner->update_lock_state == 'L',
              "node cache invariant 7: a shared handle's block is written without the update lock");
    ndx_node_to_file_order(image_of(b), owner->byte_order);
    int r = ndx_raw_write_node(owner, image_of(b), b->node_no);
    ndx_node_to_native(image_of(b), owner->byte_order);
    if (r == 0) set_clean(b);
    return r;
}

// Whether node n begins a run: its file offset is a multiple of the run size.
bool starts_run(std::int32_t n) { return (static_cast<std::int64_t>(n) + 1) % kRunBlocks == 0; }

// Writes run[0 .. count) (dirty blocks of f's file, of consecutive nodes) as
// one transfer through staging, in the file's order; each is clean after.
int NodeCache::write_run(NdxFile* f, Block* const* run, int count, unsigned char* staging) {
    NDX_CHECK(ndx_is_exclusive(f) || f->update_lock_state == 'L',
              "node cache invariant 7: a shared handle's blocks are written without the update lock");
    for (int i = 0; i < count; ++i) {
        unsigned char* image = staging + static_cast<std::size_t>(i) * kNodeSize;
        copy_image(image, image_of(run[i]));
        ndx_node_to_file_order(image, f->byte_order);
    }
    int r = ndx_raw_write_nodes(f, staging, run[0]->node_no, count);
    if (r != 0) return r;
    for (int i = 0; i < count; ++i) set_clean(run[i]);
    return NDX_OK;
}

// Writes dirty blocks of f's file read through its descriptor in node order,
// consecutive ones in one transfer (the vector is sorted so); stops at the
// first failure, which leaves the blocks not written dirty. The journal takes
// the originals as each write asks for them, or before, in a batch.
int NodeCache::write_in_node_order(NdxFile* f, std::vector<Block*>& dirty) {
    std::sort(dirty.begin(), dirty.end(), [](const Block* a, const Block* b) { return a->node_no < b->node_no; });
    if (staging_ == nullptr && dirty.size() > 1)
        staging_.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(kRunBlocks) * kNodeSize]);
    for (std::size_t i = 0; i < dirty.size();) {
        std::size_t j = i + 1;
        while (staging_ != nullptr && j < dirty.size() && !starts_run(dirty[j]->node_no) &&
               dirty[j]->node_no == dirty[j - 1]->node_no + 1)
            ++j;
        int r = j - i == 1 ? write_block(dirty[i]) : write_run(f, &dirty[i], static_cast<int>(j - i), staging_.get());
        if (r != 0) return r;
        i = j;
    }
    return NDX_OK;
}

// Puts into the journal the originals of the nodes of blocks (of f's file),
// in that order, and with header that of the file's first block last; a batch
// of records a write, no sync.
int NodeCache::journal_originals(NdxFile* f, const std::vector<Block*>& blocks, bool header) {
    numbers_.clear();
    for (const Block* b : blocks) numbers_.push_back(static_cast<std::int64_t>(b->node_no) + 1);
    if (header) numbers_.push_back(0);
    return ndx_journal_note_blocks(f, numbers_.data(), numbers_.size());
}

// Writes back dirty block b, which a miss is about to reuse. For an exclusive
// handle the dirty blocks of the same file and descriptor near the tail of
// the recency list, which the next misses would push out one at a time, go
// with it: the journal takes their originals in one batch, then they are
// written in node order. They stay cached, clean. Stops at the first failure
// (the change that missed fails, and its journal undoes what was written).
int NodeCache::evict_dirty(Block* b) {
    NdxFile* owner = b->owner;
    if (!ndx_is_exclusive(owner)) return write_block(b);
    batch_.clear();
    batch_.push_back(b);
    const std::uint64_t end = std::min(clock_, log_begin_ + kEvictLook);
    for (std::uint64_t s = log_begin_; s < end && batch_.size() < kEvictBatch; ++s) {
        Block* c = live_at(s);
        if (c != nullptr && c != b && c->dirty && c->owner == owner && c->owner_handle == b->owner_handle)
            batch_.push_back(c);
    }
    if (batch_.size() == 1) return write_block(b);
    int r = journal_originals(owner, batch_, false);
    return r != 0 ? r : write_in_node_order(owner, batch_);
}

void clear_tags_of(NdxNodeWork& w, const NdxFile* f) {
    if (tag_names_file(w.primary, f)) clear_tag(w.primary);
    if (tag_names_file(w.secondary, f)) clear_tag(w.secondary);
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

void NodeCache::release_memory(NdxFile* f) {
    ++generation_;
    ndx_free(f, blocks_memory_);
    ndx_free(f, images_);
    ndx_free(f, log_);
    images_ = nullptr;
    log_ = nullptr;
    std::free(buckets_);
    delete owners_;
    blocks_ = nullptr;
    blocks_memory_ = nullptr;
    buckets_ = nullptr;
    owners_ = nullptr;
    last_owner_ = nullptr;
    last_list_ = nullptr;
    freed_ = nullptr;
}

// The file's list, or null when it has no blocks.
OwnerList* NodeCache::blocks_of(const NdxFile* f) const {
    if (owners_ == nullptr) return nullptr;
    auto it = owners_->find(f);
    return it == owners_->end() || it->second.count == 0 ? nullptr : &it->second;
}

int NodeCache::init(NdxFile* f) {
    if (ready_) return NDX_OK;
    if (block_count_ < 0) block_count_ = default_blocks();
    ndx_forget_in_child(ndx_cache_forget_all);
    clear_tag(work_.primary);
    clear_tag(work_.secondary);
    if (block_count_ > 0) {
        const auto blocks = static_cast<std::size_t>(block_count_);
        const std::size_t buckets = std::bit_ceil(std::max<std::size_t>(16, blocks * 2));
        const std::size_t log_size = std::bit_ceil(std::max<std::size_t>(16, blocks * kLogPerBlock));
        log_ = static_cast<std::uint32_t*>(ndx_alloc(f, sizeof(std::uint32_t) * log_size));
        std::size_t room = sizeof(Block) * blocks + alignof(Block);
        blocks_memory_ = ndx_alloc_large(f, room);
        void* aligned = blocks_memory_;
        blocks_ = static_cast<Block*>(std::align(alignof(Block), room - alignof(Block), aligned, room));
        images_ = static_cast<unsigned char*>(ndx_alloc_large(f, std::size_t{kNodeSize} * blocks));
        // Zeroed by the system, page by page as the chains are used.
        buckets_ = static_cast<Block**>(std::calloc(buckets, sizeof(Block*)));
        owners_ = new (std::nothrow) std::unordered_map<const NdxFile*, OwnerList>();
        if (blocks_ == nullptr || images_ == nullptr || buckets_ == nullptr || owners_ == nullptr ||
            log_ == nullptr) {
            release_memory(f);  // the cache stays not ready
            if (f != nullptr) f->deferred_status = NDX_NO_MEMORY;
            return NDX_NO_MEMORY;
        }
        bucket_mask_ = buckets - 1;
        log_mask_ = log_size - 1;
        log_begin_ = clock_ = 0;
        fresh_ = 0;
        freed_ = nullptr;
        set_log_span();
    }
    ready_ = true;
    return NDX_OK;
}

int NodeCache::release() {
    clear_tag(work_.primary);
    clear_tag(work_.secondary);
    if (!ready_) return NDX_OK;
    if (owners_ != nullptr) {
        for (const auto& o : *owners_) {
            if (o.second.count != 0) return NDX_NOT_FOUND;
        }
    }
    release_memory(nullptr);
    ready_ = false;
    return NDX_OK;
}

int NodeCache::resize(int count) {
    if (count < 0) return NDX_BAD_INDEX;
    int r = release();
    if (r != 0) return r;
    block_count_ = count;
    return init(nullptr);
}

// Node n into b: from its block when the cache holds it; else from the file,
// into a block taken for it (Take::block), into b alone (Take::none), or, for
// a walk by steps, into a freed or fresh block or else the tail block left
// cold at the tail (Take::cold; a hit of a cold block leaves it there too).
int NodeCache::read_node(NdxFile* f, NdxNodeBuffer& b, std::int32_t n, Take take) {
    if (!ndx_node_in_range(f, n)) return NDX_BAD_TREE;
    Block* blk = nullptr;
    bool cold = false;
    if (blocks_ != nullptr) {
        bool hit = false;
        if (take == Take::block) {
            blk = lookup(f, n, &hit);
        } else if ((blk = find_block(f, n)) != nullptr) {
            if (take != Take::cold || !blk->cold) move_to_head(blk);
            hit = true;
        } else if (take == Take::cold) {
            cold = miss_takes_tail();  // else a freed or fresh block, at the head
            blk = miss_block(true);
        }
        if (hit) {
            copy_image(b.image, image_of(blk));
            std::memset(b.image + kNodeSize, 0, kOverflowRoom);
            set_tag(b, f, n);
            return NDX_OK;
        }
        if (blk != nullptr && blk->dirty) {
            int r = evict_dirty(blk);
            if (r != 0) return r;
        }
    }
    int r = read_from_disk(f, b, n);
    if (r != 0) return r;
    if (blk != nullptr) {
        set_image(blk, b.image);
        retag(blk, f, n);
        blk->cold = cold;
    }
    set_tag(b, f, n);
    return NDX_OK;
}

const unsigned char* NodeCache::peek(const NdxFile* f, std::int32_t n, bool walking) {
    if (blocks_ == nullptr || !ndx_node_in_range(f, n)) return nullptr;
    Block* b = find_block(f, n);
    if (b == nullptr) return nullptr;
    // A peek is followed by a search of the image: its lines are asked for
    // now, while the block's bookkeeping line is fetched.
    const unsigned char* image = image_of(b);
    prefetch_image(image, false);
    if (!walking || !b->cold) move_to_head(b);
    return image;
}

void NodeCache::prefetch(NdxFile* f, std::int32_t n, bool passing) {
    if (!ndx_node_in_range(f, n)) return;
    if (blocks_ != nullptr) {
        // Found without counting as a use: the recency order stays as it is.
        if (const Block* b = find_block(f, n)) {
            // Its use will move it to the head, which writes its bookkeeping.
            __builtin_prefetch(b, 1);
            prefetch_image(image_of(b), false);
            return;
        }
        // A miss fills the tail block (or a freed or fresh one), unless it
        // is passing.
        if (!passing && freed_ != nullptr) prefetch_image(image_of(freed_), true);
        else if (!passing && miss_takes_tail() && block_count_ > 0)
            prefetch_image(image_of(tail_block()), true);
    }
    ndx_file_prefetch(f, (static_cast<std::int64_t>(n) + 1) * kNodeSize, kNodeSize);
}

void NodeCache::touch(const unsigned char* image, bool walking) {
    Block* b = block_of(image);
    if (!walking || !b->cold) move_to_head(b);
}

int NodeCache::write_node(NdxFile* f, NdxNodeBuffer& b, std::int32_t n) {
    NDX_CHECK(ndx_is_exclusive(f) || f->update_lock_state == 'L',
              "node cache invariant 7: a shared handle writes a node without the update lock");
    if (n_free(b.image) < 0 || n_count(b.image) < 0 || !ndx_node_in_range(f, n)) return NDX_BAD_TREE;
    f->header_dirty = 1;
    set_tag(b, f, n);
    if (&b == &work_.secondary && work_.primary.node_no == n) clear_tag(work_.primary);
    if (blocks_ == nullptr) {
        ndx_node_to_file_order(b.image, f->byte_order);
        int r = ndx_raw_write_node(f, b.image, n);
        ndx_node_to_native(b.image, f->byte_order);
        return r;
    }
    bool hit = false;
    Block* blk = lookup(f, n, &hit);
    if (!hit && blk->dirty) {
        int r = evict_dirty(blk);
        if (r != 0) return r;
    }
    retag(blk, f, n);
    set_image(blk, b.image);
    set_dirty(blk);
    const bool now = (f->write_mode == NDX_WRITE_THROUGH ||
                      (f->write_mode == NDX_WRITE_LEAVES && n_level(image_of(blk)) == 0)) &&
                     !ndx_journal_defers(f);  // a journaled bracket writes at its commit
    return now ? write_block(blk) : NDX_OK;
}

// The file's dirty blocks read through descriptor `handle`, in no particular
// order.
std::vector<Block*>& NodeCache::dirty_of(OwnerList* l, int handle) {
    dirty_.clear();
    for (Block* b = l->dirty; b != nullptr; b = b->dirty_next) {
        if (b->owner_handle == handle) dirty_.push_back(b);
    }
    return dirty_;
}

// The file's dirty blocks read through descriptor `handle`, in recency order,
// most recent first: the order in which a walk of the recency list meets them.
std::vector<Block*>& NodeCache::dirty_in_order(OwnerList* l, int handle) {
    std::vector<Block*>& v = dirty_of(l, handle);
    std::sort(v.begin(), v.end(), [](const Block* a, const Block* b) { return a->used > b->used; });
    return v;
}

// Writes the dirty blocks of f's file read through its descriptor, in node
// order, consecutive ones in one transfer; stops at the first failure, which
// leaves the blocks not written dirty. A write-back is one change, undone
// whole by the journal when any part of it fails, so the order is free.
int NodeCache::write_back(NdxFile* f, OwnerList* l) { return write_in_node_order(f, dirty_of(l, f->dos_handle)); }

int NodeCache::flush_file(NdxFile* f) {
    if (OwnerList* l = blocks_of(f)) {
        int r = write_back(f, l);
        if (r != 0) return r;
    }
    // A shared handle in write mode 0 asks for no durability: other processes
    // see what was written at once through the system's page cache, so the
    // write-back at the end of its brackets does without the sync. Close and
    // the other modes sync.
    if (!ndx_is_exclusive(f) && f->write_mode == NDX_WRITE_LAZY) return NDX_OK;
    return ndx_file_sync(f);
}

int NodeCache::journal_dirty(NdxFile* f) {
    static const std::vector<Block*> none;
    OwnerList* l = blocks_of(f);
    int r = journal_originals(f, l != nullptr ? dirty_in_order(l, f->dos_handle) : none, f->header_dirty != 0);
    return r != 0 ? r : ndx_journal_sync(f);
}

int NodeCache::drop_file(NdxFile* f, bool sync) {
    clear_tags_of(work_, f);
    if (blocks_ == nullptr) return NDX_OK;
    if (OwnerList* l = blocks_of(f)) {
        // A failed write leaves every block as it is, those not written
        // still dirty.
        int r = write_back(f, l);
        if (r != 0) return r;
        forget_file(f);
    }
    return sync ? ndx_file_sync(f) : NDX_OK;
}

void NodeCache::forget_file(NdxFile* f) {
    clear_tags_of(work_, f);
    if (OwnerList* l = blocks_of(f)) {
        for (Block* b = l->head; b != nullptr;) {
            Block* next = b->own_next;
            free_block(b);
            b = next;
        }
        forget_owner(f);
    }
}

void NodeCache::forget_all() {
    clear_tag(work_.primary);
    clear_tag(work_.secondary);
    if (owners_ == nullptr) return;
    for (auto& owner : *owners_) {
        for (Block* b = owner.second.head; b != nullptr;) {
            Block* next = b->own_next;
            free_block(b);
            b = next;
        }
    }
    owners_->clear();
    last_owner_ = nullptr;
    last_list_ = nullptr;
}

// ---- Checks of the invariants --------------------------------------------------
// Each call that changes the cache checks the block it worked on, in O(1) but
// for the walk of one hash chain. The whole cache is walked once the calls
// since the last walk have earned as much credit as that walk cost: each call
// earns kCheckCredit, each block, log entry, table entry and hash chain looked
// at costs one. So the checks add a bounded share to every call whatever the
// cache's size, and a cache of a few blocks is walked every few calls.
constexpr std::uint64_t kCheckCredit = 16;

bool NodeCache::gave_image(const unsigned char* image) const {
    const auto at = reinterpret_cast<std::uintptr_t>(image);
    const auto first = reinterpret_cast<std::uintptr_t>(images_);
    return images_ != nullptr && at >= first && (at - first) % kNodeSize == 0 &&
           (at - first) / kNodeSize < static_cast<std::size_t>(fresh_) &&
           blocks_[(at - first) / kNodeSize].owner != nullptr;
}

// Invariants 1 to 4 as far as they concern block b (one in use).
void NodeCache::check_block(const Block* b) const {
    const auto i = static_cast<std::size_t>(b - blocks_);
    NDX_CHECK(i < static_cast<std::size_t>(fresh_), "node cache invariant 1: a fresh block is in use");
    NDX_CHECK(b->used >= log_begin_ && b->used < clock_ && live_at(b->used) == b,
              "node cache invariant 1: a block in use has no live entry in the recency log");
    if (b->owner == nullptr) {
        NDX_CHECK(b->owner_handle == -1 && b->node_no == -1 && !b->dirty && !b->in_table && b->own == nullptr &&
                      b->hash_next == nullptr && b->dirty_prev == nullptr && b->dirty_next == nullptr,
                  "node cache invariant 2: a free block keeps a tag, a dirty mark or a place in a list");
        if (b->freed) {
            NDX_CHECK((b->own_prev == nullptr ? freed_ == b : b->own_prev->own_next == b) &&
                          (b->own_next == nullptr || b->own_next->own_prev == b),
                      "node cache invariant 2: the links of the list of freed blocks are broken");
        } else {
            NDX_CHECK(b->own_prev == nullptr && b->own_next == nullptr && freed_ != b,
                      "node cache invariant 2: a free block off the list of freed blocks is linked");
        }
        return;
    }
    NDX_CHECK(!b->freed, "node cache invariant 2: an owned block is on the list of freed blocks");
    const OwnerList* l = b->own;
    const auto it = owners_->find(b->owner);
    NDX_CHECK(l != nullptr && it != owners_->end() && &it->second == l,
              "node cache invariant 3: an owned block is not in its owner's list");
    NDX_CHECK((b->own_prev == nullptr ? l->head == b : b->own_prev->own_next == b) &&
                  (b->own_next == nullptr ? l->tail == b : b->own_next->own_prev == b),
              "node cache invariant 3: the links of an owner's list are broken");
    NDX_CHECK(b->node_no >= 0, "node cache invariant 3: a block is tagged with a negative node number");
    const auto at = static_cast<std::size_t>(b->node_no);
    const std::int32_t slot = l->table_handle == b->owner_handle && at < l->table.size ? l->table[at] : 0;
    if (b->in_table) {
        NDX_CHECK(slot == static_cast<std::int32_t>(i) + 1,
                  "node cache invariant 3: a block of the node table is not found there");
    } else {
        // Not in the table (no other block with its tag is either), and in
        // its hash chain exactly once.
        NDX_CHECK(slot == 0, "node cache invariant 3: two blocks have the same tag");
        int seen = 0;
        std::size_t steps = 0;
        for (const Block* c = buckets_[bucket_of(b->owner, b->owner_handle, b->node_no)];
             c != nullptr && steps < static_cast<std::size_t>(fresh_); c = c->hash_next, ++steps) {
            if (c == b) ++seen;
            else NDX_CHECK(c->owner != b->owner || c->owner_handle != b->owner_handle || c->node_no != b->node_no,
                           "node cache invariant 3: two blocks have the same tag");
        }
        NDX_CHECK(seen == 1, "node cache invariant 3: a hashed block is not found once in its hash chain");
    }
    if (b->dirty) {
        NDX_CHECK((b->dirty_prev == nullptr ? l->dirty == b : b->dirty_prev->dirty_next == b) &&
                      (b->dirty_next == nullptr || b->dirty_next->dirty_prev == b),
                  "node cache invariant 4: a dirty block is not in its owner's dirty list");
    } else {
        NDX_CHECK(b->dirty_prev == nullptr && b->dirty_next == nullptr && l->dirty != b,
                  "node cache invariant 4: a clean block is in its owner's dirty list");
    }
}

// Invariants 1 to 4 over the whole cache, and a stretch of the hash chains
// (the walks go round them all). Returns what it looked at.
std::uint64_t NodeCache::check_all() {
    NDX_CHECK(ready_ || blocks_ == nullptr, "node cache: blocks are kept while the cache is not ready");
    if (blocks_ == nullptr) return 0;
    std::uint64_t cost = 0;
    NDX_CHECK(fresh_ >= 0 && fresh_ <= block_count_, "node cache invariant 1: more blocks in use than the cache has");
    NDX_CHECK(clock_ >= log_begin_ && clock_ - log_begin_ <= log_span_ + 1 && log_span_ <= log_mask_,
              "node cache: the recency log spans more than its room");
    std::uint64_t live = 0;
    for (std::uint64_t s = log_begin_; s < clock_; ++s) {
        if (live_at(s) != nullptr) ++live;
    }
    NDX_CHECK(live == static_cast<std::uint64_t>(fresh_),
              "node cache invariant 1: the recency log's live entries are not the blocks in use");
    long owned = 0;
    long freed = 0;
    for (int i = 0; i < fresh_; ++i) {
        check_block(&blocks_[i]);
        if (blocks_[i].owner != nullptr) ++owned;
        if (blocks_[i].freed) ++freed;
    }
    long freed_listed = 0;
    for (const Block* b = freed_; b != nullptr && freed_listed <= freed; b = b->own_next) {
        NDX_CHECK(b->freed && b->owner == nullptr, "node cache invariant 2: the list of freed blocks holds a block in use");
        ++freed_listed;
    }
    NDX_CHECK(freed_listed == freed, "node cache invariant 2: the list of freed blocks does not hold them all");
    long listed = 0;
    for (const auto& [owner, l] : *owners_) {
        long count = 0;
        long in_table = 0;
        long dirty = 0;
        for (const Block* b = l.head; b != nullptr && count <= fresh_; b = b->own_next) {
            NDX_CHECK(b->own == &l && b->owner == owner, "node cache invariant 3: an owner's list holds another's block");
            ++count;
            if (b->in_table) ++in_table;
            if (b->dirty) ++dirty;
        }
        NDX_CHECK(count == l.count, "node cache invariant 3: an owner's list does not hold its count of blocks");
        NDX_CHECK(in_table == l.table_count && count - in_table == l.hashed,
                  "node cache invariant 3: an owner's counts of blocks in its node table and in the hash are wrong");
        long dirty_listed = 0;
        for (const Block* b = l.dirty; b != nullptr && dirty_listed <= count; b = b->dirty_next) {
            NDX_CHECK(b->dirty && b->own == &l, "node cache invariant 4: a dirty list holds a clean block or another's");
            ++dirty_listed;
        }
        NDX_CHECK(dirty_listed == dirty, "node cache invariant 4: an owner's dirty list does not hold its dirty blocks");
        long named = 0;
        for (std::size_t k = 0; k < l.table.size; ++k) {
            if (l.table[k] != 0) ++named;
        }
        NDX_CHECK(named == l.table_count, "node cache invariant 3: a node table names a block that is not in it");
        listed += count;
        cost += l.table.size;
    }
    NDX_CHECK(listed == owned, "node cache invariant 3: an owned block is in no owner's list");
    if (last_list_ != nullptr) {
        const auto it = owners_->find(last_owner_);
        NDX_CHECK(it != owners_->end() && &it->second == last_list_,
                  "node cache: the list found last is not its owner's");
    }
    const std::size_t chains = std::min<std::size_t>(bucket_mask_ + 1, std::max<std::size_t>(64, fresh_));
    check_bucket_ &= bucket_mask_;  // the cache may have been resized since
    for (std::size_t k = 0; k < chains; ++k, check_bucket_ = (check_bucket_ + 1) & bucket_mask_) {
        std::size_t steps = 0;
        for (const Block* c = buckets_[check_bucket_]; c != nullptr; c = c->hash_next) {
            NDX_CHECK(++steps <= static_cast<std::size_t>(fresh_) && c->owner != nullptr && !c->in_table &&
                          bucket_of(c->owner, c->owner_handle, c->node_no) == check_bucket_,
                      "node cache invariant 2: a hash chain holds a free block, a block of a node table or another "
                      "chain's");
        }
    }
    return cost + static_cast<std::uint64_t>(fresh_) + (clock_ - log_begin_) + chains;
}

void NodeCache::check_now_and_then() {
    check_credit_ += kCheckCredit;
    if (check_credit_ < check_cost_) return;
    check_credit_ = 0;
    check_cost_ = check_all();
}

void NodeCache::check_tag(const NdxFile* f, std::int32_t n) {
    if (blocks_ != nullptr && n >= 0) {
        if (const Block* b = find_block(f, n)) check_block(b);
    }
    check_now_and_then();
}

void NodeCache::check_image(const unsigned char* image) {
    check_block(block_of(image));
    check_now_and_then();
}

}  // namespace

bool ndx_node_in_range(const NdxFile* f, std::int32_t n) { return n >= 0 && n < f->nodes_on_disk; }

int ndx_cache_init(NdxFile* f) { return cache.init(f); }

NdxNodeWork& ndx_node_work() { return cache.work(); }

int ndx_cache_release() {
    const int r = cache.release();
    cache.check();
    return r;
}

int ndx_cache_resize(int count) {
    const int r = cache.resize(count);
    cache.check();
    return r;
}

bool ndx_cache_has_blocks_of(const NdxFile* f) { return cache.has_blocks_of(f); }

bool ndx_cache_has_dirty_of(const NdxFile* f) { return cache.has_dirty_of(f); }

int ndx_cache_default_blocks() { return default_blocks(); }

int ndx_read_node(NdxFile* f, NdxNodeBuffer& b, std::int32_t n) {
    const int r = cache.read_node(f, b, n, Take::block);
    cache.check(f, n);
    return r;
}

int ndx_read_node_passing(NdxFile* f, NdxNodeBuffer& b, std::int32_t n) {
    const int r = cache.read_node(f, b, n, Take::none);
    cache.check(f, n);
    return r;
}

int ndx_read_node_walking(NdxFile* f, NdxNodeBuffer& b, std::int32_t n) {
    const int r = cache.read_node(f, b, n, Take::cold);
    cache.check(f, n);
    return r;
}

const unsigned char* ndx_cache_peek(const NdxFile* f, std::int32_t n, bool walking) {
    const unsigned char* image = cache.peek(f, n, walking);
    if (image != nullptr) cache.check(image);
    return image;
}

std::uint64_t ndx_cache_generation() { return cache.generation(); }

void ndx_cache_prefetch(NdxFile* f, std::int32_t n, bool passing) { cache.prefetch(f, n, passing); }

NdxEntrySamples& ndx_cache_samples(const unsigned char* image) { return cache.samples(image); }

void ndx_cache_touch(const unsigned char* image, bool walking) {
    cache.touch(image, walking);
    cache.check(image);
}

int ndx_write_node(NdxFile* f, NdxNodeBuffer& b, std::int32_t n) {
    const int r = cache.write_node(f, b, n);
    cache.check(f, n);
    return r;
}

int ndx_cache_flush_file(NdxFile* f) {
    const int r = cache.flush_file(f);
    cache.check();
    return r;
}

int ndx_cache_journal_dirty(NdxFile* f) { return cache.journal_dirty(f); }

int ndx_cache_drop_file(NdxFile* f, bool sync) {
    const int r = cache.drop_file(f, sync);
    cache.check();
    return r;
}

void ndx_cache_forget_file(NdxFile* f) {
    cache.forget_file(f);
    cache.check();
}

// In a forked child (io/process.cc): every block belongs to the parent's
// handles, whose files the child must not write.
void ndx_cache_forget_all() {
    cache.forget_all();
    cache.check();
}
