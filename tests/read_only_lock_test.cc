// A record lock is an entry of index 20, so a shared handle opened for
// reading only cannot take one: the lock is refused before anything is
// written, and the file stays as it was.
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

}  // namespace
