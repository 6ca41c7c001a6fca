// Record locks between processes: conflicts with a live owner, the lock a
// change needs, the layout of lock entries in index 20, stale locks of a
// killed process and the purge at open, and how a cursor finds its place again
// after another process changed the file.
//
// Every actor is a forked child that opens the file itself after the fork (a
// descriptor inherited through fork would share its locks). The parent builds
// the file before and inspects it after, exclusively, and orders the children
// through their pipes. A child reports a failed check on stderr and ends with
// exit code 1; every wait is bounded.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/fault_platform.h"
#include "ndx.h"
#include "node/format.h"
#include "test_util.h"

using namespace ndx::test;

namespace {

// ---- Checks inside a child ---------------------------------------------------

[[noreturn]] void child_fail(int line, const char* what, long actual, long expected) {
    std::fprintf(stderr, "child %d, line %d: %s is %ld, expected %ld\n", static_cast<int>(getpid()),
                 line, what, actual, expected);
    std::fflush(stderr);
    // Ends the forked child at once, without the exit handlers and static destructors it shares
    // with the parent's test program. The handle is not closed, so to the other actors this child
    // looks like one that died.
    _exit(1);
}

// A macro, because the message needs the caller's line and the text of the expression. Each
// argument is evaluated once, so a call that changes the file can stand in it, and the do/while
// makes the whole a single statement that can follow an if without braces. Both sides are compared
// as long, which lets statuses, sizes and single bytes share one check.
#define CHILD_EQ(actual, expected)                                       \
    do {                                                                 \
        const long a_ = static_cast<long>(actual);                       \
        const long e_ = static_cast<long>(expected);                     \
        if (a_ != e_) child_fail(__LINE__, #actual, a_, e_);             \
    } while (0)
// The condition is reduced to 0 or 1 first, so a failure reads "is 0, expected 1" after the text
// of the condition.
#define CHILD_TRUE(cond) CHILD_EQ(static_cast<bool>(cond), true)
// Waits for the parent's next word; a silent parent is a failure.
#define CHILD_HEAR(child, c) CHILD_EQ((child).hear(), (c))

// ---- Files and records --------------------------------------------------------

// Keys are zero-terminated text (indexes 1..19 are of type 0).
using Rec = Record;

// The numbers stay at one digit so that the key order is K1 to K9; a K10 would sort between K1 and
// K2 and break the neighbours the cursor tests expect. The data repeats the key, so "d-K5" shows
// which record was really read.
std::vector<Rec> nine_records() {
    std::vector<Rec> recs;
    for (int i = 1; i <= 9; ++i) recs.push_back({1, "K" + std::to_string(i), 1, "d-K" + std::to_string(i)});
    return recs;
}

// Opens the file shared for reading and writing; used in children.
void open_shared(NdxFile& f, const std::string& path, const NdxIndexSpec* defs = nullptr) {
    // A failed check ends the whole process, so this belongs in children only; in the parent it
    // would end the test run instead of failing one test.
    CHILD_EQ(ndx_open(&f, path.c_str(), 'S', 2, defs), 0);
}

// The record (index, key, locator): the find's status and the data.
std::int16_t find_rec(NdxFile& f, int index, const std::string& key, std::int32_t locator,
                      std::string* data = nullptr) {
    char buf[4096];
    std::int16_t s = ndx_find(&f, index, key.c_str(), locator, buf, sizeof buf);
    // The buffer is not zero-terminated, so the length has to come from the handle. For a negative
    // status the length is taken as 0, which keeps bytes that no record delivered out of the
    // result.
    if (data != nullptr) data->assign(buf, s >= 0 ? static_cast<std::size_t>(f.op_data_len) : 0);
    return s;
}

// Relies on the terminating zero of a text key, so it does not suit the counted keys of index 20
// or integer and double keys.
std::string current_text(const NdxFile& f) { return reinterpret_cast<const char*>(f.current_key); }

struct LockEntry {
    std::vector<unsigned char> key;  // the lock key as stored: length byte + what it counts
    std::int32_t locator;
    // The slot number of the handle that holds the lock, kept as raw bytes in the file's byte
    // order; owner_slot turns it into a number.
    unsigned char owner[2];
};

// Every entry of index 20, walked with first and next; the walk must end with -1.
std::vector<LockEntry> lock_entries(NdxFile& f) {
    std::vector<LockEntry> out;
    // Starts as 0xFF, and is set back to it after each entry, so that an entry with fewer than two
    // data bytes does not appear to have the owner of the entry before it.
    unsigned char owner[2] = {0xFF, 0xFF};
    std::int16_t r = ndx_first(&f, 20, owner, 2);
    // The limit of 1000 ends a walk that goes round in circles. The status is then still 0 and not
    // NDX_NOT_FOUND, so the check after the loop reports it.
    for (; r == 0 && out.size() < 1000; r = ndx_next(&f, 20, owner, 2)) {
        LockEntry e;
        // The first byte counts the bytes after it, so the whole key is one longer: a count of 4
        // followed by 1, A, B, C makes 5 bytes.
        e.key.assign(f.current_key, f.current_key + f.current_key[0] + 1);
        e.locator = f.op_locator;
        std::memcpy(e.owner, owner, 2);
        out.push_back(e);
        owner[0] = owner[1] = 0xFF;
    }
    if (r != NDX_NOT_FOUND) child_fail(__LINE__, "walk of index 20", r, NDX_NOT_FOUND);
    return out;
}

// Byte order 2 puts the high byte first. Slot 1 is stored as 0, 1 in such a file and as 1, 0 in
// one of byte order 1; both give 1 here.
int owner_slot(const LockEntry& e, int byte_order) {
    return byte_order == 2 ? (e.owner[0] << 8) | e.owner[1] : e.owner[0] | (e.owner[1] << 8);
}

// The lock key of a text key on an index: length with the zero, index, characters.
std::vector<unsigned char> text_lock_key(int index, const std::string& key) {
    // The terminating zero is counted but not stored, and the index byte takes up its place in the
    // count. For "ABC" on index 1 the first byte is 3 + 1 = 4, which is also the number of bytes
    // that follow: 1, A, B, C. That is why lock_entries can cut the key by its count.
    std::vector<unsigned char> k(key.size() + 2);
    k[0] = static_cast<unsigned char>(key.size() + 1);
    k[1] = static_cast<unsigned char>(index);
    std::memcpy(k.data() + 2, key.data(), key.size());
    return k;
}

// The locator is not compared, so this tells locks apart only where the keys differ; the test with
// equal keys checks the locators itself.
bool has_lock(const std::vector<LockEntry>& all, int index, const std::string& key, int slot,
              int byte_order) {
    for (const LockEntry& e : all)
        if (e.key == text_lock_key(index, key) && owner_slot(e, byte_order) == slot) return true;
    return false;
}

// Lock entries in the file, seen through an exclusive handle (all users gone).
std::size_t lock_count_after(const std::string& path, const NdxIndexSpec* defs = nullptr) {
    NdxFile f{};
    // Runs in the parent, hence EXPECT and not the child's checks; ASSERT cannot be used in a
    // function that returns a value. A file made with its own index definitions has to be opened
    // with the same ones, which is what defs is for.
    EXPECT_EQ(defs == nullptr ? ndx_open_exclusive(&f, path.c_str()) : ndx_open(&f, path.c_str(), 'E', 2, defs), 0);
    std::size_t n = 0;
    unsigned char owner[2];
    for (std::int16_t r = ndx_first(&f, 20, owner, 2); r == 0 && n < 1000; r = ndx_next(&f, 20, owner, 2)) ++n;
    EXPECT_EQ(ndx_close(&f), 0);
    return n;
}

std::int16_t find_excl(const std::string& path, int index, const std::string& key, std::int32_t locator,
                       std::string* data) {
    // Opens and closes the file anew for each lookup, so the exclusive handle is gone before the
    // caller goes on to lock_count_after, which opens the file exclusively itself.
    NdxFile f{};
    EXPECT_EQ(ndx_open_exclusive(&f, path.c_str()), 0);
    std::int16_t s = find_rec(f, index, key, locator, data);
    EXPECT_EQ(ndx_close(&f), 0);
    return s;
}

using Actor = std::unique_ptr<Child>;
// The body may capture the test's locals by reference, since the child works on its own copy of
// the parent's memory as it was at the fork. For the same reason nothing it assigns reaches the
// parent: results travel through the pipe or the exit code.
Actor spawn(const std::function<int(Child&)>& body) { return std::make_unique<Child>(body); }

// ---- Conflicts with a live owner ----------------------------------------------

// One way to change (or lock) K5 of index 1 that another user's lock refuses.
struct Attempt {
    const char* name;
    // Called twice on the same handle, first while the lock is held elsewhere and again once it is
    // not. It therefore has to find K5 by itself each time and must not count on where the first
    // call left the cursor.
    std::int16_t (*run)(NdxFile&);
    // What K5 looks like after the attempt succeeded: its data, or "" when gone.
    const char* data_after;
};

// The lock goes to the index's current record, so a find has to come first. The find succeeds even
// while another user holds the lock, which leaves NDX_LOCKED_BY_OTHER to come from
// ndx_lock_current.
std::int16_t try_lock(NdxFile& f) {
    std::int16_t s = find_rec(f, 1, "K5", 1);
    return s != 0 ? s : ndx_lock_current(&f, 1);
}
std::int16_t try_delete(NdxFile& f) { return ndx_delete(&f, 1, "K5", 1); }
std::int16_t try_update(NdxFile& f) { return ndx_update(&f, 1, "K5", 1, "new", 3); }
std::int16_t try_write(NdxFile& f) { return ndx_write(&f, 1, "K5", 1, "new", 3); }
// A shared handle may rewrite only a record it has locked itself, so while another user holds K5
// the refusal comes out of try_lock and ndx_rewrite is not reached.
std::int16_t try_rewrite(NdxFile& f) {
    std::int16_t s = try_lock(f);
    return s != 0 ? s : ndx_rewrite(&f, 1, "new", 3);
}

// GoogleTest finds this by argument lookup in the same namespace and prints the name in place of
// the raw bytes of the struct.
void PrintTo(const Attempt& a, std::ostream* os) { *os << a.name; }

class RecordLockConflict : public ::testing::TestWithParam<Attempt> {};

// The pipes fix the order: the holder locks (L), the other user is refused (R), the holder unlocks
// (u, U), the other user tries again (g). The holder keeps its file open until q, so the second
// attempt succeeds because of the unlock and not because the owner has left.
TEST_P(RecordLockConflict, RefusedWhileAnotherLiveUserHoldsTheLockThenGoesAhead) {
    const Attempt& at = GetParam();
    TempDir dir;
    const std::string path = dir.file("c.ndx");
    make_file(path, 1, nine_records());

    Actor holder = spawn([&](Child& c) {
        NdxFile f{};
        open_shared(f, path);
        CHILD_EQ(find_rec(f, 1, "K5", 1), 0);
        CHILD_EQ(ndx_lock_current(&f, 1), 0);
        c.tell('L');
        CHILD_HEAR(c, 'u');
        // The other user's refused attempts left this lock alone.
        CHILD_EQ(ndx_test_current_lock(&f, 1), NDX_LOCKED_BY_ME);
        CHILD_EQ(ndx_unlock_current(&f, 1), 0);
        c.tell('U');
        CHILD_HEAR(c, 'q');
        CHILD_EQ(ndx_close(&f), 0);
        return 0;
    });
    ASSERT_EQ(holder->hear(), 'L');

    Actor other = spawn([&](Child& c) {
        NdxFile f{};
        open_shared(f, path);
        CHILD_EQ(at.run(f), NDX_LOCKED_BY_OTHER);
        std::string data;
        // A lock does not keep others from reading. The old data also shows that the refused
        // attempt changed nothing before it gave up.
        CHILD_EQ(find_rec(f, 1, "K5", 1, &data), 0);
        CHILD_TRUE(data == "d-K5");
        CHILD_EQ(ndx_test_current_lock(&f, 1), NDX_LOCKED_BY_OTHER);
        c.tell('R');
        CHILD_HEAR(c, 'g');
        CHILD_EQ(at.run(f), 0);
        CHILD_EQ(ndx_close(&f), 0);
        return 0;
    });
    ASSERT_EQ(other->hear(), 'R');
    holder->tell('u');
    ASSERT_EQ(holder->hear(), 'U');
    other->tell('g');
    EXPECT_EQ(other->wait(), 0);
    holder->tell('q');
    EXPECT_EQ(holder->wait(), 0);

    std::string data;
    const std::int16_t s = find_excl(path, 1, "K5", 1, &data);
    // An empty data_after means the record must be gone, so any status but 0 will do; otherwise
    // the data must be exactly that of the attempt, or the original for a mere lock.
    if (*at.data_after == 0) {
        EXPECT_NE(s, 0);
    } else {
        EXPECT_EQ(s, 0);
        EXPECT_EQ(data, at.data_after);
    }
    // The lock attempt closes its handle without unlocking K5, and even then no entry may remain.
    EXPECT_EQ(lock_count_after(path), 0u);
}

INSTANTIATE_TEST_SUITE_P(RecordLock, RecordLockConflict,
                         ::testing::Values(Attempt{"lock", try_lock, "d-K5"},
                                           Attempt{"delete", try_delete, ""},
                                           Attempt{"update", try_update, "new"},
                                           Attempt{"write", try_write, "new"},
                                           Attempt{"rewrite", try_rewrite, "new"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A shared update, write or delete holds no lock entry of its own: it tests
// for another user's lock inside its write bracket. A live holder's lock
// refuses it; once the holder was killed, its lock is stale and the change
// removes it and goes ahead, leaving no lock entry at all.
class RecordLockDeadHolder : public ::testing::TestWithParam<Attempt> {};

TEST_P(RecordLockDeadHolder, RefusedWhileTheHolderLivesThenGoesAheadOverItsStaleLock) {
    const Attempt& at = GetParam();
    TempDir dir;
    const std::string path = dir.file("d.ndx");
    make_file(path, 1, nine_records());

    Actor victim = spawn([&](Child& c) {
        NdxFile f{};
        open_shared(f, path);
        CHILD_EQ(find_rec(f, 1, "K5", 1), 0);
        CHILD_EQ(ndx_lock_current(&f, 1), 0);
        c.tell('L');
        (void)c.hear(60000);  // killed long before
        return 1;
    });
    ASSERT_EQ(victim->hear(), 'L');

    // Open before the holder dies: an opener taking its slot would purge its locks.
    Actor other = spawn([&](Child& c) {
        NdxFile f{};
        open_shared(f, path);
        CHILD_EQ(at.run(f), NDX_LOCKED_BY_OTHER);
        std::string data;
        CHILD_EQ(find_rec(f, 1, "K5", 1, &data), 0);
        CHILD_TRUE(data == "d-K5");
        // Just the victim's entry: the refused change neither removed it nor left one of its own.
        CHILD_EQ(lock_entries(f).size(), 1);
        c.tell('R');
        CHILD_HEAR(c, 'k');
        // The same call on the same open handle that was refused before. Since nobody has opened
        // the file in between, it is the change that removes the stale entry and not a purge at
        // open.
        CHILD_EQ(at.run(f), 0);
        CHILD_EQ(lock_entries(f).size(), 0);
        CHILD_EQ(ndx_close(&f), 0);
        return 0;
    });
    ASSERT_EQ(other->hear(), 'R');
    ASSERT_EQ(kill(victim->pid(), SIGKILL), 0);
    // kill only sends the signal. The parent waits until the process is really gone before it lets
    // the other user go on, as the lock might otherwise still count as that of a live owner.
    EXPECT_EQ(victim->wait(), -1);
    other->tell('k');
    EXPECT_EQ(other->wait(), 0);

    std::string data;
    const std::int16_t s = find_excl(path, 1, "K5", 1, &data);
    if (*at.data_after == 0) {
        // With K5 deleted the search ends at the next larger key, K6, and says so by this status.
        // NDX_NOT_FOUND would be the answer had there been no larger key.
        EXPECT_EQ(s, NDX_GREATER_KEY);
    } else {
        EXPECT_EQ(s, 0);
        EXPECT_EQ(data, at.data_after);
    }
    EXPECT_EQ(lock_count_after(path), 0u);
}

INSTANTIATE_TEST_SUITE_P(RecordLock, RecordLockDeadHolder,
                         ::testing::Values(Attempt{"update", try_update, "new"},
                                           Attempt{"write", try_write, "new"},
                                           Attempt{"delete", try_delete, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The lock of a record is named by its key as stored, which may differ in its
// bytes from a key that finds it (text without case, -0.0 and +0.0): a shared
// update, write or delete asked with such a key meets the lock another user
// holds on the stored record, and once it is free replaces the record under
// the stored key.
struct StoredKeyCase {
    const char* name;
    unsigned char key_type;
    // Raw key bytes, which may contain zeros; the engine gets only a pointer to them and takes the
    // length from the key type. The asked key differs in its bytes but compares equal under
    // key_type.
    std::string stored;
    std::string asked;
};

// Copies the bytes of the number as they lie in memory. -0.0 and 0.0 compare equal as numbers yet
// differ in the sign bit, which gives two different byte strings for one and the same key.
std::string double_key(double v) {
    std::string k(sizeof v, '\0');
    std::memcpy(k.data(), &v, sizeof v);
    return k;
}

void PrintTo(const StoredKeyCase& c, std::ostream* os) { *os << c.name; }

class RecordLockStoredKey : public ::testing::TestWithParam<StoredKeyCase> {};

TEST_P(RecordLockStoredKey, AKeyThatFindsTheRecordMeetsItsLock) {
    const StoredKeyCase& tc = GetParam();
    TempDir dir;
    const std::string path = dir.file("k.ndx");
    // Gives index 2 the key type under test; the entry with index 0 closes the list. The same
    // definitions are passed at every later open of this file, in the children as well as in
    // lock_count_after.
    const NdxIndexSpec defs[] = {{2, tc.key_type, nullptr}, {0, 0, nullptr}};
    {
        NdxFile f{};
        ASSERT_EQ(ndx_create(&f, path.c_str(), 'E', 1, defs), 0);
        ASSERT_EQ(ndx_add(&f, 2, tc.stored.data(), 1, "old", 3), 0);
        ASSERT_EQ(ndx_close(&f), 0);
    }
    Actor holder = spawn([&](Child& c) {
        NdxFile f{};
        open_shared(f, path, defs);
        CHILD_EQ(find_rec(f, 2, tc.stored, 1), 0);
        CHILD_EQ(ndx_lock_current(&f, 2), 0);
        c.tell('L');
        CHILD_HEAR(c, 'u');
        CHILD_EQ(ndx_unlock_current(&f, 2), 0);
        c.tell('U');
        CHILD_HEAR(c, 'q');
        CHILD_EQ(ndx_close(&f), 0);
        return 0;
    });
    ASSERT_EQ(holder->hear(), 'L');
    Actor other = spawn([&](Child& c) {
        NdxFile f{};
        open_shared(f, path, defs);
        // All three calls name the record by the asked key. A lock looked up under those bytes
        // would not be found in index 20, where the holder's entry carries the stored bytes, and
        // the change would wrongly go ahead.
        CHILD_EQ(ndx_update(&f, 2, tc.asked.data(), 1, "new", 3), NDX_LOCKED_BY_OTHER);
        CHILD_EQ(ndx_write(&f, 2, tc.asked.data(), 1, "new", 3), NDX_LOCKED_BY_OTHER);
        CHILD_EQ(ndx_delete(&f, 2, tc.asked.data(), 1), NDX_LOCKED_BY_OTHER);
        c.tell('R');
        CHILD_HEAR(c, 'g');
        CHILD_EQ(ndx_update(&f, 2, tc.asked.data(), 1, "new", 3), 0);
        std::string data;
        CHILD_EQ(find_rec(f, 2, tc.asked, 1, &data), 0);
        CHILD_TRUE(data == "new");
        // The find was asked with the other form of the key, yet current_key holds the stored one.
        // For the text case this compares 4 bytes, "Abc" and its zero, so the update by "ABC" has
        // not changed the spelling.
        CHILD_EQ(std::memcmp(f.current_key, tc.stored.data(), tc.stored.size()), 0);
        CHILD_EQ(ndx_write(&f, 2, tc.asked.data(), 1, "newer", 5), 0);
        CHILD_EQ(ndx_delete(&f, 2, tc.asked.data(), 1), 0);
        CHILD_EQ(lock_entries(f).size(), 0);
        CHILD_EQ(ndx_close(&f), 0);
        return 0;
    });
    ASSERT_EQ(other->hear(), 'R');
    holder->tell('u');
    ASSERT_EQ(holder->hear(), 'U');
    other->tell('g');
    EXPECT_EQ(other->wait(), 0);
    holder->tell('q');
    EXPECT_EQ(holder->wait(), 0);
    EXPECT_EQ(lock_count_after(path, defs), 0u);
}

// The length of 4 takes the terminating zero into the string, so that stored and asked are
// complete text keys and the comparison of current_key covers the end of the key as well.
INSTANTIATE_TEST_SUITE_P(RecordLock, RecordLockStoredKey,
                         ::testing::Values(StoredKeyCase{"text_without_case", NDX_KEY_STRING_NOCASE,
                                                         std::string("Abc", 4), std::string("ABC", 4)},
                                           StoredKeyCase{"negative_zero", NDX_KEY_DOUBLE, double_key(-0.0),
                                                         double_key(0.0)}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Changes that need the handle's own lock -----------------------------------

struct NeedsLockCase {
    int index;
    std::int16_t delete_without_lock;  // ndx_delete_current without the lock
};

void PrintTo(const NeedsLockCase& c, std::ostream* os) { *os << "index " << c.index; }

class RecordLockNeeded : public ::testing::TestWithParam<NeedsLockCase> {};

TEST_P(RecordLockNeeded, DeleteCurrentAndRewriteWithoutTheLock) {
    const NeedsLockCase& tc = GetParam();
    TempDir dir;
    const std::string path = dir.file("n.ndx");
    // Index 20 is of the counted type; the others take text keys.
    const std::string key = tc.index == 20 ? std::string("\x01R", 2) : std::string("R");
    {
        NdxFile f{};
        ASSERT_EQ(ndx_create(&f, path.c_str(), 'E', 1, nullptr), 0);
        // On index 20 two data bytes count as an owner's slot. Here "xy" is 0x78, 0x79, which in
        // byte order 1 names slot 0x7978 and not the low slot the child gets at open, so the purge
        // leaves the record there for the test to find.
        ASSERT_EQ(ndx_add(&f, tc.index, key.c_str(), 7, "xy", 2), 0);
        ASSERT_EQ(ndx_close(&f), 0);
    }
    Actor a = spawn([&](Child&) {
        NdxFile f{};
        open_shared(f, path);
        CHILD_EQ(ndx_find(&f, tc.index, key.c_str(), 7, nullptr, 0), 0);
        if (tc.index != 20) CHILD_EQ(ndx_rewrite(&f, tc.index, "zz", 2), NDX_NOT_LOCKED_BY_ME);
        CHILD_EQ(ndx_delete_current(&f, tc.index), tc.delete_without_lock);
        // Where the lock is required the refused delete has left the record in place, and the same
        // calls are repeated with the lock held. In the other cases the record is already deleted
        // and only the last find remains.
        if (tc.delete_without_lock != 0) {
            std::string data;
            CHILD_EQ(ndx_find(&f, tc.index, key.c_str(), 7, nullptr, 0), 0);
            CHILD_EQ(ndx_lock_current(&f, tc.index), 0);
            CHILD_EQ(ndx_rewrite(&f, tc.index, "zz", 2), 0);
            CHILD_EQ(find_rec(f, tc.index, key, 7, &data), 0);  // the find gives the lock back
            CHILD_TRUE(data == "zz");
            // Needed a second time, because the find just above released the lock that the rewrite
            // was made under.
            CHILD_EQ(ndx_lock_current(&f, tc.index), 0);
            CHILD_EQ(ndx_delete_current(&f, tc.index), 0);
        }
        CHILD_TRUE(ndx_find(&f, tc.index, key.c_str(), 7, nullptr, 0) != 0);
        CHILD_EQ(ndx_close(&f), 0);
        return 0;
    });
    EXPECT_EQ(a->wait(), 0);
    EXPECT_EQ(lock_count_after(path), 0u);
}

// Indexes 16 and 18 lie between indexes that do need the lock, so a check that exempts a whole
// range of indexes fails on 15, 17 or 19.
INSTANTIATE_TEST_SUITE_P(RecordLock, RecordLockNeeded,
                         ::testing::Values(NeedsLockCase{1, NDX_NOT_LOCKED_BY_ME},
                                           NeedsLockCase{15, NDX_NOT_LOCKED_BY_ME},
                                           NeedsLockCase{16, 0},
                                           NeedsLockCase{17, NDX_NOT_LOCKED_BY_ME},
                                           NeedsLockCase{18, 0},
                                           NeedsLockCase{19, NDX_NOT_LOCKED_BY_ME},
                                           NeedsLockCase{20, 0}),
                         [](const auto& info) { return "index" + std::to_string(info.param.index); });

// ---- Update and write take the lock themselves and give it back --------------

struct SelfLockCase {
    const char* name;
    std::int16_t (*run)(NdxFile&);
    const char* key;  // the record changed or added
};

std::int16_t update_k5(NdxFile& f) { return ndx_update(&f, 1, "K5", 1, "new", 3); }
std::int16_t write_k5(NdxFile& f) { return ndx_write(&f, 1, "K5", 1, "new", 3); }
// K55 is not among the nine records, so here the write has to add a record instead of replacing
// one. It sorts between K5 and K6.
std::int16_t write_new(NdxFile& f) { return ndx_write(&f, 1, "K55", 1, "new", 3); }
// The caller's key is the handle's own current key.
std::int16_t write_current(NdxFile& f) {
    std::int16_t s = find_rec(f, 1, "K5", 1);
    // The key argument points into the handle itself. A write that moves the cursor before it has
    // finished with the key would overwrite its own argument and change the wrong record.
    return s != 0 ? s : ndx_write(&f, 1, f.current_key, 1, "new", 3);
}
// The caller's key buffer is not written.
std::int16_t write_own_buffer(NdxFile& f) {
    char key[8] = "K5";
    std::int16_t s = ndx_write(&f, 1, key, 1, "new", 3);
    // A changed buffer is turned into -999, which fails the caller's check for 0 just as an error
    // status would.
    return std::strcmp(key, "K5") == 0 ? s : -999;
}

// The handle held the record's lock before: the search releases it, as every
// search releases the lock on the index's current record.
std::int16_t update_locked(NdxFile& f) {
    std::int16_t s = try_lock(f);
    return s != 0 ? s : update_k5(f);
}
std::int16_t write_locked(NdxFile& f) {
    std::int16_t s = try_lock(f);
    return s != 0 ? s : write_k5(f);
}

void PrintTo(const SelfLockCase& c, std::ostream* os) { *os << c.name; }

class RecordLockSelf : public ::testing::TestWithParam<SelfLockCase> {};

// The first actor stays open with its change done while the second locks the same record. A lock
// left behind would then belong to a live owner and refuse the second actor; if the first had
// closed before that, the leftover could go unnoticed.
TEST_P(RecordLockSelf, UpdateAndWriteLeaveNoLockBehind) {
    const SelfLockCase& tc = GetParam();
    TempDir dir;
    const std::string path = dir.file("s.ndx");
    make_file(path, 1, nine_records());
    Actor a = spawn([&](Child& c) {
        NdxFile f{};
        open_shared(f, path);
        CHILD_EQ(tc.run(f), 0);
        CHILD_EQ(ndx_test_current_lock(&f, 1), NDX_NOT_LOCKED);
        CHILD_EQ(lock_entries(f).size(), 0);
        c.tell('D');
        CHILD_HEAR(c, 'q');
        CHILD_EQ(ndx_close(&f), 0);
        return 0;
    });
    ASSERT_EQ(a->hear(), 'D');
    Actor b = spawn([&](Child&) {
        NdxFile f{};
        open_shared(f, path);
        std::string data;
        CHILD_EQ(find_rec(f, 1, tc.key, 1, &data), 0);
        CHILD_TRUE(data == "new");
        // Succeeds only if the first actor, still alive with its handle open, has given the lock
        // back.
        CHILD_EQ(ndx_lock_current(&f, 1), 0);
        CHILD_EQ(ndx_close(&f), 0);
        return 0;
    });
    EXPECT_EQ(b->wait(), 0);
    a->tell('q');
    EXPECT_EQ(a->wait(), 0);
    EXPECT_EQ(lock_count_after(path), 0u);
}

INSTANTIATE_TEST_SUITE_P(RecordLock, RecordLockSelf,
                         ::testing::Values(SelfLockCase{"update", update_k5, "K5"},
                                           SelfLockCase{"write_existing", write_k5, "K5"},
                                           SelfLockCase{"write_new", write_new, "K55"},
                                           SelfLockCase{"write_key_in_current_key", write_current, "K5"},
                                           SelfLockCase{"write_key_kept", write_own_buffer, "K5"},
                                           SelfLockCase{"update_of_a_locked_record", update_locked, "K5"},
                                           SelfLockCase{"write_of_a_locked_record", write_locked, "K5"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Equal keys, different locators --------------------------------------------

TEST(RecordLock, EqualKeysWithDifferentLocatorsHaveTheirOwnLocks) {
    TempDir dir;
    const std::string path = dir.file("e.ndx");
    make_file(path, 1, {{1, "E", 1, "one"}, {1, "E", 2, "two"}});
    auto locker = [&](std::int32_t locator) {
        // The locator is copied because it is a parameter that ends with this call, while path
        // lives as long as the test.
        return spawn([&path, locator](Child& c) {
            NdxFile f{};
            open_shared(f, path);
            CHILD_EQ(find_rec(f, 1, "E", locator), 0);
            CHILD_EQ(ndx_lock_current(&f, 1), 0);
            c.tell('L');
            CHILD_HEAR(c, 'q');
            CHILD_EQ(ndx_close(&f), 0);
            return 0;
        });
    };
    Actor one = locker(1);
    ASSERT_EQ(one->hear(), 'L');
    Actor two = locker(2);
    ASSERT_EQ(two->hear(), 'L');
    Actor third = spawn([&](Child&) {
        NdxFile f{};
        open_shared(f, path);
        std::vector<LockEntry> all = lock_entries(f);
        CHILD_EQ(all.size(), 2);
        // Both entries have the same key bytes, 2, 1, E, so the locator alone keeps them apart. It
        // also decides their order in index 20: locator 1 comes first, then 2.
        for (const LockEntry& e : all) CHILD_TRUE(e.key == text_lock_key(1, "E"));
        CHILD_EQ(all[0].locator, 1);
        CHILD_EQ(all[1].locator, 2);
        CHILD_TRUE(owner_slot(all[0], 1) != owner_slot(all[1], 1));
        for (std::int32_t locator : {1, 2}) {
            CHILD_EQ(find_rec(f, 1, "E", locator), 0);
            // Each record has to lead to its own entry. A lookup that went by the key alone would
            // stop at the entry of locator 1 and could overlook the one of locator 2.
            CHILD_EQ(ndx_lock_current(&f, 1), NDX_LOCKED_BY_OTHER);
        }
        CHILD_EQ(ndx_close(&f), 0);
        return 0;
    });
    EXPECT_EQ(third->wait(), 0);
    one->tell('q');
    two->tell('q');
    EXPECT_EQ(one->wait(), 0);
    EXPECT_EQ(two->wait(), 0);
    EXPECT_EQ(lock_count_after(path), 0u);
}

// ---- The lock entry, in both byte orders ------------------------------------------

class RecordLockEntry : public ::testing::TestWithParam<int> {};

// A holder of slot 0 stays open, so the locker's slot is 1 and its owner bytes
// show the file's byte order.
Actor slot_sitter(const std::string& path) {
    // The path is copied into the body so that it does not depend on the argument of a function
    // that returns at once. The sitter has to be the first to open the file, which the check of
    // slot 0 makes sure of, and callers wait for its O before they start the next actor.
    return spawn([path](Child& c) {
        NdxFile f{};
        open_shared(f, path);
        CHILD_EQ(f.user_slot, 0);
        c.tell('O');
        CHILD_HEAR(c, 'q');
        CHILD_EQ(ndx_close(&f), 0);
        return 0;
    });
}

TEST_P(RecordLockEntry, KeyLocatorAndOwnerAsAnotherProcessReadsThem) {
    const int order = GetParam();
    TempDir dir;
    const std::string path = dir.file("k.ndx");
    // The four bytes of this locator all differ, so one read in the wrong byte order would show as
    // 0x04030201 and fail the comparison.
    make_file(path, order, {{1, "ABC", 0x01020304, "abc"}, {1, "ABD", 5, "abd"}});
    Actor sitter = slot_sitter(path);
    ASSERT_EQ(sitter->hear(), 'O');
    Actor locker = spawn([&](Child& c) {
        NdxFile f{};
        open_shared(f, path);
        CHILD_EQ(f.user_slot, 1);
        CHILD_EQ(find_rec(f, 1, "ABC", 0x01020304), 0);
        CHILD_EQ(ndx_lock_current(&f, 1), 0);
        c.tell('L');
        CHILD_HEAR(c, 'u');
        CHILD_EQ(ndx_unlock_current(&f, 1), 0);
        c.tell('U');
        CHILD_HEAR(c, 'q');
        CHILD_EQ(ndx_close(&f), 0);
        return 0;
    });
    ASSERT_EQ(locker->hear(), 'L');
    Actor reader = spawn([&](Child& c) {
        NdxFile f{};
        open_shared(f, path);
        std::vector<LockEntry> all = lock_entries(f);
        CHILD_EQ(all.size(), 1);
        const std::vector<unsigned char> expected{4, 1, 'A', 'B', 'C'};
        CHILD_TRUE(all[0].key == expected);
        CHILD_EQ(all[0].locator, 0x01020304);
        // The locker has slot 1, so the owner bytes are 1, 0 in byte order 1 and 0, 1 in byte
        // order 2.
        CHILD_EQ(all[0].owner[0], order == 2 ? 0 : 1);
        CHILD_EQ(all[0].owner[1], order == 2 ? 1 : 0);
        // The owner is recognised as alive, not taken for a stale lock.
        CHILD_EQ(find_rec(f, 1, "ABC", 0x01020304), 0);
        CHILD_EQ(ndx_test_current_lock(&f, 1), NDX_LOCKED_BY_OTHER);
        CHILD_EQ(ndx_lock_current(&f, 1), NDX_LOCKED_BY_OTHER);
        CHILD_EQ(ndx_delete(&f, 1, "ABC", 0x01020304), NDX_LOCKED_BY_OTHER);
        // After a refused test, lock and delete there is still the one entry, so none of them
        // removed the live owner's lock or added another.
        CHILD_EQ(lock_entries(f).size(), 1);
        // A neighbour with a key that shares the locked key's prefix is free.
        CHILD_EQ(find_rec(f, 1, "ABD", 5), 0);
        CHILD_EQ(ndx_test_current_lock(&f, 1), NDX_NOT_LOCKED);
        c.tell('R');
        CHILD_HEAR(c, 'g');
        // This handle was open the whole time and has already walked the index with the entry in
        // it. It must notice that another process has changed the file since, and not answer from
        // what it read before.
        CHILD_EQ(lock_entries(f).size(), 0);
        CHILD_EQ(find_rec(f, 1, "ABC", 0x01020304), 0);
        CHILD_EQ(ndx_lock_current(&f, 1), 0);
        CHILD_EQ(ndx_close(&f), 0);
        return 0;
    });
    ASSERT_EQ(reader->hear(), 'R');
    locker->tell('u');
    ASSERT_EQ(locker->hear(), 'U');
    reader->tell('g');
    EXPECT_EQ(reader->wait(), 0);
    locker->tell('q');
    sitter->tell('q');
    EXPECT_EQ(locker->wait(), 0);
    EXPECT_EQ(sitter->wait(), 0);
    EXPECT_EQ(lock_count_after(path), 0u);
}

INSTANTIATE_TEST_SUITE_P(RecordLock, RecordLockEntry, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "little_endian" : "big_endian"; });

// ---- Exclusive handles keep only a flag ------------------------------------------

TEST(RecordLock, ExclusiveHandleOnlyFlipsItsStateAndLeavesIndex20Alone) {
    TempDir dir;
    const std::string path = dir.file("x.ndx");
    make_file(path, 1, nine_records());
    NdxFile f{};
    ASSERT_EQ(ndx_open_exclusive(&f, path.c_str()), 0);
    // Taken after the open, so anything the open itself writes is not held against the lock calls
    // that follow.
    const std::vector<unsigned char> before = read_file(path);
    ASSERT_EQ(find_rec(f, 1, "K5", 1), 0);
    EXPECT_EQ(ndx_test_current_lock(&f, 1), NDX_NOT_LOCKED);
    EXPECT_EQ(ndx_lock_current(&f, 1), 0);
    EXPECT_EQ(ndx_test_current_lock(&f, 1), NDX_LOCKED_BY_ME);
    EXPECT_EQ(ndx_first(&f, 20, nullptr, 0), NDX_NOT_FOUND);
    // The search in index 20 went in between and did not touch the state of index 1: a search
    // gives back only the lock on the current record of the index it searches.
    EXPECT_EQ(ndx_test_current_lock(&f, 1), NDX_LOCKED_BY_ME);
    EXPECT_EQ(ndx_unlock_current(&f, 1), 0);
    EXPECT_EQ(ndx_test_current_lock(&f, 1), NDX_NOT_LOCKED);
    EXPECT_EQ(read_file(path), before);
    // No lock is needed for a change.
    EXPECT_EQ(ndx_rewrite(&f, 1, "new", 3), 0);
    EXPECT_EQ(ndx_delete_current(&f, 1), 0);
    EXPECT_EQ(ndx_first(&f, 20, nullptr, 0), NDX_NOT_FOUND);
    EXPECT_EQ(ndx_close(&f), 0);
}

// ---- A deleted current entry ------------------------------------------------------

TEST(RecordLock, CursorOnADeletedEntryCannotBeLocked) {
    TempDir dir;
    const std::string path = dir.file("d.ndx");
    make_file(path, 1, nine_records());
    Actor a = spawn([&](Child&) {
        NdxFile f{};
        open_shared(f, path);
        CHILD_EQ(find_rec(f, 1, "K5", 1), 0);
        CHILD_EQ(ndx_lock_current(&f, 1), 0);
        CHILD_EQ(ndx_delete_current(&f, 1), 0);
        // The cursor still stands where K5 was, but there is no record left that a lock could
        // name. Without the refusal an entry for a deleted record would go into index 20.
        CHILD_EQ(ndx_lock_current(&f, 1), NDX_NO_CURRENT);
        CHILD_EQ(ndx_test_current_lock(&f, 1), NDX_NO_CURRENT);
        CHILD_EQ(find_rec(f, 1, "K6", 1), 0);
        // A delete by key leaves the cursor in the same state as ndx_delete_current, so locking is
        // refused here as well.
        CHILD_EQ(ndx_delete(&f, 1, "K6", 1), 0);
        CHILD_EQ(ndx_lock_current(&f, 1), NDX_NO_CURRENT);
        // K5 was locked when it was deleted, so the empty index also shows that the lock entry
        // goes along with the record.
        CHILD_EQ(lock_entries(f).size(), 0);
        CHILD_EQ(ndx_close(&f), 0);
        return 0;
    });
    EXPECT_EQ(a->wait(), 0);
}

// ---- A release that cannot be written ----------------------------------------------

std::int16_t stop_at_once(NdxFile*, std::int16_t, void*, std::int16_t) { return 0; }

// A search or step that moves the cursor off a record this handle locked.
struct Move {
    const char* name;
    std::int16_t (*run)(NdxFile&);
    const char* lands_on;  // the record reached once the lock is released
};

const Move kMoves[] = {
    {"find", [](NdxFile& f) { return ndx_find(&f, 1, "K9", 1, nullptr, 0); }, "K9"},
    {"first", [](NdxFile& f) { return ndx_first(&f, 1, nullptr, 0); }, "K1"},
    {"last", [](NdxFile& f) { return ndx_last(&f, 1, nullptr, 0); }, "K9"},
    {"next", [](NdxFile& f) { return ndx_next(&f, 1, nullptr, 0); }, "K6"},
    {"prev", [](NdxFile& f) { return ndx_prev(&f, 1, nullptr, 0); }, "K4"},
    {"scan", [](NdxFile& f) { return ndx_scan(&f, 1, nullptr, 0, stop_at_once); }, "K6"},
};

// How the removal of the lock entry fails to reach the file.
struct ReleaseFault {
    const char* name;
    void (*arm)(ndx::FaultPlatform&);
    std::int16_t status;
    int system_error;
};

const ReleaseFault kReleaseFaults[] = {
    {"write fails", [](ndx::FaultPlatform& p) { p.fail_write(1, ndx::WriteFault::io_error); }, NDX_IO_ERROR, EIO},
    {"no space", [](ndx::FaultPlatform& p) { p.fail_write(1, ndx::WriteFault::no_space); }, NDX_DISK_FULL, ENOSPC},
    {"sync fails", [](ndx::FaultPlatform& p) { p.fail_sync(1); }, NDX_IO_ERROR, EIO},
    {"journal write fails", [](ndx::FaultPlatform& p) { p.fail_side_write(1); }, NDX_IO_ERROR, EIO},
};

// The handle holds the lock on K5 when its search or step releases it and
// that release cannot be written: the call gives the write's status and moves
// nothing. The handle still stands on K5 with its lock, the file is as it was,
// and another process still meets the lock entry (-104) and the record as it
// was. Once the fault is gone the lock can be released and the call goes on.
TEST(RecordLockRelease, AFailedReleaseKeepsTheLockTheRecordAndThePosition) {
    for (const ReleaseFault& fault : kReleaseFaults) {
        for (const Move& move : kMoves) {
            SCOPED_TRACE(std::string(fault.name) + ": " + move.name);
            TempDir dir;
            const std::string path = dir.file("r.ndx");
            make_file(path, 1, nine_records());
            NdxFile h{};
            ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), 0);
            ASSERT_EQ(find_rec(h, 1, "K5", 1), 0);
            ASSERT_EQ(ndx_lock_current(&h, 1), 0);
            const std::vector<unsigned char> before = read_file(path);
            unsigned char key_before[sizeof h.current_key];
            std::memcpy(key_before, h.current_key, sizeof key_before);

            std::int16_t s = 0;
            {
                ndx::FaultPlatform faults;
                ndx::ScopedPlatform use(&faults);
                fault.arm(faults);
                s = move.run(h);
            }
            EXPECT_EQ(s, fault.status);
            EXPECT_EQ(ndx_last_status(&h), fault.status);
            EXPECT_EQ(ndx_system_error(&h), fault.system_error);
            EXPECT_EQ(h.entry_lock_state[0], 'L');
            EXPECT_EQ(std::memcmp(h.current_key, key_before, sizeof key_before), 0);
            EXPECT_EQ(read_file(path), before);
            // The cursor still names K5, the record whose lock the handle holds.
            EXPECT_EQ(ndx_test_current_lock(&h, 1), NDX_LOCKED_BY_ME);
            char data[16] = {};
            EXPECT_EQ(ndx_current(&h, 1, data, sizeof data), 0);
            EXPECT_EQ(current_text(h), "K5");
            EXPECT_EQ(h.op_locator, 1);
            EXPECT_EQ(std::string(data, static_cast<std::size_t>(h.op_data_len)), "d-K5");

            const int owner = h.user_slot;
            Actor other = spawn([&](Child& c) {
                NdxFile f{};
                open_shared(f, path);
                std::string got;
                CHILD_EQ(find_rec(f, 1, "K5", 1, &got), 0);
                CHILD_TRUE(got == "d-K5");
                CHILD_EQ(ndx_test_current_lock(&f, 1), NDX_LOCKED_BY_OTHER);
                const std::vector<LockEntry> locks = lock_entries(f);
                CHILD_EQ(locks.size(), 1);
                CHILD_TRUE(has_lock(locks, 1, "K5", owner, 1));
                c.tell('S');
                CHILD_HEAR(c, 'u');
                CHILD_EQ(find_rec(f, 1, "K5", 1), 0);
                CHILD_EQ(ndx_test_current_lock(&f, 1), NDX_NOT_LOCKED);
                CHILD_EQ(lock_entries(f).size(), 0);
                CHILD_EQ(ndx_close(&f), 0);
                return 0;
            });
            ASSERT_EQ(other->hear(), 'S');
            EXPECT_EQ(ndx_unlock_current(&h, 1), 0);
            EXPECT_EQ(h.entry_lock_state[0], 'U');
            other->tell('u');
            EXPECT_EQ(other->wait(), 0);

            EXPECT_EQ(move.run(h), 0);
            EXPECT_EQ(current_text(h), move.lands_on);
            EXPECT_EQ(ndx_close(&h), 0);
            EXPECT_EQ(lock_count_after(path), 0u);
        }
    }
}

// ---- Stale locks of a killed process ------------------------------------------------

class RecordLockStale : public ::testing::TestWithParam<int> {};

// The victim holds locks on K1 (index 1), B1 (2), C1 (3) and D1 (4) when it is
// killed. A process that was open before meets three of them: its lock, test
// and delete remove the stale entries and go ahead. The next opener gets the
// dead process's slot and purges the last one at open; the survivor, whose
// cached nodes still show that lock, notices the purge by the change counter.
TEST_P(RecordLockStale, KilledHoldersLocksAreRemovedByWhoeverMeetsThemAndPurgedAtOpen) {
    const int order = GetParam();
    TempDir dir;
    const std::string path = dir.file("v.ndx");
    std::vector<Rec> recs = nine_records();
    recs.push_back({2, "B1", 1, "b"});
    recs.push_back({3, "C1", 1, "c"});
    recs.push_back({4, "D1", 1, "d"});
    make_file(path, order, recs);
    const std::vector<std::pair<int, std::string>> victims{{1, "K1"}, {2, "B1"}, {3, "C1"}, {4, "D1"}};

    // The slots follow from the order of opening: sitter 0, victim 1, survivor 2. The sitter has
    // to stay open to the end, otherwise slot 0 would be free and the next opener would get it
    // instead of the dead victim's slot 1, and would not purge the lock on D1.
    Actor sitter = slot_sitter(path);
    ASSERT_EQ(sitter->hear(), 'O');
    Actor victim = spawn([&](Child& c) {
        NdxFile f{};
        open_shared(f, path);
        CHILD_EQ(f.user_slot, 1);
        for (const auto& [index, key] : victims) {
            CHILD_EQ(find_rec(f, index, key, 1), 0);
            CHILD_EQ(ndx_lock_current(&f, index), 0);
        }
        c.tell('L');
        (void)c.hear(60000);  // killed long before
        return 1;
    });
    ASSERT_EQ(victim->hear(), 'L');

    Actor survivor = spawn([&](Child& c) {
        NdxFile f{};
        open_shared(f, path);
        CHILD_EQ(f.user_slot, 2);
        CHILD_EQ(lock_entries(f).size(), 4);
        CHILD_EQ(find_rec(f, 1, "K1", 1), 0);
        // Locking K1 is tried once while the victim lives, so the success after its death can only
        // come from the lock having gone stale.
        CHILD_EQ(ndx_lock_current(&f, 1), NDX_LOCKED_BY_OTHER);  // still alive
        c.tell('1');
        CHILD_HEAR(c, 'k');  // the victim is dead now
        CHILD_EQ(ndx_lock_current(&f, 1), 0);
        CHILD_EQ(find_rec(f, 2, "B1", 1), 0);
        CHILD_EQ(ndx_test_current_lock(&f, 2), NDX_NOT_LOCKED);
        CHILD_EQ(ndx_delete(&f, 3, "C1", 1), 0);
        std::vector<LockEntry> all = lock_entries(f);
        // Of the four entries, the one on K1 was replaced by the survivor's own, the test on B1
        // removed the second and the delete of C1 the third. That leaves K1 owned by slot 2 and D1
        // still owned by the dead slot 1.
        CHILD_EQ(all.size(), 2);
        CHILD_TRUE(has_lock(all, 1, "K1", 2, order));
        CHILD_TRUE(has_lock(all, 4, "D1", 1, order));
        c.tell('2');
        CHILD_HEAR(c, 'p');  // the next opener has purged
        // The same handle walks index 20 again without being reopened, and D1's entry must have
        // disappeared from its view.
        all = lock_entries(f);
        CHILD_EQ(all.size(), 1);
        CHILD_TRUE(has_lock(all, 1, "K1", 2, order));
        c.tell('3');
        CHILD_HEAR(c, 'q');
        CHILD_EQ(ndx_close(&f), 0);
        return 0;
    });
    ASSERT_EQ(survivor->hear(), '1');
    ASSERT_EQ(kill(victim->pid(), SIGKILL), 0);
    EXPECT_EQ(victim->wait(), -1);
    survivor->tell('k');
    ASSERT_EQ(survivor->hear(), '2');

    Actor next = spawn([&](Child& c) {
        NdxFile f{};
        open_shared(f, path);
        // The dead victim's slot is the lowest one free, and taking it is what triggers the purge
        // of D1's entry. The lock on K1 names slot 2, whose owner is alive, and has to survive.
        CHILD_EQ(f.user_slot, 1);
        std::vector<LockEntry> all = lock_entries(f);
        CHILD_EQ(all.size(), 1);
        CHILD_TRUE(has_lock(all, 1, "K1", 2, order));
        c.tell('O');
        CHILD_HEAR(c, 'g');
        CHILD_EQ(find_rec(f, 4, "D1", 1), 0);
        CHILD_EQ(ndx_lock_current(&f, 4), 0);
        CHILD_EQ(find_rec(f, 1, "K1", 1), 0);
        // The survivor took this lock over from the victim and still holds it, so the newcomer is
        // refused although the record was first locked by a dead process.
        CHILD_EQ(ndx_lock_current(&f, 1), NDX_LOCKED_BY_OTHER);
        CHILD_EQ(ndx_close(&f), 0);
        return 0;
    });
    // The O is sent after the open has returned, so the purge is finished before the survivor is
    // told to look again.
    ASSERT_EQ(next->hear(), 'O');
    survivor->tell('p');
    ASSERT_EQ(survivor->hear(), '3');
    next->tell('g');
    EXPECT_EQ(next->wait(), 0);
    survivor->tell('q');
    sitter->tell('q');
    EXPECT_EQ(survivor->wait(), 0);
    EXPECT_EQ(sitter->wait(), 0);

    EXPECT_EQ(lock_count_after(path), 0u);
    // C1 was the only record of index 3, so the search finds no larger key either and ends with
    // NDX_NOT_FOUND, unlike a missing K5 among the nine records.
    EXPECT_EQ(find_excl(path, 3, "C1", 1, nullptr), NDX_NOT_FOUND);
    for (const auto& [index, key] : {std::pair<int, std::string>{1, "K1"}, {2, "B1"}, {4, "D1"}})
        EXPECT_EQ(find_excl(path, index, key, 1, nullptr), 0) << key;
}

INSTANTIATE_TEST_SUITE_P(RecordLock, RecordLockStale, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "little_endian" : "big_endian"; });

// A file whose update-in-progress mark is set is refused before the purge
// could change it; once the mark is gone the purge runs.
TEST(RecordLock, MarkedFileIsRefusedBeforeThePurge) {
    TempDir dir;
    const std::string path = dir.file("m.ndx");
    make_file(path, 1, nine_records());
    Actor victim = spawn([&](Child& c) {
        NdxFile f{};
        open_shared(f, path);
        CHILD_EQ(find_rec(f, 1, "K3", 1), 0);
        CHILD_EQ(ndx_lock_current(&f, 1), 0);
        c.tell('L');
        (void)c.hear(60000);  // killed long before
        return 1;
    });
    ASSERT_EQ(victim->hear(), 'L');
    ASSERT_EQ(kill(victim->pid(), SIGKILL), 0);
    EXPECT_EQ(victim->wait(), -1);

    patch_file(path, ndx::kUpdateMarkOffset, {0xBD, 0x33});
    const std::vector<unsigned char> before = read_file(path);
    Actor refused = spawn([&](Child&) {
        NdxFile f{};
        CHILD_EQ(ndx_open(&f, path.c_str(), 'S', 2, nullptr), NDX_UPDATE_PENDING);
        return 0;
    });
    EXPECT_EQ(refused->wait(), 0);
    EXPECT_EQ(read_file(path), before);

    patch_file(path, ndx::kUpdateMarkOffset, {0, 0});
    Actor purger = spawn([&](Child&) {
        NdxFile f{};
        open_shared(f, path);
        CHILD_EQ(f.user_slot, 0);
        CHILD_EQ(lock_entries(f).size(), 0);
        CHILD_EQ(ndx_close(&f), 0);
        return 0;
    });
    EXPECT_EQ(purger->wait(), 0);
}

// The purge at open deletes the entries of index 20 whose two data bytes name
// the opener's slot, and only those: entries without such an owner stay.
TEST(RecordLock, PurgeAtOpenLeavesEntriesWithoutAnOwnerAlone) {
    TempDir dir;
    const std::string path = dir.file("p.ndx");
    const unsigned char slot0[2] = {0, 0};
    const std::string dead_lock("\x03\x01K1", 4);  // slot 0's lock on K1 of index 1
    // The first byte counts what follows: 3 for the index byte, K and 1. The hex escapes end in
    // front of K and u because these are not hex digits; a key starting with a letter from A to F
    // would be drawn into the escape and needs the literal split there.
    const std::string no_data("\x04\x09usr", 5);
    const std::string one_byte("\x05\x09user", 6);
    {
        NdxFile f{};
        ASSERT_EQ(ndx_create(&f, path.c_str(), 'E', 1, nullptr), 0);
        ASSERT_EQ(ndx_add(&f, 20, dead_lock.data(), 1, slot0, 2), 0);
        ASSERT_EQ(ndx_add(&f, 20, no_data.data(), 1, nullptr, 0), 0);
        // The single byte is 0, the same as the first byte of slot 0, but one byte is too short to
        // name an owner. A purge that compared only the bytes present would delete this entry.
        ASSERT_EQ(ndx_add(&f, 20, one_byte.data(), 1, slot0, 1), 0);
        ASSERT_EQ(ndx_close(&f), 0);
    }
    Actor opener = spawn([&](Child&) {
        NdxFile f{};
        open_shared(f, path);
        CHILD_EQ(f.user_slot, 0);
        std::vector<LockEntry> all = lock_entries(f);
        // The order goes by the bytes after the count and not by the count itself: both keys go on
        // with 9, u, s, and then e sorts before r. So the key with count 5 comes ahead of the one
        // with count 4.
        CHILD_EQ(all.size(), 2);
        CHILD_TRUE(std::string(all[0].key.begin(), all[0].key.end()) == one_byte);  // "use" before "usr"
        CHILD_TRUE(std::string(all[1].key.begin(), all[1].key.end()) == no_data);
        CHILD_EQ(ndx_close(&f), 0);
        return 0;
    });
    EXPECT_EQ(opener->wait(), 0);
}

// ---- Finding the place again after another process changed the file ----------------

enum class Start { on_k5, on_k5_deleted_here, on_k9, behind_end };
// The changes differ in what they do to the cursor's place: update_k5 and update_k3 keep all keys,
// the deletes take away the record a cursor stands on, append_z adds a key after K9, and
// add_many_before adds keys in front of K1, which moves K5 but leaves K4 and K6 as its neighbours.
enum class Change { update_k5, delete_k5, delete_k9, update_k3, append_z, add_many_before };
enum class Step { next, prev, current };

struct StepResult {
    Step step;
    std::int16_t status;
    const char* key;   // checked when the status is 0
    const char* data;  // checked when the status is 0
};

struct ResyncCase {
    const char* name;
    Start start;
    Change change;
    // Run in order on one handle, so each step starts from where the one before it left the
    // cursor, even when that one reported an error.
    std::vector<StepResult> steps;
};

std::int16_t change_file(NdxFile& f, Change change) {
    switch (change) {
        case Change::update_k5: return ndx_update(&f, 1, "K5", 1, "changed", 7);
        case Change::delete_k5: return ndx_delete(&f, 1, "K5", 1);
        case Change::delete_k9: return ndx_delete(&f, 1, "K9", 1);
        case Change::update_k3: return ndx_update(&f, 1, "K3", 1, "changed", 7);
        case Change::append_z: return ndx_add(&f, 1, "Z", 1, "d-Z", 3);
        case Change::add_many_before: {
            // Enough records in front of K5 to split its leaf several times.
            const std::string filler(40, 'f');
            for (int i = 0; i < 400; ++i) {
                std::int16_t r =
                    ndx_add(&f, 1, key_of(i, "A%03d").c_str(), 1, filler.data(), static_cast<int>(filler.size()));
                if (r != 0) return r;
            }
            return 0;
        }
    }
    return -999;
}

void PrintTo(const ResyncCase& c, std::ostream* os) { *os << c.name; }

class RecordLockResync : public ::testing::TestWithParam<ResyncCase> {};

TEST_P(RecordLockResync, CursorFindsItsPlaceAgainByKey) {
    const ResyncCase& tc = GetParam();
    TempDir dir;
    const std::string path = dir.file("r.ndx");
    make_file(path, 1, nine_records());

    Actor walker = spawn([&](Child& c) {
        NdxFile f{};
        open_shared(f, path);
        switch (tc.start) {
            case Start::on_k5: CHILD_EQ(find_rec(f, 1, "K5", 1), 0); break;
            case Start::on_k5_deleted_here:
                CHILD_EQ(find_rec(f, 1, "K5", 1), 0);
                // A shared handle may delete the current record of index 1 only while it holds the
                // lock on it.
                CHILD_EQ(ndx_lock_current(&f, 1), 0);
                CHILD_EQ(ndx_delete_current(&f, 1), 0);
                break;
            case Start::on_k9: CHILD_EQ(find_rec(f, 1, "K9", 1), 0); break;
            case Start::behind_end:
                CHILD_EQ(find_rec(f, 1, "K9", 1), 0);
                // Stepping on from the last record moves the cursor off K9 to the place behind the
                // end, which is a different start from standing on K9.
                CHILD_EQ(ndx_next(&f, 1, nullptr, 0), NDX_NOT_FOUND);
                break;
        }
        // The cursor is in place, and its position taken from the old state of the file, before
        // the parent starts the changer.
        c.tell('P');
        CHILD_HEAR(c, 'c');
        for (const StepResult& st : tc.steps) {
            char buf[256];
            std::int16_t s = st.step == Step::next   ? ndx_next(&f, 1, buf, sizeof buf)
                             : st.step == Step::prev ? ndx_prev(&f, 1, buf, sizeof buf)
                                                     : ndx_current(&f, 1, buf, sizeof buf);
            CHILD_EQ(s, st.status);
            if (s == 0) {
                // Compared separately because CHILD_EQ prints numbers only; this message shows
                // which key the cursor reached.
                if (current_text(f) != st.key) {
                    std::fprintf(stderr, "child: reached %s, expected %s\n", current_text(f).c_str(), st.key);
                    _exit(1);
                }
                CHILD_TRUE(std::string(buf, static_cast<std::size_t>(f.op_data_len)) == st.data);
            }
        }
        CHILD_EQ(ndx_close(&f), 0);
        return 0;
    });
    ASSERT_EQ(walker->hear(), 'P');
    Actor changer = spawn([&](Child&) {
        NdxFile f{};
        open_shared(f, path);
        CHILD_EQ(change_file(f, tc.change), 0);
        CHILD_EQ(ndx_close(&f), 0);
        return 0;
    });
    // The changer has closed the file and ended before the walker takes its first step, so the
    // walker meets a finished change and no second user.
    ASSERT_EQ(changer->wait(), 0);
    walker->tell('c');
    EXPECT_EQ(walker->wait(), 0);
}

// The neighbours of K5 in the original file. None of the changes made in the K5 cases touches
// them, so they are the right answer whether K5 was updated, deleted or moved.
const StepResult kNextK6{Step::next, 0, "K6", "d-K6"};
const StepResult kPrevK4{Step::prev, 0, "K4", "d-K4"};

// Two results are easy to mistake. A record deleted by the other process gives NDX_NO_CURRENT,
// while one deleted by the walker itself gives NDX_NOT_FOUND once the file has changed. And behind
// the end, a step forward still finds nothing after Z was appended, but a step back finds the last
// record as it is now, Z and not K9.
INSTANTIATE_TEST_SUITE_P(
    RecordLock, RecordLockResync,
    ::testing::Values(
        ResyncCase{"updated_current", Start::on_k5, Change::update_k5, {{Step::current, 0, "K5", "changed"}}},
        ResyncCase{"updated_next", Start::on_k5, Change::update_k5, {kNextK6}},
        ResyncCase{"updated_prev", Start::on_k5, Change::update_k5, {kPrevK4}},
        ResyncCase{"deleted_current", Start::on_k5, Change::delete_k5, {{Step::current, NDX_NO_CURRENT, "", ""}}},
        ResyncCase{"deleted_next", Start::on_k5, Change::delete_k5, {kNextK6}},
        ResyncCase{"deleted_prev", Start::on_k5, Change::delete_k5, {kPrevK4}},
        ResyncCase{"deleted_current_then_next",
                   Start::on_k5,
                   Change::delete_k5,
                   {{Step::current, NDX_NO_CURRENT, "", ""}, kNextK6, {Step::next, 0, "K7", "d-K7"}}},
        ResyncCase{"deleted_current_then_prev",
                   Start::on_k5,
                   Change::delete_k5,
                   {{Step::current, NDX_NO_CURRENT, "", ""}, kPrevK4}},
        ResyncCase{"moved_current", Start::on_k5, Change::add_many_before, {{Step::current, 0, "K5", "d-K5"}}},
        ResyncCase{"moved_next", Start::on_k5, Change::add_many_before, {kNextK6, {Step::next, 0, "K7", "d-K7"}}},
        ResyncCase{"moved_prev", Start::on_k5, Change::add_many_before, {kPrevK4, {Step::prev, 0, "K3", "d-K3"}}},
        ResyncCase{"deleted_here_moved_next", Start::on_k5_deleted_here, Change::add_many_before, {kNextK6}},
        ResyncCase{"deleted_here_moved_prev", Start::on_k5_deleted_here, Change::add_many_before, {kPrevK4}},
        ResyncCase{"deleted_here_moved_current",
                   Start::on_k5_deleted_here,
                   Change::add_many_before,
                   {{Step::current, NDX_NOT_FOUND, "", ""}}},
        ResyncCase{"last_deleted_next", Start::on_k9, Change::delete_k9, {{Step::next, NDX_NOT_FOUND, "", ""}}},
        ResyncCase{"last_deleted_prev", Start::on_k9, Change::delete_k9, {{Step::prev, 0, "K8", "d-K8"}}},
        ResyncCase{"last_deleted_current_then_prev",
                   Start::on_k9,
                   Change::delete_k9,
                   {{Step::current, NDX_NO_CURRENT, "", ""}, {Step::next, NDX_NOT_FOUND, "", ""},
                    {Step::prev, 0, "K8", "d-K8"}}},
        ResyncCase{"behind_end_next", Start::behind_end, Change::append_z, {{Step::next, NDX_NOT_FOUND, "", ""}}},
        ResyncCase{"behind_end_prev", Start::behind_end, Change::update_k3, {{Step::prev, 0, "K9", "d-K9"}}},
        ResyncCase{"behind_end_prev_after_append", Start::behind_end, Change::append_z, {{Step::prev, 0, "Z", "d-Z"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Integer keys: the empty key (0) is not below every key, so a cursor that
// ran out before the first record must not look for its place by that key.
TEST(RecordLockResyncInt, StepsFromBeforeTheIndexAfterAnotherProcessChangedTheFile) {
    TempDir dir;
    const std::string path = dir.file("i.ndx");
    const NdxIndexSpec defs[] = {{15, NDX_KEY_INT32, nullptr}, {0, 0, nullptr}};
    // The key 0 lies between -5 and 3. A cursor in front of the index that looked for its place by
    // 0 would land at 3: the step back would then deliver -5 instead of NDX_NOT_FOUND, and the
    // step forward would skip -5.
    const std::int32_t keys[] = {-5, 3, 7};
    {
        NdxFile f{};
        ASSERT_EQ(ndx_create(&f, path.c_str(), 'E', 1, defs), 0);
        for (std::int32_t k : keys) ASSERT_EQ(ndx_add(&f, 15, &k, 1, "v", 1), 0);
        ASSERT_EQ(ndx_close(&f), 0);
    }
    // Each direction gets a new walker, because a step moves the cursor and the second one would
    // no longer start from in front of the index.
    for (Step step : {Step::prev, Step::next}) {
        Actor walker = spawn([&](Child& c) {
            NdxFile f{};
            open_shared(f, path, defs);
            CHILD_EQ(ndx_find(&f, 15, &keys[0], 1, nullptr, 0), 0);
            // Stepping back from -5, the first record, takes the cursor off the front of the
            // index.
            CHILD_EQ(ndx_prev(&f, 15, nullptr, 0), NDX_NOT_FOUND);
            c.tell('P');
            CHILD_HEAR(c, 'c');
            if (step == Step::prev) {
                CHILD_EQ(ndx_prev(&f, 15, nullptr, 0), NDX_NOT_FOUND);
            } else {
                CHILD_EQ(ndx_next(&f, 15, nullptr, 0), 0);
                std::int32_t k = 0;
                std::memcpy(&k, f.current_key, sizeof k);
                CHILD_EQ(k, -5);
            }
            CHILD_EQ(ndx_close(&f), 0);
            return 0;
        });
        ASSERT_EQ(walker->hear(), 'P');
        Actor changer = spawn([&](Child&) {
            NdxFile f{};
            open_shared(f, path, defs);
            // Only the data of key 3 is replaced, so the keys and their order stay the same; the
            // update is there to make the walker's handle look for its place again.
            CHILD_EQ(ndx_update(&f, 15, &keys[1], 1, "w", 1), 0);
            CHILD_EQ(ndx_close(&f), 0);
            return 0;
        });
        ASSERT_EQ(changer->wait(), 0);
        walker->tell('c');
        EXPECT_EQ(walker->wait(), 0) << (step == Step::prev ? "prev" : "next");
    }
}

}  // namespace
