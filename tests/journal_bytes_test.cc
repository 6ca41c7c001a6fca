// The journal changes no byte of a successful change: a fixed script of
// changes in every write mode leaves exactly the file that the engine left
// before it had a journal (tests/fixtures/journal_bytes, made by make.cc there).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "journal/segment.h"
#include "journal_script.h"
#include "test_util.h"

using namespace ndx::test;

TEST(JournalBytes, SuccessfulChangesWriteWhatTheyWroteBefore) {
    TempDir dir;
    const std::string path = dir.file("s.ndx");
    ASSERT_EQ(run_journal_script(path.c_str()), 0);
    EXPECT_FALSE(file_exists(path + "-journal"));
    const auto want = read_file(fixture_dir("journal_bytes") + "/index.ndx");
    const auto got = read_file(path);
    ASSERT_EQ(got.size(), want.size());
    std::size_t first = 0;
    while (first < got.size() && got[first] == want[first]) ++first;
    EXPECT_EQ(first, got.size()) << "first difference at byte " << first;
}

// The checksum of journal records and headers is zlib's CRC-32 whichever way
// it is computed: the folded form for long runs gives the table form's value
// for every length and alignment, so journals stay readable by either.
TEST(JournalBytes, ChecksumsAreZlibsCrc32) {
    const unsigned char check[] = "123456789";
    EXPECT_EQ(ndx::seg::crc32(0, check, 9), 0xCBF43926u);
    std::vector<unsigned char> data(2200 + 16);
    std::uint32_t x = 12345;
    for (auto& b : data) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
    for (std::size_t offset : {0, 1, 7, 8, 15}) {
        for (std::size_t n = 0; n <= 2200; n += (n < 300 ? 1 : 37)) {
            const unsigned char* p = data.data() + offset;
            ASSERT_EQ(ndx::seg::crc32(0, p, n), ndx::seg::crc32_table(0, p, n)) << n << " at " << offset;
            // Carried on from the CRC of a first part, as records are.
            const std::size_t first = n / 3;
            ASSERT_EQ(ndx::seg::crc32(ndx::seg::crc32(0, p, first), p + first, n - first),
                      ndx::seg::crc32_table(0, p, n))
                << n << " at " << offset;
        }
    }
}
