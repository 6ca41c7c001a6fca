// Several openers of one file: the update lock that serialises their work, the
// change counter through which they see each other's changes, the sharing
// modes, and the 210 user slots. Where processes matter the test forks; every
// child opens the file itself after the fork.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ndx.h"
#include "node/format.h"
#include "test_util.h"

using namespace ndx::test;

namespace {

const unsigned char kBeta[] = "BETA";

// The child that a scan callback talks to.
Child* g_child = nullptr;

// Scan callback: says 'i', holds the bracket a moment, says 'o', stops.
int16_t hold_once(NdxFile*, int16_t, void*, int16_t) {
    g_child->tell('i');
    usleep(300 * 1000);
    g_child->tell('o');
    return 0;
}

// Scan callback: says 'i' and ends the process inside the bracket.
int16_t die_inside(NdxFile*, int16_t, void*, int16_t) {
    g_child->tell('i');
    _exit(0);
}

// ---- Update lock ------------------------------------------------------------------

// While a child is inside a read bracket the parent's change waits for it; the
// child says 'o' before it leaves, so the parent, let in only afterwards, must
// find the 'o' already there.
TEST(UpdateLock, KeepsAWriterOutOfAReadersBracket) {
    Watchdog watchdog(120);
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    copy_fixture("s02_one_leaf", path);
    NdxFile h;
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);

    Child child([&](Child& me) {
        NdxFile c;
        if (ndx_open(&c, path.c_str(), 'S', 2, nullptr) != 0) return 10;
        if (ndx_first(&c, 3, nullptr, 0) != 0) return 11;
        g_child = &me;
        if (ndx_scan(&c, 3, nullptr, 0, hold_once) != 0) return 12;
        return ndx_close(&c) == 0 ? 0 : 13;
    });
    ASSERT_EQ(child.hear(), 'i');
    EXPECT_EQ(ndx_add(&h, 3, kBeta, 0, nullptr, 0), NDX_OK);
    EXPECT_EQ(child.hear(0), 'o');
    unsigned char data[64];
    EXPECT_EQ(ndx_find(&h, 3, kBeta, 0, data, sizeof data), NDX_OK);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
}

// A process that dies inside a bracket takes its update lock and its user
// slot with it.
TEST(UpdateLock, DiesWithItsHolder) {
    Watchdog watchdog(120);
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    copy_fixture("s03_two_level", path);
    NdxFile h;
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);
    ASSERT_EQ(h.user_slot, 0);

    Child child([&](Child& me) {
        NdxFile c;
        if (ndx_open(&c, path.c_str(), 'S', 2, nullptr) != 0 || c.user_slot != 1) return 10;
        if (ndx_first(&c, 3, nullptr, 0) != 0) return 11;
        g_child = &me;
        (void)ndx_scan(&c, 3, nullptr, 0, die_inside);
        return 12;
    });
    ASSERT_EQ(child.hear(), 'i');
    EXPECT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(ndx_user_slot_in_use(&h, 1), NDX_NOT_FOUND);
    NdxFile next;
    ASSERT_EQ(ndx_open(&next, path.c_str(), 'S', 2, nullptr), NDX_OK);
    EXPECT_EQ(next.user_slot, 1);
    EXPECT_EQ(ndx_close(&next), NDX_OK);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
}

// ---- Seeing the other's changes -------------------------------------------------

// Both processes in the given write mode. In mode 0 nothing is synced, and a
// change is still seen by the other process as soon as its call returned.
void each_process_sees_the_others_changes(int write_mode) {
    Watchdog watchdog(120);
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    copy_fixture("s02_one_leaf", path);
    NdxFile h;
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_set_write_mode(&h, write_mode), NDX_OK);
    unsigned char data[64];
    ASSERT_EQ(ndx_first(&h, 3, data, sizeof data), NDX_OK);
    ASSERT_EQ(key_of(h), "ALFA3-CV");

    const unsigned char added[] = "ALFA3-CW";   // between the parent's current and next
    const unsigned char theirs[] = "ALFA3-CX";  // added by the parent afterwards
    Child child([&](Child& me) {
        NdxFile c;
        if (ndx_open(&c, path.c_str(), 'S', 2, nullptr) != 0) return 10;
        if (ndx_set_write_mode(&c, write_mode) != 0) return 10;
        // Serial numbers alternate between the two processes.
        for (int i = 0; i < 3; ++i) {
            if (me.hear() != 'n') return 11;
            if (ndx_next_serial(&c) != 0) return 12;
            me.tell(static_cast<char>(c.op_locator & 0x7F));
        }
        if (ndx_set_user_value(&c, 4711) != 0) return 13;
        if (ndx_write_user_area(&c, "from the child", 14) != 0) return 14;
        if (ndx_add(&c, 3, added, 5, "xyz", 3) != 0) return 15;
        me.tell('d');
        if (me.hear() != 'p') return 16;
        unsigned char buffer[16];
        if (ndx_next(&c, 3, buffer, sizeof buffer) != 0) return 17;
        if (std::strcmp(reinterpret_cast<const char*>(c.current_key), "ALFA3-CX") != 0) return 18;
        if (c.op_locator != 6 || c.op_data_len != 2 || std::memcmp(buffer, "pq", 2) != 0) return 19;
        if (ndx_get_user_value(&c) != 0 || c.op_locator != -1) return 20;
        return ndx_close(&c) == 0 ? 0 : 21;
    });

    std::int32_t previous = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ndx_next_serial(&h), NDX_OK);
        if (i > 0) {
            EXPECT_EQ(h.op_locator, previous + 2);
        }
        ASSERT_TRUE(child.tell('n'));
        EXPECT_EQ(child.hear(), (h.op_locator + 1) & 0x7F);
        previous = h.op_locator;
    }
    ASSERT_EQ(child.hear(), 'd');
    ASSERT_EQ(ndx_next_serial(&h), NDX_OK);
    EXPECT_EQ(h.op_locator, previous + 2);
    ASSERT_EQ(ndx_get_user_value(&h), NDX_OK);
    EXPECT_EQ(h.op_locator, 4711);
    char area[100];
    ASSERT_EQ(ndx_read_user_area(&h, area, sizeof area), NDX_OK);
    EXPECT_EQ(std::string(area, static_cast<std::size_t>(h.op_data_total)), "from the child");

    // The cursor is found again by its key: the next record is the child's.
    ASSERT_EQ(ndx_next(&h, 3, data, sizeof data), NDX_OK);
    EXPECT_EQ(key_of(h), "ALFA3-CW");
    EXPECT_EQ(h.op_locator, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(h.op_data_len)), "xyz");
    ASSERT_EQ(ndx_next(&h, 3, data, sizeof data), NDX_OK);
    EXPECT_EQ(key_of(h), "ALFAV22DR");

    ASSERT_EQ(ndx_add(&h, 3, theirs, 6, "pq", 2), NDX_OK);
    ASSERT_EQ(ndx_set_user_value(&h, -1), NDX_OK);
    ASSERT_TRUE(child.tell('p'));
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
}

TEST(ChangeCounter, EachProcessSeesTheOthersChanges) { each_process_sees_the_others_changes(1); }

TEST(ChangeCounter, EachProcessSeesTheOthersChangesWithoutSync) { each_process_sees_the_others_changes(0); }

// An opener waiting for a reopen mark to clear lets the update lock go between
// its looks, so that the committer can take the lock back (here: another
// process changes the header) before it clears the mark.
TEST(ReopenMark, WaitingOpenerLetsTheUpdateLockGo) {
    Watchdog watchdog(120);
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    copy_fixture("s02_one_leaf", path);
    NdxFile h;
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);
    patch_file(path, ndx::kReopenMarkOffset, {0xBD, 0x33});

    Child child([&](Child& me) {
        me.tell('w');
        NdxFile c;
        if (ndx_open(&c, path.c_str(), 'S', 2, nullptr) != 0) return 10;
        // The header as open read it: after the parent's change.
        const int seen = c.user_value == 4242 ? 0 : 11;
        return ndx_close(&c) == 0 ? seen : 12;
    });
    ASSERT_EQ(child.hear(), 'w');
    usleep(100 * 1000);  // gives the child time to start waiting; not relied on
    ASSERT_EQ(ndx_set_user_value(&h, 4242), NDX_OK);
    patch_file(path, ndx::kReopenMarkOffset, {0, 0});
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
}

// ---- Sharing modes ------------------------------------------------------------------

struct Opener {
    char mode;
    int access;
};

struct ShareCase {
    Opener holder, opener;
    int16_t result;
};

std::string name_of(Opener o) { return std::string(1, o.mode) + std::to_string(o.access); }

TEST(SharingModes, WhoIsLetInBesideWhom) {
    Watchdog watchdog(120);
    const ShareCase cases[] = {
        // Exclusive keeps everybody out.
        {{'E', 2}, {'S', 2}, NDX_NOT_FOUND}, {{'E', 2}, {'S', 1}, NDX_NOT_FOUND},
        {{'E', 2}, {'D', 1}, NDX_NOT_FOUND}, {{'E', 1}, {'E', 1}, NDX_NOT_FOUND},
        // No other writers: readers may come in.
        {{'D', 2}, {'S', 1}, NDX_OK},        {{'D', 2}, {'S', 2}, NDX_NOT_FOUND},
        {{'D', 2}, {'D', 1}, NDX_NOT_FOUND}, {{'D', 2}, {'E', 1}, NDX_NOT_FOUND},
        {{'D', 1}, {'D', 1}, NDX_OK},        {{'D', 1}, {'S', 2}, NDX_NOT_FOUND},
        // Shared: anybody who denies nothing the holder does.
        {{'S', 2}, {'S', 2}, NDX_OK},        {{'S', 2}, {'S', 1}, NDX_OK},
        {{'S', 2}, {'D', 2}, NDX_NOT_FOUND}, {{'S', 2}, {'E', 2}, NDX_NOT_FOUND},
        {{'S', 1}, {'D', 2}, NDX_OK},        {{'S', 1}, {'E', 1}, NDX_NOT_FOUND},
    };
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    copy_fixture("s02_one_leaf", path);
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(name_of(c.holder) + " holds, " + name_of(c.opener) + " opens");
        NdxFile holder, other;
        ASSERT_EQ(ndx_open(&holder, path.c_str(), c.holder.mode, c.holder.access, nullptr), NDX_OK);
        EXPECT_EQ(ndx_open(&other, path.c_str(), c.opener.mode, c.opener.access, nullptr), c.result);
        if (c.result == NDX_OK) {
            EXPECT_EQ(other.open_mode, c.opener.mode);
            EXPECT_EQ(ndx_first(&other, 3, nullptr, 0), NDX_OK);
            EXPECT_EQ(ndx_close(&other), NDX_OK);
        } else {
            EXPECT_EQ(ndx_handle_state(&other), 'C');
            EXPECT_EQ(other.last_status, c.result);
        }
        EXPECT_EQ(ndx_first(&holder, 3, nullptr, 0), NDX_OK);
        EXPECT_EQ(ndx_close(&holder), NDX_OK);
    }
}

TEST(SharingModes, AcrossProcesses) {
    Watchdog watchdog(120);
    struct Case { Opener holder; Opener opener; int16_t result; };
    for (Case c : {Case{{'E', 2}, {'S', 2}, NDX_NOT_FOUND}, Case{{'E', 1}, {'S', 1}, NDX_NOT_FOUND},
                   Case{{'D', 2}, {'S', 1}, NDX_OK}, Case{{'D', 2}, {'S', 2}, NDX_NOT_FOUND}}) {
        SCOPED_TRACE(name_of(c.holder) + " holds, " + name_of(c.opener) + " opens");
        TempDir dir;
        const std::string path = dir.file("a.ndx");
        copy_fixture("s02_one_leaf", path);
        Child child([&](Child& me) {
            NdxFile held;
            if (ndx_open(&held, path.c_str(), c.holder.mode, c.holder.access, nullptr) != 0) return 10;
            me.tell('r');
            if (me.hear() != 'x') return 11;
            return ndx_close(&held) == 0 ? 0 : 12;
        });
        ASSERT_EQ(child.hear(), 'r');
        NdxFile h;
        EXPECT_EQ(ndx_open(&h, path.c_str(), c.opener.mode, c.opener.access, nullptr), c.result);
        if (c.result == NDX_OK) {
            EXPECT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);
            EXPECT_EQ(ndx_close(&h), NDX_OK);
        }
        ASSERT_TRUE(child.tell('x'));
        EXPECT_EQ(child.wait(), 0);
        // Once the holder has gone, anybody may open.
        ASSERT_EQ(ndx_open(&h, path.c_str(), 'E', 2, nullptr), NDX_OK);
        EXPECT_EQ(ndx_close(&h), NDX_OK);
    }
}

// ---- User slots -------------------------------------------------------------------

TEST(UserSlots, TwoHundredTenOpenersAndTheLowestFreeSlotFirst) {
    Watchdog watchdog(120);
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    copy_fixture("s02_one_leaf", path);
    std::vector<NdxFile> h(NDX_USER_SLOTS + 1);  // never resized: handles must not move
    for (int i = 0; i < NDX_USER_SLOTS; ++i) {
        ASSERT_EQ(ndx_open(&h[i], path.c_str(), i % 2 ? 'S' : 'D', 1, nullptr), NDX_OK) << i;
        ASSERT_EQ(h[i].user_slot, i);
    }
    NdxFile& extra = h[NDX_USER_SLOTS];
    EXPECT_EQ(ndx_open(&extra, path.c_str(), 'S', 1, nullptr), NDX_NO_USER_SLOT);
    EXPECT_EQ(ndx_handle_state(&extra), 'C');
    EXPECT_EQ(extra.last_status, NDX_NO_USER_SLOT);

    EXPECT_EQ(ndx_user_slot_in_use(&h[7], 7), NDX_OK);    // its own
    EXPECT_EQ(ndx_user_slot_in_use(&h[7], 209), NDX_OK);  // another opener's
    EXPECT_EQ(ndx_user_slot_in_use(&h[7], 210), NDX_BAD_INDEX);
    EXPECT_EQ(ndx_user_slot_in_use(&h[7], -1), NDX_BAD_INDEX);

    ASSERT_EQ(ndx_close(&h[0]), NDX_OK);
    ASSERT_EQ(ndx_close(&h[4]), NDX_OK);
    ASSERT_EQ(ndx_close(&h[100]), NDX_OK);
    EXPECT_EQ(ndx_user_slot_in_use(&h[7], 0), NDX_NOT_FOUND);
    EXPECT_EQ(ndx_user_slot_in_use(&h[7], 7), NDX_OK);  // testing a slot keeps it
    for (int expected : {0, 4, 100}) {
        ASSERT_EQ(ndx_open(&extra, path.c_str(), 'S', 1, nullptr), NDX_OK);
        EXPECT_EQ(extra.user_slot, expected);
        ASSERT_EQ(ndx_close(&extra), NDX_OK);
        ASSERT_EQ(ndx_open(&h[expected], path.c_str(), 'S', 1, nullptr), NDX_OK);
        EXPECT_EQ(h[expected].user_slot, expected);
    }
    EXPECT_EQ(ndx_open(&extra, path.c_str(), 'S', 1, nullptr), NDX_NO_USER_SLOT);
    for (int i = 0; i < NDX_USER_SLOTS; ++i) ASSERT_EQ(ndx_close(&h[i]), NDX_OK) << i;
    EXPECT_EQ(ndx_user_slot_in_use(&h[0], 0), NDX_NOT_OPEN);
}

TEST(UserSlots, SharedBetweenProcesses) {
    Watchdog watchdog(120);
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    copy_fixture("s02_one_leaf", path);
    constexpr int kChildren = 100;
    Child child([&](Child& me) {
        auto c = std::make_unique<NdxFile[]>(kChildren);
        for (int i = 0; i < kChildren; ++i) {
            if (ndx_open(&c[i], path.c_str(), 'S', 2, nullptr) != 0 || c[i].user_slot != i) return 10;
        }
        me.tell('r');
        if (me.hear() != 'c') return 11;
        if (ndx_close(&c[50]) != 0) return 12;
        me.tell('c');
        if (me.hear() != 'x') return 13;
        _exit(0);  // dies with 99 slots held
    });
    ASSERT_EQ(child.hear(), 'r');
    std::vector<NdxFile> h(NDX_USER_SLOTS - kChildren + 1);
    for (int i = 0; i < NDX_USER_SLOTS - kChildren; ++i) {
        ASSERT_EQ(ndx_open(&h[i], path.c_str(), 'S', 2, nullptr), NDX_OK) << i;
        ASSERT_EQ(h[i].user_slot, kChildren + i);
    }
    NdxFile& extra = h.back();
    EXPECT_EQ(ndx_open(&extra, path.c_str(), 'S', 2, nullptr), NDX_NO_USER_SLOT);
    EXPECT_EQ(ndx_user_slot_in_use(&h[0], 0), NDX_OK);
    ASSERT_TRUE(child.tell('c'));
    ASSERT_EQ(child.hear(), 'c');
    ASSERT_EQ(ndx_open(&extra, path.c_str(), 'S', 2, nullptr), NDX_OK);
    EXPECT_EQ(extra.user_slot, 50);
    ASSERT_EQ(ndx_close(&extra), NDX_OK);
    ASSERT_TRUE(child.tell('x'));
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(ndx_user_slot_in_use(&h[0], 0), NDX_NOT_FOUND);
    ASSERT_EQ(ndx_open(&extra, path.c_str(), 'S', 2, nullptr), NDX_OK);
    EXPECT_EQ(extra.user_slot, 0);
    ASSERT_EQ(ndx_close(&extra), NDX_OK);
    for (int i = 0; i < NDX_USER_SLOTS - kChildren; ++i) ASSERT_EQ(ndx_close(&h[i]), NDX_OK) << i;
}

}  // namespace
