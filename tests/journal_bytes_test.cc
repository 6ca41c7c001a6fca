// The journal changes no byte of a successful change: a fixed script of
// changes in every write mode leaves exactly the file that the engine left
// before it had a journal (tests/fixtures/journal_bytes, made by make.cc there).
#include <gtest/gtest.h>

#include <string>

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
