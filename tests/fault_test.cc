// Failures of the system under open, create, close, flush and the header
// writes: the codes they give and what they leave behind. Faults that a test
// can bring about for real (a file that cannot grow, a committer that died)
// are made for real; the others go through the fault-injecting platform.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ndx.h"
#include "io/fault_platform.h"
#include "io/platform.h"
#include "node/format.h"
#include "test_util.h"

using namespace ndx::test;
using ndx::FaultPlatform;
using ndx::ReadFault;
using ndx::ScopedPlatform;
using ndx::WriteFault;

namespace {

using Bytes = std::vector<unsigned char>;

// Whether some open file holds the lock byte at offset (probed without waiting).
bool byte_held(const std::string& path, int offset) {
    ndx::Platform& p = ndx::posix_platform();
    int h = p.open(path.c_str(), false, ndx::Share::deny_none);
    if (h < 0) return false;
    bool held = p.lock_byte(h, offset) != ndx::LockResult::granted;
    if (!held) p.unlock_byte(h, offset);
    p.close(h);
    return held;
}

std::uint16_t reopen_mark(const std::string& path) {
    Bytes b = read_file(path);
    return static_cast<std::uint16_t>(b[ndx::kReopenMarkOffset] | b[ndx::kReopenMarkOffset + 1] << 8);
}

class Faults : public ::testing::Test {
protected:
    void TearDown() override {
        // Nothing of a failed file may stay in the shared node cache.
        EXPECT_EQ(ndx_set_cache_size(10), NDX_OK);
    }
    FaultPlatform faults;
    ScopedPlatform use{&faults};
    TempDir dir;
};

// ---- Create ---------------------------------------------------------------------

// Create writes, in this order: the first block, the header, the three spare
// node blocks, and at its close the header and the root node. Whichever of
// them fails, no file is left behind.
TEST_F(Faults, CreateLeavesNoFileWhicheverWriteFails) {
    struct Case { int write; WriteFault how; int16_t code; int16_t io_status; };
    const Case cases[] = {
        {1, WriteFault::io_error, NDX_IO_ERROR, NDX_IO_ERROR},
        {1, WriteFault::no_space, NDX_IO_ERROR, NDX_DISK_FULL},
        {2, WriteFault::io_error, NDX_IO_ERROR, NDX_IO_ERROR},
        {2, WriteFault::short_write, NDX_IO_ERROR, NDX_DISK_FULL},
        {3, WriteFault::io_error, NDX_DISK_FULL, 0},
        {4, WriteFault::no_space, NDX_DISK_FULL, 0},
        {5, WriteFault::short_write, NDX_DISK_FULL, 0},
        {6, WriteFault::io_error, NDX_IO_ERROR, 0},
        {7, WriteFault::io_error, NDX_IO_ERROR, 0},
    };
    const std::string path = dir.file("new.ndx");
    for (const Case& c : cases) {
        SCOPED_TRACE("write " + std::to_string(c.write));
        ASSERT_LE(c.write, 7);
        faults.clear();
        faults.fail_write(c.write, c.how);
        NdxFile h;
        std::memset(&h, 0, sizeof h);
        EXPECT_EQ(ndx_create(&h, path.c_str(), 'S', 1, nullptr), c.code);
        if (c.io_status != 0) {
            EXPECT_EQ(h.io_status, c.io_status);
        }
        EXPECT_NE(ndx_handle_state(&h), 'O');
        EXPECT_FALSE(file_exists(path));
    }
    faults.clear();
    const int before = faults.writes();
    NdxFile h;
    ASSERT_EQ(ndx_create(&h, path.c_str(), 'S', 1, nullptr), NDX_OK);
    EXPECT_EQ(faults.writes() - before, 7);  // the table above covers every write
    EXPECT_EQ(ndx_close(&h), NDX_OK);
}

TEST_F(Faults, CreateLeavesNoFileWhenSyncOrTheFinalOpenFails) {
    const std::string path = dir.file("new.ndx");
    NdxFile h;
    faults.fail_sync(1);
    EXPECT_EQ(ndx_create(&h, path.c_str(), 'E', 1, nullptr), NDX_IO_ERROR);
    EXPECT_FALSE(file_exists(path));
    // Opens: the test for an existing file, the create, the final open.
    faults.clear();
    faults.fail_open(3);
    EXPECT_EQ(ndx_create(&h, path.c_str(), 'E', 1, nullptr), NDX_NOT_FOUND);
    EXPECT_EQ(ndx_handle_state(&h), 'C');
    EXPECT_FALSE(file_exists(path));
    faults.clear();
    faults.fail_open(2);
    EXPECT_EQ(ndx_create(&h, path.c_str(), 'E', 1, nullptr), NDX_NOT_FOUND);
    EXPECT_FALSE(file_exists(path));
}

// A file that cannot grow past 2000 bytes: the first spare node block is
// written part-way, which is a full disk (-8), not a failed write (-4).
TEST(DiskFull, CreateOnAFileThatCannotGrowReportsDiskFull) {
    TempDir dir;
    const std::string path = dir.file("new.ndx");
    Child child([&](Child&) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{2000, 2000};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
        NdxFile h;
        return -ndx_create(&h, path.c_str(), 'E', 1, nullptr);
    });
    EXPECT_EQ(child.wait(), -NDX_DISK_FULL);
    EXPECT_FALSE(file_exists(path));
}

// An exclusive handle in write mode 0 writes the blocks its file grows by at
// the flush: a file that cannot grow refuses the flush (-8), the file keeps
// the records of the last flush byte for byte, and the handle goes on.
TEST(DiskFull, LazyAppendsThatCannotGrowTheFileFailAtTheFlush) {
    TempDir dir;
    const std::string path = dir.file("lazy.ndx");
    NdxFile h;
    ASSERT_EQ(ndx_create(&h, path.c_str(), 'E', 1, nullptr), NDX_OK);
    ASSERT_EQ(ndx_add(&h, 3, "first", 1, nullptr, 0), NDX_OK);
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    const std::vector<unsigned char> before = read_file(path);
    Child child([&](Child&) {
        signal(SIGXFSZ, SIG_IGN);
        // Room for the journal (it is capped too), not for the new leaves.
        const rlim_t cap = static_cast<rlim_t>(before.size()) + 16384;
        rlimit limit{cap, cap};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
        NdxFile c;
        if (ndx_open(&c, path.c_str(), 'E', 2, nullptr) != NDX_OK) return 101;
        if (ndx_set_write_mode(&c, NDX_WRITE_LAZY) != NDX_OK) return 102;
        const std::vector<unsigned char> data(200, 'd');
        for (int i = 0; i < 200; ++i) {  // some forty leaves, 40 KiB
            if (ndx_add(&c, 3, key_of(i, "k%05d").c_str(), 1, data.data(), static_cast<int>(data.size())) != NDX_OK)
                return 103;
        }
        const int flushed = ndx_flush(&c);
        if (read_file(path) != before) return 107;
        if (ndx_find(&c, 3, "k00000", 1, nullptr, 0) != NDX_NOT_FOUND) return 104;  // undone whole
        if (ndx_add(&c, 3, "second", 1, nullptr, 0) != NDX_OK || ndx_flush(&c) != NDX_OK) return 105;
        if (ndx_close(&c) != NDX_OK) return 106;
        return -flushed;
    });
    EXPECT_EQ(child.wait(), -NDX_DISK_FULL);
    NdxFile o;
    ASSERT_EQ(ndx_open(&o, path.c_str(), 'S', 1, nullptr), NDX_OK);
    EXPECT_EQ(ndx_find(&o, 3, "first", 1, nullptr, 0), NDX_OK);
    EXPECT_EQ(ndx_find(&o, 3, "k00000", 1, nullptr, 0), NDX_GREATER_KEY);  // "second"
    EXPECT_EQ(ndx_find(&o, 3, "second", 1, nullptr, 0), NDX_OK);
    EXPECT_EQ(ndx_close(&o), NDX_OK);
}

// ---- Open -----------------------------------------------------------------------

TEST_F(Faults, OpenReportsAFailedHeaderOrMarkRead) {
    struct Case { const char* what; char mode; int read, seek; ReadFault how; int16_t code; bool stored; };
    const Case cases[] = {
        {"header read short", 'E', 1, 0, ReadFault::short_read, NDX_READ_ERROR, true},
        {"header read fails", 'E', 1, 0, ReadFault::io_error, NDX_READ_ERROR, true},
        {"header not reached", 'E', 0, 1, ReadFault::io_error, NDX_SEEK_ERROR, true},
        {"reopen mark unreadable", 'S', 1, 0, ReadFault::io_error, NDX_READ_ERROR, false},
        {"reopen mark not reached", 'S', 0, 1, ReadFault::io_error, NDX_IO_ERROR, false},
        {"shared header read short", 'S', 2, 0, ReadFault::short_read, NDX_READ_ERROR, true},
        {"shared header not reached", 'S', 0, 2, ReadFault::io_error, NDX_SEEK_ERROR, true},
    };
    const std::string path = dir.file("a.ndx");
    copy_fixture("s02_one_leaf", path);
    const Bytes before = read_file(path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        faults.clear();
        if (c.read) faults.fail_read(c.read, c.how);
        if (c.seek) faults.fail_seek(c.seek);
        NdxFile h;
        h.last_status = 77;
        EXPECT_EQ(ndx_open(&h, path.c_str(), c.mode, 2, nullptr), c.code);
        EXPECT_EQ(ndx_handle_state(&h), 'C');
        if (c.stored) {
            EXPECT_EQ(h.last_status, c.code);
            EXPECT_EQ(h.io_status, c.code);
        }
        EXPECT_TRUE(nobody_has_open(path));
        EXPECT_FALSE(byte_held(path, ndx::kSlotLockBase));
    }
    EXPECT_EQ(read_file(path), before);
}

// A shared open that fails for another reason than the sharing modes is made
// once more exclusively; one refused by another opener's sharing stays refused.
TEST_F(Faults, SharedOpenFallsBackToExclusive) {
    const std::string path = dir.file("a.ndx");
    copy_fixture("s02_one_leaf", path);
    NdxFile h, other;
    faults.fail_open(1);
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);
    EXPECT_EQ(h.open_mode, 'E');
    EXPECT_EQ(h.write_mode, NDX_WRITE_THROUGH);
    EXPECT_EQ(ndx_open(&other, path.c_str(), 'S', 1, nullptr), NDX_NOT_FOUND);
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    faults.fail_open(1, true);
    EXPECT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_NOT_FOUND);
    EXPECT_EQ(ndx_handle_state(&h), 'C');
}

// Without locking support a shared open becomes an exclusive one, and fails
// with -101 while anybody else has the file open.
TEST_F(Faults, WithoutLockingSharedOpensAreExclusive) {
    Watchdog watchdog(120);
    const std::string path = dir.file("a.ndx");
    copy_fixture("s02_one_leaf", path);
    NdxFile early, h;
    ASSERT_EQ(ndx_open(&early, path.c_str(), 'S', 2, nullptr), NDX_OK);
    faults.set_no_locking(true);
    EXPECT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_FILE_IN_USE);
    EXPECT_EQ(ndx_handle_state(&h), 'C');
    // Refused by the sharing modes already, before locking is tried.
    EXPECT_EQ(ndx_open(&h, path.c_str(), 'D', 2, nullptr), NDX_NOT_FOUND);
    EXPECT_EQ(ndx_handle_state(&h), 'C');
    faults.set_no_locking(false);
    ASSERT_EQ(ndx_close(&early), NDX_OK);
    faults.set_no_locking(true);
    for (char mode : {'S', 'D'}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(ndx_open(&h, path.c_str(), mode, 2, nullptr), NDX_OK);
        EXPECT_EQ(h.open_mode, 'E');
        EXPECT_EQ(h.write_mode, NDX_WRITE_THROUGH);
        EXPECT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);
        EXPECT_EQ(ndx_next_serial(&h), NDX_OK);
        EXPECT_EQ(ndx_close(&h), NDX_OK);
    }
}

// A committer that died left the reopen mark set: a shared opener waits for
// it a while (about two seconds), then clears it and opens. An exclusive
// opener does not look at it.
TEST(ReopenMark, LeftByADeadCommitterIsClearedByTheNextSharedOpener) {
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    copy_fixture("s02_one_leaf", path);
    patch_file(path, ndx::kReopenMarkOffset, {0xBD, 0x33});
    NdxFile h;
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'E', 1, nullptr), NDX_OK);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
    EXPECT_EQ(reopen_mark(path), 13245);
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);
    EXPECT_EQ(reopen_mark(path), 0);
    EXPECT_EQ(h.update_lock_state, 'U');
    EXPECT_FALSE(byte_held(path, ndx::kUpdateLockByte));
    EXPECT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
}

// ---- Writes that fail ---------------------------------------------------------------

TEST_F(Faults, HeaderWriteThatFillsTheDiskIsDiskFull) {
    struct Case { WriteFault how; int16_t code; };
    const std::string path = dir.file("a.ndx");
    copy_fixture("s02_one_leaf", path);
    const std::int32_t user_value = le32<std::int32_t>(read_file(path), ndx::hdr::user_value);
    for (char mode : {'E', 'S'}) {
        for (Case c : {Case{WriteFault::short_write, NDX_DISK_FULL}, Case{WriteFault::no_space, NDX_DISK_FULL},
                       Case{WriteFault::io_error, NDX_IO_ERROR}}) {
            SCOPED_TRACE(std::string(1, mode) + " fault " + std::to_string(static_cast<int>(c.how)));
            NdxFile h;
            ASSERT_EQ(ndx_open(&h, path.c_str(), mode, 2, nullptr), NDX_OK);
            ASSERT_EQ(ndx_set_write_mode(&h, 1), NDX_OK);
            const Bytes before = read_file(path);
            faults.fail_write(1, c.how);
            EXPECT_EQ(ndx_set_user_value(&h, 99), c.code);
            // A failed change is undone, in the file and in the handle.
            EXPECT_EQ(read_file(path), before);
            EXPECT_EQ(h.user_value, user_value);
            EXPECT_EQ(h.write_depth, 0);
            EXPECT_EQ(ndx_get_user_value(&h), NDX_OK);
            const std::int32_t serial_before = h.serial;
            faults.fail_write(1, c.how);
            EXPECT_EQ(ndx_next_serial(&h), c.code);
            EXPECT_EQ(h.serial, serial_before);
            EXPECT_EQ(h.header_dirty, 0);
            EXPECT_EQ(read_file(path), before);
            const std::int32_t serial = h.serial;
            ASSERT_EQ(ndx_close(&h), NDX_OK);
            EXPECT_EQ(le32<std::int32_t>(read_file(path), ndx::hdr::serial), serial);
            EXPECT_EQ(le32<std::int32_t>(read_file(path), ndx::hdr::user_value), user_value);
        }
    }
}

// The key type of index 17 reaches the file in one header write: when it
// fails the file and the handle keep the old type, and another opener sees it.
TEST_F(Faults, FailedKeyTypeOfAHighIndexChangesNothing) {
    const std::string path = dir.file("a.ndx");
    copy_fixture("s02_one_leaf", path);
    for (char mode : {'E', 'S'}) {
        SCOPED_TRACE(std::string(1, mode));
        NdxFile h;
        ASSERT_EQ(ndx_open(&h, path.c_str(), mode, 2, nullptr), NDX_OK);
        const Bytes before = read_file(path);
        faults.fail_write(1, WriteFault::io_error);
        EXPECT_EQ(ndx_set_key_type(&h, 17, NDX_KEY_INT32), NDX_IO_ERROR);
        EXPECT_EQ(read_file(path), before);
        EXPECT_EQ(ndx_key_type(&h, 17), 0);
        if (mode == 'S') {
            Child other([&](Child&) {
                NdxFile o;
                if (ndx_open(&o, path.c_str(), 'S', 1, nullptr) != NDX_OK) return 2;
                const int type = ndx_key_type(&o, 17);
                return ndx_close(&o) == NDX_OK && type == 0 ? 0 : 1;
            });
            EXPECT_EQ(other.wait(), 0);
        }
        ASSERT_EQ(ndx_close(&h), NDX_OK);
        EXPECT_EQ(read_file(path)[ndx::hdr::key_types + 17], 0);
    }
}

// Close whose header write or sync fails reports -4 and stays open; the
// caller may close again. The failed close undoes its transaction: on an
// exclusive handle in write mode 0 everything since the open, so the value
// set before is gone.
TEST_F(Faults, FailedCloseCanBeRepeated) {
    struct Case { const char* what; char mode; int write, sync, close; int16_t code; };
    const Case cases[] = {
        {"header write, exclusive", 'E', 1, 0, 0, NDX_IO_ERROR},
        {"header write, shared", 'S', 1, 0, 0, NDX_IO_ERROR},
        {"sync, exclusive", 'E', 0, 1, 0, NDX_IO_ERROR},
        {"sync, shared", 'S', 0, 1, 0, NDX_IO_ERROR},
    };
    const std::string path = dir.file("a.ndx");
    copy_fixture("s03_two_level", path);
    const std::int32_t user_value = le32<std::int32_t>(read_file(path), ndx::hdr::user_value);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        faults.clear();
        NdxFile h;
        ASSERT_EQ(ndx_open(&h, path.c_str(), c.mode, 2, nullptr), NDX_OK);
        ASSERT_EQ(ndx_set_write_mode(&h, 0), NDX_OK);
        ASSERT_EQ(ndx_set_user_value(&h, 31337), NDX_OK);
        ASSERT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);
        if (c.write) faults.fail_write(c.write, WriteFault::io_error);
        if (c.sync) faults.fail_sync(c.sync);
        if (c.close) faults.fail_close(c.close);
        EXPECT_EQ(ndx_close(&h), c.code);
        EXPECT_EQ(h.last_status, c.code);
        if (c.code == NDX_IO_ERROR) {
            EXPECT_EQ(h.io_status, NDX_IO_ERROR);
            EXPECT_EQ(ndx_system_error(&h), EIO);  // the system's reason is kept
        }
        EXPECT_EQ(ndx_handle_state(&h), 'O');
        EXPECT_EQ(h.write_depth, 0);
        EXPECT_EQ(h.read_depth, 0);
        EXPECT_EQ(ndx_get_user_value(&h), NDX_OK);
        // A shared handle committed the value in its own bracket.
        const std::int32_t expected = c.code == NDX_IO_ERROR && c.mode == 'E' ? user_value : 31337;
        EXPECT_EQ(h.op_locator, expected);
        EXPECT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);
        EXPECT_EQ(ndx_close(&h), NDX_OK);
        EXPECT_EQ(ndx_handle_state(&h), 'C');
        EXPECT_EQ(le32<std::int32_t>(read_file(path), ndx::hdr::user_value), expected);
        if (expected != user_value) {  // back to the fixture's value for the next case
            ASSERT_EQ(ndx_open(&h, path.c_str(), 'E', 2, nullptr), NDX_OK);
            ASSERT_EQ(ndx_set_user_value(&h, user_value), NDX_OK);
            ASSERT_EQ(ndx_close(&h), NDX_OK);
        }
        EXPECT_TRUE(nobody_has_open(path));
    }
}

// Linux frees the descriptor even when close(2) reports an error. The handle
// is then closed and the failure reported with the system's reason; a second
// close touches nothing, not even a file opened since, which may have been
// given the same descriptor number.
TEST_F(Faults, FailedSystemCloseLeavesHandleClosed) {
    const std::string path = dir.file("a.ndx");
    const std::string other_path = dir.file("b.ndx");
    for (char mode : {'E', 'S'}) {
        SCOPED_TRACE(mode);
        faults.clear();
        copy_fixture("s03_two_level", path);
        copy_fixture("s02_one_leaf", other_path);
        NdxFile h, other;
        ASSERT_EQ(ndx_open(&h, path.c_str(), mode, 2, nullptr), NDX_OK);
        ASSERT_EQ(ndx_set_user_value(&h, 1111), NDX_OK);
        faults.fail_close(1);
        EXPECT_EQ(ndx_close(&h), NDX_NOT_FOUND);
        EXPECT_EQ(h.last_status, NDX_NOT_FOUND);
        EXPECT_EQ(ndx_system_error(&h), EIO);
        EXPECT_EQ(ndx_handle_state(&h), 'C');
        EXPECT_EQ(le32<std::int32_t>(read_file(path), ndx::hdr::user_value), 1111);  // written back before the close
        EXPECT_TRUE(nobody_has_open(path));

        ASSERT_EQ(ndx_open(&other, other_path.c_str(), 'E', 2, nullptr), NDX_OK);
        const Bytes other_before = read_file(other_path);
        EXPECT_EQ(ndx_close(&h), NDX_NOT_OPEN);
        EXPECT_EQ(read_file(other_path), other_before);
        EXPECT_EQ(ndx_close(&other), NDX_OK);
        EXPECT_NE(le32<std::int32_t>(read_file(other_path), ndx::hdr::user_value), 1111);
    }
}

// Close syncs what the handle wrote. A shared handle in write mode 0 has
// written each change of its own when its call ended, so when it wrote
// nothing since its last sync, its close writes the raised counter without a
// sync: listing a file costs no flush of the disk. In every other case the
// close syncs. The close's failed header write leaves the file as it was and
// the handle open, in each case.
TEST_F(Faults, CloseSyncsOnlyWhatTheHandleWrote) {
    struct Case { const char* what; char mode; int write_mode; bool change; bool syncs; };
    const Case cases[] = {
        {"shared, mode 0, reads only", 'S', 0, false, false},
        {"shared, mode 0, after a change", 'S', 0, true, true},
        {"shared, mode 1, reads only", 'S', 1, false, true},
        {"exclusive, mode 0, reads only", 'E', 0, false, true},
    };
    const std::string path = dir.file("a.ndx");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool failing : {false, true}) {
            copy_fixture("s03_two_level", path);
            faults.clear();
            NdxFile h;
            ASSERT_EQ(ndx_open(&h, path.c_str(), c.mode, 2, nullptr), NDX_OK);
            ASSERT_EQ(ndx_set_write_mode(&h, c.write_mode), NDX_OK);
            ASSERT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);
            if (c.change) {
                ASSERT_EQ(ndx_set_user_value(&h, 4242), NDX_OK);
            }
            const Bytes before = read_file(path);
            if (failing) {
                faults.fail_write(1, WriteFault::io_error);
                EXPECT_EQ(ndx_close(&h), NDX_IO_ERROR);
                EXPECT_EQ(ndx_handle_state(&h), 'O');
                EXPECT_EQ(read_file(path), before);
            }
            const int syncs = faults.syncs();
            ASSERT_EQ(ndx_close(&h), NDX_OK);
            // After the failure the close syncs the rollback's writes too.
            if (!failing) {
                EXPECT_EQ(faults.syncs() > syncs, c.syncs);
            }
            Bytes after = read_file(path);
            ASSERT_EQ(after.size(), before.size());
            // The change counter moved: what other processes see at once.
            EXPECT_EQ(le32<std::int32_t>(after, ndx::hdr::change_count),
                      le32<std::int32_t>(before, ndx::hdr::change_count) + 1);
            std::copy(before.begin(), before.begin() + 4, after.begin());
            EXPECT_EQ(after, before);  // the counter is all that changed
            EXPECT_FALSE(file_exists(path + "-journal"));
            EXPECT_TRUE(nobody_has_open(path));
        }
    }
}

// A sync that fails is reported: by flush, and by the end of every write
// bracket that syncs (write modes 1..4). In write mode 0 a write bracket does
// not sync at all; the close of a shared handle that changed the file still
// does. Every failed sync undoes its transaction: the user value stays, but
// where a shared handle's mode-0 change was committed without a sync.
TEST_F(Faults, FailedSyncIsReported) {
    const std::string path = dir.file("a.ndx");
    copy_fixture("s02_one_leaf", path);
    const std::int32_t user_value = le32<std::int32_t>(read_file(path), ndx::hdr::user_value);
    for (char mode : {'E', 'S'}) {
        for (int write_mode = 0; write_mode <= 4; ++write_mode) {
            SCOPED_TRACE(std::string(1, mode) + " write mode " + std::to_string(write_mode));
            faults.clear();
            NdxFile h;
            ASSERT_EQ(ndx_open(&h, path.c_str(), mode, 2, nullptr), NDX_OK);
            ASSERT_EQ(ndx_set_write_mode(&h, write_mode), NDX_OK);
            const bool syncs = write_mode != 0;
            const int before = faults.syncs();
            faults.fail_sync(1);
            EXPECT_EQ(ndx_set_user_value(&h, write_mode), syncs ? NDX_IO_ERROR : NDX_OK);
            EXPECT_EQ(ndx_next_serial(&h), NDX_OK);
            if (!syncs) {
                EXPECT_EQ(faults.syncs(), before);
            }
            if (mode == 'E') {
                faults.fail_sync(1);
                EXPECT_EQ(ndx_flush(&h), NDX_IO_ERROR);
            }
            EXPECT_EQ(ndx_flush(&h), NDX_OK);
            if (mode == 'S' && !syncs) {
                // The sync armed above is met by close, which can be repeated.
                EXPECT_EQ(ndx_close(&h), NDX_IO_ERROR);
                EXPECT_EQ(ndx_handle_state(&h), 'O');
            }
            EXPECT_EQ(ndx_close(&h), NDX_OK);
            EXPECT_EQ(le32<std::int32_t>(read_file(path), ndx::hdr::user_value), mode == 'S' && !syncs ? write_mode : user_value);
        }
    }
}

// ---- Commit by reopening ---------------------------------------------------------

// Adds records of 200 data bytes until the file has grown by `blocks` node
// blocks; false when an add fails or the file does not grow.
bool grow(NdxFile& h, int blocks, int& next) {
    const std::int32_t target = h.nodes_on_disk + blocks;
    unsigned char data[200];
    for (int tries = 0; tries < 400 && h.nodes_on_disk < target; ++tries, ++next) {
        std::memset(data, next & 0xFF, sizeof data);
        if (ndx_add(&h, 3, key_of(next, "K%05d").c_str(), next, data, sizeof data) != NDX_OK) return false;
    }
    return h.nodes_on_disk >= target;
}

// Every record that grow() added is in the file, in order, with its data.
void expect_records(const std::string& path, int count) {
    NdxFile h;
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'E', 1, nullptr), NDX_OK);
    unsigned char data[256];
    int16_t r = ndx_first(&h, 3, data, sizeof data);
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(r, NDX_OK) << i;
        EXPECT_EQ(key_of(h), key_of(i, "K%05d"));
        EXPECT_EQ(h.op_locator, i);
        EXPECT_EQ(h.op_data_total, 200);
        EXPECT_EQ(data[199], i & 0xFF);
        r = ndx_next(&h, 3, data, sizeof data);
    }
    EXPECT_EQ(r, NDX_NOT_FOUND);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
}

TEST_F(Faults, EmulatedCommitOfAnExclusiveHandle) {
    const std::string path = dir.file("c.ndx");
    NdxFile h;
    ASSERT_EQ(ndx_create(&h, path.c_str(), 'E', 1, nullptr), NDX_OK);
    ASSERT_EQ(h.write_mode, NDX_WRITE_THROUGH);
    faults.set_no_commit(true);
    const int opens = faults.opens();
    int added = 0;
    ASSERT_TRUE(grow(h, 3, added));
    EXPECT_GT(faults.opens(), opens);  // committed by closing and reopening
    EXPECT_EQ(ndx_handle_state(&h), 'O');
    EXPECT_EQ(h.file_grew, 0);
    EXPECT_EQ(reopen_mark(path), 0);
    // The header on disk already knows every block the file has.
    const Bytes disk = read_file(path);
    EXPECT_EQ(le32<std::int32_t>(disk, ndx::hdr::nodes_on_disk), h.nodes_on_disk);
    EXPECT_EQ(static_cast<std::int64_t>(disk.size()), 1024LL * (h.nodes_on_disk + 1));
    EXPECT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    expect_records(path, added);
}

TEST_F(Faults, EmulatedCommitOfASharedHandleKeepsItsLocks) {
    Watchdog watchdog(120);
    const std::string path = dir.file("c.ndx");
    NdxFile h, other;
    ASSERT_EQ(ndx_create(&h, path.c_str(), 'S', 1, nullptr), NDX_OK);
    ASSERT_EQ(ndx_open(&other, path.c_str(), 'S', 2, nullptr), NDX_OK);
    ASSERT_EQ(h.user_slot, 0);
    ASSERT_EQ(other.user_slot, 1);
    faults.set_no_commit(true);
    const int opens = faults.opens();
    int added = 0;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(grow(h, 1, added));
        EXPECT_EQ(h.update_lock_state, 'U');
        ASSERT_FALSE(byte_held(path, ndx::kUpdateLockByte));
        EXPECT_TRUE(byte_held(path, ndx::kSlotLockBase));
        EXPECT_EQ(ndx_user_slot_in_use(&other, 0), NDX_OK);
        EXPECT_EQ(reopen_mark(path), 0);
    }
    EXPECT_GT(faults.opens(), opens);  // committed by closing and reopening
    NdxFile third;
    ASSERT_EQ(ndx_open(&third, path.c_str(), 'S', 1, nullptr), NDX_OK);
    EXPECT_EQ(third.user_slot, 2);
    EXPECT_EQ(ndx_close(&third), NDX_OK);

    // The other opener sees everything, and its own changes go on working.
    unsigned char data[256];
    ASSERT_EQ(ndx_last(&other, 3, data, sizeof data), NDX_OK);
    EXPECT_EQ(key_of(other), key_of(added - 1, "K%05d"));
    ASSERT_TRUE(grow(other, 1, added));
    EXPECT_TRUE(byte_held(path, 350));
    ASSERT_EQ(ndx_close(&other), NDX_OK);
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    faults.clear();
    expect_records(path, added);
}

// The calls that matter to the commit, in the order they are made.
class RecordingPlatform : public FaultPlatform {
public:
    std::vector<std::string> log;
    std::vector<int> side;

    int open(const char* path, bool write, ndx::Share share) override {
        int h = FaultPlatform::open(path, write, share);
        log.push_back(h >= 0 ? "open" : "open refused");
        return h;
    }
    // The journal's own opens and closes are not part of the commit.
    int open_side(const char* path, bool create, bool* created) override {
        int h = FaultPlatform::open_side(path, create, created);
        if (h >= 0) side.push_back(h);
        return h;
    }
    bool close(int handle) override {
        auto it = std::find(side.begin(), side.end(), handle);
        if (it != side.end()) side.erase(it);
        else log.push_back("close");
        return FaultPlatform::close(handle);
    }
    ndx::IoResult write(int handle, const void* buffer, std::size_t n, std::int64_t offset) override {
        if (offset == ndx::kReopenMarkOffset && n == 2) {
            const auto* b = static_cast<const unsigned char*>(buffer);
            log.push_back(b[0] == 0 && b[1] == 0 ? "clear mark" : "set mark");
        }
        return FaultPlatform::write(handle, buffer, n, offset);
    }
    ndx::LockResult lock_byte(int handle, std::int64_t offset) override {
        ndx::LockResult r = FaultPlatform::lock_byte(handle, offset);
        log.push_back("lock " + std::to_string(offset) + (r == ndx::LockResult::granted ? "" : " refused"));
        return r;
    }
    ndx::LockResult wait_lock_byte(int handle, std::int64_t offset) override {
        ndx::LockResult r = FaultPlatform::wait_lock_byte(handle, offset);
        log.push_back("wait " + std::to_string(offset) + (r == ndx::LockResult::granted ? "" : " refused"));
        return r;
    }
    bool unlock_byte(int handle, std::int64_t offset) override {
        log.push_back("unlock " + std::to_string(offset));
        return FaultPlatform::unlock_byte(handle, offset);
    }
    bool unlock_bytes(int handle, std::int64_t offset, int n) override {
        log.push_back("unlock " + std::to_string(offset) + "-" + std::to_string(offset + n - 1));
        return FaultPlatform::unlock_bytes(handle, offset, n);
    }
};

// Between closing and reopening the file the committer holds no lock; the
// reopen mark keeps openers out. It is cleared only once the user slot and
// the update lock are back, so that no opener can take either in between.
TEST(EmulatedCommit, TakesItsLocksBackBeforeItClearsTheMark) {
    Watchdog watchdog(120);
    TempDir dir;
    const std::string path = dir.file("c.ndx");
    RecordingPlatform rec;
    ScopedPlatform use(&rec);
    NdxFile h, other;
    ASSERT_EQ(ndx_create(&h, path.c_str(), 'S', 1, nullptr), NDX_OK);
    ASSERT_EQ(ndx_open(&other, path.c_str(), 'S', 2, nullptr), NDX_OK);
    ASSERT_EQ(other.user_slot, 1);
    rec.set_no_commit(true);
    int added = 0;
    rec.log.clear();
    ASSERT_TRUE(grow(other, 1, added));
    // The update lock comes back as a writer takes it: the turnstile (770),
    // then the update lock byte.
    const std::vector<std::string> commit = {"set mark", "close",    "open",       "lock 350",
                                             "wait 770", "lock 769", "clear mark", "unlock 769-770"};
    auto at = std::search(rec.log.begin(), rec.log.end(), commit.begin(), commit.end());
    EXPECT_NE(at, rec.log.end()) << ::testing::PrintToString(rec.log);
    EXPECT_EQ(at + static_cast<std::ptrdiff_t>(commit.size()), rec.log.end());  // the last thing the add did
    EXPECT_EQ(other.update_lock_state, 'U');
    EXPECT_EQ(ndx_close(&other), NDX_OK);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
}

// A slot that cannot be taken back after the reopen fails the commit with
// -108; the add is undone, the mark is cleared all the same and the handle
// stays usable.
TEST(EmulatedCommit, SlotNotRegainedIsReported) {
    Watchdog watchdog(120);
    TempDir dir;
    const std::string path = dir.file("c.ndx");
    FaultPlatform faults;
    ScopedPlatform use(&faults);
    NdxFile h;
    ASSERT_EQ(ndx_create(&h, path.c_str(), 'S', 1, nullptr), NDX_OK);
    faults.set_no_commit(true);
    faults.refuse_lock(1, true);
    unsigned char data[200] = {};
    int16_t r = NDX_OK;
    std::int32_t blocks = h.nodes_on_disk;
    int failed_at = -1;
    for (int i = 0; i < 400 && r == NDX_OK; ++i) {
        blocks = h.nodes_on_disk;
        r = ndx_add(&h, 3, key_of(i, "K%05d").c_str(), i, data, sizeof data);
        failed_at = i;
    }
    EXPECT_EQ(r, NDX_RELOCK_FAILED);
    EXPECT_GT(failed_at, 0);
    EXPECT_EQ(h.nodes_on_disk, blocks);  // the add that grew the file is undone
    EXPECT_EQ(static_cast<long>(read_file(path).size()), 1024L * (blocks + 1));
    EXPECT_EQ(reopen_mark(path), 0);
    EXPECT_EQ(h.update_lock_state, 'U');
    EXPECT_FALSE(byte_held(path, ndx::kUpdateLockByte));
    faults.clear();
    EXPECT_EQ(ndx_get_user_value(&h), NDX_OK);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
}

}  // namespace
