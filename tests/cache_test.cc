// The node cache's bookkeeping, seen from its lookups: the recency order is
// exact least-recently-used order through many uses (the order decides which
// dirty block a lazy handle writes back when), and a block is found only under
// the descriptor it was read through.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "ndx.h"
#include "node/cache.h"
#include "node/node.h"
#include "test_util.h"

using namespace ndx::test;

namespace {

// A file of some hundred nodes.
std::string hundred_node_file(const TempDir& dir) {
    const std::string path = dir.file("c.ndx");
    std::vector<Record> records;
    for (int i = 0; i < 1500; ++i) records.push_back({3, key_of(i, "K%07d"), i, std::string(100, '\0')});
    make_file(path, 2, records, 'E', NDX_WRITE_LAZY);  // one sync, at the close
    return path;
}

// The memory the process holds now, in KiB (Linux); 0 when it cannot tell.
long resident_kib() {
    long pages = 0, resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peak_memory_kib() {
    struct rusage ru {};
    (void)getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

struct CacheSize {
    explicit CacheSize(int blocks) { EXPECT_EQ(ndx_set_cache_size(blocks), 0); }
    ~CacheSize() { (void)ndx_set_cache_size(ndx_cache_default_blocks()); }
};

TEST(Cache, RecencyOrderIsExactThroughManyUses) {
    TempDir dir;
    const std::string path = hundred_node_file(dir);
    constexpr int kBlocks = 8, kNodes = 24;
    CacheSize size(kBlocks);
    NdxFile f{};
    ASSERT_EQ(ndx_open(&f, path.c_str(), 'E', 2, nullptr), NDX_OK);
    ASSERT_GE(f.nodes_on_disk, kNodes);
    // The model: cached nodes, least recently used first. Reading kBlocks
    // distinct nodes leaves exactly those in the cache, whatever came before.
    std::deque<int> model;
    auto use = [&](int n) {
        ASSERT_EQ(ndx_read_node(&f, ndx_node_work().primary, n), NDX_OK);
        model.erase(std::remove(model.begin(), model.end(), n), model.end());
        model.push_back(n);
        if (model.size() > kBlocks) model.pop_front();
    };
    for (int n = 0; n < kBlocks; ++n) use(n);
    std::mt19937 rng(5);
    for (int step = 0; step < 4000; ++step) {
        const int n = static_cast<int>(rng() % kNodes);
        switch (rng() % 4) {
            case 0: ndx_cache_prefetch(&f, n); break;  // no use
            case 1: {
                // A peek counts as a use when it finds the block.
                const bool cached = std::find(model.begin(), model.end(), n) != model.end();
                ASSERT_EQ(ndx_cache_peek(&f, n) != nullptr, cached) << "step " << step;
                if (cached) use(n);
                break;
            }
            default: use(n);
        }
        // Now and then: peeking the model's nodes from the oldest to the
        // newest keeps the order; every other node must be missing.
        if (step % 16 != 15) continue;
        for (int m : model) ASSERT_NE(ndx_cache_peek(&f, m), nullptr) << "step " << step << " node " << m;
        for (int m = 0; m < kNodes; ++m) {
            if (std::find(model.begin(), model.end(), m) == model.end()) {
                ASSERT_EQ(ndx_cache_peek(&f, m), nullptr) << "step " << step << " node " << m;
            }
        }
    }
    EXPECT_EQ(ndx_close(&f), NDX_OK);
}

int16_t count_record(NdxFile*, int16_t, void*, int16_t) { return 1; }

// The file of some hundred nodes open through an 8-block cache, in write mode
// 0, with a changed record near the end (K0001400) dirty in the cache.
class SmallCache : public ::testing::Test {
protected:
    static constexpr int kBlocks = 8;
    void SetUp() override {
        path_ = hundred_node_file(dir_);
        ASSERT_EQ(ndx_open(&f_, path_.c_str(), 'E', 2, nullptr), NDX_OK);
        ASSERT_EQ(ndx_set_write_mode(&f_, NDX_WRITE_LAZY), NDX_OK);
        ASSERT_GT(f_.nodes_used, 10 * kBlocks);
        std::memset(data_, 'n', sizeof data_);
        ASSERT_EQ(ndx_update(&f_, 3, "K0001400", 1400, data_, sizeof data_), NDX_OK);
    }
    void TearDown() override { EXPECT_EQ(ndx_close(&f_), NDX_OK); }
    std::vector<int> cached_nodes() {
        std::vector<int> cached;
        for (int n = 0; n < f_.nodes_used; ++n) {
            if (ndx_cache_peek(&f_, n) != nullptr) cached.push_back(n);
        }
        return cached;
    }

    TempDir dir_;
    std::string path_;
    CacheSize size_{kBlocks};
    NdxFile f_{};
    unsigned char data_[100];
};

// A scan passes every leaf once: the leaves the cache lacks take none of its
// blocks, so a scan of a file larger than the cache leaves the blocks of the
// work before it where they were, and a dirty block is read from the cache.
TEST_F(SmallCache, AScanLeavesTheCachedBlocksWhereTheyWere) {
    ASSERT_EQ(ndx_find(&f_, 3, "K0000700", 700, nullptr, 0), NDX_OK);
    const std::vector<int> cached = cached_nodes();
    ASSERT_FALSE(cached.empty());
    ASSERT_EQ(ndx_first(&f_, 3, nullptr, 0), NDX_OK);
    unsigned char seen[100];
    EXPECT_EQ(ndx_scan(&f_, 3, seen, sizeof seen, count_record), NDX_NOT_FOUND);
    for (int n : cached) EXPECT_NE(ndx_cache_peek(&f_, n), nullptr) << "node " << n;
    // The scan delivered the changed data.
    ASSERT_EQ(ndx_find(&f_, 3, "K0001399", 1399, nullptr, 0), NDX_OK);
    EXPECT_EQ(ndx_scan(&f_, 3, seen, sizeof seen, [](NdxFile*, int16_t, void*, int16_t) -> int16_t { return 0; }),
              NDX_OK);
    EXPECT_EQ(std::memcmp(seen, data_, sizeof data_), 0);
}

// A walk by steps comes back to its leaf at every step, so it reads the leaves
// the cache lacks into blocks; once the cache is full, into the least recently
// used block, which it leaves there. A walk through a file larger than the
// cache, forwards or backwards, then pushes out one of the blocks of the work
// before it instead of all of them, and delivers every record, a dirty one
// from the cache.
TEST_F(SmallCache, AWalkByStepsPushesOutOneBlock) {
    for (const bool forwards : {true, false}) {
        SCOPED_TRACE(forwards ? "forwards" : "backwards");
        // Work that fills the cache, then the walk's first search, which takes
        // a block as any search does.
        for (int i = 100; i < 1500; i += 200) {
            ASSERT_EQ(ndx_find(&f_, 3, key_of(i, "K%07d").c_str(), i, nullptr, 0), NDX_OK);
        }
        ASSERT_EQ(forwards ? ndx_first(&f_, 3, nullptr, 0) : ndx_last(&f_, 3, nullptr, 0), NDX_OK);
        const std::vector<int> cached = cached_nodes();
        ASSERT_EQ(cached.size(), static_cast<std::size_t>(kBlocks));
        unsigned char seen[100];
        int records = 1;
        bool changed_seen = false;
        while ((forwards ? ndx_next(&f_, 3, seen, sizeof seen) : ndx_prev(&f_, 3, seen, sizeof seen)) == NDX_OK) {
            ++records;
            if (f_.op_locator == 1400) changed_seen = std::memcmp(seen, data_, sizeof data_) == 0;
        }
        EXPECT_EQ(records, 1500);
        EXPECT_TRUE(changed_seen);
        int kept = 0;
        for (int n : cached) kept += ndx_cache_peek(&f_, n) != nullptr;
        EXPECT_EQ(kept, kBlocks - 1);
    }
}

TEST(Cache, BlocksOfAnotherDescriptorAreFoundOnlyUnderIt) {
    TempDir dir;
    const std::string path = hundred_node_file(dir);
    CacheSize size(2);
    NdxFile f{}, g{};
    ASSERT_EQ(ndx_open(&f, path.c_str(), 'S', 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_open(&g, path.c_str(), 'S', 2, nullptr), NDX_OK);
    ndx_cache_forget_file(&f);
    ndx_cache_forget_file(&g);
    const int mine = f.dos_handle, other = g.dos_handle;
    auto read_as = [&](int handle, int n) {
        f.dos_handle = handle;
        EXPECT_EQ(ndx_read_node(&f, ndx_node_work().primary, n), NDX_OK);
    };
    auto cached_as = [&](int handle, int n) {
        f.dos_handle = handle;
        return ndx_cache_peek(&f, n) != nullptr;
    };
    read_as(other, 1);
    read_as(mine, 2);
    EXPECT_FALSE(cached_as(mine, 1));
    EXPECT_FALSE(cached_as(other, 2));
    EXPECT_TRUE(cached_as(other, 1));
    EXPECT_TRUE(cached_as(mine, 2));
    // Node 3 pushes out node 1 (the least recently used): node 2, read
    // through this descriptor while the other's block was there, is still
    // found beside node 3.
    read_as(mine, 3);
    EXPECT_FALSE(cached_as(other, 1));
    EXPECT_TRUE(cached_as(mine, 2));
    EXPECT_TRUE(cached_as(mine, 3));
    EXPECT_FALSE(cached_as(other, 3));
    f.dos_handle = mine;
    ndx_cache_forget_file(&f);
    EXPECT_FALSE(cached_as(mine, 2));
    EXPECT_FALSE(cached_as(mine, 3));
    f.dos_handle = mine;
    EXPECT_EQ(ndx_close(&g), NDX_OK);
    EXPECT_EQ(ndx_close(&f), NDX_OK);
}

// A shared handle drops all its blocks whenever another process changed the
// file. The blocks it refills take the memory of the dropped ones, not more of
// the cache, and no other file's blocks are pushed out for them; each refilled
// block holds its own node.
TEST(Cache, DroppedBlocksAreRefilledBeforeFreshOnes) {
    TempDir dir, other_dir;
    const std::string path = hundred_node_file(dir), other = hundred_node_file(other_dir);
    constexpr int kBlocks = 32;
    CacheSize size(kBlocks);
    NdxFile f{}, g{};
    ASSERT_EQ(ndx_open(&f, path.c_str(), 'E', 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_open(&g, other.c_str(), 'E', 2, nullptr), NDX_OK);
    ASSERT_GE(f.nodes_on_disk, 64);
    auto read = [](NdxFile* h, int n) {
        EXPECT_EQ(ndx_read_node(h, ndx_node_work().primary, n), NDX_OK) << "node " << n;
        return ndx_cache_peek(h, n);
    };
    // Every cached node of h is the node on disk.
    auto check_cached = [](NdxFile* h) {
        unsigned char disk[ndx::kNodeSize];
        for (int n = 0; n < h->nodes_on_disk; ++n) {
            const unsigned char* image = ndx_cache_peek(h, n);
            if (image == nullptr) continue;
            ASSERT_EQ(ndx_raw_read_node(h, disk, n), NDX_OK);
            ndx_node_to_native(disk, h->byte_order);
            EXPECT_EQ(std::memcmp(image, disk, ndx::kNodeSize), 0) << "node " << n;
        }
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ndx_cache_forget_file(&f);
        ndx_cache_forget_file(&g);
        std::vector<const unsigned char*> mine, theirs;
        for (int n = 0; n < 12; ++n) mine.push_back(read(&f, n));
        for (int n = 0; n < 6; ++n) theirs.push_back(read(&g, n));
        // Dropped and refilled, again and again: always into the 12 blocks
        // freed, whichever nodes come back.
        for (int drop = 0; drop < 5; ++drop) {
            ndx_cache_forget_file(&f);
            for (int n = 0; n < 12; ++n) {
                const unsigned char* image = read(&f, 12 * drop + n + round);
                EXPECT_NE(std::find(mine.begin(), mine.end(), image), mine.end()) << "drop " << drop << " node " << n;
            }
            for (int n = 0; n < 6; ++n) EXPECT_EQ(ndx_cache_peek(&g, n), theirs[static_cast<std::size_t>(n)]);
            check_cached(&f);
        }
        // Dropped in the middle of a refill; then more nodes than the cache
        // holds: the freed blocks first, then the fresh ones, then the tail.
        ndx_cache_forget_file(&f);
        for (int n = 0; n < 5; ++n) (void)read(&f, 40 + n);
        ndx_cache_forget_file(&f);
        for (int n = 0; n < 40; ++n) (void)read(&f, (n * 7 + round) % f.nodes_on_disk);
        check_cached(&f);
        check_cached(&g);
    }
    EXPECT_EQ(ndx_close(&g), NDX_OK);
    EXPECT_EQ(ndx_close(&f), NDX_OK);
}

// The default cache follows the machine (up to 256 MiB), but a process that
// works on a small file holds little memory: blocks, their bookkeeping and
// the recency log are taken as first used, also after millions of uses.
TEST(Cache, DefaultCacheHoldsLittleForASmallFile) {
    TempDir dir;
    const std::string path = hundred_node_file(dir);
    Child child([&](Child&) {
        if (ndx_set_cache_size(ndx_cache_default_blocks()) != NDX_OK) return 100;
        const long before = resident_kib();
        NdxFile f{};
        if (ndx_open(&f, path.c_str(), 'E', 2, nullptr) != NDX_OK) return 101;
        std::mt19937 rng(5);
        for (int i = 0; i < 1500000; ++i) {
            char key[16];
            std::snprintf(key, sizeof key, "K%07d", static_cast<int>(rng() % 1500));
            if (ndx_find(&f, 3, key, 0, nullptr, 0) < 0) return 102;
        }
        if (ndx_close(&f) != NDX_OK) return 103;
        return static_cast<int>(std::min<long>(99, (resident_kib() - before) / 1024));  // MiB
    });
    EXPECT_GT(ndx_cache_default_blocks(), 4095);
    const int mib = child.wait(60000);  // MiB taken
    ASSERT_LT(mib, 100) << "the child failed";
    // Under a cross build's emulator the process's memory is the emulator's.
    if (std::string(NDX_EMULATOR).empty()) {
        EXPECT_LT(mib, 8) << "MiB taken for a file of some 200 nodes";
    }
}

// A header may claim any number of nodes (a damaged one, or a file of over
// 4 GiB): blocks of nodes that far out are kept apart from the per-file node
// table, which never grows beyond its reach, and are found all the same.
TEST(Cache, NodesFarOutAreFoundBesideTheTable) {
    TempDir dir;
    const std::string path = hundred_node_file(dir);
    CacheSize size(8);
    NdxFile f{};
    ASSERT_EQ(ndx_open(&f, path.c_str(), 'E', 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_set_write_mode(&f, NDX_WRITE_LAZY), NDX_OK);
    const std::int32_t real = f.nodes_on_disk;
    const std::int32_t far = std::int32_t{1} << 30;
    f.nodes_on_disk = far + 2;
    ASSERT_EQ(ndx_read_node(&f, ndx_node_work().primary, 1), NDX_OK);
    const long peak_before = peak_memory_kib();
    ASSERT_EQ(ndx_write_node(&f, ndx_node_work().primary, far), NDX_OK);  // cached, not written yet
    EXPECT_LT(peak_memory_kib() - peak_before, 64 * 1024);  // no table up to node 2^30
    ASSERT_EQ(ndx_read_node(&f, ndx_node_work().primary, 2), NDX_OK);
    EXPECT_NE(ndx_cache_peek(&f, far), nullptr);
    EXPECT_NE(ndx_cache_peek(&f, 1), nullptr);
    EXPECT_NE(ndx_cache_peek(&f, 2), nullptr);
    EXPECT_EQ(ndx_cache_peek(&f, far + 1), nullptr);
    ndx_cache_forget_file(&f);  // the far node is never written
    EXPECT_EQ(ndx_cache_peek(&f, far), nullptr);
    f.nodes_on_disk = real;
    EXPECT_EQ(ndx_close(&f), NDX_OK);
}

}  // namespace
