// A record lock is an entry of index 20, so a shared handle opened for
// reading only cannot take one: the lock is refused before anything is
// written, and the file stays as it was.
#include <signal.h>

#include <gtest/gtest.h>

#include "ndx.h"
#include "test_util.h"

using namespace ndx::test;

namespace {

TEST(ReadOnlyLock, SharedReaderIsRefusedAndTheFileStaysAsItWas) {
    TempDir dir;
    const std::string path = dir.file("r.ndx");
    NdxFile w;
    ASSERT_EQ(ndx_create(&w, path.c_str(), 'S', 1, nullptr), NDX_OK);
    ASSERT_EQ(ndx_add(&w, 1, "key", 1, "data", 4), NDX_OK);
    ASSERT_EQ(ndx_close(&w), NDX_OK);

    NdxFile r;
    ASSERT_EQ(ndx_open(&r, path.c_str(), 'S', 1, nullptr), NDX_OK);
    ASSERT_EQ(ndx_find(&r, 1, "key", 1, nullptr, 0), NDX_OK);
    const auto before = read_file(path);
    EXPECT_EQ(ndx_lock_current(&r, 1), NDX_READ_ONLY);
    EXPECT_EQ(ndx_test_current_lock(&r, 1), NDX_NOT_LOCKED);
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(ndx_close(&r), NDX_OK);

    // An exclusive reader keeps only the flag, as every exclusive handle does.
    ASSERT_EQ(ndx_open(&r, path.c_str(), 'E', 1, nullptr), NDX_OK);
    ASSERT_EQ(ndx_find(&r, 1, "key", 1, nullptr, 0), NDX_OK);
    EXPECT_EQ(ndx_lock_current(&r, 1), NDX_OK);
    EXPECT_EQ(ndx_close(&r), NDX_OK);
}

// A lock whose owner died is stale: a reader's test reports the record as
// not locked and leaves the entry to the next writer, without writing.
TEST(ReadOnlyLock, ReaderSeesAStaleLockAsNotLockedAndLeavesIt) {
    TempDir dir;
    const std::string path = dir.file("s.ndx");
    NdxFile w;
    ASSERT_EQ(ndx_create(&w, path.c_str(), 'S', 1, nullptr), NDX_OK);
    ASSERT_EQ(ndx_add(&w, 1, "key", 1, "data", 4), NDX_OK);
    ASSERT_EQ(ndx_close(&w), NDX_OK);

    // The holder locks through its second handle (slot 1), so the reader,
    // which takes slot 0, purges nothing at open.
    Child holder([&](Child& c) {
        NdxFile first, h;
        if (ndx_open(&first, path.c_str(), 'S', 2, nullptr) != NDX_OK) return 1;
        if (ndx_open(&h, path.c_str(), 'S', 2, nullptr) != NDX_OK || h.user_slot != 1) return 1;
        if (ndx_find(&h, 1, "key", 1, nullptr, 0) != NDX_OK || ndx_lock_current(&h, 1) != NDX_OK) return 2;
        c.tell('L');
        c.hear();  // killed while holding the lock
        return 3;
    });
    ASSERT_EQ(holder.hear(), 'L');
    ASSERT_EQ(kill(holder.pid(), SIGKILL), 0);
    EXPECT_EQ(holder.wait(), -1);

    NdxFile r;
    ASSERT_EQ(ndx_open(&r, path.c_str(), 'S', 1, nullptr), NDX_OK);
    ASSERT_EQ(ndx_first(&r, 20, nullptr, 0), NDX_OK) << "the stale lock entry is there";
    ASSERT_EQ(ndx_find(&r, 1, "key", 1, nullptr, 0), NDX_OK);
    const auto before = read_file(path);
    EXPECT_EQ(ndx_test_current_lock(&r, 1), NDX_NOT_LOCKED);
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(ndx_first(&r, 20, nullptr, 0), NDX_OK) << "the reader left it";
    EXPECT_EQ(ndx_close(&r), NDX_OK);

    // A writer meets the stale lock and removes it.
    ASSERT_EQ(ndx_open(&w, path.c_str(), 'S', 2, nullptr), NDX_OK);
    EXPECT_EQ(ndx_update(&w, 1, "key", 1, "new!", 4), NDX_OK);
    EXPECT_EQ(ndx_first(&w, 20, nullptr, 0), NDX_NOT_FOUND) << "no lock entry left";
    EXPECT_EQ(ndx_close(&w), NDX_OK);
}

}  // namespace
