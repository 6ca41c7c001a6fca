// Readers that may not write a file that a writer left in the middle of a
// change: they cannot roll the change back, but the journal beside the file
// holds the original of every block the change overwrote. They read through
// those originals (in memory, writing nothing) and so see the file as the
// next writer's open will leave it, the engine's read-only opens and the
// tools' path calls alike.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/fault_platform.h"
#include "journal_util.h"
#include "ndx.h"
#include "test_util.h"
#ifdef NDX_TOOL
#include "tool_run.h"
#endif

using namespace ndx;
using namespace ndx::test;

namespace {

// A file of 40 records, and the bytes a writer leaves when it dies in the
// middle of a change that adds 30 records (with splits and growth of the
// file) and deletes 10: the half-changed file and its hot journal.
struct HalfChanged {
    std::vector<unsigned char> before, half, journal;
    Records records;  // of the file before the change
};

HalfChanged make_half_changed(const std::string& path) {
    HalfChanged h;
    NdxFile f;
    EXPECT_EQ(ndx_create(&f, path.c_str(), 'S', 1, nullptr), NDX_OK);
    const std::vector<unsigned char> d = data_of(300, 4);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(ndx_add(&f, 1, ("a" + std::to_string(100 + i)).c_str(), 0, d.data(), 300), NDX_OK);
    EXPECT_EQ(ndx_close(&f), NDX_OK);
    EXPECT_EQ(open_check_walk(path, 'E', &h.records), "");
    h.before = read_file(path);
    cut_short_change(
        path,
        [&](NdxFile& w) {
            for (int i = 0; i < 30; ++i) EXPECT_EQ(ndx_add(&w, 1, ("b" + std::to_string(100 + i)).c_str(), 0, d.data(), 300), NDX_OK);
            for (int i = 0; i < 10; ++i) EXPECT_EQ(ndx_delete(&w, 1, ("a" + std::to_string(100 + i)).c_str(), 0), NDX_OK);
        },
        &h.half, &h.journal);
    EXPECT_NE(h.half, h.before);
    EXPECT_GT(h.half.size(), h.before.size());
    write_file(path, h.half);
    write_file(path + "-journal", h.journal);
    return h;
}

// What every reader sees of the half-changed file at path: "" when each read
// it as before the change and nothing on disk moved, else what went wrong.
std::string read_as_before(const std::string& path, const HalfChanged& h) {
    for (const char mode : {'S', 'D', 'E'}) {
        const std::string in = std::string("mode ") + mode + ": ";
        NdxFile f;
        int r = ndx_open(&f, path.c_str(), mode, 1, nullptr);
        if (r != NDX_OK) return in + "open gave " + std::to_string(r);
        Records got;
        const std::string walk = walk_records(&f, &got);
        if (!walk.empty()) return in + walk;
        if (got != h.records) return in + std::to_string(got.size()) + " records, not the " +
                                     std::to_string(h.records.size()) + " before the change";
        if (ndx_find(&f, 1, "b105", 0, nullptr, 0) == NDX_OK) return in + "a record of the change is found";
        if ((r = ndx_close(&f)) != NDX_OK) return in + "close gave " + std::to_string(r);
    }
    NdxCheckCounts counts{};
    int r = ndx_check_file(path.c_str(), nullptr, nullptr, nullptr, &counts);
    if (r != NDX_OK) return "check gave " + std::to_string(r);
    if (counts.problems != 0) return "check found " + std::to_string(counts.problems) + " problems";
    if (counts.records != static_cast<std::int64_t>(h.records.size()))
        return "check counted " + std::to_string(counts.records) + " records";
    NdxFileStats stats{};
    if ((r = ndx_file_stats(path.c_str(), &stats)) != NDX_OK) return "stats gave " + std::to_string(r);
    if (stats.indexes[1].records != static_cast<std::int64_t>(h.records.size())) return "stats counted otherwise";
    NdxHeaderInfo info{};
    if ((r = ndx_read_header_info(path.c_str(), &info)) != NDX_OK) return "header info gave " + std::to_string(r);
    if (info.file_bytes != static_cast<std::int64_t>(h.before.size())) return "header info: the file's length now";
    NdxJournalInfo journal{};
    if ((r = ndx_journal_info(path.c_str(), &journal)) != NDX_OK) return "journal info gave " + std::to_string(r);
    if (journal.state != NDX_JOURNAL_HOT || journal.length_before != static_cast<std::int64_t>(h.before.size()) ||
        journal.length_now != static_cast<std::int64_t>(h.half.size()) || journal.blocks < 2)
        return "journal info does not tell the change";
    if (read_file(path) != h.half) return "the file changed";
    if (read_file(path + "-journal") != h.journal) return "the journal changed";
    return "";
}

// Through the platform: every write to the file is refused, as for a user who
// may read it but not write it (root writes any file).
TEST(ReaderOfAHalfChangedFile, SeesTheFileAsBeforeTheChange) {
    TempDir dir;
    const std::string path = dir.file("h.ndx");
    const HalfChanged h = make_half_changed(path);
    {
        FaultPlatform faults;
        ScopedPlatform use(&faults);
        faults.fail_write(1, WriteFault::io_error, true);
        EXPECT_EQ(read_as_before(path, h), "");
    }
    // The next writer's open rolls the change back to the very bytes the
    // readers saw.
    Records got;
    EXPECT_EQ(open_check_walk(path, 'S', &got), "");
    EXPECT_EQ(got, h.records);
    EXPECT_FALSE(file_exists(path + "-journal"));
}

// For real: the file and its folder may be read but not written. As root the
// readers run in a child that took user nobody's rights.
TEST(ReaderOfAHalfChangedFile, ForRealWithoutWritePermission) {
    TempDir dir;
    const std::string path = dir.file("h.ndx");
    const HalfChanged h = make_half_changed(path);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    ASSERT_EQ(chmod((path + "-journal").c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    std::string why;
    const int code = check_as_nobody([&] { return read_as_before(path, h); }, &why);
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    if (code == 2) GTEST_SKIP() << "cannot take another user's rights";
    EXPECT_EQ(code, 0) << why;
}

// A shared reader that reads through the originals sees, at its next call,
// what a writer did since: the writer's open rolled the change back, and its
// own change is there. Nothing of the originals is kept over the new bytes.
TEST(ReaderOfAHalfChangedFile, SeesTheNextWritersChanges) {
    TempDir dir;
    const std::string path = dir.file("h.ndx");
    const HalfChanged h = make_half_changed(path);
    FaultPlatform faults;
    ScopedPlatform use(&faults);
    faults.fail_write(1, WriteFault::io_error, true);
    NdxFile reader;
    ASSERT_EQ(ndx_open(&reader, path.c_str(), 'S', 1, nullptr), NDX_OK);
    ASSERT_EQ(ndx_find(&reader, 1, "a100", 0, nullptr, 0), NDX_OK);  // deleted by the dead change
    faults.clear();
    Child writer([&](Child&) {
        NdxFile w;
        if (ndx_open(&w, path.c_str(), 'S', 2, nullptr) != NDX_OK) return 1;
        if (ndx_delete(&w, 1, "a101", 0) != NDX_OK) return 2;
        if (ndx_add(&w, 1, "c100", 0, "new", 3) != NDX_OK) return 3;
        return ndx_close(&w) == NDX_OK ? 0 : 4;
    });
    ASSERT_EQ(writer.wait(), 0);
    EXPECT_FALSE(file_exists(path + "-journal"));
    Records got;
    EXPECT_EQ(walk_records(&reader, &got), "");
    Records expected = h.records;
    expected.erase("a101");
    expected["c100"] = {'n', 'e', 'w'};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(ndx_close(&reader), NDX_OK);
}

#ifdef NDX_TOOL
// The tool reads through the originals as well: check finds the file sound
// with the records it held before the change, info tells of the hot journal
// and what a writer's open does with it (neither writes anything); dump gives
// the records before the change.
TEST(ReaderOfAHalfChangedFile, TheToolReadsTheFileAsBeforeTheChange) {
    TempDir dir;
    const std::string path = dir.file("h.ndx");
    const HalfChanged h = make_half_changed(path);
    ToolRun r = run_ndx({"check", path});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("sound: " + std::to_string(h.records.size()) + " records"), std::string::npos) << r.out;
    r = run_ndx({"info", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("journal         hot: a writer died in the middle of a change"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(" + std::to_string(h.before.size()) + " bytes)"), std::string::npos)
        << "the file's length is as before the change: " << r.out;
    r = run_ndx({"info", "--json", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["journal"]["state"], "hot");
    EXPECT_EQ(j["journal"]["file_bytes_before"], h.before.size());
    EXPECT_EQ(j["file_bytes"], h.before.size());
    EXPECT_EQ(read_file(path), h.half);
    EXPECT_EQ(read_file(path + "-journal"), h.journal);
    // dump opens the file read-only; one that may write it (root does) rolls
    // the change back first, one that may not reads through the originals.
    r = run_ndx({"dump", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::size_t records = 0;
    for (std::size_t at = r.out.find("{\"index\":"); at != std::string::npos; at = r.out.find("{\"index\":", at + 1))
        ++records;
    EXPECT_EQ(records, h.records.size());
    EXPECT_EQ(r.out.find("\"key\":\"b105\""), std::string::npos);
}
#endif

}  // namespace
