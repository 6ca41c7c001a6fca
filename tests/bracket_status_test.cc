// A call of a shared handle whose access bracket cannot begin: every public
// operation gives the bracket's own status (the update lock's -102 only when
// the lock was refused, the header read's I/O code when the file could not be
// read), ndx_system_error tells the system's reason when there was one, and
// the file is left exactly as it was.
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

namespace {

const unsigned char kBeta[] = "BETA";
const unsigned char kNew[] = "NEWKEY";

int16_t count_none(NdxFile*, int16_t, void*, int16_t) { return 0; }

struct Op {
    const char* name;
    int16_t (*call)(NdxFile*);
};

// Every public operation that works on the file of an open handle.
const Op kOps[] = {
    {"find", [](NdxFile* h) { return ndx_find(h, 1, kBeta, 0, nullptr, 0); }},
    {"first", [](NdxFile* h) { return ndx_first(h, 1, nullptr, 0); }},
    {"last", [](NdxFile* h) { return ndx_last(h, 1, nullptr, 0); }},
    {"next", [](NdxFile* h) { return ndx_next(h, 1, nullptr, 0); }},
    {"prev", [](NdxFile* h) { return ndx_prev(h, 1, nullptr, 0); }},
    {"current", [](NdxFile* h) { return ndx_current(h, 1, nullptr, 0); }},
    {"scan", [](NdxFile* h) { return ndx_scan(h, 1, nullptr, 0, count_none); }},
    {"begin_hold", [](NdxFile* h) { return ndx_begin_hold(h); }},
    {"add", [](NdxFile* h) { return ndx_add(h, 1, kNew, 7, "d", 1); }},
    {"add_unique", [](NdxFile* h) { return ndx_add_unique(h, 1, kNew, 7, "d", 1); }},
    {"update", [](NdxFile* h) { return ndx_update(h, 1, kBeta, 0, "d", 1); }},
    {"write", [](NdxFile* h) { return ndx_write(h, 1, kNew, 7, "d", 1); }},
    {"rewrite", [](NdxFile* h) { return ndx_rewrite(h, 1, "d", 1); }},
    {"delete", [](NdxFile* h) { return ndx_delete(h, 1, kBeta, 0); }},
    {"delete_current", [](NdxFile* h) { return ndx_delete_current(h, 1); }},
    {"lock_current", [](NdxFile* h) { return ndx_lock_current(h, 2); }},
    {"test_current_lock", [](NdxFile* h) { return ndx_test_current_lock(h, 2); }},
    {"unlock_current", [](NdxFile* h) { return ndx_unlock_current(h, 1); }},
    {"next_serial", [](NdxFile* h) { return ndx_next_serial(h); }},
    {"set_serial", [](NdxFile* h) { return ndx_set_serial(h, 99); }},
    {"get_user_value", [](NdxFile* h) { return ndx_get_user_value(h); }},
    {"set_user_value", [](NdxFile* h) { return ndx_set_user_value(h, 99); }},
    {"read_user_area", [](NdxFile* h) {
         char area[64];
         return ndx_read_user_area(h, area, sizeof area);
     }},
    {"write_user_area", [](NdxFile* h) { return ndx_write_user_area(h, "area", 4); }},
    {"define_indexes", [](NdxFile* h) {
         const NdxIndexSpec defs[] = {{9, 1, nullptr}, {0, 0, nullptr}};
         return ndx_define_indexes(h, defs);
     }},
    {"set_key_type", [](NdxFile* h) { return ndx_set_key_type(h, 17, 1); }},
    {"assign_tree", [](NdxFile* h) { return ndx_assign_tree(h, 9, 9); }},
    {"drop_tree", [](NdxFile* h) { return ndx_drop_tree(h, 9); }},
    {"close", [](NdxFile* h) { return ndx_close(h); }},
};

enum class Fault { read_error, short_read, lock_refused };

struct Case {
    const char* name;
    Fault fault;
    int16_t status;        // what every operation returns
    int system_error;      // ndx_system_error after it
};

const Case kCases[] = {
    {"read fails", Fault::read_error, NDX_IO_ERROR, EIO},
    {"read comes short", Fault::short_read, NDX_IO_ERROR, 0},
    {"update lock refused", Fault::lock_refused, NDX_LOCK_BUSY, 0},
};

TEST(BracketStart, EveryOperationGivesTheBracketsStatus) {
    FaultPlatform faults;
    ScopedPlatform use(&faults);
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

            switch (c.fault) {
                case Fault::read_error: faults.fail_read(1, ReadFault::io_error, true); break;
                case Fault::short_read: faults.fail_read(1, ReadFault::short_read, true); break;
                case Fault::lock_refused: faults.refuse_wait(1, true); break;
            }
            const int16_t s = op.call(&h);
            faults.clear();

            EXPECT_EQ(s, c.status);
            EXPECT_EQ(ndx_system_error(&h), c.system_error);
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
