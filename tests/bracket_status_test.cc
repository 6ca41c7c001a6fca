// A call of a shared handle whose access bracket cannot begin, or whose change
// cannot be written: every public operation gives the bracket's own status
// (the update lock's -102 only when the lock was refused, the header read's
// I/O code when the file could not be read), a changing one the status of the
// write that failed (in the file or in its journal), ndx_system_error tells
// the system's reason when there was one, and the file is left exactly as it
// was.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ndx.h"
#include "io/fault_platform.h"
#include "test_util.h"

using namespace ndx::test;
using ndx::FaultPlatform;
using ndx::ReadFault;
using ndx::ScopedPlatform;
using ndx::WriteFault;

namespace {

const unsigned char kBeta[] = "BETA";
const unsigned char kNew[] = "NEWKEY";

int16_t count_none(NdxFile*, int16_t, void*, int16_t) { return 0; }

// What an operation writes on the setup below when nothing fails.
enum class Writes {
    nothing,
    lock_release,  // only the release of the lock on the cursor's record
    change,        // its change, or (a write bracket) the raised change counter
};

struct Op {
    const char* name;
    int16_t (*call)(NdxFile*);
    Writes writes = Writes::nothing;
};

// Every public operation that works on the file of an open handle.
const Op kOps[] = {
    {"find", [](NdxFile* h) { return ndx_find(h, 1, kBeta, 0, nullptr, 0); }, Writes::lock_release},
    {"first", [](NdxFile* h) { return ndx_first(h, 1, nullptr, 0); }, Writes::lock_release},
    {"last", [](NdxFile* h) { return ndx_last(h, 1, nullptr, 0); }, Writes::lock_release},
    {"next", [](NdxFile* h) { return ndx_next(h, 1, nullptr, 0); }, Writes::lock_release},
    {"prev", [](NdxFile* h) { return ndx_prev(h, 1, nullptr, 0); }, Writes::lock_release},
    {"current", [](NdxFile* h) { return ndx_current(h, 1, nullptr, 0); }},
    {"scan", [](NdxFile* h) { return ndx_scan(h, 1, nullptr, 0, count_none); }, Writes::lock_release},
    {"begin_hold", [](NdxFile* h) { return ndx_begin_hold(h); }},
    {"add", [](NdxFile* h) { return ndx_add(h, 1, kNew, 7, "d", 1); }, Writes::change},
    {"add_unique", [](NdxFile* h) { return ndx_add_unique(h, 1, kNew, 7, "d", 1); }, Writes::change},
    {"update", [](NdxFile* h) { return ndx_update(h, 1, kBeta, 0, "d", 1); }, Writes::change},
    {"write", [](NdxFile* h) { return ndx_write(h, 1, kNew, 7, "d", 1); }, Writes::change},
    {"rewrite", [](NdxFile* h) { return ndx_rewrite(h, 1, "d", 1); }, Writes::change},
    {"delete", [](NdxFile* h) { return ndx_delete(h, 1, kBeta, 0); }, Writes::change},
    {"delete_current", [](NdxFile* h) { return ndx_delete_current(h, 1); }, Writes::change},
    {"lock_current", [](NdxFile* h) { return ndx_lock_current(h, 2); }, Writes::change},
    {"test_current_lock", [](NdxFile* h) { return ndx_test_current_lock(h, 2); }, Writes::change},
    {"unlock_current", [](NdxFile* h) { return ndx_unlock_current(h, 1); }, Writes::change},
    {"next_serial", [](NdxFile* h) { return ndx_next_serial(h); }, Writes::change},
    {"set_serial", [](NdxFile* h) { return ndx_set_serial(h, 99); }, Writes::change},
    {"get_user_value", [](NdxFile* h) { return ndx_get_user_value(h); }},
    {"set_user_value", [](NdxFile* h) { return ndx_set_user_value(h, 99); }, Writes::change},
    {"read_user_area", [](NdxFile* h) {
         char area[64];
         return ndx_read_user_area(h, area, sizeof area);
     }},
    {"write_user_area", [](NdxFile* h) { return ndx_write_user_area(h, "area", 4); }, Writes::change},
    {"define_indexes", [](NdxFile* h) {
         const NdxIndexSpec defs[] = {{9, 1, nullptr}, {0, 0, nullptr}};
         return ndx_define_indexes(h, defs);
     }, Writes::change},
    {"set_key_type", [](NdxFile* h) { return ndx_set_key_type(h, 17, 1); }, Writes::change},
    {"assign_tree", [](NdxFile* h) { return ndx_assign_tree(h, 9, 9); }, Writes::change},
    {"drop_tree", [](NdxFile* h) { return ndx_drop_tree(h, 9); }, Writes::change},
    {"close", [](NdxFile* h) { return ndx_close(h); }, Writes::change},
};

enum class Fault {
    // Every call of the kind fails, from the operation's first on: its bracket
    // cannot begin.
    read_error, short_read, lock_refused,
    // The first call of the kind fails: the operation's change cannot be
    // written (the file, its journal beside it).
    write_error, no_space, short_write, sync_error, journal_open, journal_write, journal_sync,
};

struct Case {
    const char* name;
    Fault fault;
    int16_t status;        // what every operation returns (a changing one only
                           // for a fault in writing; the others succeed)
    int system_error;      // ndx_system_error after it
};

const Case kCases[] = {
    {"read fails", Fault::read_error, NDX_IO_ERROR, EIO},
    {"read comes short", Fault::short_read, NDX_IO_ERROR, 0},
    {"update lock refused", Fault::lock_refused, NDX_LOCK_BUSY, 0},
    {"write fails", Fault::write_error, NDX_IO_ERROR, EIO},
    {"no space", Fault::no_space, NDX_DISK_FULL, ENOSPC},
    {"write comes short", Fault::short_write, NDX_DISK_FULL, 0},
    {"sync fails", Fault::sync_error, NDX_IO_ERROR, EIO},
    {"journal cannot be opened", Fault::journal_open, NDX_IO_ERROR, EIO},
    {"journal write fails", Fault::journal_write, NDX_IO_ERROR, EIO},
    {"journal sync fails", Fault::journal_sync, NDX_IO_ERROR, EIO},
};

bool in_writing(Fault f) { return f != Fault::read_error && f != Fault::short_read && f != Fault::lock_refused; }

TEST(BracketStart, EveryOperationGivesTheBracketsStatus) {
    FaultPlatform faults;
    for (const Case& c : kCases) {
        for (const Op& op : kOps) {
            SCOPED_TRACE(std::string(c.name) + ": " + op.name);
            TempDir dir;
            const std::string path = dir.file("a.ndx");
            NdxFile h;
            ASSERT_EQ(ndx_create(&h, path.c_str(), 'S', 1, nullptr), NDX_OK);
            ASSERT_EQ(ndx_add(&h, 1, kBeta, 0, "b", 1), NDX_OK);
            ASSERT_EQ(ndx_add(&h, 2, kBeta, 0, "b", 1), NDX_OK);
            ASSERT_EQ(ndx_close(&h), NDX_OK);
            ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);
            // A record under the cursors, the one of index 1 locked by this
            // handle, so that the calls that need one reach their bracket.
            ASSERT_EQ(ndx_find(&h, 2, kBeta, 0, nullptr, 0), NDX_OK);
            ASSERT_EQ(ndx_find(&h, 1, kBeta, 0, nullptr, 0), NDX_OK);
            ASSERT_EQ(ndx_lock_current(&h, 1), NDX_OK);
            ASSERT_EQ(h.entry_lock_state[0], 'L');
            ASSERT_EQ(ndx_test_current_lock(&h, 1), NDX_LOCKED_BY_ME);
            ASSERT_EQ(ndx_system_error(&h), 0);
            const std::vector<unsigned char> before = read_file(path);

            int16_t s = 0;
            {
                // Only the operation runs on the faulty platform: the journal
                // that the setup kept open is opened again through it.
                ScopedPlatform use(&faults);
                switch (c.fault) {
                    case Fault::read_error: faults.fail_read(1, ReadFault::io_error, true); break;
                    case Fault::short_read: faults.fail_read(1, ReadFault::short_read, true); break;
                    case Fault::lock_refused: faults.refuse_wait(1, true); break;
                    case Fault::write_error: faults.fail_write(1, WriteFault::io_error); break;
                    case Fault::no_space: faults.fail_write(1, WriteFault::no_space); break;
                    case Fault::short_write: faults.fail_write(1, WriteFault::short_write); break;
                    case Fault::sync_error: faults.fail_sync(1); break;
                    case Fault::journal_open: faults.fail_side_open(1); break;
                    case Fault::journal_write: faults.fail_side_write(1); break;
                    case Fault::journal_sync: faults.fail_side_sync(1); break;
                }
                s = op.call(&h);
                faults.clear();
            }
            if (!in_writing(c.fault) || op.writes != Writes::nothing) {
                // A failed close keeps the handle open and tells the write's
                // own status in io_status.
                const bool close = std::string(op.name) == "close" && in_writing(c.fault);
                EXPECT_EQ(s, close ? NDX_IO_ERROR : c.status);
                if (close) {
                    EXPECT_EQ(h.io_status, c.status);
                }
            } else {
                EXPECT_EQ(s, NDX_OK);
            }
            if (op.writes == Writes::lock_release) {
                // A search or step whose release of the record's lock failed
                // gives that failure and moves nothing: the lock is kept.
                EXPECT_EQ(h.entry_lock_state[0], 'L');
            }
            EXPECT_EQ(ndx_system_error(&h), op.writes == Writes::nothing && in_writing(c.fault) ? 0 : c.system_error);
            EXPECT_EQ(read_file(path), before);
            // The handle is still open and works once the fault is gone.
            EXPECT_EQ(ndx_handle_state(&h), 'O');
            EXPECT_EQ(ndx_find(&h, 1, kBeta, 0, nullptr, 0), NDX_OK);
            EXPECT_EQ(ndx_close(&h), NDX_OK);
        }
    }
}

// A reader that finds the journal of a writer that died, and can neither
// roll it back nor read it, gets -40 from every call, its close included (the
// handle stays open), and reads nothing of the half-changed file; once a
// writer rolled the file back it reads the whole records again and closes.
TEST(BracketStart, ReaderMeetingAJournalItCannotRollBackGetsUpdatePending) {
    TempDir dir;
    const std::string path = dir.file("r.ndx");
    const std::string journal = path + "-journal";
    NdxFile h;
    ASSERT_EQ(ndx_create(&h, path.c_str(), 'S', 1, nullptr), NDX_OK);
    const std::vector<unsigned char> d(500, 'd');
    for (int i = 0; i < 20; ++i) ASSERT_EQ(ndx_add(&h, 1, ("a" + std::to_string(i)).c_str(), 0, d.data(), 500), NDX_OK);
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    const std::vector<unsigned char> whole = read_file(path);
    // The file half changed while the journal is hot.
    std::vector<unsigned char> half, hot;
    ASSERT_NO_FATAL_FAILURE(cut_short_change(
        path,
        [](NdxFile& w) {
            for (int i = 0; i < 20; ++i) ASSERT_EQ(ndx_delete(&w, 1, ("a" + std::to_string(i)).c_str(), 0), NDX_OK);
        },
        &half, &hot));
    ASSERT_NE(half, whole);
    write_file(path, whole);
    // Later changes raise the counter past the half-changed file's, as the
    // writer's own start would have done.
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_set_user_value(&h, 1), NDX_OK);
    ASSERT_EQ(ndx_set_user_value(&h, 2), NDX_OK);
    ASSERT_EQ(ndx_close(&h), NDX_OK);

    NdxFile reader;
    ASSERT_EQ(ndx_open(&reader, path.c_str(), 'S', 1, nullptr), NDX_OK);
    ASSERT_EQ(ndx_find(&reader, 1, "a5", 0, nullptr, 0), NDX_OK);
    // The writer dies in its change.
    write_file(path, half);
    write_file(journal, hot);
    {
        FaultPlatform faults;
        ScopedPlatform use(&faults);
        faults.fail_side_open(1, true);  // neither the journal nor the file for writing
        EXPECT_EQ(ndx_find(&reader, 1, "a5", 0, nullptr, 0), NDX_UPDATE_PENDING);
        EXPECT_EQ(ndx_first(&reader, 1, nullptr, 0), NDX_UPDATE_PENDING);
        EXPECT_EQ(ndx_get_user_value(&reader), NDX_UPDATE_PENDING);
        EXPECT_EQ(ndx_begin_hold(&reader), NDX_UPDATE_PENDING);
        EXPECT_EQ(ndx_close(&reader), NDX_UPDATE_PENDING);
        EXPECT_EQ(ndx_handle_state(&reader), 'O');
        EXPECT_EQ(read_file(path), half);
        EXPECT_EQ(read_file(journal), hot);
    }
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);  // rolls back
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    EXPECT_EQ(ndx_find(&reader, 1, "a5", 0, nullptr, 0), NDX_OK);
    EXPECT_EQ(ndx_close(&reader), NDX_OK);
}

}  // namespace
