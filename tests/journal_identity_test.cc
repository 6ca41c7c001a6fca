// Journals found beside a file that their writer did not leave there as it
// was: a journal of the first layout (an older engine) and, below, a journal
// beside a file that is not its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal_util.h"
#include "ndx.h"
#include "test_util.h"

using namespace ndx::test;

namespace {

// tests/fixtures/journal_v1 (made by make.cc there): a change cut short, with
// the hot journal of the first layout beside it. It is rolled back, whichever
// way the file is opened first, to the twelve records from before the change.
TEST(OlderJournal, HotOneOfTheFirstLayoutIsRolledBack) {
    const std::vector<unsigned char> d = data_of(200, 3);
    Records before;
    for (int i = 0; i < 12; ++i) before["a" + std::to_string(100 + i)] = d;
    for (char mode : {'E', 'S'}) {
        SCOPED_TRACE(std::string(1, mode));
        TempDir dir;
        const std::string path = dir.file("v1.ndx");
        write_file(path, read_file(fixture_dir("journal_v1") + "/index.ndx"));
        write_file(path + "-journal", read_file(fixture_dir("journal_v1") + "/index.ndx-journal"));
        Records got;
        ASSERT_EQ(open_check_walk(path, mode, &got), "");
        EXPECT_EQ(got, before);
        EXPECT_FALSE(file_exists(path + "-journal"));
    }
}

}  // namespace
