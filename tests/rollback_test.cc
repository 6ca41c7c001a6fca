// ndx_rollback: an exclusive handle's changes since its last flush undone
// whole, whether they were still in the cache or already partly in the file,
// a restore that fails mended by the handle's next call, and nothing undone
// where every call is a change of its own.
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "io/fault_platform.h"
#include "ndx.h"
#include "test_util.h"

using namespace ndx::test;
using ndx::FaultPlatform;
using ndx::ScopedPlatform;
using ndx::WriteFault;

namespace {

std::set<std::string> keys_of(NdxFile* f) {
    std::set<std::string> keys;
    for (int s = ndx_first(f, 1, nullptr, 0); s == NDX_OK; s = ndx_next(f, 1, nullptr, 0))
        keys.insert(reinterpret_cast<const char*>(f->current_key));
    return keys;
}

int add_many(NdxFile* f, const char* prefix, int n) {
    char key[32];
    const char data[60] = "some data of the record";
    for (int i = 0; i < n; ++i) {
        std::snprintf(key, sizeof key, "%s%05d", prefix, i);
        const int16_t s = ndx_add(f, 1, key, i, data, sizeof data);
        if (s != NDX_OK) return s;
    }
    return NDX_OK;
}

// A small cache, so that a long run of changes writes nodes to the file
// (and grows it) before the flush that would commit them.
class Rollback : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ndx_set_cache_size(10), NDX_OK); }
    void TearDown() override { (void)ndx_set_cache_size(4096); }

    // A file of 200 committed records, open exclusively in write mode 0.
    void committed_file(NdxFile* f) {
        ASSERT_EQ(ndx_create(f, path.c_str(), 'E', 3, nullptr), NDX_OK);
        ASSERT_EQ(add_many(f, "old", 200), NDX_OK);
        ASSERT_EQ(ndx_flush(f), NDX_OK);
        ASSERT_EQ(ndx_set_write_mode(f, NDX_WRITE_LAZY), NDX_OK);
    }

    TempDir dir;
    const std::string path = dir.file("a.ndx");
};

TEST_F(Rollback, UndoesEveryChangeSinceTheLastFlush) {
    // 5 adds stay in the cache; 3,000 evict nodes into the file and grow it.
    for (int n : {5, 3000}) {
        SCOPED_TRACE(n);
        std::remove(path.c_str());
        NdxFile f;
        committed_file(&f);
        const auto before = read_file(path);
        const auto committed = keys_of(&f);
        ASSERT_EQ(add_many(&f, "new", n), NDX_OK);
        ASSERT_EQ(ndx_delete(&f, 1, "old00007", 7), NDX_OK);
        if (n > 5) {
            ASSERT_NE(read_file(path), before);  // the run reached the file
        }

        ASSERT_EQ(ndx_rollback(&f), NDX_OK);
        EXPECT_EQ(read_file(path), before);
        EXPECT_EQ(keys_of(&f), committed);
        // The handle goes on from the committed state.
        ASSERT_EQ(ndx_add(&f, 1, "after", 1, "x", 1), NDX_OK);
        ASSERT_EQ(ndx_close(&f), NDX_OK);
        ASSERT_EQ(ndx_open(&f, path.c_str(), 'S', 1, nullptr), NDX_OK);
        auto want = committed;
        want.insert("after");
        EXPECT_EQ(keys_of(&f), want);
        ASSERT_EQ(ndx_close(&f), NDX_OK);
        NdxCheckCounts counts{};
        ASSERT_EQ(ndx_check_file(path.c_str(), nullptr, nullptr, nullptr, &counts), NDX_OK);
        EXPECT_EQ(counts.problems, 0);
    }
}

// A write that fails while the originals go back: the call says so, the
// handle's changes are gone all the same, and its next call puts the file
// back before it reads; another opener afterwards sees the committed records.
TEST_F(Rollback, FailedRestoreIsFinishedByTheNextCall) {
    NdxFile f;
    committed_file(&f);
    const auto committed = keys_of(&f);
    ASSERT_EQ(add_many(&f, "new", 3000), NDX_OK);
    {
        FaultPlatform faults;
        ScopedPlatform use(&faults);
        faults.fail_write(2, WriteFault::io_error);
        EXPECT_EQ(ndx_rollback(&f), NDX_IO_ERROR);
    }
    EXPECT_EQ(keys_of(&f), committed);
    ASSERT_EQ(ndx_close(&f), NDX_OK);
    ASSERT_EQ(ndx_open(&f, path.c_str(), 'S', 1, nullptr), NDX_OK);
    EXPECT_EQ(keys_of(&f), committed);
    ASSERT_EQ(ndx_close(&f), NDX_OK);
    NdxCheckCounts counts{};
    ASSERT_EQ(ndx_check_file(path.c_str(), nullptr, nullptr, nullptr, &counts), NDX_OK);
    EXPECT_EQ(counts.problems, 0);
}

// A shared or read-only handle has nothing pending: its changes stay.
TEST_F(Rollback, SharedAndReadOnlyHandlesKeepTheirChanges) {
    NdxFile f;
    EXPECT_EQ(ndx_rollback(&f), NDX_NOT_OPEN);
    ASSERT_EQ(ndx_create(&f, path.c_str(), 'S', 3, nullptr), NDX_OK);
    ASSERT_EQ(ndx_set_write_mode(&f, NDX_WRITE_LAZY), NDX_OK);
    ASSERT_EQ(ndx_add(&f, 1, "kept", 1, nullptr, 0), NDX_OK);
    EXPECT_EQ(ndx_rollback(&f), NDX_OK);
    EXPECT_EQ(keys_of(&f), std::set<std::string>{"kept"});
    ASSERT_EQ(ndx_close(&f), NDX_OK);
    const auto before = read_file(path);
    ASSERT_EQ(ndx_open(&f, path.c_str(), 'E', 1, nullptr), NDX_OK);
    EXPECT_EQ(ndx_rollback(&f), NDX_OK);
    EXPECT_EQ(keys_of(&f), std::set<std::string>{"kept"});
    ASSERT_EQ(ndx_close(&f), NDX_OK);
    EXPECT_EQ(read_file(path), before);
}

}  // namespace
