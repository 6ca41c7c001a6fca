// Searches and steps on small files built for the case at hand: the statuses
// of a find, data delivery with capacities, steps over multi-fragment records,
// index boundaries, empty leaves, and the scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ndx.h"
#include "node/format.h"
#include "test_util.h"

using namespace ndx::test;

namespace {

// Every test starts from a handle on a newly created file, and gtest builds a new object of this
// class for each test, so no position or record carries over from one test to the next.
class Search : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.file("s.ndx");
        ASSERT_EQ(ndx_create_exclusive(&h_, path_.c_str()), 0);
    }
    void TearDown() override {
        // A test may end with its handle closed, so the close is tried only in state 'O'. It runs
        // before dir_ is destroyed, because gtest calls TearDown before the fixture's members go
        // away.
        if (ndx_handle_state(&h_) == 'O') {
            EXPECT_EQ(ndx_close(&h_), 0);
        }
    }
    // The key is passed as a C string and ends at its first zero byte, while the data goes with
    // its own length. A failed ASSERT here returns from add alone and does not stop the calling
    // test, hence the key and location in the message.
    void add(int index, const std::string& key, int32_t loc, const std::string& data = "") {
        ASSERT_EQ(ndx_add(&h_, index, key.c_str(), loc, data.data(), static_cast<int>(data.size())), 0)
            << key << "/" << loc;
    }
    // Reads the key the last call left in the handle, up to its zero byte. After a find that met
    // nothing, current_key[0] is 0 and this gives "".
    std::string key() const { return reinterpret_cast<const char*>(h_.current_key); }

    TempDir dir_;
    std::string path_;
    NdxFile h_{};
};

TEST_F(Search, FindReportsExactSameKeyAndGreaterKey) {
    add(3, "ABCD", 7);
    add(3, "ABCF", 3);
    // Sorts directly behind index 3's entries, so a search that ran over the end of index 3 would
    // land here.
    add(4, "AAAA", 1);
    // Entries are ordered by key, then location. With ABCD stored at 7, location 0 sorts before it
    // and gives the same key, 7 is the exact entry, and 8 lies past it, so the next entry, ABCF,
    // is reported as greater. ABCG lies behind them both and finds nothing.
    struct Row {
        const char* key;
        int32_t loc;
        int status;
        const char* found;
    } rows[] = {
        {"ABCE", 0, NDX_GREATER_KEY, "ABCF"}, {"ABCD", 0, NDX_SAME_KEY, "ABCD"},
        {"ABCD", 7, NDX_OK, "ABCD"},          {"ABCD", 8, NDX_GREATER_KEY, "ABCF"},
        {"ABCG", 0, NDX_NOT_FOUND, ""},       {"", 0, NDX_GREATER_KEY, "ABCD"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(ndx_find(&h_, 3, r.key, r.loc, nullptr, 0), r.status) << r.key << "/" << r.loc;
        EXPECT_EQ(key(), r.found) << r.key;
        EXPECT_EQ(h_.last_status, r.status);
    }
    // Behind index 3's last key, index 4's entry is not index 3's.
    EXPECT_EQ(ndx_find(&h_, 3, "ZZZZ", 0, nullptr, 0), NDX_NOT_FOUND);
    EXPECT_EQ(h_.current_key[0], 0);
    EXPECT_EQ(h_.op_data_len, 0);
    EXPECT_EQ(ndx_find(&h_, 5, "A", 0, nullptr, 0), NDX_NOT_FOUND);  // an index with no entries
}

// Text keys are told apart a word of eight bytes at a time where they can be:
// keys that share long prefixes, end at or beside a word's edge, hold bytes
// with the high bit set, or are prefixes of one another still come in byte
// order, whether a search reads a node from the file or searches it in the
// cache, and whatever length the sought key has (the lister seeks with keys of
// 250 bytes).
TEST_F(Search, TextKeysComeInByteOrderAcrossWordEdges) {
    // The bases part from one another at byte 16, byte 8 and byte 0, so differences fall on word
    // edges as well as inside words.
    const std::string bases[] = {std::string(40, 'M'), std::string(16, 'M') + std::string(24, 'N'),
                                 std::string(8, 'M') + "\x80" + std::string(31, 'M'), std::string(40, '\xFE')};
    std::vector<std::string> keys;
    for (const std::string& base : bases) {
        for (std::size_t len : {1, 7, 8, 9, 15, 16, 17, 24, 40}) {
            for (char last : {'\x01', 'A', 'M', '\x7F', '\x80', '\xFF'}) keys.push_back(base.substr(0, len - 1) + last);
        }
    }
    // One byte more than the shorter length is compared, which takes in its closing zero. For "M"
    // and "MA" that is two bytes, and 0 against 'A' puts the prefix first. memcmp compares bytes
    // as unsigned, so \x80 sorts after \x7F.
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        return std::memcmp(a.c_str(), b.c_str(), std::min(a.size(), b.size()) + 1) < 0;
    });
    // Bases with a common start yield the same short keys, and 216 strings come down to 144. Each
    // key must have a single entry, or the checks below that expect keys[i + 1] next would fail.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const std::string data(200, 'd');
    // Steps of 7 add the keys out of order yet reach each index once, as long as the count is no
    // multiple of 7. Here 144 % 7 is 4.
    for (std::size_t i = 0; i < keys.size(); ++i) add(3, keys[(i * 7) % keys.size()], 5, data);
    ASSERT_EQ(keys.size() % 7 != 0, true);  // every key added once
    for (const int blocks : {4096, 0}) {
        SCOPED_TRACE(blocks == 0 ? "no cache" : "cached");
        ASSERT_EQ(ndx_close(&h_), NDX_OK);
        ASSERT_EQ(ndx_set_cache_size(blocks), NDX_OK);
        ASSERT_EQ(ndx_open(&h_, path_.c_str(), 'E', 2, nullptr), NDX_OK);
        for (int round = 0; round < 2; ++round) {  // the second finds the nodes cached
            std::size_t at = 0;
            // The walk must give exactly the sorted list: at() throws if there are more records
            // than keys, and the count after the loop catches too few.
            for (int16_t st = ndx_first(&h_, 3, nullptr, 0); st == NDX_OK; st = ndx_next(&h_, 3, nullptr, 0), ++at)
                ASSERT_EQ(key(), keys.at(at));
            EXPECT_EQ(at, keys.size());
            for (std::size_t i = 0; i < keys.size(); ++i) {
                // Each entry was added at location 5, so 5 is an exact hit and 6, sought next,
                // lies just behind it.
                EXPECT_EQ(ndx_find(&h_, 3, keys[i].c_str(), 5, nullptr, 0), NDX_OK) << i;
                EXPECT_EQ(key(), keys[i]);
                // Behind the key's only entry: the next key.
                const int16_t behind = ndx_find(&h_, 3, keys[i].c_str(), 6, nullptr, 0);
                EXPECT_EQ(behind, i + 1 < keys.size() ? NDX_GREATER_KEY : NDX_NOT_FOUND) << i;
                if (i + 1 < keys.size()) {
                    EXPECT_EQ(key(), keys[i + 1]) << i;
                }
                // Behind every key that begins with it, up to 250 bytes: the
                // first key that does not.
                std::string beyond = keys[i] + std::string(250 - keys[i].size(), '\xFF');
                // Keys with a common prefix stand together in sorted order, so the loop can stop
                // at the first one that differs. For "M" it passes over each longer key starting
                // with M and stops at "\x7F".
                std::size_t next = i + 1;
                while (next < keys.size() && keys[next].compare(0, keys[i].size(), keys[i]) == 0) ++next;
                const int16_t past = ndx_find(&h_, 3, beyond.c_str(), 0, nullptr, 0);
                EXPECT_EQ(past, next < keys.size() ? NDX_GREATER_KEY : NDX_NOT_FOUND) << i;
                if (next < keys.size()) {
                    EXPECT_EQ(key(), keys[next]) << i;
                }
            }
        }
    }
    // The cache size is set without a handle and outlasts this test, so the 0 of the last pass
    // must not be left to later tests.
    ASSERT_EQ(ndx_set_cache_size(4096), NDX_OK);
}

TEST_F(Search, KeyArgumentMayBeCurrentKeyItself) {
    for (const char* k : {"ABCD", "ABCE", "ABDA", "ABDB", "ACAA"}) add(3, k, 1);
    ASSERT_EQ(ndx_first(&h_, 3, nullptr, 0), 0);
    h_.current_key[3] = static_cast<unsigned char>(h_.current_key[3] + 1);  // "ABCE"
    h_.current_key[4] = 0xFF;
    h_.current_key[5] = 0;
    // The sought key "ABCE\xFF" falls between ABCE and ABDA. The argument is the same buffer that
    // receives the found key, so the search must be finished with it before the result is written.
    EXPECT_EQ(ndx_find(&h_, 3, h_.current_key, 0, nullptr, 0), NDX_GREATER_KEY);
    EXPECT_EQ(key(), "ABDA");
}

TEST_F(Search, DataOfSeveralFragmentsIsJoinedAndCutAtTheCapacity) {
    std::string data(600, 0);
    // The pattern repeats only every 256 bytes, so a piece joined at the wrong place shows up in
    // the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
    // Index 3 is defined below with integer keys, so the key is passed by address. This local
    // hides the fixture's key().
    int32_t key = 42;
    ASSERT_EQ(ndx_define_indexes(&h_, std::vector<NdxIndexSpec>{{3, NDX_KEY_INT32, nullptr}, {0, 0, nullptr}}.data()), 0);
    ASSERT_EQ(ndx_add(&h_, 3, &key, 1, data.data(), 600), 0);
    std::vector<char> buf(1000, 0);
    // A capacity of 500 cuts the delivery but still reports the full 600. With no buffer the
    // length is 240 and the total stays 0.
    struct Row {
        int capacity, delivered, total;
    } rows[] = {{1000, 600, 600}, {500, 500, 600}, {0, 240, 0}};
    for (const Row& r : rows) {
        ASSERT_EQ(ndx_find(&h_, 3, &key, 1, r.capacity ? buf.data() : nullptr, r.capacity), 0);
        EXPECT_EQ(h_.op_data_len, r.delivered) << r.capacity;
        EXPECT_EQ(h_.op_data_total, r.total) << r.capacity;
        if (r.capacity) {
            EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(r.delivered)), data.substr(0, static_cast<size_t>(r.delivered)));
        }
    }
    EXPECT_EQ(ndx_find(&h_, 3, &key, 1, buf.data(), -5), NDX_BAD_INDEX);
}

TEST_F(Search, StepsMoveByRecordsAndStopAtTheIndexBoundaries) {
    add(3, "AAAA", 1);
    add(3, "BBBB", 1, std::string(600, 'x'));  // three fragments
    add(3, "CCCC", 1);
    add(4, "AAAA", 1);
    ASSERT_EQ(ndx_first(&h_, 3, nullptr, 0), 0);
    EXPECT_EQ(ndx_prev(&h_, 3, nullptr, 0), NDX_NOT_FOUND);
    // The failed step back left the position before the first record, so next gives AAAA again and
    // not BBBB.
    EXPECT_EQ(ndx_next(&h_, 3, nullptr, 0), 0);
    EXPECT_EQ(key(), "AAAA");
    char buf[700];
    ASSERT_EQ(ndx_next(&h_, 3, buf, sizeof buf), 0);
    EXPECT_EQ(key(), "BBBB");
    EXPECT_EQ(h_.op_data_total, 600);
    EXPECT_EQ(ndx_next(&h_, 3, nullptr, 0), 0);
    EXPECT_EQ(key(), "CCCC");
    EXPECT_EQ(ndx_prev(&h_, 3, nullptr, 0), 0);
    EXPECT_EQ(key(), "BBBB");
    // The low seven bits hold the fragment number: stepping back must land on the record's first
    // fragment, not its last.
    EXPECT_EQ(h_.op_fragment & 0x7F, 0);
    EXPECT_EQ(ndx_last(&h_, 3, nullptr, 0), 0);
    EXPECT_EQ(key(), "CCCC");
    EXPECT_EQ(ndx_next(&h_, 3, nullptr, 0), NDX_NOT_FOUND);
    EXPECT_EQ(ndx_next(&h_, 3, nullptr, 0), NDX_NOT_FOUND);
    // Repeated steps past the end do not add up, and one step back returns to the last record.
    EXPECT_EQ(ndx_prev(&h_, 3, nullptr, 0), 0);
    EXPECT_EQ(key(), "CCCC");
    // The add left index 4 on its only record; after a reopen the index has
    // no position, and next is first.
    EXPECT_EQ(ndx_next(&h_, 4, nullptr, 0), NDX_NOT_FOUND);
    ASSERT_EQ(ndx_close(&h_), 0);
    ASSERT_EQ(ndx_open_exclusive(&h_, path_.c_str()), 0);
    EXPECT_EQ(ndx_next(&h_, 4, nullptr, 0), 0);
    EXPECT_EQ(key(), "AAAA");
    EXPECT_EQ(ndx_prev(&h_, 7, nullptr, 0), NDX_NOT_FOUND);
    EXPECT_EQ(ndx_first(&h_, 7, nullptr, 0), NDX_NOT_FOUND);
    EXPECT_EQ(ndx_last(&h_, 7, nullptr, 0), NDX_NOT_FOUND);
    EXPECT_EQ(ndx_current(&h_, 7, nullptr, 0), NDX_NOT_FOUND);
}

TEST_F(Search, EmptyLeavesArePassedOverBothWays) {
    // Enough records for several leaves, then empty the middle leaves.
    const std::string pad(80, 'p');
    // All numbers have four digits, so text order is number order.
    for (int i = 0; i < 200; ++i) add(3, "K" + std::to_string(1000 + i), 1, pad);
    for (int i = 20; i < 180; ++i) {
        std::string k = "K" + std::to_string(1000 + i);
        ASSERT_EQ(ndx_delete(&h_, 3, k.c_str(), 1), 0);
    }
    ASSERT_EQ(ndx_find(&h_, 3, "K1019", 1, nullptr, 0), 0);
    ASSERT_EQ(ndx_next(&h_, 3, nullptr, 0), 0);
    EXPECT_EQ(key(), "K1180");
    ASSERT_EQ(ndx_prev(&h_, 3, nullptr, 0), 0);
    EXPECT_EQ(key(), "K1019");
    // The sought key was deleted, so the search itself, not only a step, must cross the gap from
    // K1019 to K1180.
    EXPECT_EQ(ndx_find(&h_, 3, "K1100", 0, nullptr, 0), NDX_GREATER_KEY);
    EXPECT_EQ(key(), "K1180");
}

TEST_F(Search, ADeletedPositionStepsToItsNeighbours) {
    for (const char* k : {"A", "B", "C"}) add(3, k, 1);
    ASSERT_EQ(ndx_find(&h_, 3, "B", 1, nullptr, 0), 0);
    ASSERT_EQ(ndx_delete_current(&h_, 3), 0);
    EXPECT_EQ(ndx_current(&h_, 3, nullptr, 0), NDX_NOT_FOUND);
    ASSERT_EQ(ndx_find(&h_, 3, "A", 1, nullptr, 0), 0);
    ASSERT_EQ(ndx_next(&h_, 3, nullptr, 0), 0);
    ASSERT_EQ(key(), "C");
    ASSERT_EQ(ndx_delete_current(&h_, 3), 0);
    // The position outlives its record: there is nothing left to delete, but prev still finds the
    // neighbour A.
    EXPECT_EQ(ndx_delete_current(&h_, 3), NDX_NOT_FOUND);
    EXPECT_EQ(ndx_prev(&h_, 3, nullptr, 0), 0);
    EXPECT_EQ(key(), "A");
}

int16_t count_calls(NdxFile*, int16_t, void*, int16_t) { return 1; }
int calls_seen = 0;
// The callback gets no context argument of its own, so it hands its results to the test through
// this variable, which must be cleared before a scan.
std::vector<std::string> scanned;
int16_t record_calls(NdxFile* f, int16_t, void* data, int16_t len) {
    ++calls_seen;
    scanned.push_back(reinterpret_cast<const char*>(f->current_key) + std::string(":") +
                      std::string(static_cast<char*>(data), static_cast<size_t>(len)));
    // A nonzero result lets the scan go on; 0, as in stop_at_once, ends it with status 0.
    return 1;
}
int16_t stop_at_once(NdxFile*, int16_t, void*, int16_t) { return 0; }

TEST_F(Search, ScanCallsTheFunctionForEachFollowingRecord) {
    add(3, "A", 1, "a");
    add(3, "B", 1, std::string(300, 'b'));
    add(3, "C", 1, "c");
    add(4, "D", 1, "d");
    char buf[400];
    ASSERT_EQ(ndx_first(&h_, 3, nullptr, 0), 0);
    scanned.clear();
    // The scan begins behind the current record, so A is not passed on, and it ends with not found
    // at the end of index 3, before D.
    EXPECT_EQ(ndx_scan(&h_, 3, buf, sizeof buf, record_calls), NDX_NOT_FOUND);
    ASSERT_EQ(scanned.size(), 2u);
    EXPECT_EQ(scanned[0], "B:" + std::string(300, 'b'));
    EXPECT_EQ(scanned[1], "C:c");
    ASSERT_EQ(ndx_first(&h_, 3, nullptr, 0), 0);
    EXPECT_EQ(ndx_scan(&h_, 3, buf, sizeof buf, stop_at_once), 0);
    ASSERT_EQ(ndx_first(&h_, 3, nullptr, 0), 0);
    // Without a function the scan takes a single step and leaves B current.
    EXPECT_EQ(ndx_scan(&h_, 3, buf, sizeof buf, nullptr), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h_.current_key)), "B");
    (void)count_calls;
}

TEST_F(Search, OverfullCountsMakeTheSearchReportADamagedTree) {
    add(3, "A", 1);
    ASSERT_EQ(ndx_close(&h_), 0);
    std::vector<unsigned char> bytes = read_file(path_);
    // Node 0 is the root leaf; its entry_count sits at offset 14 of the node.
    bytes[1024 + ndx::nodeoff::entry_count] = 144;
    // Low byte first, the two bytes make a count of 144 in a leaf that holds one entry.
    bytes[1024 + ndx::nodeoff::entry_count + 1] = 0;
    write_file(path_, bytes);
    ASSERT_EQ(ndx_open_exclusive(&h_, path_.c_str()), 0);
    EXPECT_EQ(ndx_find(&h_, 3, "A", 0, nullptr, 0), NDX_BAD_TREE);
    EXPECT_EQ(ndx_first(&h_, 3, nullptr, 0), NDX_BAD_TREE);
}

TEST(Handles, ClosedAndDamagedHandlesAreRefused) {
    NdxFile zero{};
    EXPECT_EQ(ndx_find(&zero, 3, "A", 0, nullptr, 0), NDX_NOT_OPEN);
    EXPECT_EQ(ndx_first(&zero, 3, nullptr, 0), NDX_NOT_OPEN);
    EXPECT_EQ(ndx_close(&zero), NDX_NOT_OPEN);
    TempDir dir;
    NdxFile h{};
    ASSERT_EQ(ndx_create_exclusive(&h, dir.file("h.ndx").c_str()), 0);
    EXPECT_EQ(ndx_find(&h, 0, "A", 0, nullptr, 0), NDX_BAD_INDEX);
    EXPECT_EQ(h.last_status, NDX_BAD_INDEX);
    EXPECT_EQ(ndx_next(&h, 21, nullptr, 0), NDX_BAD_INDEX);
    h.sig8 = 'X';
    EXPECT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_NOT_OPEN);
    // The signature byte must be put back, or the close would be refused as well.
    h.sig8 = 'E';
    ASSERT_EQ(ndx_close(&h), 0);
    // The marker value shows that a closed handle is not written to. Index 0 is also invalid, so
    // the result proves that the handle is checked before the index.
    h.last_status = 77;
    EXPECT_EQ(ndx_find(&h, 0, "A", 0, nullptr, 0), NDX_NOT_OPEN);
    EXPECT_EQ(h.last_status, 77);
}

}  // namespace
