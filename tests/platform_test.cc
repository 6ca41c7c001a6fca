// Tests of the POSIX platform (files, one-byte locks, sharing modes) and of the
// fault-injecting wrapper. Where more than one process matters the test forks,
// and each child opens the file itself after the fork.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cerrno>

#include "io/fault_platform.h"
#include "io/io.h"
#include "io/platform.h"
#include "ndx.h"
#include "test_util.h"

namespace ndx {
namespace {

using test::TempDir;

std::vector<unsigned char> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Runs fn in a child process and returns its exit code (-1 when it did not
// exit normally). The child ends with _exit, so nothing of the parent's test
// state (temporary folders, gtest) is torn down twice.
int in_child(const std::function<int()>& fn) {
    // The child works on a copy of the parent's memory, so whatever fn changes there is lost and
    // only its return value comes back. Expectations therefore belong in the parent, on a code
    // from 0 to 255, since an exit status keeps just the low eight bits.
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    // The test of pid comes first because waitpid(-1) would wait for any child. A child killed by
    // a signal also gives -1, a value none of the expected codes uses, so a crash cannot pass for
    // an answer.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Exit codes of a child that tries a lock.
constexpr int kGranted = 0, kHeld = 1, kFailed = 2;

// The file is opened with deny_none so that the byte lock, not the sharing mode, decides the
// answer. A lock that is granted goes again with the close, so one probe does not disturb the
// next. Results other than granted and held, such as error or unsupported, count as kFailed.
int child_tries_lock(const std::string& path, std::int64_t offset) {
    Platform& p = posix_platform();
    int h = p.open(path.c_str(), true, Share::deny_none);
    if (h < 0) return kFailed;
    LockResult r = p.lock_byte(h, offset);
    p.close(h);
    return r == LockResult::granted ? kGranted : r == LockResult::held ? kHeld : kFailed;
}

// Forks a process that opens path, takes a lock by take, says so, waits
// let_go_us and lets go by let_go; returns once the lock is held (the child's
// pid), or -1.
pid_t holder_in_child(const std::string& path, const std::function<bool(Platform&, int)>& take, int let_go_us,
                      const std::function<bool(Platform&, int)>& let_go) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        Platform& p = posix_platform();
        int h = p.open(path.c_str(), true, Share::deny_none);
        if (h < 0 || !take(p, h)) _exit(kFailed);
        char x = 'x';
        if (::write(ready[1], &x, 1) != 1) _exit(kFailed);
        if (let_go_us > 0) usleep(static_cast<useconds_t>(let_go_us));
        _exit(let_go(p, h) ? 0 : kFailed);
    }
    close(ready[1]);
    char x = 0;
    const bool held = pid > 0 && ::read(ready[0], &x, 1) == 1;
    close(ready[0]);
    return held ? pid : -1;
}

// Whether the holder ended having done all it was asked.
bool holder_ended_well(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- One-byte locks ------------------------------------------------------------

TEST(PosixLocks, LockedByteIsRefusedToItsOwnHandleAndToOthers) {
    TempDir dir;
    std::string path = dir.file("a.ndx");
    test::write_file(path, std::vector<unsigned char>(1024));
    Platform& p = posix_platform();
    int h1 = p.open(path.c_str(), true, Share::deny_none);
    int h2 = p.open(path.c_str(), true, Share::deny_none);
    ASSERT_GE(h1, 0);
    ASSERT_GE(h2, 0);

    EXPECT_EQ(p.lock_byte(h1, 769), LockResult::granted);
    EXPECT_EQ(p.lock_byte(h1, 769), LockResult::held);
    EXPECT_EQ(p.wait_lock_byte(h1, 769), LockResult::held);  // at once, no self-deadlock
    EXPECT_EQ(p.lock_byte(h2, 769), LockResult::held);
    EXPECT_EQ(p.lock_byte(h2, 770), LockResult::granted);    // one byte only

    EXPECT_TRUE(p.unlock_byte(h1, 769));
    // The byte changes owner here: h2 now holds 769 and 770, and h1 holds nothing. Both must come
    // free when h2 is closed below.
    EXPECT_EQ(p.lock_byte(h2, 769), LockResult::granted);
    EXPECT_EQ(p.lock_byte(h1, 769), LockResult::held);

    // Closing a handle releases its bytes and the handle's record of them, also
    // for a later open that is given the same handle number.
    EXPECT_TRUE(p.close(h2));
    // This open normally gets the number h2 just gave up, as POSIX hands out the lowest free
    // descriptor. Had the close left h2's record behind, byte 770 would look held by h3 itself and
    // the lock below would be refused.
    int h3 = p.open(path.c_str(), true, Share::deny_none);
    ASSERT_GE(h3, 0);
    EXPECT_EQ(p.lock_byte(h3, 770), LockResult::granted);
    EXPECT_EQ(p.lock_byte(h1, 769), LockResult::granted);
    EXPECT_TRUE(p.close(h3));
    EXPECT_TRUE(p.close(h1));
}

TEST(PosixLocks, UnlockOfAByteTheHandleDoesNotHoldFails) {
    TempDir dir;
    std::string path = dir.file("a.ndx");
    test::write_file(path, std::vector<unsigned char>(1024));
    Platform& p = posix_platform();
    int mine = p.open(path.c_str(), true, Share::deny_none);
    int other = p.open(path.c_str(), true, Share::deny_none);
    ASSERT_GE(mine, 0);
    ASSERT_GE(other, 0);
    // These three steps set up the cases below: 349 belongs to the other handle, 350 was taken and
    // given back, and 351 is never touched.
    ASSERT_EQ(p.lock_byte(other, 349), LockResult::granted);
    ASSERT_EQ(p.lock_byte(mine, 350), LockResult::granted);
    ASSERT_TRUE(p.unlock_byte(mine, 350));

    struct Case { const char* what; std::int64_t offset; };
    for (Case c : {Case{"never locked", 351}, Case{"held by another handle", 349},
                   Case{"already unlocked", 350}}) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(p.unlock_byte(mine, c.offset));
    }
    EXPECT_EQ(p.lock_byte(mine, 349), LockResult::held);  // the failed unlock freed nothing
    p.close(other);
    p.close(mine);
    EXPECT_FALSE(p.unlock_byte(mine, 349));  // closed handle
}

// Classic fcntl locks would vanish here: the parent closes a second descriptor
// of the file while the first still holds a byte.
TEST(PosixLocks, ClosingAnotherHandleOfTheFileKeepsTheLock) {
    TempDir dir;
    std::string path = dir.file("a.ndx");
    test::write_file(path, std::vector<unsigned char>(1024));
    Platform& p = posix_platform();
    int holder = p.open(path.c_str(), true, Share::deny_none);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(p.lock_byte(holder, 349), LockResult::granted);
    int passer = p.open(path.c_str(), false, Share::deny_none);
    ASSERT_GE(passer, 0);
    EXPECT_TRUE(p.close(passer));

    // The question is put from another process, through an open of its own. Byte 350 is the
    // control: it shows that the child can open the file and lock in it, so the refusal of 349
    // comes from the holder's lock alone.
    EXPECT_EQ(in_child([&] { return child_tries_lock(path, 349); }), kHeld);
    EXPECT_EQ(in_child([&] { return child_tries_lock(path, 350); }), kGranted);
    EXPECT_TRUE(p.unlock_byte(holder, 349));
    EXPECT_EQ(in_child([&] { return child_tries_lock(path, 349); }), kGranted);
    p.close(holder);
}

TEST(PosixLocks, WaitingLockReturnsOnceTheOtherProcessLetsGo) {
    TempDir dir;
    std::string path = dir.file("a.ndx");
    test::write_file(path, std::vector<unsigned char>(1024));
    const pid_t pid = holder_in_child(
        path, [](Platform& q, int g) { return q.lock_byte(g, 769) == LockResult::granted; }, 200 * 1000,
        [](Platform& q, int g) { return q.close(g); });
    ASSERT_GT(pid, 0);  // the child holds byte 769 now

    Platform& p = posix_platform();
    int h = p.open(path.c_str(), true, Share::deny_none);
    ASSERT_GE(h, 0);
    EXPECT_EQ(p.lock_byte(h, 769), LockResult::held);
    EXPECT_EQ(p.wait_lock_byte(h, 769), LockResult::granted);
    EXPECT_TRUE(holder_ended_well(pid));
    EXPECT_EQ(in_child([&] { return child_tries_lock(path, 769); }), kHeld);
    p.close(h);
}

// A waiting request is granted whenever the other process lets go: at once
// (the request's first tries), after a moment (its later tries), or long after
// (the wait in the kernel). Granted, it holds exactly the bytes asked for, in
// the way asked for, as a request granted without a wait does.
TEST(PosixLocks, WaitingRequestHoldsWhatItAskedForWheneverItIsGranted) {
    struct Row {
        const char* name;
        bool holder_shared;  // the other process's lock on 769-770
        bool shared;         // the waiting request's, on 769-770
        int let_go_us;       // when the other process lets go
    };
    const Row rows[] = {
        {"exclusive behind exclusive, at once", false, false, 0},
        {"exclusive behind exclusive, after a moment", false, false, 20},
        {"exclusive behind exclusive, long after", false, false, 100000},
        {"shared behind exclusive, after a moment", false, true, 20},
        {"shared behind exclusive, long after", false, true, 100000},
        {"exclusive behind shared, after a moment", true, false, 20},
        {"exclusive behind shared, long after", true, false, 100000},
    };
    TempDir dir;
    std::string path = dir.file("a.ndx");
    test::write_file(path, std::vector<unsigned char>(1024));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const pid_t pid = holder_in_child(
            path,
            [&](Platform& q, int g) {
                return q.lock_bytes(g, 769, 2, row.holder_shared, false) == LockResult::granted;
            },
            row.let_go_us, [](Platform& q, int g) { return q.unlock_bytes(g, 769, 2) && q.close(g); });
        ASSERT_GT(pid, 0);  // the child holds 769-770 now
        Platform& p = posix_platform();
        int h = p.open(path.c_str(), true, Share::deny_none);
        ASSERT_GE(h, 0);
        EXPECT_EQ(p.lock_bytes(h, 769, 2, row.shared, true), LockResult::granted);
        EXPECT_TRUE(holder_ended_well(pid));
        // This handle holds both bytes: a second request of its own is refused
        // at once, waiting or not; another process gets a shared lock exactly
        // when this one is shared, and no exclusive one.
        EXPECT_EQ(p.lock_bytes(h, 770, 1, true, true), LockResult::held);
        EXPECT_EQ(p.lock_byte(h, 769), LockResult::held);
        EXPECT_EQ(in_child([&] { return child_tries_lock(path, 769); }), kHeld);
        EXPECT_EQ(in_child([&] { return child_tries_lock(path, 770); }), kHeld);
        EXPECT_EQ(in_child([&] {
                      Platform& q = posix_platform();
                      int g = q.open(path.c_str(), true, Share::deny_none);
                      if (g < 0) return kFailed;
                      LockResult r = q.lock_bytes(g, 769, 2, true, false);
                      q.close(g);
                      return r == LockResult::granted ? kGranted : r == LockResult::held ? kHeld : kFailed;
                  }),
                  row.shared ? kGranted : kHeld);
        EXPECT_TRUE(p.unlock_bytes(h, 769, 2));
        EXPECT_EQ(in_child([&] { return child_tries_lock(path, 769); }), kGranted);
        p.close(h);
    }
}

TEST(PosixLocks, ReadOnlyHandleTakesLocksButDoesNotWrite) {
    TempDir dir;
    std::string path = dir.file("a.ndx");
    test::write_file(path, bytes_of("0123456789"));
    Platform& p = posix_platform();
    int h = p.open(path.c_str(), false, Share::deny_none);
    ASSERT_GE(h, 0);
    // The file has just ten bytes, so byte 769 lies well past its end. A lock is a claim on an
    // offset and needs no data there.
    EXPECT_EQ(p.lock_byte(h, 769), LockResult::granted);
    EXPECT_EQ(in_child([&] { return child_tries_lock(path, 769); }), kHeld);
    IoResult w = p.write(h, "xx", 2, 0);
    // A write refused for lack of access reports other, which keeps it apart from no_space, and
    // the file read back at the end shows that nothing of it arrived.
    EXPECT_EQ(w.bytes, 0);
    EXPECT_EQ(w.error, IoError::other);
    char buf[4] = {};
    EXPECT_EQ(p.read(h, buf, 4, 2).bytes, 4);
    EXPECT_EQ(std::string(buf, 4), "2345");
    p.close(h);
    EXPECT_EQ(test::read_file(path), bytes_of("0123456789"));
}

// ---- Sharing modes ---------------------------------------------------------------

struct Opener {
    Share share;
    bool write;
    const char* name;
};
// The first letter gives what the opener denies to others (N nothing, W writing, X reading and
// writing), the second its own access (R reading only, W reading and writing). The name text
// appears in the failure traces.
constexpr Opener NR{Share::deny_none, false, "deny-none/read"};
constexpr Opener NW{Share::deny_none, true, "deny-none/read-write"};
constexpr Opener WR{Share::deny_write, false, "deny-write/read"};
constexpr Opener WW{Share::deny_write, true, "deny-write/read-write"};
constexpr Opener XR{Share::deny_read_write, false, "deny-all/read"};
constexpr Opener XW{Share::deny_read_write, true, "deny-all/read-write"};

// One cell of the matrix. NR then WW is allowed: WW denies writing, but NR only reads, and NR
// denies nothing. WR then WW is refused, because WR denies the writing that WW asks for. The rule
// is symmetric, so swapping the two openers gives the same outcome.
struct ShareCase {
    Opener first, second;
    bool allowed;  // may the second open while the first has the file open?
};

// Every combination: the second opener is let in only when neither denies an
// access the other has.
const ShareCase kShareCases[] = {
    {NR, NR, true},  {NR, NW, true},  {NR, WR, true},  {NR, WW, true},  {NR, XR, false}, {NR, XW, false},
    {NW, NR, true},  {NW, NW, true},  {NW, WR, false}, {NW, WW, false}, {NW, XR, false}, {NW, XW, false},
    {WR, NR, true},  {WR, NW, false}, {WR, WR, true},  {WR, WW, false}, {WR, XR, false}, {WR, XW, false},
    {WW, NR, true},  {WW, NW, false}, {WW, WR, false}, {WW, WW, false}, {WW, XR, false}, {WW, XW, false},
    {XR, NR, false}, {XR, NW, false}, {XR, WR, false}, {XR, WW, false}, {XR, XR, false}, {XR, XW, false},
    {XW, NR, false}, {XW, NW, false}, {XW, WR, false}, {XW, WW, false}, {XW, XR, false}, {XW, XW, false},
};

// Returns the handle, which the caller must close, or a negative number when the open is refused.
int open_as(const std::string& path, const Opener& o) {
    return posix_platform().open(path.c_str(), o.write, o.share);
}

TEST(PosixSharing, MatrixWithinOneProcess) {
    TempDir dir;
    std::string path = dir.file("a.ndx");
    test::write_file(path, std::vector<unsigned char>(1024));
    Platform& p = posix_platform();
    // All 36 cases use the same file, so each must close every handle it got. One left open would
    // carry its denial into the next case and refuse openers that should get in.
    for (const ShareCase& c : kShareCases) {
        SCOPED_TRACE(std::string(c.first.name) + " then " + c.second.name);
        int first = open_as(path, c.first);
        ASSERT_GE(first, 0);
        int second = open_as(path, c.second);
        EXPECT_EQ(second >= 0, c.allowed);
        if (second >= 0) {
            EXPECT_TRUE(p.close(second));
        }
        EXPECT_TRUE(p.close(first));
        // Once the first has gone, the second always gets in.
        int alone = open_as(path, c.second);
        EXPECT_GE(alone, 0);
        if (alone >= 0) p.close(alone);
    }
}

TEST(PosixSharing, MatrixAcrossProcesses) {
    TempDir dir;
    std::string path = dir.file("a.ndx");
    test::write_file(path, std::vector<unsigned char>(1024));
    for (const ShareCase& c : kShareCases) {
        SCOPED_TRACE(std::string(c.first.name) + " then " + c.second.name + " in a child");
        int first = open_as(path, c.first);
        ASSERT_GE(first, 0);
        // The first handle stays open in the parent while the child tries. The child reports 1 for
        // refused and 0 for let in; a child that crashed gives -1 and so matches neither
        // expectation.
        int got = in_child([&] {
            int h = open_as(path, c.second);
            if (h < 0) return 1;
            posix_platform().close(h);
            return 0;
        });
        EXPECT_EQ(got, c.allowed ? 0 : 1);
        posix_platform().close(first);
    }
}

TEST(PosixSharing, CreatorIsADenyNoneWriter) {
    TempDir dir;
    std::string path = dir.file("new.ndx");
    Platform& p = posix_platform();
    int creator = p.create(path.c_str());
    ASSERT_GE(creator, 0);
    struct Case { Opener other; bool allowed; };
    // The expected answers are those of the NW row in kShareCases: readers and writers that deny
    // nothing get in, while WR is refused because the creator writes, and XR because it denies
    // both kinds of access.
    for (Case c : {Case{NR, true}, Case{NW, true}, Case{WR, false}, Case{XR, false}}) {
        SCOPED_TRACE(c.other.name);
        int h = open_as(path, c.other);
        EXPECT_EQ(h >= 0, c.allowed);
        if (h >= 0) p.close(h);
        // The same question from another process. The handle h is closed by now, so the creator is
        // the only one the child can collide with.
        EXPECT_EQ(in_child([&] {
                      int k = open_as(path, c.other);
                      if (k >= 0) posix_platform().close(k);
                      return k >= 0 ? 0 : 1;
                  }),
                  c.allowed ? 0 : 1);
    }
    p.close(creator);
}

// The sharing emulation lives far beyond the file's bytes: it neither grows the
// file nor touches the bytes the engine locks.
TEST(PosixSharing, EmulationLeavesFileAndLockBytesAlone) {
    TempDir dir;
    std::string path = dir.file("a.ndx");
    // The bytes are all 7 rather than zero, so the comparison at the end would notice a stray zero
    // as well as a change of length.
    test::write_file(path, std::vector<unsigned char>(1024, 7));
    Platform& p = posix_platform();
    int h = p.open(path.c_str(), true, Share::deny_write);
    ASSERT_GE(h, 0);
    // The first and last byte of the file, and two offsets from inside it that other tests here
    // lock too.
    for (std::int64_t b : {0, 349, 769, 1023})
        EXPECT_EQ(in_child([&] {
                      // The child must come in as a reader that denies nothing, the one kind of
                      // opener a deny_write writer lets in. Any other would be refused at the open
                      // and never reach the lock.
                      int k = posix_platform().open(path.c_str(), false, Share::deny_none);
                      if (k < 0) return kFailed;
                      LockResult r = posix_platform().lock_byte(k, b);
                      posix_platform().close(k);
                      return r == LockResult::granted ? kGranted : kHeld;
                  }),
                  kGranted)
            << b;
    p.close(h);
    EXPECT_EQ(test::read_file(path), std::vector<unsigned char>(1024, 7));
}

// ---- Files -------------------------------------------------------------------------

TEST(PosixFiles, CreateRefusesAnExistingFile) {
    TempDir dir;
    std::string path = dir.file("a.ndx");
    Platform& p = posix_platform();
    int h = p.create(path.c_str());
    ASSERT_GE(h, 0);
    EXPECT_EQ(p.create(path.c_str()), -1);  // while open
    p.close(h);
    EXPECT_EQ(p.create(path.c_str()), -1);  // after close

    std::string old = dir.file("old.ndx");
    test::write_file(old, bytes_of("keep me"));
    EXPECT_EQ(p.create(old.c_str()), -1);
    // The old contents must survive, which rules out a create that truncates the file before it
    // refuses.
    EXPECT_EQ(test::read_file(old), bytes_of("keep me"));
}

TEST(PosixFiles, CreateModeIsReadWriteLessTheUmask) {
    TempDir dir;
    // The umask belongs to the whole process and can only be read by setting it, so the saved
    // value comes from a call that also clears it. The destructor puts it back even when an ASSERT
    // leaves the test early.
    struct RestoreUmask {
        mode_t saved = umask(0);
        ~RestoreUmask() { umask(saved); }
    } restore;
    int n = 0;
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}, mode_t{077}}) {
        // The trace prints the mask in decimal, so 022 shows up as 18.
        SCOPED_TRACE(mask);
        umask(mask);
        std::string path = dir.file("f" + std::to_string(n++));
        int h = posix_platform().create(path.c_str());
        umask(0);
        ASSERT_GE(h, 0);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mask 07777 removes the file type from st_mode but keeps the set-id and sticky bits,
        // which must be clear. For a umask of 027 the expected mode is 0666 & ~027 = 0640.
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
        posix_platform().close(h);
    }
}

TEST(PosixFiles, HandlesAreCloseOnExec) {
    TempDir dir;
    std::string path = dir.file("a.ndx");
    Platform& p = posix_platform();
    int created = p.create(path.c_str());
    ASSERT_GE(created, 0);
    int opened = p.open(path.c_str(), false, Share::deny_none);
    ASSERT_GE(opened, 0);
    // A handle is passed to fcntl as it is, so this relies on handles being plain descriptor
    // numbers. Both ways of getting one are checked, create and open.
    for (int h : {created, opened}) EXPECT_NE(fcntl(h, F_GETFD) & FD_CLOEXEC, 0) << h;
    p.close(opened);
    p.close(created);
}

TEST(PosixFiles, TransfersAtTheirOwnOffset) {
    TempDir dir;
    std::string path = dir.file("a.ndx");
    Platform& p = posix_platform();
    int h = p.create(path.c_str());
    ASSERT_GE(h, 0);
    // The file is still empty, so writing at offset 100 leaves a gap before the data. Its size
    // becomes 100 + 6 = 106, the end that the read cases below are measured against.
    IoResult w = p.write(h, "abcdef", 6, 100);
    EXPECT_EQ(w.bytes, 6);
    EXPECT_EQ(w.error, IoError::none);
    EXPECT_TRUE(p.sync(h));
    EXPECT_TRUE(p.has_commit());
    EXPECT_EQ(test::read_file(path).size(), 106u);

    struct Case { std::int64_t offset; std::size_t n; std::string expect; };
    // Reading 10 bytes at 103 gives only the 3 before the end at 106. Starting at the end or
    // beyond it gives 0 bytes, still with no error, so the count is how a caller recognises the
    // end.
    for (Case c : {Case{100, 6, "abcdef"}, Case{103, 10, "def"}, Case{106, 4, ""}, Case{500, 4, ""}}) {
        SCOPED_TRACE(c.offset);
        char buf[16] = {};
        IoResult r = p.read(h, buf, c.n, c.offset);
        EXPECT_EQ(r.error, IoError::none);  // a short count is no error here
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(r.bytes)), c.expect);
    }
    char buf[4];
    // A negative offset is an error, unlike one past the end. The same line is drawn for seek
    // below, which accepts 1 TiB in a file of 106 bytes but not -1.
    EXPECT_EQ(p.read(h, buf, 4, -1).error, IoError::other);
    EXPECT_TRUE(p.seek(h, 0));
    EXPECT_TRUE(p.seek(h, std::int64_t{1} << 40));
    EXPECT_FALSE(p.seek(h, -1));

    ASSERT_TRUE(p.close(h));
    // A closed handle is no handle at all.
    EXPECT_FALSE(p.close(h));
    // No file may be opened between the close and these calls: a new one could be given the number
    // h, and they would then act on a live handle.
    EXPECT_FALSE(p.seek(h, 0));
    EXPECT_FALSE(p.sync(h));
    EXPECT_EQ(p.read(h, buf, 4, 0).error, IoError::other);
    EXPECT_EQ(p.write(h, "x", 1, 0).error, IoError::other);
    EXPECT_EQ(p.lock_byte(h, 769), LockResult::error);

    EXPECT_TRUE(p.remove(path.c_str()));
    EXPECT_FALSE(p.remove(path.c_str()));
    EXPECT_EQ(p.open(path.c_str(), true, Share::deny_none), -1);  // open never creates
}

// The mapping serves bytes inside the file only, shows writes made through
// another handle (as another process would make them) at once, follows the
// file as it grows past the mapped size, and is gone with the handle.
TEST(PosixFiles, MappingShowsEveryWriteAndOnlyTheFile) {
    TempDir dir;
    std::string path = dir.file("a.ndx");
    Platform& p = posix_platform();
    int w = p.create(path.c_str());
    ASSERT_GE(w, 0);
    ASSERT_EQ(p.write(w, "0123456789", 10, 0).bytes, 10);
    int r = p.open(path.c_str(), false, Share::deny_none);
    ASSERT_GE(r, 0);

    const unsigned char* m = p.mapped(r, 2, 3);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m), 3), "234");
    // Bytes 8 to 10 are asked for, but the last one is 9. The request fails as a whole; a caller
    // never gets a pointer to fewer bytes than it wanted.
    EXPECT_EQ(p.mapped(r, 8, 3), nullptr);   // crosses the end of the file
    EXPECT_EQ(p.mapped(r, -1, 1), nullptr);
    // A length this large turns into -1 as a signed 64-bit number, and 0 + -1 would seem to lie
    // inside the file. The range check has to hold for such lengths too.
    EXPECT_EQ(p.mapped(r, 0, SIZE_MAX), nullptr);

    ASSERT_EQ(p.write(w, "ab", 2, 4).bytes, 2);
    // The range is requested again before each look instead of keeping the old pointer, since a
    // file that grows may need a new mapping at another address.
    m = p.mapped(r, 4, 2);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m), 2), "ab");

    // Grown far beyond the first mapping: the new bytes are there as well.
    const std::int64_t far = std::int64_t{8} << 20;
    // The offset is 8 MiB, 8,388,608, so the file grows from 10 bytes to 8,388,611, most of it a
    // gap.
    ASSERT_EQ(p.write(w, "xyz", 3, far).bytes, 3);
    m = p.mapped(r, far, 3);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m), 3), "xyz");
    // The start of the file must still be right after the growth: 0123 from the first write and ab
    // from the second, which replaced 45.
    m = p.mapped(r, 0, 6);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m), 6), "0123ab");

    ASSERT_TRUE(p.close(r));
    EXPECT_EQ(p.mapped(r, 0, 1), nullptr);
    ASSERT_TRUE(p.close(w));

    // The fault platform maps nothing, so every read can be made to fail.
    FaultPlatform faults;
    int f = faults.open(path.c_str(), false, Share::deny_none);
    ASSERT_GE(f, 0);
    EXPECT_EQ(faults.mapped(f, 0, 1), nullptr);
    EXPECT_TRUE(faults.close(f));
}

TEST(PosixFiles, AFileThatCannotGrowReportsNoSpace) {
    // ENOSPC from the full device.
    int full = posix_platform().open("/dev/full", true, Share::deny_none);
    // The device may be missing, as it is not part of POSIX. The test then goes on with the size
    // limit and reports the gap only at the end.
    if (full >= 0) {
        IoResult r = posix_platform().write(full, "abcd", 4, 0);
        EXPECT_EQ(r.bytes, 0);
        EXPECT_EQ(r.error, IoError::no_space);
        posix_platform().close(full);
    }
    // EFBIG beyond the file size limit, in a child so the limit stays there.
    TempDir dir;
    std::string path = dir.file("a.ndx");
    EXPECT_EQ(in_child([&] {
                  // By default SIGXFSZ kills a process that writes beyond its limit. With the
                  // signal ignored the write returns EFBIG instead, which must come out as
                  // no_space.
                  signal(SIGXFSZ, SIG_IGN);
                  struct rlimit limit {4096, 4096};
                  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
                  Platform& p = posix_platform();
                  int h = p.create(path.c_str());
                  if (h < 0) return 2;
                  // The write starts at 8192, past the limit of 4096, so not one byte fits. A
                  // write that merely crossed the limit could store its first part and return a
                  // short count.
                  IoResult r = p.write(h, "abcd", 4, 8192);
                  p.close(h);
                  return r.bytes == 0 && r.error == IoError::no_space ? 0 : 1;
              }),
              0);
    // GTEST_SKIP returns from the test, so it has to stand after the size limit check and not at
    // the failed open.
    if (full < 0) GTEST_SKIP() << "no /dev/full here; only the size limit was tried";
}

// ---- Platform selection ----------------------------------------------------------

TEST(PlatformSelection, ScopedPlatformInstallsAndRestores) {
    EXPECT_EQ(&platform(), &posix_platform());
    FaultPlatform outer, inner;
    {
        ScopedPlatform a(&outer);
        EXPECT_EQ(&platform(), &outer);
        {
            ScopedPlatform b(&inner);
            EXPECT_EQ(&platform(), &inner);
        }
        // Leaving the inner scope brings back the platform that was installed before it, here
        // outer, and not the default. Scopes must therefore end in the reverse order of their
        // start.
        EXPECT_EQ(&platform(), &outer);
    }
    EXPECT_EQ(&platform(), &posix_platform());
    set_platform(&outer);
    // A null pointer selects the POSIX platform again, whatever was installed before.
    set_platform(nullptr);
    EXPECT_EQ(&platform(), &posix_platform());
}

// ---- FaultPlatform -------------------------------------------------------------------

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.file("a.ndx");
        test::write_file(path_, bytes_of("ABCDEFGH"));
        h_ = faults_.open(path_.c_str(), true, Share::deny_none);
        ASSERT_GE(h_, 0);
    }
    // TearDown also runs when SetUp failed, hence the test of h_. Faults are cleared first so that
    // a leftover one cannot strike this close.
    void TearDown() override {
        faults_.clear();
        if (h_ >= 0) faults_.close(h_);
    }

    // Members are destroyed from last to first, so the folder is declared before the platform and
    // outlives it.
    TempDir dir_;
    std::string path_;
    FaultPlatform faults_;
    int h_ = -1;
};

TEST_F(FaultTest, CountdownFiresOnTheNthCallFromNow) {
    struct Case { int n; bool every; const char* pattern; };  // x: that call fails
    // A count of 3 lets two calls pass and fails the third. With every set, all later calls fail
    // as well until clear; without it, the fourth passes again.
    for (Case c : {Case{1, false, "x....."}, Case{3, false, "..x..."}, Case{1, true, "xxxxxx"},
                   Case{3, true, "..xxxx"}}) {
        SCOPED_TRACE(c.pattern);
        // If this call counted, a fault armed for the third call would strike the second one in
        // the loop, and the pattern would read .x.... instead.
        EXPECT_TRUE(faults_.seek(h_, 0));  // calls before arming do not count
        faults_.fail_seek(c.n, c.every);
        std::string seen;
        for (int i = 0; i < 6; ++i) seen += faults_.seek(h_, 0) ? '.' : 'x';
        EXPECT_EQ(seen, c.pattern);
        faults_.clear();
    }
    faults_.fail_seek(2, true);
    EXPECT_TRUE(faults_.seek(h_, 0));
    EXPECT_FALSE(faults_.seek(h_, 0));
    faults_.clear();
    EXPECT_TRUE(faults_.seek(h_, 0));
    EXPECT_TRUE(faults_.seek(h_, 0));
}

TEST_F(FaultTest, WriteFaults) {
    // For a short write the error stays none, so the count is the only sign: 3 of 7 bytes arrive,
    // and the file holds abc followed by its old DEFGH.
    struct Case { WriteFault how; std::int64_t bytes; IoError error; const char* file; };
    for (Case c : {Case{WriteFault::no_space, 0, IoError::no_space, "ABCDEFGH"},
                   Case{WriteFault::io_error, 0, IoError::other, "ABCDEFGH"},
                   Case{WriteFault::short_write, 3, IoError::none, "abcDEFGH"}}) {
        SCOPED_TRACE(c.file);
        test::write_file(path_, bytes_of("ABCDEFGH"));
        faults_.fail_write(2, c.how);
        // This writes the bytes that are there already, so it uses up the first call of the
        // countdown without changing what the file check below compares.
        EXPECT_EQ(faults_.write(h_, "ABC", 3, 0).bytes, 3);  // first call passes
        IoResult r = faults_.write(h_, "abcdefg", 7, 0);
        EXPECT_EQ(r.bytes, c.bytes);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(test::read_file(path_), bytes_of(c.file));
        EXPECT_EQ(faults_.write(h_, "ABC", 3, 0).bytes, 3);  // fired once only
    }
}

TEST_F(FaultTest, ReadFaults) {
    struct Case { ReadFault how; std::int64_t bytes; IoError error; const char* buffer; };
    for (Case c : {Case{ReadFault::io_error, 0, IoError::other, "........"},
                   Case{ReadFault::short_read, 3, IoError::none, "BCD....."}}) {
        SCOPED_TRACE(c.buffer);
        faults_.fail_read(1, c.how, true);
        for (int round = 0; round < 2; ++round) {
            // Eight dots and the terminator. Dots that remain show which bytes the read left
            // alone: all of them after an error, and the last five after a short read of BCD from
            // offset 1.
            char buf[9] = "........";
            IoResult r = faults_.read(h_, buf, 7, 1);
            EXPECT_EQ(r.bytes, c.bytes);
            EXPECT_EQ(r.error, c.error);
            EXPECT_STREQ(buf, c.buffer);
        }
        faults_.clear();
        char buf[9] = "........";
        EXPECT_EQ(faults_.read(h_, buf, 7, 1).bytes, 7);
    }
}

TEST_F(FaultTest, OpenSyncAndCloseFaults) {
    faults_.fail_open(1);
    EXPECT_EQ(faults_.open(path_.c_str(), false, Share::deny_none), -1);
    std::string fresh = dir_.file("fresh.ndx");
    // There is no separate fault for create: the one armed for open strikes it as well. It fires
    // once, so the second create of the same name goes through.
    faults_.fail_open(1);
    EXPECT_EQ(faults_.create(fresh.c_str()), -1);
    EXPECT_EQ(access(fresh.c_str(), F_OK), -1);  // a refused create creates nothing
    int h = faults_.create(fresh.c_str());
    EXPECT_GE(h, 0);

    faults_.fail_sync(1);
    EXPECT_FALSE(faults_.sync(h));
    EXPECT_TRUE(faults_.sync(h));

    // A failing close closes all the same, as close(2) on Linux does.
    faults_.fail_close(1);
    // Clearing errno first proves that the EIO seen below was set by the failing close and is not
    // left over from an earlier call.
    errno = 0;
    EXPECT_FALSE(faults_.close(h));
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(faults_.write(h, "x", 1, 0).bytes, 0);  // gone
    EXPECT_FALSE(faults_.close(h));
}

TEST_F(FaultTest, LockAndCommitSwitches) {
    faults_.refuse_lock(1);
    EXPECT_EQ(faults_.lock_byte(h_, 769), LockResult::held);
    int other = posix_platform().open(path_.c_str(), true, Share::deny_none);
    ASSERT_GE(other, 0);
    // A real lock through the POSIX platform tells a pretended refusal from a byte that was in
    // fact taken. It must be given back before h_ tries again, or that attempt would be refused
    // for a genuine reason.
    EXPECT_EQ(posix_platform().lock_byte(other, 769), LockResult::granted);  // nothing was taken
    EXPECT_TRUE(posix_platform().unlock_byte(other, 769));
    posix_platform().close(other);
    EXPECT_EQ(faults_.lock_byte(h_, 769), LockResult::granted);

    faults_.set_no_locking(true);
    EXPECT_EQ(faults_.lock_byte(h_, 770), LockResult::unsupported);
    EXPECT_EQ(faults_.wait_lock_byte(h_, 770), LockResult::unsupported);
    // The unlock fails although h_ does hold byte 769. The lock itself outlives the switch, as the
    // successful unlock after it shows.
    EXPECT_FALSE(faults_.unlock_byte(h_, 769));
    faults_.set_no_locking(false);
    EXPECT_TRUE(faults_.unlock_byte(h_, 769));

    EXPECT_TRUE(faults_.has_commit());
    faults_.set_no_commit(true);
    EXPECT_FALSE(faults_.has_commit());
    faults_.clear();
    EXPECT_TRUE(faults_.has_commit());
}

TEST_F(FaultTest, CountersSeeEveryCallFailedOrNot) {
    // The counts are taken as a starting point because SetUp has already opened a file through
    // this platform.
    int opens = faults_.opens(), reads = faults_.reads(), writes = faults_.writes();
    int syncs = faults_.syncs();
    faults_.fail_write(1, WriteFault::io_error);
    faults_.fail_read(1, ReadFault::io_error);
    faults_.fail_sync(1);
    faults_.fail_open(1);
    char buf[4];
    // In the first round each of the four calls meets its armed fault, in the second it passes.
    // Each counter must rise by 2, so a call that was made to fail counts like any other.
    for (int i = 0; i < 2; ++i) {
        faults_.write(h_, "x", 1, 0);
        faults_.read(h_, buf, 1, 0);
        faults_.sync(h_);
        int h = faults_.open(path_.c_str(), false, Share::deny_none);
        if (h >= 0) faults_.close(h);
    }
    faults_.clear();
    EXPECT_EQ(faults_.writes(), writes + 2);
    EXPECT_EQ(faults_.reads(), reads + 2);
    EXPECT_EQ(faults_.syncs(), syncs + 2);
    EXPECT_EQ(faults_.opens(), opens + 2);
}

// Where each client of a file system keeps its own page cache (NFS, SMB, FUSE,
// ...), a mapping would show this client's cached pages without asking the
// server, so an index file there is read with transfers only, which the
// client brings up to date when the byte locks are taken. The file system's
// type comes from the platform; a descriptor number given out again is
// judged again.
TEST(FileSystems, AFileOnANetworkFileSystemIsNeverReadThroughAMapping) {
    struct Case {
        const char* what;
        std::int64_t type;
        bool by_transfer;
    };
    const Case cases[] = {
        {"NFS", 0x6969, true},          {"CIFS", 0xFF534D42, true}, {"SMB2", 0xFE534D42, true},
        {"SMB", 0x517B, true},          {"FUSE", 0x65735546, true}, {"9p", 0x01021997, true},
        {"Ceph", 0x00C36400, true},     {"AFS", 0x5346414F, true},  {"ext4", 0xEF53, false},
        {"xfs", 0x58465342, false},     {"btrfs", 0x9123683E, false}, {"tmpfs", 0x01021994, false},
        {"not known", 0, false},
    };
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    test::copy_fixture("s03_two_level", path);
    FaultPlatform faults;
    ScopedPlatform use(&faults);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reads_by_transfer(c.type), c.by_transfer);
        faults.set_file_system_type(c.type);
        NdxFile h;
        ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);
        const int maps = faults.maps();
        unsigned char buf[64];
        ASSERT_EQ(ndx_first(&h, 3, buf, sizeof buf), NDX_OK);
        for (int i = 0; i < 20; ++i) ASSERT_EQ(ndx_next(&h, 3, buf, sizeof buf), NDX_OK);
        ASSERT_EQ(ndx_add(&h, 1, "a key", 0, "d", 1), NDX_OK);
        ASSERT_EQ(ndx_delete(&h, 1, "a key", 0), NDX_OK);
        EXPECT_EQ(faults.maps() == maps, c.by_transfer);
        ASSERT_EQ(ndx_close(&h), NDX_OK);
    }
}

}  // namespace
}  // namespace ndx
