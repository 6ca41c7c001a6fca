// Helpers shared by the tests: temporary folders, fixture files, whole-file I/O.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ndx.h"

namespace ndx::test {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The folder of the shipped fixture `name` (for instance "s02_one_leaf").
std::string fixture_dir(const std::string& name);
// The names of all shipped fixtures, in order.
std::vector<std::string> fixture_names();

std::vector<unsigned char> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<unsigned char>& bytes);
bool file_exists(const std::string& path);
// True when nobody has the file open: an exclusive open of it is let in.
bool nobody_has_open(const std::string& path);

// Copies fixture `name`'s index.ndx to `to` (writable).
void copy_fixture(const std::string& name, const std::string& to);

// Replaces this process by the built program `program` with the arguments
// `args` (argv[0] is the program's path), started through the emulator of a
// cross build when there is one. Returns only when the exec failed.
void exec_built_program(const char* program, const std::vector<std::string>& args);

// How another open file holds the lock byte at offset of the file at path,
// asked of the kernel without taking anything: 'W' exclusively, 'R' shared
// (by readers only), 'U' not at all; '?' when it cannot be asked.
char lock_on_byte(const std::string& path, long offset);

// Takes user nobody's rights (no supplementary groups, group and user 65534)
// for the rest of this process, which cannot take root's back: for a forked
// child that must run without them. false when a step was refused.
bool drop_to_nobody();

// Overwrites bytes of a file in place, from `offset` on.
void patch_file(const std::string& path, long offset, const std::vector<unsigned char>& bytes);

// Ends the whole test program (SIGALRM) when it is still alive after
// `seconds`: for tests in which a locking bug would make one handle wait for
// another of the same process forever.
class Watchdog {
public:
    explicit Watchdog(unsigned seconds);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
};

// A forked child process that runs `body` and ends with _exit(its result), so
// nothing of the parent's test state is torn down twice. The two sides talk
// through a pair of pipes, one byte at a time; every wait is bounded, so a
// bug cannot hang the suite. A child still running when the object goes is
// killed, and a child that runs for more than a minute ends itself. The child
// must open index files itself, after the fork: an inherited descriptor
// shares its locks with the parent's.
class Child {
public:
    explicit Child(const std::function<int(Child&)>& body);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Sends one byte to the other side; false when it cannot.
    bool tell(char c);
    // The next byte from the other side, or -1 after timeout_ms without one
    // (or when the other side has gone).
    int hear(int timeout_ms = 20000);
    // Parent: the child's exit code; -1 when it did not exit normally or was
    // still running after timeout_ms (it is killed then).
    int wait(int timeout_ms = 20000);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;   // this side reads here
    int out_ = -1;  // this side writes here
};

// Runs `check` in a forked child that has taken user nobody's rights when it
// runs as root (as itself otherwise). `check` returns what failed, empty when
// nothing did; that text lands in *why. 0: nothing failed, 1: something did,
// 2: the child could not take nobody's rights (the caller skips).
int check_as_nobody(const std::function<std::string()>& check, std::string* why);

// ---- Files, keys and words ------------------------------------------------------

// A record to put into a file: its index, its zero-terminated text key, its
// locator and its data (none when empty).
struct Record {
    int index;
    std::string key;
    std::int32_t locator;
    std::string data;
};

// Creates `path` in `mode` ('E' or 'S') and `byte_order` (1 or 2), sets
// `write_mode` when it is not negative, adds `records` in order and leaves `f`
// open on the file. A failing call fails the test and ends the helper.
void make_file(NdxFile& f, const std::string& path, char mode, int byte_order,
               const std::vector<Record>& records, int write_mode = -1);
// The same, closed at the end ('E' unless `mode` says otherwise).
void make_file(const std::string& path, int byte_order, const std::vector<Record>& records = {},
               char mode = 'E', int write_mode = -1);

// A change cut short, as a writer killed in its middle leaves it: runs
// `change` on the file at `path` through an exclusive handle in write mode 0
// without a node cache, so that every node change reaches the file at once,
// and gives in `file` and `journal` the file and its hot journal as they lie
// when `change` returns. The handle is closed after that (the change then
// commits) and the cache size set back to 10. A failing call fails the test
// and ends the helper.
void cut_short_change(const std::string& path, const std::function<void(NdxFile&)>& change,
                      std::vector<unsigned char>* file, std::vector<unsigned char>* journal);

// The handle's current key, for the text keys of the tests.
std::string key_of(const NdxFile& h);
// The text key that the printf form `format` makes of `i` ("k%04d": "k0007").
std::string key_of(int i, const char* format);

// The little-endian 32-bit word at byte `at` of `bytes`, as `Word` (a
// signed field is read as std::int32_t).
template <typename Word = std::uint32_t>
Word le32(const std::vector<unsigned char>& bytes, std::size_t at) {
    return static_cast<Word>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                             static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}
// The little-endian 16-bit word at byte `at` of `bytes`, as `Word`.
template <typename Word = std::uint16_t>
Word le16(const std::vector<unsigned char>& bytes, std::size_t at) {
    return static_cast<Word>(bytes[at] | bytes[at + 1] << 8);
}
// Stores `value` as a little-endian word at byte `at` of `bytes`.
inline void put_le32(std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}
inline void put_le16(std::vector<unsigned char>& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<unsigned char>(value);
    bytes[at + 1] = static_cast<unsigned char>(value >> 8);
}

// -1, 0 or +1 by the sign of v.
inline int sign(long long v) { return (v > 0) - (v < 0); }

// The number in the environment variable `name`, held to [lo, hi];
// `fallback` when it is unset or empty.
int env_int(const char* name, int fallback, int lo = INT_MIN, int hi = INT_MAX);

}  // namespace ndx::test
