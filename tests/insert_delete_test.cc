// Worked examples and edge cases of adding, replacing and deleting records:
// node splits as they land in the file, fragments, limits, duplicates, the
// positions that changes leave behind (also for the other indexes of the
// handle), read-only handles, keys in read-only memory, and failures of the
// file in the middle of a change.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ndx.h"
#include "io/fault_platform.h"
#include "node/format.h"
#include "test_util.h"
#include "tree/check.h"

using namespace ndx::test;
using ndx::FaultPlatform;
using ndx::ReadFault;
using ndx::ScopedPlatform;
using ndx::WriteFault;

namespace {

using Bytes = std::vector<unsigned char>;

// Index 1, 3, 4, 5: 32-bit integers (a 4-byte key); 2: text; 7: compound.
const NdxSegment kPair[] = {
    {NDX_KEY_COUNTED, {0, 0, 0}, 0, {0, 0}},
    {NDX_KEY_INT32, {0, 0, 0}, 1, {0, 0}},
    {NDX_SEGMENT_END, {0, 0, 0}, 0, {0, 0}},
};
const NdxIndexSpec kDefs[] = {{1, NDX_KEY_INT32, nullptr}, {2, NDX_KEY_STRING, nullptr},
                              {3, NDX_KEY_INT32, nullptr}, {4, NDX_KEY_INT32, nullptr},
                              {5, NDX_KEY_INT32, nullptr}, {7, NDX_KEY_COMPOUND, kPair},
                              {0, 0, nullptr}};

struct Key {
    unsigned char b[4];
};
Key k32(std::int32_t v) {
    Key k;
    std::memcpy(k.b, &v, 4);
    return k;
}

Bytes pattern(int n, int seed) {
    Bytes d(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) d[static_cast<std::size_t>(i)] = static_cast<unsigned char>(seed * 31 + i * 7);
    return d;
}

// 100-byte leaf entries with a 4-byte key: 1 + 6 + 4 + 89.
constexpr int kHundred = 89;

// ---- Reading a little-endian file as it lies on disk ------------------------

// Integer keys are stored in the machine's order, whatever the file's.
std::int32_t key32_at(const Bytes& b, std::size_t off) {
    std::int32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

struct RawEntry {
    int index;
    unsigned fragment;
    std::int32_t locator;
    int size;             // L + 1
    std::int32_t key32;   // the first four key bytes
    std::int32_t child;   // branch entries: the last four bytes
};

struct RawNode {
    std::int32_t first_child, next, prev;
    int level, count, free;
    std::vector<RawEntry> entries;
    bool tail_zero;  // every byte behind the last entry is 0
};

RawNode raw_node(const Bytes& file, std::int32_t n) {
    namespace at = ndx::nodeoff;
    namespace eo = ndx::entryoff;
    const std::size_t base = ndx::kBlockSize + ndx::kNodeSize * static_cast<std::size_t>(n);
    RawNode r{le32<std::int32_t>(file, base + at::first_child), le32<std::int32_t>(file, base + at::next_node),
              le32<std::int32_t>(file, base + at::prev_node), le16<std::int16_t>(file, base + at::level),
              le16<std::int16_t>(file, base + at::entry_count), le16<std::int16_t>(file, base + at::free_bytes), {}, true};
    std::size_t p = base + at::entries;
    for (int i = 0; i < r.count; ++i) {
        RawEntry e{file[p + eo::index], file[p + eo::fragment], le32<std::int32_t>(file, p + eo::locator),
                   file[p + eo::length] + 1, key32_at(file, p + eo::key), 0};
        e.child = le32<std::int32_t>(file, p + static_cast<std::size_t>(e.size) - 4);
        r.entries.push_back(e);
        p += static_cast<std::size_t>(e.size);
    }
    for (; p < base + ndx::kNodeSize; ++p)
        if (file[p] != 0) r.tail_zero = false;
    return r;
}

// The leaves of the tree with this root and height, left to right.
std::vector<std::int32_t> leaf_chain(const Bytes& file, std::int32_t root, int height) {
    std::int32_t n = root;
    for (int level = height - 1; level > 0; --level) n = raw_node(file, n).first_child;
    std::vector<std::int32_t> out;
    for (; n != -1; n = raw_node(file, n).next) out.push_back(n);
    return out;
}
std::vector<std::int32_t> tree0_leaves(const Bytes& file) {
    return leaf_chain(file, le32<std::int32_t>(file, ndx::hdr::root_node), le32<std::int32_t>(file, ndx::hdr::height));
}

// Every leaf entry of index `index` with this locator, in tree 0.
std::vector<RawEntry> raw_record(const Bytes& file, int index, std::int32_t locator) {
    std::vector<RawEntry> out;
    for (std::int32_t n : tree0_leaves(file))
        for (const RawEntry& e : raw_node(file, n).entries)
            if (e.index == index && e.locator == locator) out.push_back(e);
    return out;
}

std::string problems_of(const std::string& path) {
    const NdxSegment* segments[22] = {};
    segments[7] = kPair;
    ndx::CheckReport report = ndx::check_file(path.c_str(), segments);
    std::string text;
    for (const auto& p : report.problems) text += "node " + std::to_string(p.node) + ": " + p.what + "\n";
    return text;
}

// ---- A file under test ------------------------------------------------------

class Engine : public ::testing::Test {
protected:
    void SetUp() override { std::memset(&f, 0, sizeof f); }
    void TearDown() override {
        if (ndx_handle_state(&f) == 'O') {
            EXPECT_EQ(ndx_close(&f), NDX_OK);
        }
        EXPECT_EQ(ndx_set_cache_size(10), NDX_OK);
    }

    void create(char mode = 'E') {
        ASSERT_EQ(ndx_create(&f, path.c_str(), mode, 1, kDefs), NDX_OK);
    }
    // Closes the file if open, removes it and creates it anew.
    void fresh(char mode = 'E') {
        if (ndx_handle_state(&f) == 'O') {
            ASSERT_EQ(ndx_close(&f), NDX_OK);
        }
        std::remove(path.c_str());
        create(mode);
    }
    void reopen(char mode = 'E', int access = 2) {
        if (ndx_handle_state(&f) == 'O') {
            ASSERT_EQ(ndx_close(&f), NDX_OK);
        }
        ASSERT_EQ(ndx_open(&f, path.c_str(), mode, access, kDefs), NDX_OK);
    }
    Bytes on_disk() {
        if (ndx_open_mode() == 'E') {
            EXPECT_EQ(ndx_flush(&f), NDX_OK);
        }
        return read_file(path);
    }
    char ndx_open_mode() const { return f.open_mode; }
    // Closes the file and runs the checker on it; its problems, one a line.
    std::string close_and_check() {
        if (ndx_handle_state(&f) == 'O') {
            EXPECT_EQ(ndx_close(&f), NDX_OK);
        }
        return problems_of(path);
    }

    int add(int index, std::int32_t key, std::int32_t loc, const Bytes& data) {
        Key k = k32(key);
        return ndx_add(&f, index, k.b, loc, data.data(), static_cast<int>(data.size()));
    }
    int find(int index, std::int32_t key, std::int32_t loc) {
        Key k = k32(key);
        buf.assign(40000, 0);
        return ndx_find(&f, index, k.b, loc, buf.data(), 32767);
    }
    std::int32_t current32() const { return key32_at(Bytes(f.current_key, f.current_key + 4), 0); }

    // The record (index, key, loc) is there with exactly this data.
    void expect_record(int index, std::int32_t key, std::int32_t loc, const Bytes& data) {
        ASSERT_EQ(find(index, key, loc), NDX_OK) << "record " << key << "/" << loc;
        ASSERT_EQ(f.op_data_total, static_cast<int>(data.size())) << "record " << key << "/" << loc;
        EXPECT_TRUE(data.empty() || std::memcmp(buf.data(), data.data(), data.size()) == 0)
            << "data of record " << key << "/" << loc;
    }
    void expect_absent(int index, std::int32_t key, std::int32_t loc) {
        EXPECT_NE(find(index, key, loc), NDX_OK) << "record " << key << "/" << loc << " is there";
    }
    // The keys of an index, walked with first/next.
    std::vector<std::int32_t> keys(int index) {
        std::vector<std::int32_t> out;
        for (int r = ndx_first(&f, index, nullptr, 0); r == NDX_OK; r = ndx_next(&f, index, nullptr, 0))
            out.push_back(current32());
        return out;
    }

    NdxFile f;
    TempDir dir;
    std::string path = dir.file("t.ndx");
    Bytes buf;
};

// ---- Splits ------------------------------------------------------------------------

// Eleven entries of 100 bytes overfill a leaf by 94 bytes. As the rightmost
// leaf it keeps 10 (free 6) and moves 1 (free 906); the first split of a new
// file takes node 1 for the right leaf and node 2 for the new root. A leaf
// with a right neighbour is cut near its middle: 5 stay (free 506), 6 move
// (free 406), and the neighbours are relinked.
TEST_F(Engine, ElevenEntriesOfAHundredBytesSplitByTheirPlace) {
    create();
    for (int k = 0; k <= 100; k += 10) ASSERT_EQ(add(1, k, 0, pattern(kHundred, k)), NDX_OK);
    EXPECT_EQ(f.root_node, 2);
    EXPECT_EQ(f.height, 2);
    Bytes file = on_disk();
    EXPECT_EQ(le32<std::int32_t>(file, ndx::hdr::root_node), 2);
    EXPECT_EQ(le32<std::int32_t>(file, ndx::hdr::height), 2);
    RawNode left = raw_node(file, 0), right = raw_node(file, 1), root = raw_node(file, 2);
    EXPECT_EQ(left.count, 10);
    EXPECT_EQ(left.free, 6);
    EXPECT_EQ(left.next, 1);
    EXPECT_EQ(right.count, 1);
    EXPECT_EQ(right.free, 906);
    EXPECT_EQ(right.prev, 0);
    EXPECT_EQ(right.next, -1);
    EXPECT_TRUE(left.tail_zero && right.tail_zero);
    ASSERT_EQ(root.level, 1);
    EXPECT_EQ(root.first_child, 0);
    ASSERT_EQ(root.count, 1);
    EXPECT_EQ(root.entries[0].key32, 90);  // the last entry kept
    EXPECT_EQ(root.entries[0].child, 1);

    ASSERT_EQ(add(1, 5, 0, pattern(kHundred, 5)), NDX_OK);  // into the full left leaf
    file = on_disk();
    left = raw_node(file, 0);
    EXPECT_EQ(left.count, 5);
    EXPECT_EQ(left.free, 506);
    const std::int32_t mid = left.next;
    RawNode moved = raw_node(file, mid);
    EXPECT_EQ(moved.count, 6);
    EXPECT_EQ(moved.free, 406);
    EXPECT_EQ(moved.prev, 0);
    EXPECT_EQ(moved.next, 1);
    EXPECT_EQ(raw_node(file, 1).prev, mid);
    EXPECT_EQ(left.entries.back().key32, 30);
    EXPECT_EQ(moved.entries.front().key32, 40);
    EXPECT_TRUE(left.tail_zero && moved.tail_zero);
    EXPECT_EQ(raw_node(file, 2).count, 2);
    EXPECT_EQ(keys(1), (std::vector<std::int32_t>{0, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    EXPECT_EQ(close_and_check(), "");
}

// Keys in ascending order fill every leaf but the last as far as the next
// entry would not fit.
TEST_F(Engine, AscendingKeysLeaveEveryLeafButTheLastNearlyFull) {
    struct Row {
        const char* name;
        std::function<int(int)> data_len;
    } rows[] = {
        {"hundred-byte entries", [](int) { return kHundred; }},
        {"mixed sizes", [](int i) { return 10 + (i * 37) % 225; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        for (int i = 0; i < 400; ++i) ASSERT_EQ(add(1, i, 0, pattern(row.data_len(i), i)), NDX_OK);
        Bytes file = on_disk();
        std::vector<std::int32_t> leaves = tree0_leaves(file);
        ASSERT_GT(leaves.size(), 20u);
        for (std::size_t i = 0; i + 1 < leaves.size(); ++i) {
            RawNode n = raw_node(file, leaves[i]), next = raw_node(file, leaves[i + 1]);
            EXPECT_LT(n.free, next.entries.front().size) << "leaf " << leaves[i];
        }
    }
}

// ---- Node allocation -----------------------------------------------------------

// Dropping a tree frees its leaves left to right, then its root; the next
// allocation hands back the node freed last.
TEST_F(Engine, ADroppedTreeGivesBackItsRootFirst) {
    create();
    ASSERT_EQ(ndx_assign_tree(&f, 4, 3), NDX_OK);
    for (int k = 0; k < 25; ++k) ASSERT_EQ(add(4, k, 0, pattern(kHundred, k)), NDX_OK);
    const std::int32_t root = f.tree_roots[2];
    ASSERT_EQ(f.tree_heights[2], 2);
    Bytes file = on_disk();
    std::vector<std::int32_t> leaves = leaf_chain(file, root, 2);
    ASSERT_EQ(leaves.size(), 3u);

    ASSERT_EQ(ndx_drop_tree(&f, 3), NDX_OK);
    EXPECT_EQ(f.index_tree[3], 0);
    EXPECT_EQ(f.free_list, root);
    file = on_disk();
    EXPECT_EQ(raw_node(file, root).level, -1);
    EXPECT_EQ(raw_node(file, root).next, leaves[2]);
    EXPECT_EQ(raw_node(file, leaves[2]).next, leaves[1]);
    EXPECT_EQ(raw_node(file, leaves[1]).next, leaves[0]);
    EXPECT_EQ(ndx_first(&f, 4, nullptr, 0), NDX_NOT_FOUND);

    ASSERT_EQ(ndx_assign_tree(&f, 4, 3), NDX_OK);
    EXPECT_EQ(f.tree_roots[2], root);
    EXPECT_EQ(f.free_list, leaves[2]);
    EXPECT_EQ(ndx_first(&f, 4, nullptr, 0), NDX_NOT_FOUND);
    ASSERT_EQ(add(4, 7, 0, pattern(5, 7)), NDX_OK);
    EXPECT_EQ(keys(4), std::vector<std::int32_t>{7});
    EXPECT_EQ(close_and_check(), "");
}

// ---- Fragments and limits ------------------------------------------------------------

// With a 4-byte key a fragment carries 240 bytes; the fragment bytes count
// 0, 1, 2, ... with bit 7 on the last; a record has at most 128 fragments.
TEST_F(Engine, DataIsCutIntoFragmentsOf240BytesAndAtMost128OfThem) {
    struct Row {
        int len;
        std::vector<unsigned> fragments;  // empty: refused
        std::vector<int> sizes;
    };
    std::vector<unsigned> full;
    for (unsigned i = 0; i < 127; ++i) full.push_back(i);
    full.push_back(255);
    const std::vector<Row> rows = {
        {0, {128}, {0}},
        {240, {128}, {240}},
        {241, {0, 129}, {240, 1}},
        {600, {0, 1, 130}, {240, 240, 120}},
        {128 * 240, full, std::vector<int>(128, 240)},
        {128 * 240 + 1, {}, {}},
    };
    create();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.len);
        const auto loc = static_cast<std::int32_t>(i);
        const Bytes data = pattern(row.len, static_cast<int>(i));
        const int r = add(1, 77, loc, data);
        if (row.fragments.empty()) {
            EXPECT_EQ(r, NDX_BAD_INDEX);
            EXPECT_EQ(f.last_status, NDX_BAD_INDEX);
            EXPECT_TRUE(raw_record(on_disk(), 1, loc).empty());
            expect_absent(1, 77, loc);
            continue;
        }
        ASSERT_EQ(r, NDX_OK);
        std::vector<unsigned> fragments;
        std::vector<int> sizes;
        for (const RawEntry& e : raw_record(on_disk(), 1, loc)) {
            fragments.push_back(e.fragment);
            sizes.push_back(e.size - 11);
        }
        EXPECT_EQ(fragments, row.fragments);
        EXPECT_EQ(sizes, row.sizes);
        expect_record(1, 77, loc, data);
    }
    EXPECT_EQ(close_and_check(), "");
}

// A key may have 242 bytes, not 243; with 242 bytes a fragment carries 2.
TEST_F(Engine, KeysOfMoreThan242BytesAreRefused) {
    create();
    const std::string fits(241, 'k');        // 242 bytes with its zero
    const std::string too_long(242, 'k');    // 243
    const Bytes d256 = pattern(256, 1), d257 = pattern(257, 1);
    EXPECT_EQ(ndx_add(&f, 2, fits.c_str(), 1, d256.data(), 256), NDX_OK);
    EXPECT_EQ(ndx_add(&f, 2, fits.c_str(), 2, d257.data(), 257), NDX_BAD_INDEX);
    const std::vector<std::pair<const char*, std::function<int()>>> refused = {
        {"add", [&] { return ndx_add(&f, 2, too_long.c_str(), 1, nullptr, 0); }},
        {"add_unique", [&] { return ndx_add_unique(&f, 2, too_long.c_str(), 1, nullptr, 0); }},
        {"write", [&] { return ndx_write(&f, 2, too_long.c_str(), 1, nullptr, 0); }},
        {"update", [&] { return ndx_update(&f, 2, too_long.c_str(), 1, nullptr, 0); }},
    };
    for (const auto& [name, op] : refused) EXPECT_EQ(op(), NDX_BAD_INDEX) << name;
    ASSERT_EQ(ndx_first(&f, 2, buf.data(), 0), NDX_OK);
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(f.current_key)), 241u);
    EXPECT_EQ(ndx_next(&f, 2, nullptr, 0), NDX_NOT_FOUND);
}

// ---- Duplicates ------------------------------------------------------------------

TEST_F(Engine, AddRefusesAPresentKeyAndLocatorButTakesAnotherLocator) {
    create();
    ASSERT_EQ(add(1, 4, 5, pattern(10, 1)), NDX_OK);
    EXPECT_EQ(add(1, 4, 5, pattern(20, 2)), NDX_NOT_FOUND);
    expect_record(1, 4, 5, pattern(10, 1));
    ASSERT_EQ(add(1, 4, 3, pattern(30, 3)), NDX_OK);
    EXPECT_EQ(find(1, 4, 0), NDX_SAME_KEY);
    EXPECT_EQ(f.op_locator, 3);
    EXPECT_EQ(ndx_next(&f, 1, nullptr, 0), NDX_OK);
    EXPECT_EQ(f.op_locator, 5);
}

// add_unique looks for the key from locator 0 on, so a record with a negative
// locator does not stop it; but no exact record is ever added twice.
TEST_F(Engine, AddUniqueSeesLocatorsFromZeroOn) {
    struct Row {
        const char* name;
        std::vector<std::int32_t> present;
        std::int32_t locator;
        int status;
    } rows[] = {
        {"present at 5", {5}, 7, NDX_NOT_FOUND},
        {"present at 5, new negative", {5}, -2, NDX_NOT_FOUND},
        {"present only at -3", {-3}, 2, NDX_OK},
        {"present only at -3, same locator", {-3}, -3, NDX_NOT_FOUND},
        {"absent", {}, 4, NDX_OK},
    };
    std::int32_t key = 0;
    create();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++key;
        for (std::int32_t loc : row.present) ASSERT_EQ(add(1, key, loc, pattern(3, loc)), NDX_OK);
        Key k = k32(key);
        const Bytes d = pattern(8, 99);
        EXPECT_EQ(ndx_add_unique(&f, 1, k.b, row.locator, d.data(), 8), row.status);
        std::size_t n = 0;
        for (int r = find(1, key, -100); r >= 0 && current32() == key; r = ndx_next(&f, 1, nullptr, 0)) ++n;
        EXPECT_EQ(n, row.present.size() + (row.status == NDX_OK ? 1 : 0));
        for (std::int32_t loc : row.present) expect_record(1, key, loc, pattern(3, loc));
    }
}

// ---- Navigation around records of several fragments and empty leaves -------------------

TEST_F(Engine, ARecordOfThreeFragmentsIsOneStep) {
    create();
    ASSERT_EQ(add(1, 1, 0, pattern(10, 1)), NDX_OK);
    ASSERT_EQ(add(1, 3, 0, pattern(10, 3)), NDX_OK);
    ASSERT_EQ(add(1, 2, 0, pattern(600, 2)), NDX_OK);
    // The insert leaves the position on the new record's first fragment.
    EXPECT_EQ(ndx_next(&f, 1, nullptr, 0), NDX_OK);
    EXPECT_EQ(current32(), 3);
    buf.assign(1000, 0);
    ASSERT_EQ(ndx_prev(&f, 1, buf.data(), 1000), NDX_OK);
    EXPECT_EQ(current32(), 2);
    EXPECT_EQ(f.op_data_total, 600);
    EXPECT_EQ(std::memcmp(buf.data(), pattern(600, 2).data(), 600), 0);
    EXPECT_EQ(ndx_prev(&f, 1, nullptr, 0), NDX_OK);
    EXPECT_EQ(current32(), 1);
    EXPECT_EQ(ndx_next(&f, 1, nullptr, 0), NDX_OK);
    EXPECT_EQ(current32(), 2);
    EXPECT_EQ(f.op_fragment & 0x7F, 0);
    EXPECT_EQ(ndx_next(&f, 1, nullptr, 0), NDX_OK);
    EXPECT_EQ(current32(), 3);
    ASSERT_EQ(add(1, 2, 1, pattern(10, 4)), NDX_OK);
    EXPECT_EQ(ndx_prev(&f, 1, nullptr, 0), NDX_OK);
    EXPECT_EQ(current32(), 2);
    EXPECT_EQ(f.op_locator, 0);
    EXPECT_EQ(f.op_fragment & 0x7F, 0);
}

// Deleting every entry of a leaf leaves it empty in the chain; searches and
// steps pass over it.
TEST_F(Engine, AnEmptiedLeafIsPassedOver) {
    create();
    for (int k = 0; k < 30; ++k) ASSERT_EQ(add(1, k, 0, pattern(kHundred, k)), NDX_OK);
    for (int k = 10; k < 20; ++k) ASSERT_EQ(ndx_delete(&f, 1, k32(k).b, 0), NDX_OK) << k;
    Bytes file = on_disk();
    std::vector<std::int32_t> leaves = tree0_leaves(file);
    ASSERT_EQ(leaves.size(), 3u);
    EXPECT_EQ(raw_node(file, leaves[1]).count, 0);
    EXPECT_EQ(raw_node(file, leaves[1]).free, 1006);
    EXPECT_TRUE(raw_node(file, leaves[1]).tail_zero);

    EXPECT_EQ(find(1, 15, 0), NDX_GREATER_KEY);
    EXPECT_EQ(current32(), 20);
    EXPECT_EQ(find(1, 9, 0), NDX_OK);
    EXPECT_EQ(ndx_next(&f, 1, nullptr, 0), NDX_OK);
    EXPECT_EQ(current32(), 20);
    EXPECT_EQ(ndx_prev(&f, 1, nullptr, 0), NDX_OK);
    EXPECT_EQ(current32(), 9);
    std::vector<std::int32_t> want;
    for (int k = 0; k < 30; ++k)
        if (k < 10 || k >= 20) want.push_back(k);
    EXPECT_EQ(keys(1), want);
    EXPECT_EQ(close_and_check(), "");
}

// ---- The gap a delete leaves ------------------------------------------------------------

TEST_F(Engine, StepsFromTheGapOfADeletedRecord) {
    struct Row {
        const char* name;
        bool by_key;
        std::int32_t victim;
        std::function<int(NdxFile*)> step;
        int status;
        std::int32_t reached;
    } rows[] = {
        {"next after delete_current", false, 2, [](NdxFile* h) { return ndx_next(h, 1, nullptr, 0); }, NDX_OK, 3},
        {"prev after delete_current", false, 2, [](NdxFile* h) { return ndx_prev(h, 1, nullptr, 0); }, NDX_OK, 1},
        {"current after delete_current", false, 2, [](NdxFile* h) { return ndx_current(h, 1, nullptr, 0); },
         NDX_NOT_FOUND, 0},
        {"next after delete", true, 2, [](NdxFile* h) { return ndx_next(h, 1, nullptr, 0); }, NDX_OK, 3},
        {"prev after delete", true, 2, [](NdxFile* h) { return ndx_prev(h, 1, nullptr, 0); }, NDX_OK, 1},
        {"prev after deleting the first", false, 1, [](NdxFile* h) { return ndx_prev(h, 1, nullptr, 0); },
         NDX_NOT_FOUND, 0},
        {"next after deleting the first", true, 1, [](NdxFile* h) { return ndx_next(h, 1, nullptr, 0); }, NDX_OK,
         2},
        {"next after deleting the last", false, 3, [](NdxFile* h) { return ndx_next(h, 1, nullptr, 0); },
         NDX_NOT_FOUND, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        for (int k = 1; k <= 3; ++k) ASSERT_EQ(add(1, k, 0, pattern(5, k)), NDX_OK);
        ASSERT_EQ(find(1, row.victim, 0), NDX_OK);
        const int d = row.by_key ? ndx_delete(&f, 1, k32(row.victim).b, 0) : ndx_delete_current(&f, 1);
        ASSERT_EQ(d, NDX_OK);
        EXPECT_EQ(row.step(&f), row.status);
        EXPECT_EQ(row.status == NDX_OK ? current32() : f.current_key[0], row.status == NDX_OK ? row.reached : 0);
    }
}

TEST_F(Engine, DeleteCurrentTwiceFindsNothingTheSecondTime) {
    create();
    for (int k = 1; k <= 3; ++k) ASSERT_EQ(add(1, k, 0, pattern(5, k)), NDX_OK);
    ASSERT_EQ(find(1, 2, 0), NDX_OK);
    EXPECT_EQ(ndx_delete_current(&f, 1), NDX_OK);
    EXPECT_EQ(ndx_delete_current(&f, 1), NDX_NOT_FOUND);
    EXPECT_EQ(f.last_status, NDX_NOT_FOUND);
    EXPECT_EQ(keys(1), (std::vector<std::int32_t>{1, 3}));
}

// ---- Positions that refused changes leave ---------------------------------------------

// A refused add stands on the record that is there; a delete before it does
// not make the position a gap any more.
TEST_F(Engine, ARefusedAddAfterADeleteStandsOnThePresentRecord) {
    create();
    for (int k = 1; k <= 4; ++k) ASSERT_EQ(add(1, k, 0, pattern(5, k)), NDX_OK);
    ASSERT_EQ(find(1, 2, 0), NDX_OK);
    ASSERT_EQ(ndx_delete_current(&f, 1), NDX_OK);
    ASSERT_EQ(add(1, 4, 0, pattern(5, 9)), NDX_NOT_FOUND);
    EXPECT_EQ(ndx_current(&f, 1, nullptr, 0), NDX_OK);
    EXPECT_EQ(current32(), 4);
    EXPECT_EQ(ndx_prev(&f, 1, nullptr, 0), NDX_OK);
    EXPECT_EQ(current32(), 3);
}

// A delete that finds nothing at the end of a leaf leaves the position on the
// entry that follows in the next leaf, or behind the index; either way it
// names no record of the index, so neither current nor delete_current takes
// another record for it.
TEST_F(Engine, ARefusedDeleteBehindALeafNamesNoRecordOfTheIndex) {
    create();
    // Leaf 1: index 3 keys 1..9 and index 4 key 100; the eleventh entry
    // (index 5) splits it, with (4, 100) as the separator, which then goes.
    for (int k = 1; k <= 9; ++k) ASSERT_EQ(add(3, k, 0, pattern(kHundred, k)), NDX_OK);
    ASSERT_EQ(add(4, 100, 0, pattern(kHundred, 100)), NDX_OK);
    ASSERT_EQ(add(5, 1, 0, pattern(kHundred, 1)), NDX_OK);
    ASSERT_EQ(f.height, 2);
    ASSERT_EQ(ndx_delete(&f, 4, k32(100).b, 0), NDX_OK);

    EXPECT_EQ(ndx_delete(&f, 3, k32(50).b, 0), NDX_NOT_FOUND);
    EXPECT_EQ(ndx_current(&f, 3, nullptr, 0), NDX_NOT_FOUND);
    EXPECT_EQ(ndx_next(&f, 3, nullptr, 0), NDX_NOT_FOUND);
    EXPECT_EQ(ndx_prev(&f, 3, nullptr, 0), NDX_OK);
    EXPECT_EQ(current32(), 9);

    // Text keys: the refused delete behind the last record of the tree leaves
    // the empty key in the cursor; the record with the empty key survives.
    fresh();
    ASSERT_EQ(ndx_add(&f, 2, "", 0, nullptr, 0), NDX_OK);
    ASSERT_EQ(ndx_add(&f, 2, "b", 1, nullptr, 0), NDX_OK);
    EXPECT_EQ(ndx_delete(&f, 2, "z", 1), NDX_NOT_FOUND);
    ASSERT_EQ(find(1, 0, 0), NDX_NOT_FOUND);  // the last descent for another index
    EXPECT_EQ(ndx_delete_current(&f, 2), NDX_NOT_FOUND);
    EXPECT_EQ(ndx_find(&f, 2, "", 0, nullptr, 0), NDX_OK);
}

// ---- The cursor of a higher index before its first record ----------------------------

// The cursor of index 5 ran off the start of its records and stands on the
// last record of index 3; records of index 3 then come in around that place.
// The next step of index 5 still reaches its first record.
TEST_F(Engine, AHigherIndexBeforeItsFirstRecordKeepsItThroughLowerInserts) {
    struct Lower {
        std::int32_t key;
        int len;
    };
    struct Row {
        const char* name;
        std::vector<Lower> lower;
        std::int32_t added;
    } rows[] = {
        {"just behind its place", {{1, 5}, {2, 5}}, 3},
        {"behind a record of three fragments", {{1, 5}, {2, 600}}, 3},
        {"just before its place", {{1, 5}, {5, 5}}, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        for (const Lower& l : row.lower) ASSERT_EQ(add(3, l.key, 0, pattern(l.len, l.key)), NDX_OK);
        ASSERT_EQ(add(5, 10, 0, pattern(5, 10)), NDX_OK);
        ASSERT_EQ(add(5, 11, 0, pattern(5, 11)), NDX_OK);
        ASSERT_EQ(ndx_first(&f, 5, nullptr, 0), NDX_OK);
        ASSERT_EQ(ndx_prev(&f, 5, nullptr, 0), NDX_NOT_FOUND);
        ASSERT_EQ(add(3, row.added, 0, pattern(7, row.added)), NDX_OK);
        EXPECT_EQ(ndx_next(&f, 5, nullptr, 0), NDX_OK);
        EXPECT_EQ(current32(), 10);
        EXPECT_EQ(ndx_prev(&f, 5, nullptr, 0), NDX_NOT_FOUND);
        EXPECT_EQ(ndx_next(&f, 5, nullptr, 0), NDX_OK);
        EXPECT_EQ(current32(), 10);
    }
}

// Only the cursors of the changed index and the one behind it exist (most
// programs use one or two indexes): an add and a delete in index 3, in the
// leaf where index 4's cursor stands, move that cursor with its record. Rows:
// the change in front of index 4's records, and the change of index 1 with a
// cursor of index 2 (a text index), where index 2's records follow at once.
TEST_F(Engine, TheCursorOfTheNextIndexMovesWithItsRecord) {
    create();
    ASSERT_EQ(add(4, 10, 0, pattern(5, 10)), NDX_OK);
    ASSERT_EQ(add(4, 11, 0, pattern(5, 11)), NDX_OK);
    ASSERT_EQ(add(3, 1, 0, pattern(5, 1)), NDX_OK);
    ASSERT_EQ(find(4, 10, 0), NDX_OK);
    ASSERT_EQ(add(3, 2, 0, pattern(5, 2)), NDX_OK);  // in front of index 4's cursor
    EXPECT_EQ(ndx_next(&f, 4, nullptr, 0), NDX_OK);
    EXPECT_EQ(current32(), 11);
    ASSERT_EQ(ndx_prev(&f, 4, nullptr, 0), NDX_OK);
    ASSERT_EQ(ndx_delete(&f, 3, k32(1).b, 0), NDX_OK);
    EXPECT_EQ(ndx_next(&f, 4, nullptr, 0), NDX_OK);
    EXPECT_EQ(current32(), 11);

    fresh();
    ASSERT_EQ(ndx_add(&f, 2, "b", 0, nullptr, 0), NDX_OK);
    ASSERT_EQ(ndx_add(&f, 2, "c", 0, nullptr, 0), NDX_OK);
    ASSERT_EQ(ndx_find(&f, 2, "b", 0, nullptr, 0), NDX_OK);
    ASSERT_EQ(add(1, 7, 0, pattern(5, 7)), NDX_OK);
    EXPECT_EQ(ndx_next(&f, 2, nullptr, 0), NDX_OK);
    EXPECT_STREQ(reinterpret_cast<const char*>(f.current_key), "c");
    EXPECT_EQ(close_and_check(), "");
}

// The same across leaves: index 5's first record begins a leaf, its cursor
// stands on index 3's last record at the end of the leaf before, and a new
// index 3 record lands in front of index 5's first, in the next leaf. Behind
// the last record of index 3 the same holds the other way round: the search
// for a key beyond its records leaves the position in the next leaf, and an
// index 4 record comes in at the end of the leaf before.
TEST_F(Engine, PositionsBesideAnIndexHoldAcrossLeaves) {
    create();
    for (int k = 1; k <= 10; ++k) ASSERT_EQ(add(3, k, 0, pattern(kHundred, k)), NDX_OK);
    for (int k = 1; k <= 3; ++k) ASSERT_EQ(add(5, k, 0, pattern(kHundred, k)), NDX_OK);
    ASSERT_EQ(f.height, 2);  // separator (3, 10)
    ASSERT_EQ(ndx_first(&f, 5, nullptr, 0), NDX_OK);
    ASSERT_EQ(ndx_prev(&f, 5, nullptr, 0), NDX_NOT_FOUND);
    ASSERT_EQ(add(3, 11, 0, pattern(5, 11)), NDX_OK);
    EXPECT_EQ(ndx_next(&f, 5, nullptr, 0), NDX_OK);
    EXPECT_EQ(current32(), 1);

    fresh();
    for (int k = 1; k <= 9; ++k) ASSERT_EQ(add(3, k, 0, pattern(kHundred, k)), NDX_OK);
    ASSERT_EQ(add(4, 100, 0, pattern(kHundred, 100)), NDX_OK);
    ASSERT_EQ(add(5, 1, 0, pattern(kHundred, 1)), NDX_OK);
    ASSERT_EQ(f.height, 2);  // separator (4, 100)
    ASSERT_EQ(ndx_delete(&f, 4, k32(100).b, 0), NDX_OK);
    ASSERT_EQ(find(3, 50, 0), NDX_NOT_FOUND);
    ASSERT_EQ(add(4, 20, 0, pattern(5, 20)), NDX_OK);
    EXPECT_EQ(ndx_prev(&f, 3, nullptr, 0), NDX_OK);
    EXPECT_EQ(current32(), 9);
    EXPECT_EQ(keys(4), std::vector<std::int32_t>{20});
    EXPECT_EQ(close_and_check(), "");
}

// ---- Shared handles: first with a record lock held --------------------------------

TEST_F(Engine, FirstWhileHoldingALockStartsAtTheFirstRecord) {
    create('S');
    ASSERT_EQ(add(1, -5, 0, pattern(5, 1)), NDX_OK);
    ASSERT_EQ(add(1, 3, 0, pattern(5, 2)), NDX_OK);
    ASSERT_EQ(find(1, 3, 0), NDX_OK);
    ASSERT_EQ(ndx_lock_current(&f, 1), NDX_OK);
    EXPECT_EQ(ndx_first(&f, 1, nullptr, 0), NDX_OK);
    EXPECT_EQ(current32(), -5);
    EXPECT_EQ(ndx_first(&f, 20, nullptr, 0), NDX_NOT_FOUND);  // the lock went with the move
}

// ---- Replacing ---------------------------------------------------------------

TEST_F(Engine, RewriteChangesTheNumberOfFragments) {
    struct Row {
        int old_len, new_len;
    } rows[] = {{10, 600}, {600, 10}, {600, 0}, {0, 241}, {241, 240}};
    for (char mode : {'E', 'S'}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(1, mode) + " " + std::to_string(row.old_len) + " -> " +
                         std::to_string(row.new_len));
            fresh(mode);
            ASSERT_EQ(add(1, 1, 0, pattern(5, 1)), NDX_OK);
            ASSERT_EQ(add(1, 2, 7, pattern(row.old_len, 2)), NDX_OK);
            ASSERT_EQ(add(1, 3, 0, pattern(5, 3)), NDX_OK);
            ASSERT_EQ(find(1, 2, 7), NDX_OK);
            if (mode == 'S') {
                ASSERT_EQ(ndx_lock_current(&f, 1), NDX_OK);
            }
            const Bytes data = pattern(row.new_len, 5);
            ASSERT_EQ(ndx_rewrite(&f, 1, data.data(), row.new_len), NDX_OK);
            EXPECT_EQ(ndx_next(&f, 1, nullptr, 0), NDX_OK);
            EXPECT_EQ(current32(), 3);
            EXPECT_EQ(ndx_prev(&f, 1, nullptr, 0), NDX_OK);
            EXPECT_EQ(current32(), 2);
            EXPECT_EQ(f.op_locator, 7);
            expect_record(1, 2, 7, data);
            const std::size_t fragments = row.new_len == 0 ? 1 : static_cast<std::size_t>((row.new_len + 239) / 240);
            EXPECT_EQ(raw_record(on_disk(), 1, 7).size(), fragments);
            EXPECT_EQ(keys(1), (std::vector<std::int32_t>{1, 2, 3}));
        }
    }
}

TEST_F(Engine, UpdateNeedsTheRecordWhileWriteAddsIt) {
    for (char mode : {'E', 'S'}) {
        SCOPED_TRACE(mode);
        fresh(mode);
        const Key k = k32(5);
        const Bytes a = pattern(300, 1), b = pattern(20, 2);
        EXPECT_EQ(ndx_update(&f, 1, k.b, 1, a.data(), 300), NDX_NOT_FOUND);
        EXPECT_EQ(ndx_first(&f, 1, nullptr, 0), NDX_NOT_FOUND);
        EXPECT_EQ(ndx_write(&f, 1, k.b, 1, a.data(), 300), NDX_OK);
        expect_record(1, 5, 1, a);
        EXPECT_EQ(ndx_update(&f, 1, k.b, 1, b.data(), 20), NDX_OK);
        expect_record(1, 5, 1, b);
        EXPECT_EQ(ndx_write(&f, 1, k.b, 1, a.data(), 300), NDX_OK);
        expect_record(1, 5, 1, a);
        EXPECT_EQ(keys(1), std::vector<std::int32_t>{5});
    }
}

// The key argument may be current_key itself, which the searches inside
// write overwrite.
TEST_F(Engine, WriteTakesCurrentKeyAsItsKey) {
    for (char mode : {'E', 'S'}) {
        SCOPED_TRACE(mode);
        fresh(mode);
        const Bytes a = pattern(30, 1), b = pattern(500, 2), c = pattern(3, 3);
        ASSERT_EQ(ndx_add(&f, 2, "gamma", 4, a.data(), 30), NDX_OK);
        ASSERT_EQ(ndx_add(&f, 2, "delta", 4, a.data(), 30), NDX_OK);
        ASSERT_EQ(ndx_find(&f, 2, "gamma", 4, nullptr, 0), NDX_OK);
        EXPECT_EQ(ndx_write(&f, 2, f.current_key, 4, b.data(), 500), NDX_OK);
        ASSERT_EQ(ndx_find(&f, 2, "gamma", 0, nullptr, 0), NDX_SAME_KEY);
        EXPECT_EQ(ndx_write(&f, 2, f.current_key, 9, c.data(), 3), NDX_OK);
        buf.assign(600, 0);
        ASSERT_EQ(ndx_find(&f, 2, "gamma", 4, buf.data(), 600), NDX_OK);
        EXPECT_EQ(f.op_data_total, 500);
        EXPECT_EQ(std::memcmp(buf.data(), b.data(), 500), 0);
        ASSERT_EQ(ndx_find(&f, 2, "gamma", 9, buf.data(), 600), NDX_OK);
        EXPECT_EQ(f.op_data_total, 3);
        ASSERT_EQ(ndx_find(&f, 2, "delta", 4, buf.data(), 600), NDX_OK);
        EXPECT_EQ(f.op_data_total, 30);
        int n = 0;
        for (int r = ndx_first(&f, 2, nullptr, 0); r == NDX_OK; r = ndx_next(&f, 2, nullptr, 0)) ++n;
        EXPECT_EQ(n, 3);
    }
}

// Keys in read-only memory: no operation writes into the caller's key.
TEST_F(Engine, KeysInReadOnlyMemoryAreOnlyRead) {
    for (char mode : {'E', 'S'}) {
        SCOPED_TRACE(mode);
        fresh(mode);
        static const unsigned char data[] = "some data";
        const struct {
            const char* name;
            std::function<int()> op;
            int status;
        } steps[] = {
            {"add", [&] { return ndx_add(&f, 2, "alpha", 1, data, 9); }, NDX_OK},
            {"add again", [&] { return ndx_add(&f, 2, "alpha", 1, data, 9); }, NDX_NOT_FOUND},
            {"add_unique", [&] { return ndx_add_unique(&f, 2, "beta", 1, data, 9); }, NDX_OK},
            {"add_unique again", [&] { return ndx_add_unique(&f, 2, "beta", 2, data, 9); }, NDX_NOT_FOUND},
            {"write present", [&] { return ndx_write(&f, 2, "alpha", 1, data, 4); }, NDX_OK},
            {"write absent", [&] { return ndx_write(&f, 2, "gamma", 2, data, 9); }, NDX_OK},
            {"update present", [&] { return ndx_update(&f, 2, "beta", 1, data, 2); }, NDX_OK},
            {"update absent", [&] { return ndx_update(&f, 2, "delta", 1, data, 2); }, NDX_NOT_FOUND},
            {"find", [&] { return ndx_find(&f, 2, "alpha", 1, nullptr, 0); }, NDX_OK},
            {"delete present", [&] { return ndx_delete(&f, 2, "gamma", 2); }, NDX_OK},
            {"delete absent", [&] { return ndx_delete(&f, 2, "gamma", 2); }, NDX_NOT_FOUND},
        };
        for (const auto& s : steps) EXPECT_EQ(s.op(), s.status) << s.name;
        ASSERT_EQ(ndx_find(&f, 2, "alpha", 1, buf.data(), 0), NDX_OK);
        EXPECT_EQ(f.op_data_len, 4);
    }
}

// ---- Read-only handles -------------------------------------------------------------

TEST_F(Engine, AReadOnlyHandleRefusesEveryChange) {
    create();
    ASSERT_EQ(add(1, 1, 0, pattern(5, 1)), NDX_OK);
    ASSERT_EQ(add(1, 2, 0, pattern(5, 2)), NDX_OK);
    ASSERT_EQ(ndx_close(&f), NDX_OK);
    const Bytes before = read_file(path);
    ASSERT_EQ(ndx_open(&f, path.c_str(), 'E', 1, kDefs), NDX_OK);
    const Key k = k32(1), k9 = k32(9);
    const Bytes d = pattern(5, 9);
    const std::vector<std::pair<const char*, std::function<int()>>> ops = {
        {"add", [&] { return ndx_add(&f, 1, k9.b, 0, d.data(), 5); }},
        {"add_unique", [&] { return ndx_add_unique(&f, 1, k9.b, 0, d.data(), 5); }},
        {"write", [&] { return ndx_write(&f, 1, k.b, 0, d.data(), 5); }},
        {"update", [&] { return ndx_update(&f, 1, k.b, 0, d.data(), 5); }},
        {"rewrite", [&] { return ndx_rewrite(&f, 1, d.data(), 5); }},
        {"delete", [&] { return ndx_delete(&f, 1, k.b, 0); }},
        {"delete_current", [&] { return ndx_delete_current(&f, 1); }},
        {"assign_tree", [&] { return ndx_assign_tree(&f, 1, 4); }},
        {"drop_tree", [&] { return ndx_drop_tree(&f, 4); }},
    };
    for (const auto& [name, op] : ops) {
        ASSERT_EQ(find(1, 1, 0), NDX_OK);
        f.last_status = 77;
        EXPECT_EQ(op(), NDX_READ_ONLY) << name;
        EXPECT_EQ(f.last_status, 77) << name;
    }
    EXPECT_EQ(keys(1), (std::vector<std::int32_t>{1, 2}));
    expect_record(1, 1, 0, pattern(5, 1));
    ASSERT_EQ(ndx_close(&f), NDX_OK);
    EXPECT_EQ(read_file(path), before);
}

// ---- Failures of the file --------------------------------------------------------

// Each test counts the writes (or reads) that an operation makes when nothing
// fails, then runs it once for each of them, from the same file, with that one
// failing.
class Failing : public Engine {
protected:
    void TearDown() override {
        faults.clear();
        Engine::TearDown();
    }

    // Builds the starting file with `setup` and keeps its bytes.
    void prepare(int cache, const std::function<void()>& setup) {
        if (ndx_handle_state(&f) == 'O') {
            ASSERT_EQ(ndx_close(&f), NDX_OK);
        }
        std::remove(path.c_str());
        ASSERT_EQ(ndx_set_cache_size(cache), NDX_OK);
        create();
        ASSERT_EQ(ndx_set_write_mode(&f, NDX_WRITE_THROUGH), NDX_OK);
        setup();
        ASSERT_EQ(ndx_close(&f), NDX_OK);
        start = read_file(path);
    }
    void restart() {
        if (ndx_handle_state(&f) == 'O') (void)ndx_close(&f);
        write_file(path, start);
        ASSERT_EQ(ndx_open(&f, path.c_str(), 'E', 2, kDefs), NDX_OK);
        ASSERT_EQ(ndx_set_write_mode(&f, NDX_WRITE_THROUGH), NDX_OK);
    }
    // How many writes (reads) `op` makes from the starting file.
    int count_calls(const std::function<int()>& op, bool reads) {
        restart();
        const int before = reads ? faults.reads() : faults.writes();
        EXPECT_EQ(op(), NDX_OK);
        const int n = (reads ? faults.reads() : faults.writes()) - before;
        EXPECT_EQ(ndx_close(&f), NDX_OK);
        return n;
    }

    // Records 1..6 of index 1, each with `len` bytes of data.
    void add_base(int len) {
        for (int k = 1; k <= 6; ++k) ASSERT_EQ(add(1, k, 0, pattern(len, k)), NDX_OK);
    }

    FaultPlatform faults;
    ScopedPlatform use{&faults};
    Bytes start;
};

// The disk fills up while the fragments of a record go in: the record is not
// there at all, everything else is, and the file is sound.
TEST_F(Failing, NoSpaceInTheMiddleOfARecordLeavesNoPartOfIt) {
    for (int cache : {10, 0}) {
        SCOPED_TRACE("cache " + std::to_string(cache));
        prepare(cache, [&] { add_base(20); });
        const Bytes record = pattern(600, 10);
        const auto op = [&] { return add(1, 10, 1, record); };
        const int writes = count_calls(op, false);
        // A journaled bracket writes its nodes and header together at its end.
        ASSERT_GE(writes, 2);
        for (int n = 1; n <= writes; ++n) {
            SCOPED_TRACE("write " + std::to_string(n));
            restart();
            faults.fail_write(n, WriteFault::no_space);
            EXPECT_EQ(op(), NDX_DISK_FULL);
            faults.clear();
            expect_absent(1, 10, 1);
            EXPECT_EQ(close_and_check(), "");
            EXPECT_TRUE(raw_record(read_file(path), 1, 1).empty());
            reopen();
            for (int k = 1; k <= 6; ++k) expect_record(1, k, 0, pattern(20, k));
            expect_absent(1, 10, 1);
        }
        ASSERT_EQ(ndx_close(&f), NDX_OK);
    }
}

// A replacement that fails keeps the old record, whole and unchanged.
TEST_F(Failing, AFailedReplacementKeepsTheOldRecord) {
    const Bytes old_data = pattern(600, 10), new_data = pattern(1000, 11);
    const Key key = k32(10);
    const struct {
        const char* name;
        std::function<int(NdxFile*)> op;
    } ops[] = {
        {"update", [&](NdxFile* h) { return ndx_update(h, 1, key.b, 1, new_data.data(), 1000); }},
        {"write", [&](NdxFile* h) { return ndx_write(h, 1, key.b, 1, new_data.data(), 1000); }},
        {"rewrite", [&](NdxFile* h) {
             int r = ndx_find(h, 1, key.b, 1, nullptr, 0);
             return r != NDX_OK ? r : ndx_rewrite(h, 1, new_data.data(), 1000);
         }},
    };
    prepare(10, [&] {
        add_base(20);
        ASSERT_EQ(add(1, 10, 1, old_data), NDX_OK);
    });
    for (const auto& o : ops) {
        SCOPED_TRACE(o.name);
        const int writes = count_calls([&] { return o.op(&f); }, false);
        ASSERT_GE(writes, 2);  // the header, then the nodes (consecutive ones in one transfer)
        for (int n = 1; n <= writes; ++n) {
            SCOPED_TRACE("write " + std::to_string(n));
            restart();
            faults.fail_write(n, WriteFault::no_space);
            EXPECT_LT(o.op(&f), 0);
            faults.clear();
            expect_record(1, 10, 1, old_data);
            reopen();
            expect_record(1, 10, 1, old_data);
            for (int k = 1; k <= 6; ++k) expect_record(1, k, 0, pattern(20, k));
        }
        ASSERT_EQ(ndx_close(&f), NDX_OK);
    }
}

// A node write or read that fails while a leaf splits, or while a record
// that spans two leaves is deleted, is reported, and every record committed
// before is still found, on the handle and after opening the file again; an
// add that fails leaves nothing of its record.
TEST_F(Failing, AFailedNodeWriteOrReadLosesNoCommittedRecord) {
    const Bytes spanning = pattern(700, 50);
    const struct {
        const char* name;
        bool reads;
        bool adds;  // the operation adds record 55, else it deletes record 500
    } rows[] = {
        {"write during a split", false, true},
        {"read during a split", true, true},
        {"write during a delete", false, false},
        {"read during a delete", true, false},
    };
    // Leaf 1 full with keys 0..90 (100-byte entries); leaf 2 with 100..140
    // and record 500, whose three fragments the last split cut 2 + 1.
    prepare(0, [&] {
        for (int k = 0; k < 200; k += 10) ASSERT_EQ(add(1, k, 0, pattern(kHundred, k)), NDX_OK);
        for (int k = 150; k < 200; k += 10) ASSERT_EQ(ndx_delete(&f, 1, k32(k).b, 0), NDX_OK);
        ASSERT_EQ(add(1, 500, 0, spanning), NDX_OK);
    });
    ASSERT_EQ(tree0_leaves(start).size(), 3u);
    const Bytes added = pattern(600, 55);
    const auto op = [&](bool adds) { return adds ? add(1, 55, 0, added) : ndx_delete(&f, 1, k32(500).b, 0); };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int calls = count_calls([&] { return op(row.adds); }, row.reads);
        ASSERT_GE(calls, 2);
        for (int n = 1; n <= calls; ++n) {
            SCOPED_TRACE("call " + std::to_string(n));
            restart();
            if (row.reads) faults.fail_read(n, ReadFault::io_error);
            else faults.fail_write(n, WriteFault::io_error);
            EXPECT_LT(op(row.adds), 0);
            faults.clear();
            for (int pass = 0; pass < 2; ++pass) {
                for (int k = 0; k < 150; k += 10) expect_record(1, k, 0, pattern(kHundred, k));
                if (row.adds) {
                    expect_record(1, 500, 0, spanning);
                    expect_absent(1, 55, 0);
                }
                if (pass == 0) reopen();
            }
        }
        ASSERT_EQ(ndx_close(&f), NDX_OK);
    }
}

TEST(LongestKey, ARecordWithTheLongestKeyCanBeLockedChangedAndDeleted) {
    TempDir dir;
    const std::string path = dir.file("long.ndx");
    NdxFile h{};
    ASSERT_EQ(ndx_create(&h, path.c_str(), 'S', 1, nullptr), 0);
    const std::string key(NDX_MAX_KEY - 1, 'k');  // 242 bytes with its zero byte
    ASSERT_EQ(ndx_add(&h, 3, key.c_str(), 7, "old", 3), 0);
    ASSERT_EQ(ndx_find(&h, 3, key.c_str(), 7, nullptr, 0), 0);
    ASSERT_EQ(ndx_lock_current(&h, 3), 0);
    EXPECT_EQ(ndx_test_current_lock(&h, 3), NDX_LOCKED_BY_ME);
    ASSERT_EQ(ndx_rewrite(&h, 3, "new", 3), 0);
    EXPECT_EQ(ndx_unlock_current(&h, 3), 0);
    EXPECT_EQ(ndx_update(&h, 3, key.c_str(), 7, "newer", 5), 0);
    char buf[8] = {};
    ASSERT_EQ(ndx_find(&h, 3, key.c_str(), 7, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf, 5), "newer");
    EXPECT_EQ(ndx_delete(&h, 3, key.c_str(), 7), 0);
    EXPECT_EQ(ndx_first(&h, 20, nullptr, 0), NDX_NOT_FOUND);  // no lock entry left
    EXPECT_EQ(ndx_close(&h), 0);
    EXPECT_TRUE(ndx::check_file(path.c_str()).ok());
}

}  // namespace

namespace {

// An add of a record that goes between two entries of a leaf takes one
// descent: the search for the exact entry also finds the new entry's place.
// Without a cache every node the add looks at is a read of the file.
TEST(InsertDescents, AnAddInsideALeafReadsEachLevelOnce) {
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    copy_fixture("s04_three_level", path);
    ASSERT_EQ(ndx_set_cache_size(0), NDX_OK);
    NdxFile h;
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'E', 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ndx_next(&h, 3, nullptr, 0), NDX_OK);
    unsigned char key[256] = {};
    std::memcpy(key, h.current_key, sizeof key);
    const std::int32_t locator = h.op_locator + 1;  // right behind the record found
    {
        FaultPlatform faults;
        ScopedPlatform use(&faults);
        const int before = faults.reads();
        ASSERT_EQ(ndx_add(&h, 3, key, locator, "new", 3), NDX_OK);
        // Root, branch and leaf once each; then the journal reads the
        // originals of the two blocks the add overwrites (the leaf and the
        // first block), since no cache holds them.
        EXPECT_EQ(faults.reads() - before, 3 + 2);
    }
    unsigned char data[8] = {};
    EXPECT_EQ(ndx_find(&h, 3, key, locator, data, sizeof data), NDX_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 3), "new");
    EXPECT_EQ(ndx_close(&h), NDX_OK);
    EXPECT_TRUE(ndx::check_file(path.c_str()).ok());
    ASSERT_EQ(ndx_set_cache_size(10), NDX_OK);
}

// A change of an existing record searches it once and takes it where that
// search found it. A shared handle's change also searches the record-lock
// index once, with the record's stored key (its lock test), and leaves no
// lock entry behind. Without a cache every node looked at is a read of the
// file: the bracket's read of the change counter (shared), root, branch and
// leaf of the record, root, branch and leaf of the lock index's place
// (shared), the record's leaf again (shared: the lock search used the node
// buffer meanwhile), and the journal's reads of the originals of the leaf and
// the first block that the change overwrites.
struct ChangeReadsCase {
    const char* name;
    char mode;
    std::int16_t (*change)(NdxFile*, const unsigned char* key, std::int32_t locator);
    int reads;
};

std::int16_t update_new(NdxFile* h, const unsigned char* key, std::int32_t locator) {
    return ndx_update(h, 3, key, locator, "new", 3);
}
std::int16_t write_new(NdxFile* h, const unsigned char* key, std::int32_t locator) {
    return ndx_write(h, 3, key, locator, "new", 3);
}
std::int16_t delete_it(NdxFile* h, const unsigned char* key, std::int32_t locator) {
    return ndx_delete(h, 3, key, locator);
}

class ChangeReads : public ::testing::TestWithParam<ChangeReadsCase> {};

TEST_P(ChangeReads, ARecordIsSoughtOnceAndItsLockOnce) {
    const ChangeReadsCase& tc = GetParam();
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    copy_fixture("s04_three_level", path);
    ASSERT_EQ(ndx_set_cache_size(0), NDX_OK);
    NdxFile h;
    ASSERT_EQ(ndx_open(&h, path.c_str(), tc.mode, 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ndx_next(&h, 3, nullptr, 0), NDX_OK);
    unsigned char key[256] = {};
    std::memcpy(key, h.current_key, sizeof key);
    const std::int32_t locator = h.op_locator;
    {
        FaultPlatform faults;
        ScopedPlatform use(&faults);
        const int before = faults.reads();
        ASSERT_EQ(tc.change(&h, key, locator), NDX_OK);
        EXPECT_EQ(faults.reads() - before, tc.reads);
    }
    unsigned char data[8] = {};
    const std::int16_t found = ndx_find(&h, 3, key, locator, data, sizeof data);
    if (tc.change == delete_it) {
        EXPECT_NE(found, NDX_OK);
    } else {
        EXPECT_EQ(found, NDX_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 3), "new");
    }
    EXPECT_EQ(ndx_first(&h, 20, nullptr, 0), NDX_NOT_FOUND);  // no lock entry
    EXPECT_EQ(ndx_close(&h), NDX_OK);
    EXPECT_TRUE(ndx::check_file(path.c_str()).ok());
    ASSERT_EQ(ndx_set_cache_size(10), NDX_OK);
}

// A shared update that splits a leaf works on the tree of the record's index,
// though the lock test searched the lock index's tree (tree 0) in between:
// the split finds that tree's height and parents again, whether the record's
// tree is the lower or the higher of the two.
struct OwnTreeCase {
    const char* name;
    int tree0_records;  // index 1, in tree 0 with the lock index
    int own_records;    // index 2, in tree 2 of its own
};

class SharedReplacement : public ::testing::TestWithParam<OwnTreeCase> {};

TEST_P(SharedReplacement, SplitsTheTreeOfItsOwnIndex) {
    const OwnTreeCase& tc = GetParam();
    TempDir dir;
    const std::string path = dir.file("t.ndx");
    const Bytes small(100, 0x11);
    auto key = [](int i) { return key_of(i, "r%04d"); };
    {
        NdxFile h;
        ASSERT_EQ(ndx_create(&h, path.c_str(), 'E', 1, nullptr), NDX_OK);
        ASSERT_EQ(ndx_assign_tree(&h, 2, 2), NDX_OK);
        for (int i = 0; i < tc.tree0_records; ++i)
            ASSERT_EQ(ndx_add(&h, 1, key(i).c_str(), 0, small.data(), 100), NDX_OK);
        for (int i = 0; i < tc.own_records; ++i)
            ASSERT_EQ(ndx_add(&h, 2, key(i).c_str(), 0, small.data(), 100), NDX_OK);
        ASSERT_EQ(ndx_close(&h), NDX_OK);
    }
    NdxFile h;
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);
    // Each update grows a record of a full leaf past what the leaf holds.
    const Bytes big(600, 0x22);
    for (int i = 0; i < tc.own_records; i += 3)
        ASSERT_EQ(ndx_update(&h, 2, key(i).c_str(), 0, big.data(), 600), NDX_OK) << key(i);
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    ndx::CheckReport report = ndx::check_file(path.c_str());
    ASSERT_TRUE(report.ok()) << report.problems[0].what;
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'E', 2, nullptr), NDX_OK);
    for (int index : {1, 2}) {
        const int records = index == 1 ? tc.tree0_records : tc.own_records;
        unsigned char buf[700];
        int n = 0;
        for (std::int16_t r = ndx_first(&h, index, buf, sizeof buf); r == NDX_OK; r = ndx_next(&h, index, buf, sizeof buf)) {
            const int i = n++;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.current_key)), key(i));
            const bool grown = index == 2 && i % 3 == 0;
            EXPECT_EQ(h.op_data_len, grown ? 600 : 100) << index << " " << key(i);
        }
        EXPECT_EQ(n, records) << "index " << index;
    }
    EXPECT_EQ(ndx_close(&h), NDX_OK);
}

INSTANTIATE_TEST_SUITE_P(ChangeDescents, SharedReplacement,
                         ::testing::Values(OwnTreeCase{"own_tree_lower", 60, 8},
                                           OwnTreeCase{"own_tree_higher", 3, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(ChangeDescents, ChangeReads,
                         ::testing::Values(ChangeReadsCase{"shared_update", 'S', update_new, 1 + 3 + 3 + 1 + 2},
                                           ChangeReadsCase{"shared_write", 'S', write_new, 1 + 3 + 3 + 1 + 2},
                                           ChangeReadsCase{"shared_delete", 'S', delete_it, 1 + 3 + 3 + 1 + 2},
                                           ChangeReadsCase{"exclusive_update", 'E', update_new, 3 + 2},
                                           ChangeReadsCase{"exclusive_write", 'E', write_new, 3 + 2},
                                           ChangeReadsCase{"exclusive_delete", 'E', delete_it, 3 + 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
