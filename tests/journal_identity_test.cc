// Journals found beside a file that their writer did not leave there as it
// was: a journal of the first layout (an older engine) and, below, a journal
// beside a file that is not its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "journal/segment.h"
#include "journal_util.h"
#include "ndx.h"
#include "node/format.h"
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

// A change cut short: the file half changed and its hot journal, as a killed
// writer leaves them (write mode 0 without a node cache: every node change
// reaches the file at once), and the records from before the change.
struct HalfChanged {
    std::vector<unsigned char> file, journal;
    Records before;
};

HalfChanged half_changed(const TempDir& dir) {
    HalfChanged out;
    const std::string path = dir.file("make.ndx");
    NdxFile h;
    EXPECT_EQ(ndx_create(&h, path.c_str(), 'E', 1, nullptr), NDX_OK);
    const std::vector<unsigned char> d = data_of(300, 3);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(ndx_add(&h, 1, ("a" + std::to_string(100 + i)).c_str(), 0, d.data(), 300), NDX_OK);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
    EXPECT_EQ(open_check_walk(path, 'E', &out.before), "");
    cut_short_change(
        path,
        [&](NdxFile& w) {
            for (int i = 0; i < 30; ++i) EXPECT_EQ(ndx_add(&w, 1, ("b" + std::to_string(100 + i)).c_str(), 0, d.data(), 300), NDX_OK);
            EXPECT_EQ(ndx_delete(&w, 1, "a105", 0), NDX_OK);
        },
        &out.file, &out.journal);
    std::remove(path.c_str());
    return out;
}

// Another sound file (other records), as long as the half-changed one, whose
// change counter is set into the dead change's range: by the counters alone
// the journal would be hot for it.
std::vector<unsigned char> other_file(const TempDir& dir, const std::vector<unsigned char>& journal, Records* records) {
    const std::string path = dir.file("other.ndx");
    NdxFile h;
    EXPECT_EQ(ndx_create(&h, path.c_str(), 'E', 1, nullptr), NDX_OK);
    const std::vector<unsigned char> d = data_of(300, 8);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(ndx_add(&h, 1, ("z" + std::to_string(100 + i)).c_str(), 0, d.data(), 300), NDX_OK);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
    EXPECT_EQ(open_check_walk(path, 'E', records), "");
    namespace jo = ndx::seg::jo;
    const std::uint32_t in_range = le32(journal, jo::start_count) + 1;  // the journal's first counter, + 1
    EXPECT_LE(in_range - le32(journal, jo::start_count),
              le32(journal, jo::high_count) - le32(journal, jo::start_count));
    std::vector<unsigned char> counter(4);
    put_le32(counter, 0, in_range);
    patch_file(path, ndx::hdr::change_count, counter);
    std::vector<unsigned char> bytes = read_file(path);
    std::remove(path.c_str());
    return bytes;
}

// Puts bytes under path as `cp` does (the file that has the name keeps its
// inode) or as `mv` of a new file onto the name does (another inode).
void replace_file(const std::string& path, const std::vector<unsigned char>& bytes, bool keep_inode) {
    if (keep_inode) {
        write_file(path, bytes);
        return;
    }
    write_file(path + ".new", bytes);
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

// A writer was killed inside a change; then another sound file was copied
// over the name, or moved onto it, before anyone opened it. The journal is
// not applied: the file keeps every byte and record it was given, the journal
// is kept (byte for byte) beside it under the unapplied name, and the handle
// says so; later opens find nothing more to do.
TEST(JournalOfAnotherFile, IsNeverAppliedAndIsKeptAside) {
    struct Case {
        const char* how;
        bool keep_inode;
        char mode;
    };
    const Case cases[] = {{"cp", true, 'E'}, {"cp", true, 'S'}, {"mv", false, 'E'}, {"mv", false, 'S'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.how) + ", open mode " + c.mode);
        TempDir dir;
        const HalfChanged half = half_changed(dir);
        Records theirs;
        const std::vector<unsigned char> other = other_file(dir, half.journal, &theirs);
        ASSERT_GE(other.size(), half.file.size());
        const std::string path = dir.file("x.ndx");
        write_file(path, half.file);
        write_file(path + "-journal", half.journal);
        replace_file(path, other, c.keep_inode);

        NdxFile h;
        ASSERT_EQ(ndx_open(&h, path.c_str(), c.mode, 2, nullptr), NDX_OK);
        EXPECT_EQ(ndx_unapplied_journal(&h), 1);
        EXPECT_EQ(read_file(path), other) << "the file was written to";
        Records got;
        EXPECT_EQ(walk_records(&h, &got), "");
        EXPECT_EQ(got, theirs);
        ASSERT_EQ(ndx_close(&h), NDX_OK);
        EXPECT_FALSE(file_exists(path + "-journal"));
        ASSERT_TRUE(file_exists(path + NDX_UNAPPLIED_JOURNAL_SUFFIX));
        EXPECT_EQ(read_file(path + NDX_UNAPPLIED_JOURNAL_SUFFIX), half.journal);

        ASSERT_EQ(ndx_open(&h, path.c_str(), c.mode, 2, nullptr), NDX_OK);
        EXPECT_EQ(ndx_unapplied_journal(&h), 0);
        ASSERT_EQ(ndx_close(&h), NDX_OK);
        EXPECT_EQ(open_check_walk(path, 'E', &got), "");
        EXPECT_EQ(got, theirs);
    }
}

// The journal's own file is recognised however it came back under the name:
// half changed in place, or restored with its journal from copies (another
// inode). It is rolled back to the records from before the change.
TEST(JournalOfAnotherFile, ItsOwnFileIsRolledBackAlsoWhenRestoredFromACopy) {
    for (bool keep_inode : {true, false}) {
        SCOPED_TRACE(keep_inode ? "in place" : "restored from a copy");
        TempDir dir;
        const HalfChanged half = half_changed(dir);
        const std::string path = dir.file("x.ndx");
        write_file(path, half.file);
        replace_file(path, half.file, keep_inode);
        write_file(path + "-journal", half.journal);
        NdxFile h;
        ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);
        EXPECT_EQ(ndx_unapplied_journal(&h), 0);
        Records got;
        EXPECT_EQ(walk_records(&h, &got), "");
        EXPECT_EQ(got, half.before);
        ASSERT_EQ(ndx_close(&h), NDX_OK);
        EXPECT_FALSE(file_exists(path + "-journal"));
        EXPECT_FALSE(file_exists(path + NDX_UNAPPLIED_JOURNAL_SUFFIX));
    }
}

}  // namespace
