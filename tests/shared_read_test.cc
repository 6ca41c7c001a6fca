// Readers that share the update lock: any number of them inside their read
// brackets at once, a writer that excludes them all and is let in ahead of
// readers that arrive while it waits, and a program that takes the update lock
// byte the old way (exclusively, for its reads too), which still excludes and
// is excluded. Every opener is a process of its own (fork), each opening the
// file after the fork.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/fault_platform.h"
#include "journal_util.h"
#include "ndx.h"
#include "test_util.h"

using namespace ndx::test;
using ndx::FaultPlatform;
using ndx::ScopedPlatform;

namespace {

const unsigned char kBeta[] = "BETA";
const unsigned char kNew[] = "NEWCODE";
constexpr long kUpdateByte = 769;
constexpr long kTurnstile = 770;

// The child that a scan callback talks to.
Child* g_child = nullptr;

// Scan callback: says 'i' and stays inside the bracket until told 'q'.
int16_t stay_until_told(NdxFile*, int16_t, void*, int16_t) {
    g_child->tell('i');
    return g_child->hear() == 'q' ? 0 : -1;
}

// Opens the file (an open takes the update lock as a writer does), says 'r'
// and waits for 'g'.
bool open_and_get_ready(Child& me, const std::string& path, int access, NdxFile* c) {
    return ndx_open(c, path.c_str(), 'S', access, nullptr) == NDX_OK && me.tell('r') && me.hear() == 'g';
}

// Lets a child go on once it has opened the file.
void ready(Child& c) {
    ASSERT_EQ(c.hear(), 'r');
    ASSERT_TRUE(c.tell('g'));
}

// A reader that, once it has opened the file and is told 'g', stays inside one
// read bracket until told 'q': a read/write handle inside ndx_scan, or a
// read-only one inside a hold.
int reader_inside(Child& me, const std::string& path, int access) {
    NdxFile c;
    if (!open_and_get_ready(me, path, access, &c)) return 10;
    if (access == 1) {
        if (ndx_begin_hold(&c) != NDX_OK) return 11;
        if (!me.tell('i') || me.hear() != 'q') return 12;
        if (ndx_end_hold(&c) != NDX_OK) return 13;
    } else {
        if (ndx_first(&c, 3, nullptr, 0) != NDX_OK) return 11;
        g_child = &me;
        if (ndx_scan(&c, 3, nullptr, 0, stay_until_told) != NDX_OK) return 12;
    }
    me.tell('d');  // out of the bracket (a writer's close waits for other readers)
    return ndx_close(&c) == NDX_OK ? 0 : 14;
}

// A reader that, once it has opened the file and is told 'g', looks for `key`
// (index 3, `locator`) and says 'y' when the find gives `expected`, 'n' when
// it gives anything else.
int finder(Child& me, const std::string& path, int access, const unsigned char* key,
           int32_t locator, int16_t expected) {
    NdxFile c;
    if (!open_and_get_ready(me, path, access, &c)) return 10;
    unsigned char data[64];
    const int16_t r = ndx_find(&c, 3, key, locator, data, sizeof data);
    me.tell(r == expected ? 'y' : 'n');
    return ndx_close(&c) == NDX_OK ? 0 : 11;
}

// A program of the format that takes the update lock byte the old way: an
// exclusive lock of the process (F_SETLKW) for reading as for writing.
// Waits for it, says 'i', and gives it back when told 'q', saying 'o' first.
int old_way_holder(Child& me, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return 10;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kUpdateByte;
    fl.l_len = 1;
    if (::fcntl(fd, F_SETLKW, &fl) != 0) return 11;
    if (!me.tell('i') || me.hear() != 'q') return 12;
    me.tell('o');
    fl.l_type = F_UNLCK;
    return ::fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 13;
}

// One attempt of the old way's lock, without waiting: whether it was granted
// (and then given back at once).
bool old_way_lock_granted(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kUpdateByte;
    fl.l_len = 1;
    const bool granted = ::fcntl(fd, F_SETLK, &fl) == 0;
    ::close(fd);  // a process lock goes with any close of the file
    return granted;
}

// Polls until the byte is held as `want`; false after about 20 s.
bool wait_for_lock(const std::string& path, long offset, char want) {
    for (int i = 0; i < 20000; ++i) {
        if (lock_on_byte(path, offset) == want) return true;
        usleep(1000);
    }
    return false;
}

class SharedRead : public ::testing::Test {
protected:
    void SetUp() override { copy_fixture("s02_one_leaf", path); }
    Watchdog watchdog{120};
    TempDir dir;
    const std::string path = dir.file("a.ndx");
};

// Two readers of either kind are inside their read brackets at once, and a
// third reads beside them; the lock map shows the update lock shared and the
// turnstile free, and a writer's lock (the old way's as well) is refused
// until the last reader has left.
TEST_F(SharedRead, ReadersAreInsideTogether) {
    NdxFile h;
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);
    Child scanner([&](Child& me) { return reader_inside(me, path, 2); });
    Child holder([&](Child& me) { return reader_inside(me, path, 1); });
    // Both open first: an open takes the update lock as a writer does.
    ASSERT_EQ(scanner.hear(), 'r');
    ASSERT_EQ(holder.hear(), 'r');
    ASSERT_TRUE(scanner.tell('g'));
    ASSERT_EQ(scanner.hear(), 'i');
    ASSERT_TRUE(holder.tell('g'));
    ASSERT_EQ(holder.hear(), 'i') << "the second reader was kept out";
    EXPECT_EQ(lock_on_byte(path, kUpdateByte), 'R');
    EXPECT_EQ(lock_on_byte(path, kTurnstile), 'U');
    EXPECT_FALSE(old_way_lock_granted(path));
    unsigned char data[64];
    EXPECT_EQ(ndx_find(&h, 3, kBeta, 0, data, sizeof data), NDX_GREATER_KEY);

    ASSERT_TRUE(scanner.tell('q'));
    EXPECT_EQ(scanner.hear(), 'd');
    EXPECT_FALSE(old_way_lock_granted(path));  // one reader is still inside
    ASSERT_TRUE(holder.tell('q'));
    EXPECT_EQ(holder.hear(), 'd');
    EXPECT_EQ(scanner.wait(), 0);
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_TRUE(old_way_lock_granted(path));
    EXPECT_EQ(ndx_close(&h), NDX_OK);
}

// A writer (here one that holds the file) has both bytes exclusively, and a
// reader that comes meanwhile is let in only after it: the writer says 'o'
// before it leaves, so the reader must find the 'o' already there.
TEST_F(SharedRead, WriterKeepsReadersOut) {
    Child writer([&](Child& me) {
        NdxFile c;
        if (!open_and_get_ready(me, path, 2, &c)) return 10;
        if (ndx_begin_hold(&c) != NDX_OK) return 11;
        if (ndx_add(&c, 3, kNew, 7, nullptr, 0) != NDX_OK) return 12;
        if (!me.tell('i') || me.hear() != 'q') return 13;
        me.tell('o');
        if (ndx_end_hold(&c) != NDX_OK) return 14;
        return ndx_close(&c) == NDX_OK ? 0 : 15;
    });
    Child reader([&](Child& me) { return finder(me, path, 1, kNew, 7, NDX_OK); });
    ASSERT_EQ(reader.hear(), 'r');
    ready(writer);
    ASSERT_EQ(writer.hear(), 'i');
    EXPECT_EQ(lock_on_byte(path, kUpdateByte), 'W');
    EXPECT_EQ(lock_on_byte(path, kTurnstile), 'W');
    ASSERT_TRUE(reader.tell('g'));
    EXPECT_EQ(reader.hear(200), -1) << "the reader got in beside the writer";
    ASSERT_TRUE(writer.tell('q'));
    EXPECT_EQ(reader.hear(), 'y');
    EXPECT_EQ(writer.hear(0), 'o');
    EXPECT_EQ(writer.wait(), 0);
    EXPECT_EQ(reader.wait(), 0);
}

// A program that takes byte 769 the old way keeps this engine's readers and
// writers out while it holds it, and waits while a reader is inside.
TEST_F(SharedRead, OldWayLockExcludesAndIsExcluded) {
    {
        Child reader([&](Child& me) { return finder(me, path, 2, kBeta, 0, NDX_GREATER_KEY); });
        ASSERT_EQ(reader.hear(), 'r');
        Child old([&](Child& me) { return old_way_holder(me, path); });
        ASSERT_EQ(old.hear(), 'i');
        ASSERT_TRUE(reader.tell('g'));
        EXPECT_EQ(reader.hear(200), -1) << "the reader got in beside the old way's lock";
        ASSERT_TRUE(old.tell('q'));
        EXPECT_EQ(old.hear(), 'o');
        EXPECT_EQ(reader.hear(), 'y');
        EXPECT_EQ(old.wait(), 0);
        EXPECT_EQ(reader.wait(), 0);
    }
    {
        Child scanner([&](Child& me) { return reader_inside(me, path, 2); });
        ready(scanner);
        ASSERT_EQ(scanner.hear(), 'i');
        Child old([&](Child& me) { return old_way_holder(me, path); });
        EXPECT_EQ(old.hear(200), -1) << "the old way's lock was granted beside a reader";
        ASSERT_TRUE(scanner.tell('q'));
        EXPECT_EQ(scanner.hear(), 'd');
        EXPECT_EQ(old.hear(), 'i');
        ASSERT_TRUE(old.tell('q'));
        EXPECT_EQ(old.wait(), 0);
        EXPECT_EQ(scanner.wait(), 0);
    }
}

// A writer that waits for readers to leave holds the turnstile, and a reader
// that arrives then waits behind it: it finds the writer's record, which it
// could not if it had gone in before the writer.
TEST_F(SharedRead, ReaderArrivingWhileAWriterWaitsGoesInAfterIt) {
    Child first([&](Child& me) { return reader_inside(me, path, 1); });
    Child writer([&](Child& me) {
        NdxFile c;
        if (!open_and_get_ready(me, path, 2, &c)) return 10;
        if (ndx_add(&c, 3, kNew, 7, nullptr, 0) != NDX_OK) return 11;
        return ndx_close(&c) == NDX_OK ? 0 : 12;
    });
    Child later([&](Child& me) { return finder(me, path, 1, kNew, 7, NDX_OK); });
    ASSERT_EQ(writer.hear(), 'r');
    ASSERT_EQ(later.hear(), 'r');
    ready(first);
    ASSERT_EQ(first.hear(), 'i');
    ASSERT_TRUE(writer.tell('g'));
    // The writer waits for the reader inside, holding the turnstile.
    ASSERT_TRUE(wait_for_lock(path, kTurnstile, 'W'));
    EXPECT_EQ(lock_on_byte(path, kUpdateByte), 'R');
    ASSERT_TRUE(later.tell('g'));
    EXPECT_EQ(later.hear(200), -1) << "a later reader went in ahead of the waiting writer";
    ASSERT_TRUE(first.tell('q'));
    EXPECT_EQ(later.hear(), 'y');
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(writer.wait(), 0);
    EXPECT_EQ(later.wait(), 0);
}

// The calls of the update lock, in the order they are made.
class LockLog : public FaultPlatform {
public:
    std::vector<std::string> log;
    ndx::LockResult lock_byte(int handle, std::int64_t offset) override {
        if (offset >= kUpdateByte) log.push_back("try " + std::to_string(offset));
        return FaultPlatform::lock_byte(handle, offset);
    }
    ndx::LockResult wait_lock_byte(int handle, std::int64_t offset) override {
        log.push_back("wait " + std::to_string(offset));
        return FaultPlatform::wait_lock_byte(handle, offset);
    }
    bool unlock_byte(int handle, std::int64_t offset) override {
        if (offset >= kUpdateByte) log.push_back("unlock " + std::to_string(offset));
        return FaultPlatform::unlock_byte(handle, offset);
    }
    ndx::LockResult lock_bytes(int handle, std::int64_t offset, int n, bool shared, bool wait) override {
        log.push_back(std::string(shared ? "shared " : "exclusive ") + (wait ? "wait " : "try ") +
                      std::to_string(offset) + "-" + std::to_string(offset + n - 1));
        return FaultPlatform::lock_bytes(handle, offset, n, shared, wait);
    }
    bool unlock_bytes(int handle, std::int64_t offset, int n) override {
        log.push_back("unlock " + std::to_string(offset) + "-" + std::to_string(offset + n - 1));
        return FaultPlatform::unlock_bytes(handle, offset, n);
    }
    ndx::LockResult test_byte(int handle, std::int64_t offset, bool shared) override {
        log.push_back(std::string(shared ? "test shared " : "test exclusive ") + std::to_string(offset));
        return FaultPlatform::test_byte(handle, offset, shared);
    }
};

// A read looks at the turnstile and, nobody holding it, takes the update lock
// shared; a change inside a read (the release of a record lock by a search)
// gives the shared lock back before it waits for the lock as a writer (a lock
// turned in place by two readers would wait for each other for ever), and
// both go at the end.
TEST_F(SharedRead, ChangeInsideAReadGivesTheSharedLockBackFirst) {
    NdxFile h;
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_find(&h, 3, kBeta, 0, nullptr, 0), NDX_GREATER_KEY);
    ASSERT_EQ(ndx_lock_current(&h, 3), NDX_OK);
    LockLog rec;
    {
        ScopedPlatform use(&rec);
        EXPECT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);
        EXPECT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);
    }
    const std::vector<std::string> want = {
        "test shared 770", "shared wait 769-769", "unlock 769", "wait 770", "try 769", "unlock 769-770",
        "test shared 770", "shared wait 769-769", "unlock 769"};
    EXPECT_EQ(rec.log, want);
    EXPECT_EQ(h.update_lock_state, 'U');
    // The record lock is gone from the file.
    Child other([&](Child&) {
        NdxFile c;
        if (ndx_open(&c, path.c_str(), 'S', 2, nullptr) != NDX_OK) return 10;
        if (ndx_find(&c, 3, kBeta, 0, nullptr, 0) != NDX_GREATER_KEY) return 11;
        const int16_t t = ndx_test_current_lock(&c, 3);
        if (ndx_close(&c) != NDX_OK) return 12;
        return t == NDX_NOT_LOCKED ? 0 : 13;
    });
    EXPECT_EQ(other.wait(), 0);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
}

std::int64_t g_old_length = 0;

// Ends the process right after its first overwrite of a node that was there
// before.
void die_after_first_overwrite(std::int64_t offset) {
    if (offset >= 1024 && offset < g_old_length) _exit(0);
}

// A writer in write mode 4 dies in the middle of its change, leaving its
// journal hot and the update-in-progress mark set. A reader that had the file
// open finds that at its next read, under its shared lock; the rollback writes,
// so it takes the lock as a writer first: it then sees the file as before, the
// mark cleared, and no journal left to roll back.
TEST_F(SharedRead, ReaderRollsBackADeadWritersChangeAsAWriter) {
    for (const int access : {2, 1}) {
        SCOPED_TRACE("reader's access " + std::to_string(access));
        copy_fixture("s03_two_level", path);
        g_old_length = static_cast<std::int64_t>(read_file(path).size());
        ASSERT_EQ(ndx_set_cache_size(0), NDX_OK);
        NdxFile reader;
        ASSERT_EQ(ndx_open(&reader, path.c_str(), 'S', access, nullptr), NDX_OK);
        Records before;
        ASSERT_EQ(walk_records(&reader, &before), "");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            NdxFile w;
            if (ndx_open(&w, path.c_str(), 'S', 2, nullptr) != NDX_OK) _exit(3);
            if (ndx_set_write_mode(&w, NDX_WRITE_MARKED) != NDX_OK) _exit(4);
            FaultPlatform faults;
            ScopedPlatform use(&faults);
            faults.on_write(die_after_first_overwrite);
            const std::vector<unsigned char> big = data_of(12000, 9);
            (void)ndx_add(&w, 3, kNew, 0, big.data(), static_cast<int>(big.size()));
            _exit(5);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the writer did not die in its change";
        ASSERT_TRUE(file_exists(path + "-journal"));
        std::vector<unsigned char> bytes = read_file(path);
        ASSERT_EQ(bytes[1010] | bytes[1011] << 8, 13245);  // the dead writer's mark

        Records got;
        EXPECT_EQ(walk_records(&reader, &got), "");
        EXPECT_EQ(got, before);
        EXPECT_EQ(reader.update_lock_state, 'U');
        bytes = read_file(path);
        EXPECT_EQ(bytes[1010] | bytes[1011] << 8, 0);
        EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), g_old_length);
        EXPECT_EQ(ndx_close(&reader), NDX_OK);
        ASSERT_EQ(ndx_set_cache_size(10), NDX_OK);
        Records reopened;
        EXPECT_EQ(open_check_walk(path, 'E', &reopened), "");
        EXPECT_EQ(reopened, before);
    }
}

}  // namespace
