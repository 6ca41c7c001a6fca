// Handles taken from the library (for bindings that cannot lay out NdxFile),
// the accessors of their results and the checker behind the C interface.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "ndx.h"
#include "io/fault_platform.h"
#include "io/platform.h"
#include "test_util.h"

using namespace ndx::test;
using ndx::FaultPlatform;
using ndx::ScopedPlatform;
using ndx::WriteFault;

namespace {

// The header tells bindings the handle's size on LP64 machines; the figure
// must be the library's, so it is read from the header itself.
TEST(HandleApi, HeaderGivesTheHandleSizeOfLp64) {
    if (sizeof(void*) != 8 || sizeof(long) != 8) GTEST_SKIP() << "not an LP64 machine";
    std::ifstream in(NDX_PUBLIC_HEADER);
    ASSERT_TRUE(in) << NDX_PUBLIC_HEADER;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::smatch m = [&] {
        std::smatch r;
        std::regex_search(text, r, std::regex(R"(\(([0-9,]+) bytes on LP64)"));
        return r;
    }();
    ASSERT_FALSE(m.empty()) << "ndx.h gives no handle size for LP64";
    std::string digits = m[1].str();
    std::erase(digits, ',');
    EXPECT_EQ(ndx_handle_size(), std::stoi(digits));
}

TEST(HandleApi, AllocatedHandleOpensReadsAndFrees) {
    EXPECT_EQ(ndx_handle_size(), static_cast<int>(sizeof(NdxFile)));
    EXPECT_EQ(ndx_version(), NDX_VERSION);
    EXPECT_EQ(ndx_free_handle(nullptr), NDX_OK);
    EXPECT_EQ(ndx_last_status(nullptr), NDX_NOT_OPEN);
    EXPECT_EQ(ndx_key_type(nullptr, 1), NDX_NOT_OPEN);

    TempDir dir;
    const std::string path = dir.file("h.ndx");
    NdxFile* f = ndx_alloc_handle();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ndx_handle_state(f), 'I');
    EXPECT_EQ(ndx_free_handle(f), NDX_OK);  // never opened

    f = ndx_alloc_handle();
    ASSERT_EQ(ndx_create(f, path.c_str(), 'E', 1, nullptr), NDX_OK);
    ASSERT_EQ(ndx_add(f, 1, "key", 42, "data", 4), NDX_OK);
    unsigned char buf[8];
    ASSERT_EQ(ndx_find(f, 1, "key", 0, buf, sizeof buf), NDX_SAME_KEY);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ndx_current_key(f))), "key");
    EXPECT_EQ(ndx_op_locator(f), 42);
    EXPECT_EQ(ndx_op_data_len(f), 4);
    EXPECT_EQ(ndx_op_data_total(f), 4);
    EXPECT_EQ(ndx_last_status(f), NDX_SAME_KEY);
    EXPECT_EQ(ndx_key_type(f, 1), NDX_KEY_STRING);
    EXPECT_EQ(ndx_key_type(f, 20), NDX_KEY_COUNTED);
    EXPECT_EQ(ndx_key_type(f, 21), NDX_BAD_INDEX);
    EXPECT_EQ(ndx_write_mode(f), NDX_WRITE_THROUGH);
    EXPECT_EQ(ndx_free_handle(f), NDX_OK);  // closes, then frees

    const auto check = [](const std::string& p) {
        std::vector<std::pair<int, std::string>> problems;
        NdxCheckCounts counts;
        const int s = ndx_check_file(
            p.c_str(), nullptr,
            [](void* context, int32_t node, const char* what) {
                static_cast<std::vector<std::pair<int, std::string>>*>(context)->emplace_back(node, what);
                return 1;
            },
            &problems, &counts);
        EXPECT_EQ(s, NDX_OK);
        EXPECT_EQ(counts.problems, static_cast<std::int64_t>(problems.size()));
        return std::make_pair(problems, counts);
    };
    auto [problems, counts] = check(path);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(counts.records, 1);
    EXPECT_EQ(counts.entries, 1);
    NdxCheckCounts none;
    EXPECT_EQ(ndx_check_file(dir.file("missing.ndx").c_str(), nullptr, nullptr, nullptr, &none), NDX_NOT_FOUND);
    EXPECT_EQ(ndx_check_file(nullptr, nullptr, nullptr, nullptr, nullptr), NDX_NOT_FOUND);
}

// A close that fails leaves the handle open and allocated; freeing it again
// closes and frees it, and the file holds every record up to the last flush.
TEST(HandleApi, FreeOfAHandleWhoseCloseFailsKeepsItOpen) {
    TempDir dir;
    const std::string path = dir.file("f.ndx");
    NdxFile* f = ndx_alloc_handle();
    ASSERT_EQ(ndx_create(f, path.c_str(), 'E', 1, nullptr), NDX_OK);
    ASSERT_EQ(ndx_set_write_mode(f, NDX_WRITE_LAZY), NDX_OK);
    ASSERT_EQ(ndx_add(f, 1, "key", 1, "data", 4), NDX_OK);
    ASSERT_EQ(ndx_flush(f), NDX_OK);
    // In write mode 0 a change is whole from one flush to the next: the close
    // that fails undoes this one.
    ASSERT_EQ(ndx_add(f, 1, "key2", 2, "data", 4), NDX_OK);
    {
        FaultPlatform faults;
        ScopedPlatform use{&faults};
        faults.fail_write(1, WriteFault::io_error, true);
        EXPECT_EQ(ndx_free_handle(f), NDX_IO_ERROR);
        EXPECT_EQ(ndx_handle_state(f), 'O');
    }
    EXPECT_EQ(ndx_free_handle(f), NDX_OK);
    NdxFile g;
    ASSERT_EQ(ndx_open(&g, path.c_str(), 'E', 1, nullptr), NDX_OK);
    EXPECT_EQ(ndx_find(&g, 1, "key", 1, nullptr, 0), NDX_OK);
    EXPECT_EQ(ndx_find(&g, 1, "key2", 2, nullptr, 0), NDX_NOT_FOUND);
    EXPECT_EQ(ndx_close(&g), NDX_OK);
}

}  // namespace
