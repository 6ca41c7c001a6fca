// Walks that a damaged file or the record locks could make repeat entries:
// record locks refused on index 20 (it holds the locks themselves), a walk of
// index 20 that other locks come and go under, and walks, scans and searches
// along a leaf chain that runs in a circle.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ndx.h"
#include "node/format.h"
#include "io/fault_platform.h"
#include "test_util.h"

using namespace ndx::test;

namespace {

// ---- Index 20 -------------------------------------------------------------------

// The record "k<i>" (locator i, no data) in each index of `indexes`.
std::vector<Record> one_record_in(const std::vector<int>& indexes) {
    std::vector<Record> records;
    for (int i : indexes) records.push_back({i, "k" + std::to_string(i), i, ""});
    return records;
}

void lock_record_of(NdxFile& f, int index) {
    const std::string key = "k" + std::to_string(index);
    ASSERT_EQ(ndx_find(&f, index, key.c_str(), index, nullptr, 0), NDX_OK);
    ASSERT_EQ(ndx_lock_current(&f, index), NDX_OK);
}

TEST(LockIndex, RecordLocksOnIndex20AreRefused) {
    for (char mode : {'S', 'E'}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        NdxFile f{};
        make_file(f, dir.file("locks.ndx"), mode, 1, one_record_in({1, 2}));
        lock_record_of(f, 1);
        ASSERT_EQ(ndx_first(&f, 20, nullptr, 0), mode == 'S' ? NDX_OK : NDX_NOT_FOUND);
        EXPECT_EQ(ndx_lock_current(&f, 20), NDX_BAD_INDEX);
        EXPECT_EQ(f.entry_lock_state[19], 'U');
        EXPECT_EQ(ndx_test_current_lock(&f, 20), NDX_BAD_INDEX);
        EXPECT_EQ(ndx_unlock_current(&f, 20), NDX_BAD_INDEX);
        // The walk of index 20 meets the one lock entry once and changes nothing.
        const std::uint32_t counter = f.change_count;
        int n = 0;
        for (int s = ndx_last(&f, 20, nullptr, 0); s == NDX_OK && n < 10; s = ndx_prev(&f, 20, nullptr, 0)) ++n;
        EXPECT_EQ(n, mode == 'S' ? 1 : 0);
        EXPECT_EQ(f.change_count, counter);
        EXPECT_EQ(ndx_close(&f), NDX_OK);
    }
}

// A lock taken while index 20 is walked adds an entry to index 20 in front of
// the walk's position: the walk goes on from where it stood.
TEST(LockIndex, WalkOfIndex20GoesOnPastLocksTakenMeanwhile) {
    TempDir dir;
    NdxFile f{};
    make_file(f, dir.file("locks.ndx"), 'S', 1, one_record_in({1, 2, 3, 4}));
    for (int i : {2, 3, 4}) lock_record_of(f, i);
    // Lock entries sort by the locked index (second key byte).
    std::vector<int> met;
    ASSERT_EQ(ndx_first(&f, 20, nullptr, 0), NDX_OK);
    met.push_back(f.current_key[1]);
    ASSERT_EQ(ndx_next(&f, 20, nullptr, 0), NDX_OK);
    met.push_back(f.current_key[1]);
    lock_record_of(f, 1);  // its lock entry comes first in index 20
    int s = ndx_next(&f, 20, nullptr, 0);
    for (int n = 0; s == NDX_OK && n < 10; ++n) {
        met.push_back(f.current_key[1]);
        s = ndx_next(&f, 20, nullptr, 0);
    }
    EXPECT_EQ(s, NDX_NOT_FOUND);
    EXPECT_EQ(met, (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(ndx_close(&f), NDX_OK);
}

// A lock whose entry cannot be written leaves the file as it was, and the walk
// of index 20 goes on from where it stood.
TEST(LockIndex, FailedLockDuringAWalkOfIndex20LeavesFileAndWalkAsBefore) {
    TempDir dir;
    const std::string path = dir.file("locks.ndx");
    NdxFile f{};
    make_file(f, path, 'S', 1, one_record_in({1, 2, 3, 4}));
    for (int i : {2, 3}) lock_record_of(f, i);
    ASSERT_EQ(ndx_first(&f, 20, nullptr, 0), NDX_OK);
    ASSERT_EQ(f.current_key[1], 2);
    ASSERT_EQ(ndx_find(&f, 1, "k1", 1, nullptr, 0), NDX_OK);
    const std::vector<unsigned char> before = read_file(path);
    {
        ndx::FaultPlatform faults;
        ndx::ScopedPlatform use(&faults);
        faults.fail_write(1, ndx::WriteFault::io_error, true);
        EXPECT_LT(ndx_lock_current(&f, 1), 0);
    }
    EXPECT_EQ(read_file(path), before);
    ASSERT_EQ(ndx_next(&f, 20, nullptr, 0), NDX_OK);
    EXPECT_EQ(f.current_key[1], 3);
    EXPECT_EQ(ndx_next(&f, 20, nullptr, 0), NDX_NOT_FOUND);
    lock_record_of(f, 1);
    EXPECT_EQ(ndx_close(&f), NDX_OK);
}

// ---- A leaf chain in a circle -------------------------------------------------------

// The nodes of one level of tree 0 of a little-endian file, left to right
// along the chain.
std::vector<std::int32_t> level_chain(const std::vector<unsigned char>& b, int level) {
    auto word = [&](std::size_t at) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(b.at(at)) | std::uint32_t{b.at(at + 1)} << 8 |
                                         std::uint32_t{b.at(at + 2)} << 16 | std::uint32_t{b.at(at + 3)} << 24);
    };
    auto node = [](std::int32_t n) { return static_cast<std::size_t>(n + 1) * ndx::kNodeSize; };
    std::int32_t n = word(ndx::hdr::root_node);
    while (static_cast<std::int16_t>(b.at(node(n) + ndx::nodeoff::level) | b.at(node(n) + 13) << 8) > level)
        n = word(node(n) + ndx::nodeoff::first_child);
    std::vector<std::int32_t> chain;
    for (; n != -1 && chain.size() < 100000; n = word(node(n) + ndx::nodeoff::next_node)) chain.push_back(n);
    return chain;
}

// Index number of the first entry of leaf n.
int first_index(const std::vector<unsigned char>& b, std::int32_t n) {
    return b[static_cast<std::size_t>(n + 1) * ndx::kNodeSize + ndx::nodeoff::entries + ndx::entryoff::index];
}

struct Circle {
    const char* name;
    int level;  // 0: the leaf chain; 1: the chain of the branches above the leaves
    // true: the level's last node leads on to its first node (the first leaf
    // that begins with an entry of `index`); false: the first leaf leads back
    // to the last such leaf.
    bool forward;
    int index;
};
const Circle kCircles[] = {{"next", 0, true, 4}, {"prev", 0, false, 1}, {"branch_next", 1, true, 4}};

class LeafCircle : public testing::TestWithParam<Circle> {
protected:
    void SetUp() override {
        sound_ = dir_.file("sound.ndx");
        circle_ = dir_.file("circle.ndx");
        copy_fixture("s04_three_level", sound_);
        std::vector<unsigned char> bytes = read_file(sound_);
        const std::vector<std::int32_t> chain = level_chain(bytes, GetParam().level);
        ASSERT_GT(chain.size(), 3u);
        const Circle& c = GetParam();
        const std::int32_t from = c.forward ? chain.back() : chain.front();
        std::int32_t to = c.level == 0 ? -1 : chain.front();
        for (std::int32_t n : chain) {
            if (c.level != 0) break;
            if (first_index(bytes, n) != c.index) continue;
            if (to == -1 || !c.forward) to = n;
        }
        ASSERT_NE(to, -1);
        const int field = c.forward ? ndx::nodeoff::next_node : ndx::nodeoff::prev_node;
        const auto link = static_cast<std::uint32_t>(to);  // the fixture is little-endian
        for (int i = 0; i < 4; ++i)
            bytes.at(static_cast<std::size_t>(from + 1) * ndx::kNodeSize + field + i) =
                static_cast<unsigned char>(link >> (8 * i));
        write_file(circle_, bytes);
    }

    // The records of a walk of the index, and the status that ended it.
    static std::pair<std::vector<std::pair<std::string, std::int32_t>>, int> walk(const std::string& path,
                                                                                  char mode, int index,
                                                                                  bool forward) {
        NdxFile f{};
        std::vector<std::pair<std::string, std::int32_t>> records;
        int s = ndx_open(&f, path.c_str(), mode, 1, nullptr);
        if (s != NDX_OK) return {records, s};
        s = forward ? ndx_first(&f, index, nullptr, 0) : ndx_last(&f, index, nullptr, 0);
        while (s == NDX_OK && records.size() < 100000) {
            records.emplace_back(reinterpret_cast<const char*>(f.current_key), f.op_locator);
            s = forward ? ndx_next(&f, index, nullptr, 0) : ndx_prev(&f, index, nullptr, 0);
        }
        EXPECT_EQ(ndx_close(&f), NDX_OK);
        return {records, s};
    }

    TempDir dir_;
    std::string sound_, circle_;
};

// The walk hands out every record once and ends with -30 at the first leaf
// it meets again, on shared and exclusive handles.
TEST_P(LeafCircle, WalkEndsAtTheFirstLeafMetAgain) {
    const Circle& c = GetParam();
    if (c.level != 0) GTEST_SKIP() << "walks go along the leaves";
    for (char mode : {'S', 'E'}) {
        SCOPED_TRACE(mode);
        const auto sound = walk(sound_, mode, c.index, c.forward);
        ASSERT_EQ(sound.second, NDX_NOT_FOUND);
        ASSERT_GT(sound.first.size(), 100u);
        const auto circle = walk(circle_, mode, c.index, c.forward);
        EXPECT_EQ(circle.second, NDX_BAD_TREE);
        std::set<std::pair<std::string, std::int32_t>> distinct(circle.first.begin(), circle.first.end());
        EXPECT_EQ(distinct.size(), circle.first.size()) << "a record came twice";
        EXPECT_LE(circle.first.size(), sound.first.size());
    }
}

// A walk that locks each record it reaches (each step then gives the lock
// back, a change of the file) ends at the first leaf met again all the same.
TEST_P(LeafCircle, WalkThatLocksEachRecordEndsAtTheFirstLeafMetAgain) {
    const Circle& c = GetParam();
    if (c.level != 0) GTEST_SKIP() << "walks go along the leaves";
    NdxFile f{};
    ASSERT_EQ(ndx_open(&f, circle_.c_str(), 'S', 2, nullptr), NDX_OK);
    std::set<std::pair<std::string, std::int32_t>> met;
    std::size_t steps = 0;
    int s = c.forward ? ndx_first(&f, c.index, nullptr, 0) : ndx_last(&f, c.index, nullptr, 0);
    while (s == NDX_OK && steps < 100000) {
        ++steps;
        met.emplace(reinterpret_cast<const char*>(f.current_key), f.op_locator);
        ASSERT_EQ(ndx_lock_current(&f, c.index), NDX_OK);
        s = c.forward ? ndx_next(&f, c.index, nullptr, 0) : ndx_prev(&f, c.index, nullptr, 0);
    }
    EXPECT_EQ(s, NDX_BAD_TREE);
    EXPECT_EQ(met.size(), steps) << "a record came twice";
    EXPECT_EQ(ndx_close(&f), NDX_OK);
}

// The walk against the direction of the circle follows a chain that is
// sound: ndx_last (or ndx_first) stands where the sound file's would, although
// the search behind the index's last entry meets the circle's link, and the
// walk hands out every record of the sound file's walk, in the same order.
TEST_P(LeafCircle, WalkTheOtherWayDeliversTheWholeChain) {
    const Circle& c = GetParam();
    if (c.level != 0) GTEST_SKIP() << "walks go along the leaves";
    for (char mode : {'S', 'E'}) {
        SCOPED_TRACE(mode);
        const auto sound = walk(sound_, mode, c.index, !c.forward);
        ASSERT_EQ(sound.second, NDX_NOT_FOUND);
        ASSERT_GT(sound.first.size(), 100u);
        const auto circle = walk(circle_, mode, c.index, !c.forward);
        EXPECT_EQ(circle.second, NDX_NOT_FOUND);
        EXPECT_EQ(circle.first, sound.first);
    }
}

struct Counter {
    static int calls;
    static int16_t count(NdxFile*, int16_t, void*, int16_t) { return ++calls < 100000 ? 1 : 0; }
};
int Counter::calls = 0;

TEST_P(LeafCircle, ScanEndsAtTheFirstLeafMetAgain) {
    const Circle& c = GetParam();
    if (!c.forward || c.level != 0) GTEST_SKIP() << "the scan goes forward along the leaves";
    const auto sound = walk(sound_, 'E', c.index, true);
    NdxFile f{};
    ASSERT_EQ(ndx_open(&f, circle_.c_str(), 'E', 1, nullptr), NDX_OK);
    ASSERT_EQ(ndx_first(&f, c.index, nullptr, 0), NDX_OK);
    Counter::calls = 0;
    EXPECT_EQ(ndx_scan(&f, c.index, nullptr, 0, Counter::count), NDX_BAD_TREE);
    EXPECT_LE(Counter::calls, static_cast<int>(sound.first.size()));
    EXPECT_EQ(ndx_close(&f), NDX_OK);
}

// A search behind the last record of an index reads no more nodes on the
// circle than on the sound file (give or take the one node the circle leads
// to), instead of following the circle round, and ends as on the sound file.
TEST_P(LeafCircle, SearchBehindTheLastKeyReadsAsFewNodes) {
    const Circle& c = GetParam();
    auto reads_of_find = [&](const std::string& path, int index, int* status) {
        ndx::FaultPlatform counting;
        ndx::ScopedPlatform use(&counting);
        EXPECT_EQ(ndx_set_cache_size(0), NDX_OK);
        NdxFile f{};
        EXPECT_EQ(ndx_open(&f, path.c_str(), 'E', 1, nullptr), NDX_OK);
        unsigned char key[251];
        std::memset(key, 0xFF, 250);
        key[250] = 0;
        const int before = counting.reads();
        *status = ndx_find(&f, index, key, 0, nullptr, 0);
        const int reads = counting.reads() - before;
        EXPECT_EQ(ndx_close(&f), NDX_OK);
        EXPECT_EQ(ndx_set_cache_size(10), NDX_OK);
        return reads;
    };
    for (int index : {c.index, 9}) {  // 9 and the ones after it are empty
        SCOPED_TRACE(index);
        int on_circle = 0, on_sound = 0;
        EXPECT_LE(reads_of_find(circle_, index, &on_circle), reads_of_find(sound_, index, &on_sound) + 2);
        if (c.level != 0) {
            EXPECT_EQ(on_circle, on_sound);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Chains, LeafCircle, testing::ValuesIn(kCircles),
                         [](const testing::TestParamInfo<Circle>& p) { return std::string(p.param.name); });

}  // namespace
