// The key order of the integer and real types: adds that would make the
// wrapping comparison of an integer index inconsistent are refused, a real key
// that is not a number is refused, and the checker reports an index whose keys
// already break the rule.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ndx.h"
#include "io/fault_platform.h"
#include "io/platform.h"
#include "test_util.h"
#include "tree/check.h"

using namespace ndx::test;

namespace {

constexpr int kIndex = 1;

class KeyOrder : public ::testing::Test {
protected:
    // A new exclusive file whose index 1 has key type `type`.
    void make(unsigned char type) {
        type_ = type;
        const NdxIndexSpec defs[] = {{kIndex, type, nullptr}, {0, 0, nullptr}};
        (void)std::remove(path.c_str());
        ASSERT_EQ(ndx_create(&h, path.c_str(), 'E', 1, defs), NDX_OK);
    }
    // Index 1's keys in walking order, as integers of the index's width.
    std::vector<std::int64_t> walk(bool wide) {
        std::vector<std::int64_t> keys;
        for (int s = ndx_first(&h, kIndex, nullptr, 0); s == NDX_OK; s = ndx_next(&h, kIndex, nullptr, 0))
            keys.push_back(wide ? value<std::int32_t>(h.current_key) : value<std::int16_t>(h.current_key));
        return keys;
    }
    template <class T>
    static std::int64_t value(const unsigned char* p) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    // The checker's findings on the file; the handle is closed for the check
    // and opened again.
    std::vector<std::string> problems() {
        EXPECT_EQ(ndx_close(&h), NDX_OK);
        std::vector<std::string> list;
        for (const auto& p : ndx::check_file(path.c_str()).problems) list.push_back(p.what);
        const NdxIndexSpec defs[] = {{kIndex, type_, nullptr}, {0, 0, nullptr}};
        EXPECT_EQ(ndx_open(&h, path.c_str(), 'E', 2, defs), NDX_OK);
        return list;
    }
    void TearDown() override {
        if (ndx_handle_state(&h) == 'O') {
            EXPECT_EQ(ndx_close(&h), NDX_OK);
        }
    }

    TempDir dir;
    std::string path = dir.file("keys.ndx");
    NdxFile h{};
    unsigned char type_ = 0;
};

// The keys a user tried in one 32-bit index: those that would lie more than
// half the range from a key already there are refused, and what was let in is
// walked in order, found, and called sound by the checker.
TEST_F(KeyOrder, Int32AddsThatWouldBreakTheOrderAreRefused) {
    make(NDX_KEY_INT32);
    struct Add { std::int32_t key; int16_t status; };
    const Add adds[] = {
        {0, NDX_OK}, {-1000, NDX_OK}, {1000, NDX_OK}, {1500000000, NDX_OK},
        {INT32_MAX, NDX_BAD_INDEX}, {-1500000000, NDX_BAD_INDEX}, {INT32_MIN, NDX_BAD_INDEX},
        {-600000000, NDX_OK},  // 2,100,000,000 below the last key
        {-647483647, NDX_OK},  // exactly 2,147,483,647 below it
        {-647483648, NDX_BAD_INDEX},
        {-1, NDX_OK},          // inside
    };
    for (const Add& a : adds) {
        SCOPED_TRACE(a.key);
        EXPECT_EQ(ndx_add(&h, kIndex, &a.key, 7, nullptr, 0), a.status);
    }
    const std::vector<std::int64_t> kept = {-647483647, -600000000, -1000, -1, 0, 1000, 1500000000};
    EXPECT_EQ(walk(true), kept);
    for (std::int32_t k : {-1000, 0, 1000}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(ndx_find(&h, kIndex, &k, 7, nullptr, 0), NDX_OK);
    }
    EXPECT_EQ(problems(), std::vector<std::string>{});
    EXPECT_EQ(walk(true), kept);
}

// The 16-bit types: the span from the first to the last key may grow to 32767
// on either side, never beyond. ndx_write adds like ndx_add.
TEST_F(KeyOrder, Int16SpanGrowsToHalfTheRangeAndNoFurther) {
    for (unsigned char type : {NDX_KEY_INT16, NDX_KEY_INT16_B, NDX_KEY_INT16_C}) {
        SCOPED_TRACE(static_cast<int>(type));
        make(type);
        struct Add { std::int16_t key; int16_t status; };
        const Add adds[] = {
            {0, NDX_OK}, {30000, NDX_OK}, {-5000, NDX_BAD_INDEX}, {32767, NDX_OK},
            {-1, NDX_BAD_INDEX}, {32767, NDX_OK}, {20000, NDX_OK},
        };
        std::int32_t locator = 0;
        for (const Add& a : adds) {
            SCOPED_TRACE(a.key);
            EXPECT_EQ(ndx_add(&h, kIndex, &a.key, ++locator, nullptr, 0), a.status);
        }
        const std::int16_t beyond = -2;
        EXPECT_EQ(ndx_write(&h, kIndex, &beyond, 1, nullptr, 0), NDX_BAD_INDEX);
        const std::int16_t inside = 5;
        EXPECT_EQ(ndx_write(&h, kIndex, &inside, 1, nullptr, 0), NDX_OK);
        EXPECT_EQ(walk(false), (std::vector<std::int64_t>{0, 5, 20000, 30000, 32767, 32767}));
        EXPECT_EQ(problems(), std::vector<std::string>{});
        ASSERT_EQ(ndx_close(&h), NDX_OK);
    }
}

// A refused add changes nothing, the position of the index included.
TEST_F(KeyOrder, RefusedAddKeepsThePosition) {
    make(NDX_KEY_INT16);
    for (std::int16_t k : {100, 200, 300}) ASSERT_EQ(ndx_add(&h, kIndex, &k, 1, nullptr, 0), NDX_OK);
    const std::int16_t middle = 200;
    ASSERT_EQ(ndx_find(&h, kIndex, &middle, 1, nullptr, 0), NDX_OK);
    const std::int16_t far = -32600;
    EXPECT_EQ(ndx_add(&h, kIndex, &far, 1, nullptr, 0), NDX_BAD_INDEX);
    EXPECT_EQ(ndx_next(&h, kIndex, nullptr, 0), NDX_OK);
    EXPECT_EQ(value<std::int16_t>(h.current_key), 300);
}

// The check's own steps to the index's ends leave a walk under way as it was:
// a walk along many leaves, with adds to its index as it goes (each checked
// against both ends; a refused one leaves the position where it was, a made
// one stands on the new record, just behind), meets every record it was
// walking and ends at the end, not at a leaf it takes for one met before. The
// checks leave nothing behind in memory (the sanitizer build sees a leak).
TEST_F(KeyOrder, WalkWithAddsToItsIndexGoesOnToTheEnd) {
    make(NDX_KEY_INT32);
    const std::vector<unsigned char> data(40, 0x5A);
    constexpr int kRecords = 600;
    for (std::int32_t k = 0; k < kRecords; ++k) {
        const std::int32_t key = 2 * k;
        ASSERT_EQ(ndx_add(&h, kIndex, &key, 1, data.data(), static_cast<int>(data.size())), NDX_OK);
    }
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused adds" : "adds");
        std::int64_t met = 0, added = 0;
        int s = ndx_first(&h, kIndex, nullptr, 0);
        for (; s == NDX_OK; s = ndx_next(&h, kIndex, nullptr, 0)) {
            ++met;
            const auto here = static_cast<std::int32_t>(value<std::int32_t>(h.current_key));
            if (met % 50 != 0 || here % 2 != 0) continue;
            // Half the range from the middle key, or just behind this one
            // (the add stands on it).
            const std::int32_t key = refused ? INT32_MIN + kRecords : here + 1;
            ASSERT_EQ(ndx_add(&h, kIndex, &key, 1, data.data(), 4), refused ? NDX_BAD_INDEX : NDX_OK);
            if (!refused) ++added;
        }
        EXPECT_EQ(s, NDX_NOT_FOUND);
        EXPECT_EQ(met, kRecords);
        EXPECT_EQ(added, refused ? 0 : kRecords / 50);
    }
    EXPECT_EQ(problems(), std::vector<std::string>{});
}

// The check reads the index's first and last entries: when such a read fails,
// the add fails and no record changes.
TEST_F(KeyOrder, ReadFailureWhileCheckingChangesNoRecord) {
    ASSERT_EQ(ndx_set_cache_size(0), NDX_OK);
    make(NDX_KEY_INT32);
    for (std::int32_t k : {1, 2, 3}) ASSERT_EQ(ndx_add(&h, kIndex, &k, 1, nullptr, 0), NDX_OK);
    {
        ndx::FaultPlatform faults;
        ndx::ScopedPlatform use(&faults);
        faults.fail_read(1, ndx::ReadFault::io_error);
        const std::int32_t k = 4;
        EXPECT_LT(ndx_add(&h, kIndex, &k, 1, nullptr, 0), 0);
    }
    EXPECT_EQ(walk(true), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(problems(), std::vector<std::string>{});
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    ASSERT_EQ(ndx_set_cache_size(10), NDX_OK);
}

// A real key that is not a number would compare below and above everything.
TEST_F(KeyOrder, NotANumberIsRefusedAsARealKey) {
    make(NDX_KEY_FLOAT);
    const float nan_f = std::numeric_limits<float>::quiet_NaN();
    const float inf_f = std::numeric_limits<float>::infinity();
    const float one_f = 1.5f;
    EXPECT_EQ(ndx_add(&h, kIndex, &nan_f, 1, nullptr, 0), NDX_BAD_INDEX);
    EXPECT_EQ(ndx_write(&h, kIndex, &nan_f, 1, nullptr, 0), NDX_BAD_INDEX);
    EXPECT_EQ(ndx_add(&h, kIndex, &one_f, 1, nullptr, 0), NDX_OK);
    EXPECT_EQ(ndx_add(&h, kIndex, &inf_f, 1, nullptr, 0), NDX_OK);
    ASSERT_EQ(ndx_close(&h), NDX_OK);

    make(NDX_KEY_DOUBLE);
    const double nan_d = -std::numeric_limits<double>::quiet_NaN();
    const double two_d = 2.5;
    EXPECT_EQ(ndx_add(&h, kIndex, &nan_d, 1, nullptr, 0), NDX_BAD_INDEX);
    EXPECT_EQ(ndx_add(&h, kIndex, &two_d, 1, nullptr, 0), NDX_OK);
    EXPECT_EQ(ndx_first(&h, kIndex, nullptr, 0), NDX_OK);
    EXPECT_EQ(ndx_next(&h, kIndex, nullptr, 0), NDX_NOT_FOUND);
}

// A file whose index already holds keys too far apart (written by an older
// program): each neighbour pair is in order, but the whole is not. The checker
// says so, and every further add to the index is refused.
TEST_F(KeyOrder, CheckerReportsAnIndexWhoseKeysAreTooFarApart) {
    make(NDX_KEY_INT32);
    for (std::int32_t k : {0, 1, 2}) ASSERT_EQ(ndx_add(&h, kIndex, &k, 1, nullptr, 0), NDX_OK);
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    // The root leaf (node 0) holds the three entries: length byte, index,
    // fragment byte, locator (4 bytes), key.
    const auto image = read_file(path);
    const long first = 1024 + 18;
    const long second = first + image[first] + 1;
    const long third = second + image[second] + 1;
    // Integer keys are stored in the machine's byte order.
    auto machine_bytes = [](std::uint32_t v) {
        std::vector<unsigned char> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    patch_file(path, second + 7, machine_bytes(0x60000000u));
    patch_file(path, third + 7, machine_bytes(0xC0000000u));
    const auto report = ndx::check_file(path.c_str());
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_NE(report.problems[0].what.find("index 1: its keys 0 and -1073741824 lie more than half "
                                           "the range of key type 5 apart"),
              std::string::npos)
        << report.problems[0].what;

    const NdxIndexSpec defs[] = {{kIndex, NDX_KEY_INT32, nullptr}, {0, 0, nullptr}};
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'E', 2, defs), NDX_OK);
    const std::int32_t inside = 1;
    EXPECT_EQ(ndx_add(&h, kIndex, &inside, 2, nullptr, 0), NDX_BAD_INDEX);
}

}  // namespace
