/*
 * Gives the tests scratch folders, whole-file reads and writes, index files built through the ndx
 * calls, and second processes to run against. Child forks a process joined to its parent by two
 * pipes: tell and hear pass single bytes and wait collects the exit code, which is how
 * check_as_nobody brings back both a text and a verdict. Several file and process helpers throw
 * when setup fails, while those that drive ndx use ASSERT macros, which only return, so their
 * callers must check for a fatal failure before relying on the result.
 */
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io/platform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace ndx::test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ndx-test-XXXXXX").string();
    // mkdtemp writes the real name over the six X's in place, so pattern names the folder only
    // after this call.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// With NDX_KEEP_TEMP set to a folder, each test's files are kept there under
// the test's name (and a number per folder), so that the files two builds
// write can be compared byte for byte.
TempDir::~TempDir() {
    // The filesystem calls below report through ec, since an exception leaving a destructor would
    // end the program.
    std::error_code ec;
    const char* keep = std::getenv("NDX_KEEP_TEMP");
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (keep != nullptr && *keep != '\0' && test != nullptr) {
        static int serial = 0;
        std::string name = std::string(test->test_suite_name()) + "." + test->name();
        // Parameterized tests have slashes in their names, which would make subfolders: "A/B.C/0"
        // becomes "A_B.C_0".
        for (char& ch : name) {
            if (ch == '/') ch = '_';
        }
        // The number runs on through the whole process: two folders of a first test end in -0 and
        // -1, and the next test's starts at -2.
        fs::path target = fs::path(keep) / (name + "-" + std::to_string(serial++));
        fs::create_directories(target.parent_path(), ec);
        // A rename cannot cross filesystems; when it fails, the folder is removed below as if
        // nothing were to be kept.
        fs::rename(path_, target, ec);
        if (!ec) return;
    }
    fs::remove_all(path_, ec);
}

std::string fixture_dir(const std::string& name) { return std::string(NDX_FIXTURES) + "/" + name; }

std::vector<std::string> fixture_names() {
    return {"s01_new_file", "s02_one_leaf",  "s03_two_level",     "s04_three_level",
            "s05_three_level_big_endian", "s06_long_records", "s07_empty_leaves",
            "s08_own_tree"};
}

std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool nobody_has_open(const std::string& path) {
    ndx::Platform& p = ndx::posix_platform();
    int h = p.open(path.c_str(), true, ndx::Share::deny_read_write);
    // Any refused open counts as "in use", a missing file included.
    if (h < 0) return false;
    p.close(h);
    return true;
}

void copy_fixture(const std::string& name, const std::string& to) {
    write_file(to, read_file(fixture_dir(name) + "/index.ndx"));
}

bool drop_to_nobody() {
    constexpr uid_t kNobody = 65534;
    // The order matters: once setuid has given up root, the groups can no longer be changed.
    return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

int check_as_nobody(const std::function<std::string()>& check, std::string* why) {
    Child child([&](Child& self) {
        if (geteuid() == 0 && !drop_to_nobody()) return 2;
        const std::string failed = check();
        for (char ch : failed) self.tell(ch);
        return failed.empty() ? 0 : 1;
    });
    why->clear();
    // Reads until hear gives -1, normally because the child has exited and closed its pipe end.
    // Reading comes before wait, as a child with a text larger than the pipe's buffer would block
    // in tell and not exit.
    for (int c; (c = child.hear(2000)) >= 0;) *why += static_cast<char>(c);
    return child.wait();
}

void patch_file(const std::string& path, long offset, const std::vector<unsigned char>& bytes) {
    // Opening with in and out together keeps the existing content and fails on a missing file; out
    // alone would empty it.
    std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!io) throw std::runtime_error("cannot patch " + path);
    io.seekp(offset);
    io.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!io) throw std::runtime_error("cannot patch " + path);
}

// A process has a single alarm, so a second Watchdog replaces the first one's time, and whichever
// is destroyed first cancels it.
Watchdog::Watchdog(unsigned seconds) { alarm(seconds); }
Watchdog::~Watchdog() { alarm(0); }

char lock_on_byte(const std::string& path, long offset) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return '?';
    struct flock fl {};
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = 1;
    // A shared request conflicts only with an exclusive holder; an exclusive
    // one with any holder.
    fl.l_type = F_RDLCK;
    char result = '?';
    if (::fcntl(fd, F_OFD_GETLK, &fl) == 0) {
        if (fl.l_type != F_UNLCK) {
            result = 'W';
        } else {
            // The first query has overwritten l_type, so the request is built afresh; l_pid must
            // be zero for the F_OFD commands. With a reader holding the byte, the shared request
            // passes and this exclusive one conflicts, giving 'R'.
            fl = {};
            fl.l_whence = SEEK_SET;
            fl.l_start = offset;
            fl.l_len = 1;
            fl.l_type = F_WRLCK;
            if (::fcntl(fd, F_OFD_GETLK, &fl) == 0) result = fl.l_type == F_UNLCK ? 'U' : 'R';
        }
    }
    ::close(fd);
    return result;
}

Child::Child(const std::function<int(Child&)>& body) {
    int down[2], up[2];  // parent -> child, child -> parent
    if (pipe2(down, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(up, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Each side closes the ends it does not use; a write end left open here would keep this
        // side's own hear from seeing that the parent has gone.
        close(down[1]);
        close(up[0]);
        in_ = down[0];
        out_ = up[1];
        // A forked child does not inherit a pending alarm, so it sets its own.
        alarm(60);
        _exit(body(*this));
    }
    close(down[0]);
    close(up[1]);
    in_ = up[0];
    out_ = down[1];
}

Child::~Child() {
    // In the child pid_ is 0, and kill with 0 would signal the whole process group.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
}

bool Child::tell(char c) { return out_ >= 0 && ::write(out_, &c, 1) == 1; }

int Child::hear(int timeout_ms) {
    pollfd p{in_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    // Unsigned, so that byte 0xFF comes back as 255 and not as -1.
    unsigned char c = 0;
    if (::read(in_, &c, 1) != 1) return -1;
    return c;
}

int Child::wait(int timeout_ms) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Forgets the collected child, so the destructor cannot signal a process that has since been
    // given the same number; a second wait returns -1.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// NDX_EMULATOR: the cross build's emulator, words apart by '|'; empty in a
// native build.
void exec_built_program(const char* program, const std::vector<std::string>& args) {
    std::vector<std::string> words;
    const std::string emulator = NDX_EMULATOR;
    // Empty words are skipped: "emu||-x" gives "emu" and "-x". Without a further '|', end is the
    // size and start passes it, which ends the loop.
    for (std::size_t start = 0; start < emulator.size();) {
        std::size_t end = emulator.find('|', start);
        if (end == std::string::npos) end = emulator.size();
        if (end > start) words.push_back(emulator.substr(start, end - start));
        start = end + 1;
    }
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not change from here on.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
}

void make_file(NdxFile& f, const std::string& path, char mode, int byte_order,
               const std::vector<Record>& records, int write_mode) {
    ASSERT_EQ(ndx_create(&f, path.c_str(), mode, byte_order, nullptr), NDX_OK);
    if (write_mode >= 0) {
        ASSERT_EQ(ndx_set_write_mode(&f, write_mode), NDX_OK);
    }
    for (const Record& r : records) {
        ASSERT_EQ(ndx_add(&f, r.index, r.key.c_str(), r.locator, r.data.empty() ? nullptr : r.data.data(),
                          static_cast<int>(r.data.size())),
                  NDX_OK)
            << r.key;
    }
}

void make_file(const std::string& path, int byte_order, const std::vector<Record>& records, char mode,
               int write_mode) {
    NdxFile f{};
    make_file(f, path, mode, byte_order, records, write_mode);
    // A failed ASSERT in the call above ends only that call, so the failure has to be looked for
    // here.
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(ndx_close(&f), NDX_OK);
}

void cut_short_change(const std::string& path, const std::function<void(NdxFile&)>& change,
                      std::vector<unsigned char>* file, std::vector<unsigned char>* journal) {
    // Set before the open, so the handle works without cached nodes from the start.
    ASSERT_EQ(ndx_set_cache_size(0), NDX_OK);
    NdxFile h;
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'E', 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_set_write_mode(&h, NDX_WRITE_LAZY), NDX_OK);
    change(h);
    *file = read_file(path);
    *journal = read_file(path + "-journal");
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    ASSERT_EQ(ndx_set_cache_size(10), NDX_OK);
}

std::string key_of(const NdxFile& h) { return reinterpret_cast<const char*>(h.current_key); }

std::string key_of(int i, const char* format) {
    char k[32];
    // Keys longer than 31 characters are cut to fit k.
    std::snprintf(k, sizeof k, format, i);
    return k;
}

int env_int(const char* name, int fallback, int lo, int hi) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == 0) return fallback;
    const long n = std::strtol(v, nullptr, 10);
    // Clamped as a long before narrowing, so large numbers do not wrap. Text without a number
    // counts as 0, not as fallback: "abc" with lo 1 gives 1.
    return static_cast<int>(std::clamp<long>(n, lo, hi));
}

}  // namespace ndx::test
