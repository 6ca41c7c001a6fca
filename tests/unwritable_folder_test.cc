// A file that may be written in a folder that may not: the journal cannot be
// made, so no change can be made safely. Every change is refused at its call
// with the system's reason and leaves the file as it was; reads go on; a
// handle closes and lets go of everything it holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "io/fault_platform.h"
#include "ndx.h"
#include "test_util.h"

using namespace ndx;
using namespace ndx::test;

namespace {

struct Case {
    const char* what;
    char mode;
    int write_mode;
};
const Case kCases[] = {
    {"exclusive, write mode 0", 'E', NDX_WRITE_LAZY},
    {"exclusive, write mode 1", 'E', NDX_WRITE_HEADER},
    {"exclusive, write mode 3", 'E', NDX_WRITE_THROUGH},
    {"exclusive, write mode 4", 'E', NDX_WRITE_MARKED},
    {"shared, write mode 0", 'S', NDX_WRITE_LAZY},
    {"shared, write mode 1", 'S', NDX_WRITE_HEADER},
    {"shared, write mode 4", 'S', NDX_WRITE_MARKED},
    {"deny writers, write mode 1", 'D', NDX_WRITE_HEADER},
};

// Runs every case against the file at path, whose folder refuses new files
// (for real, or through the platform); "" when all held, else what failed.
// The checks are plain comparisons, so that the same body can run in a child
// process that took another user's rights.
std::string refuse_every_change(const std::string& path) {
    const std::vector<unsigned char> before = read_file(path);
    const std::string journal = path + "-journal";
    unsigned char buf[64];
    for (const Case& c : kCases) {
        const std::string in = std::string(c.what) + ": ";
        NdxFile h;
        int r = ndx_open(&h, path.c_str(), c.mode, 2, nullptr);
        if (r != NDX_OK) return in + "open gave " + std::to_string(r);
        if (ndx_set_write_mode(&h, c.write_mode) != NDX_OK) return in + "write mode refused";
        if ((r = ndx_find(&h, 3, "A3M356CLMN", 403452, buf, sizeof buf)) < 0) return in + "find gave " + std::to_string(r);
        // Each change, refused at its own call with the reason.
        struct Change {
            const char* what;
            int (*call)(NdxFile*);
        };
        const Change changes[] = {
            {"add", [](NdxFile* f) -> int { return ndx_add(f, 1, "new key", 0, "d", 1); }},
            {"delete", [](NdxFile* f) -> int { return ndx_delete(f, 3, "A3M356CLMN", 403452); }},
            {"user value", [](NdxFile* f) -> int { return ndx_set_user_value(f, 4711); }},
        };
        for (const Change& ch : changes) {
            h.system_error = 0;
            r = ch.call(&h);
            if (r != NDX_IO_ERROR) return in + ch.what + " gave " + std::to_string(r);
            if (ndx_system_error(&h) != EACCES)
                return in + ch.what + ": system error " + std::to_string(ndx_system_error(&h));
        }
        if (ndx_find(&h, 1, "new key", 0, nullptr, 0) == NDX_OK) return in + "the refused add is found";
        if ((r = ndx_flush(&h)) != NDX_OK) return in + "flush of nothing gave " + std::to_string(r);
        if ((r = ndx_close(&h)) != NDX_OK) return in + "close gave " + std::to_string(r);
        if (ndx_handle_state(&h) != 'C') return in + "handle still open";
        if (!nobody_has_open(path)) return in + "descriptor kept";
        if (read_file(path) != before) return in + "the file changed";
        if (file_exists(journal)) return in + "a journal was left";
        // The user slot went with the close: an opener that denies everyone
        // else is let in, and sees the file as it was.
        if ((r = ndx_open(&h, path.c_str(), 'E', 1, nullptr)) != NDX_OK) return in + "reopen gave " + std::to_string(r);
        if (ndx_find(&h, 1, "new key", 0, nullptr, 0) == NDX_OK) return in + "the refused add reached the file";
        if (ndx_close(&h) != NDX_OK) return in + "reader's close failed";
    }
    return "";
}

// Through the platform, which refuses the journal's creation as a folder
// without write permission does (root passes one for real).
TEST(UnwritableFolder, EveryChangeIsRefusedAndEveryHandleCloses) {
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    copy_fixture("s03_two_level", path);
    FaultPlatform faults;
    ScopedPlatform use(&faults);
    faults.set_folder_read_only(true);
    EXPECT_EQ(refuse_every_change(path), "");
}

// A change made while the journal could be made is kept: an exclusive handle
// in write mode 0 holds its journal open from then on, so a folder that then
// stops taking new files does not stop its flush or its close.
TEST(UnwritableFolder, AJournalOpenBeforeStillServes) {
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    copy_fixture("s03_two_level", path);
    FaultPlatform faults;
    ScopedPlatform use(&faults);
    NdxFile h;
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'E', 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_set_write_mode(&h, NDX_WRITE_LAZY), NDX_OK);
    ASSERT_EQ(ndx_add(&h, 1, "first", 0, "d", 1), NDX_OK);
    faults.set_folder_read_only(true);
    EXPECT_EQ(ndx_add(&h, 1, "second", 0, "d", 1), NDX_OK);
    EXPECT_EQ(ndx_flush(&h), NDX_OK);
    EXPECT_EQ(ndx_add(&h, 1, "third", 0, "d", 1), NDX_OK);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
    faults.set_folder_read_only(false);
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 1, nullptr), NDX_OK);
    for (const char* k : {"first", "second", "third"}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(ndx_find(&h, 1, k, 0, nullptr, 0), NDX_OK);
    }
    EXPECT_EQ(ndx_close(&h), NDX_OK);
}

// For real: the folder's write permission is taken away. Root passes such a
// folder, so as root the checks run in a child that took user nobody's rights.
TEST(UnwritableFolder, ForRealWithoutTheFoldersWritePermission) {
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    copy_fixture("s03_two_level", path);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    std::string why;
    const int code = check_as_nobody([&] { return refuse_every_change(path); }, &why);
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    if (code == 2) GTEST_SKIP() << "cannot take another user's rights";
    EXPECT_EQ(code, 0) << why;
}

}  // namespace
