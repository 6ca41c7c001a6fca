// Holds of the update lock across calls (ndx_begin_hold / ndx_end_hold): one
// lock pair for a run of calls, other processes kept out while it lasts and let
// in after, another handle of this process refused rather than stuck, close
// ending it, and a change that fails inside a hold leaving nothing behind.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/fault_platform.h"
#include "ndx.h"
#include "test_util.h"

using namespace ndx::test;
using ndx::FaultPlatform;
using ndx::ScopedPlatform;
using ndx::WriteFault;

namespace {

const unsigned char kBeta[] = "BETA";
const unsigned char kNew[] = "NEWCODE";

bool update_lock_held(const std::string& path) {
    NdxUsers users{};
    return ndx_file_users(path.c_str(), &users) == NDX_OK && users.update_lock_held == 1;
}

// Each test works on a copy of a shipped file in a folder of its own.
class Hold : public ::testing::Test {
protected:
    // Copies the fixture to path and opens it shared through h.
    void open_copy(const char* fixture, NdxFile* h) {
        copy_fixture(fixture, path);
        ASSERT_EQ(ndx_open(h, path.c_str(), 'S', 2, nullptr), NDX_OK);
    }

    TempDir dir;
    const std::string path = dir.file("a.ndx");
};

// A hold costs one wait for the update lock whatever the calls inside it; each
// call still returns its own status; misuse gets its own codes and changes
// nothing.
TEST_F(Hold, RunsItsCallsUnderOneLockAndReportsEachCall) {
    FaultPlatform faults;
    ScopedPlatform use(&faults);
    NdxFile h;
    open_copy("s02_one_leaf", &h);

    EXPECT_EQ(ndx_end_hold(&h), NDX_NOT_LOCKED);
    EXPECT_FALSE(update_lock_held(path));
    const int before = faults.waits();
    ASSERT_EQ(ndx_begin_hold(&h), NDX_OK);
    EXPECT_TRUE(update_lock_held(path));
    EXPECT_EQ(ndx_begin_hold(&h), NDX_LOCKED_BY_ME);
    EXPECT_EQ(ndx_find(&h, 3, kBeta, 0, nullptr, 0), NDX_GREATER_KEY);
    EXPECT_EQ(key_of(h), "BETA40");
    EXPECT_EQ(ndx_find(&h, 99, kBeta, 0, nullptr, 0), NDX_BAD_INDEX);
    EXPECT_EQ(ndx_last_status(&h), NDX_BAD_INDEX);
    EXPECT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);
    EXPECT_EQ(ndx_next(&h, 3, nullptr, 0), NDX_OK);
    EXPECT_TRUE(update_lock_held(path));  // no call gave it back
    EXPECT_EQ(faults.waits(), before + 1);
    EXPECT_EQ(ndx_end_hold(&h), NDX_OK);
    EXPECT_FALSE(update_lock_held(path));
    EXPECT_EQ(ndx_end_hold(&h), NDX_NOT_LOCKED);

    // Without a hold every call waits for the lock itself.
    EXPECT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);
    EXPECT_EQ(ndx_next(&h, 3, nullptr, 0), NDX_OK);
    EXPECT_EQ(faults.waits(), before + 3);

    // A hold whose lock is refused holds nothing.
    faults.refuse_wait(1);
    EXPECT_EQ(ndx_begin_hold(&h), NDX_LOCK_BUSY);
    EXPECT_FALSE(update_lock_held(path));
    EXPECT_EQ(ndx_end_hold(&h), NDX_NOT_LOCKED);
    EXPECT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);
    EXPECT_FALSE(update_lock_held(path));

    // Close ends a hold and gives the lock back.
    ASSERT_EQ(ndx_begin_hold(&h), NDX_OK);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
    EXPECT_FALSE(update_lock_held(path));
    EXPECT_EQ(ndx_begin_hold(&h), NDX_NOT_OPEN);
    EXPECT_EQ(ndx_end_hold(&h), NDX_NOT_OPEN);

    // An exclusive handle has nothing to hold.
    NdxFile x;
    ASSERT_EQ(ndx_open_exclusive(&x, path.c_str()), NDX_OK);
    EXPECT_EQ(ndx_begin_hold(&x), NDX_OK);
    EXPECT_EQ(ndx_first(&x, 3, nullptr, 0), NDX_OK);
    EXPECT_EQ(ndx_end_hold(&x), NDX_OK);
    EXPECT_EQ(ndx_close(&x), NDX_OK);
}

// While one process holds, another one's change waits; the holder's own change
// inside the hold is written when its call ends; after the hold each sees the
// other's change.
TEST_F(Hold, KeepsOtherProcessesOutUntilItEnds) {
    Watchdog watchdog(120);
    NdxFile h;
    open_copy("s02_one_leaf", &h);

    Child child([&](Child& me) {
        NdxFile c;
        if (ndx_open(&c, path.c_str(), 'S', 2, nullptr) != 0) return 10;
        me.tell('r');
        if (me.hear() != 'g') return 11;
        if (ndx_add(&c, 3, kBeta, 77, nullptr, 0) != 0) return 12;  // waits for the hold
        me.tell('d');
        if (ndx_find(&c, 3, kNew, 1, nullptr, 0) != 0) return 13;  // the holder's record
        return ndx_close(&c) == 0 ? 0 : 14;
    });
    ASSERT_EQ(child.hear(), 'r');
    ASSERT_EQ(ndx_begin_hold(&h), NDX_OK);
    ASSERT_TRUE(child.tell('g'));
    EXPECT_EQ(child.hear(300), -1);  // the child's add cannot get in
    EXPECT_EQ(ndx_add(&h, 3, kNew, 1, nullptr, 0), NDX_OK);
    EXPECT_EQ(ndx_find(&h, 3, kBeta, 77, nullptr, 0), NDX_GREATER_KEY);  // not there yet
    EXPECT_EQ(child.hear(100), -1);
    EXPECT_EQ(ndx_end_hold(&h), NDX_OK);
    EXPECT_EQ(child.hear(), 'd');
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(ndx_find(&h, 3, kBeta, 77, nullptr, 0), NDX_OK);  // seen after the hold
    EXPECT_EQ(ndx_close(&h), NDX_OK);
}

// Another handle of this process cannot wait for a lock that only this thread
// could give back: it is refused at once, and let in after the hold.
TEST_F(Hold, AnotherHandleOfThisProcessIsRefusedNotStuck) {
    Watchdog watchdog(60);
    NdxFile a, b;
    open_copy("s02_one_leaf", &a);
    ASSERT_EQ(ndx_open(&b, path.c_str(), 'S', 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_begin_hold(&a), NDX_OK);
    EXPECT_EQ(ndx_find(&b, 3, kBeta, 0, nullptr, 0), NDX_LOCK_BUSY);
    EXPECT_EQ(ndx_add(&b, 3, kNew, 1, nullptr, 0), NDX_LOCK_BUSY);
    EXPECT_EQ(ndx_begin_hold(&b), NDX_LOCK_BUSY);
    EXPECT_EQ(ndx_first(&a, 3, nullptr, 0), NDX_OK);
    EXPECT_EQ(ndx_end_hold(&a), NDX_OK);
    EXPECT_EQ(ndx_find(&b, 3, kNew, 1, nullptr, 0), NDX_GREATER_KEY);  // the refused add changed nothing
    EXPECT_EQ(ndx_close(&b), NDX_OK);
    EXPECT_EQ(ndx_close(&a), NDX_OK);
}

// A change that fails in its middle inside a hold is undone whole: the file's
// bytes are those from before, the hold goes on, and another process then
// finds nothing of the change.
TEST_F(Hold, AChangeThatFailsInsideLeavesTheFileAsItWas) {
    Watchdog watchdog(120);
    FaultPlatform faults;
    ScopedPlatform use(&faults);
    NdxFile h;
    open_copy("s03_two_level", &h);
    ASSERT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);
    const std::vector<unsigned char> before = read_file(path);

    ASSERT_EQ(ndx_begin_hold(&h), NDX_OK);
    faults.fail_write(2, WriteFault::io_error);  // the header went out, the node does not
    std::vector<unsigned char> data(3000, 'd');  // spread over several nodes
    EXPECT_LT(ndx_add(&h, 3, kNew, 1, data.data(), static_cast<int>(data.size())), 0);
    faults.clear();
    EXPECT_EQ(read_file(path), before);
    EXPECT_TRUE(update_lock_held(path));
    EXPECT_EQ(ndx_find(&h, 3, kNew, 1, nullptr, 0), NDX_GREATER_KEY);
    EXPECT_EQ(ndx_end_hold(&h), NDX_OK);
    EXPECT_EQ(read_file(path), before);

    Child child([&](Child&) {
        NdxFile c;
        if (ndx_open(&c, path.c_str(), 'S', 2, nullptr) != 0) return 10;
        if (ndx_find(&c, 3, kNew, 1, nullptr, 0) != NDX_GREATER_KEY) return 11;
        return ndx_close(&c) == 0 ? 0 : 12;
    });
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
}

// The process's bound on waiting for the update lock (ndx_set_lock_wait):
// while another process holds it, an open, every call of an open shared handle
// and the path calls that read the file whole end with -102 and change
// nothing; a notice comes once in each wait; without a bound the wait goes on
// after the notice and succeeds once the lock is given back.
TEST_F(Hold, ABoundedWaitEndsBusyWithNothingDone) {
    Watchdog watchdog(120);
    NdxFile mine;
    open_copy("s02_one_leaf", &mine);
    Child child([&](Child& me) {
        NdxFile c;
        if (ndx_open(&c, path.c_str(), 'S', 2, nullptr) != 0 || ndx_begin_hold(&c) != 0) return 10;
        me.tell('h');
        if (me.hear() != 'r') return 11;
        return ndx_end_hold(&c) == 0 && ndx_close(&c) == 0 ? 0 : 12;
    });
    ASSERT_EQ(child.hear(), 'h');
    const std::vector<unsigned char> before = read_file(path);
    struct Notices {
        int count = 0;
        Child* child = nullptr;  // told to give the lock back at the notice
    } notices;
    const NdxWaitFn count = [](void* ctx) {
        auto* n = static_cast<Notices*>(ctx);
        ++n->count;
        if (n->child != nullptr) (void)n->child->tell('r');
    };
    NdxCheckCounts counts{};
    NdxFileStats stats;
    NdxFile other;
    ndx_set_lock_wait(0, 0, nullptr, nullptr);
    EXPECT_EQ(ndx_open(&other, path.c_str(), 'S', 2, nullptr), NDX_LOCK_BUSY);
    EXPECT_EQ(ndx_close(&other), NDX_NOT_OPEN);
    EXPECT_EQ(ndx_find(&mine, 3, kBeta, 0, nullptr, 0), NDX_LOCK_BUSY);
    EXPECT_EQ(ndx_add(&mine, 3, kNew, 1, nullptr, 0), NDX_LOCK_BUSY);
    EXPECT_EQ(ndx_check_file(path.c_str(), nullptr, nullptr, nullptr, &counts), NDX_LOCK_BUSY);
    EXPECT_EQ(ndx_file_stats(path.c_str(), &stats), NDX_LOCK_BUSY);
    ndx_set_lock_wait(60, 10, count, &notices);
    EXPECT_EQ(ndx_begin_hold(&mine), NDX_LOCK_BUSY);
    EXPECT_EQ(ndx_salvage_file(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), NDX_LOCK_BUSY);
    EXPECT_EQ(notices.count, 2);
    EXPECT_EQ(read_file(path), before);

    notices.child = &child;
    ndx_set_lock_wait(-1, 10, count, &notices);
    EXPECT_EQ(ndx_check_file(path.c_str(), nullptr, nullptr, nullptr, &counts), NDX_OK);
    EXPECT_EQ(notices.count, 3);
    EXPECT_EQ(counts.problems, 0);
    EXPECT_EQ(child.wait(), 0);
    ndx_set_lock_wait(-1, 0, nullptr, nullptr);
    EXPECT_EQ(ndx_find(&mine, 3, kNew, 1, nullptr, 0), NDX_GREATER_KEY);  // the refused add changed nothing
    EXPECT_EQ(ndx_close(&mine), NDX_OK);
}

}  // namespace
