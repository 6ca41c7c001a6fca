// The conference lister, run as the real program on real files: every shipped
// index file, files with awkward keys made through the engine, a file another
// program holds open, and the command-line errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ndx.h"
#include "test_util.h"

using namespace ndx::test;
namespace fs = std::filesystem;

namespace {

const std::string kUsage = "Command Line: QUINTARO <path to VELMORAN.NDX> <output file>";

struct Outcome {
    int exit_code = -1;  // -1: did not exit normally
    std::string out;     // standard output
    std::string err;     // standard error
};

std::string text(const std::vector<unsigned char>& bytes) { return {bytes.begin(), bytes.end()}; }

// Runs the lister with `args` in the folder `cwd`, standard input empty,
// standard output and error caught in files of a folder of their own. Files
// the lister writes are capped at 16 MiB, so a walk that repeats a code for
// ever fails the test instead of filling the disk.
Outcome run_lister(const std::vector<std::string>& args, const std::string& cwd,
                   bool as_nobody = false) {
    TempDir capture;
    // User nobody may not be able to reach the build folder: it runs a copy.
    std::string program = NDX_LISTER;
    if (as_nobody) {
        program = capture.file("quintaro");
        write_file(program, read_file(NDX_LISTER));
        if (chmod(program.c_str(), 0755) != 0 || chmod(capture.path().c_str(), 0755) != 0) return {};
    }
    const std::string out_path = capture.file("stdout");
    const std::string err_path = capture.file("stderr");
    pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const rlimit cap{16 << 20, 16 << 20};
        if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0 ||
            setrlimit(RLIMIT_FSIZE, &cap) != 0)
            _exit(126);
        if (as_nobody && !drop_to_nobody()) _exit(125);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        exec_built_program(program.c_str(), args);
        _exit(127);
    }
    int status = 0;
    Outcome r;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    r.out = text(read_file(out_path));
    r.err = text(read_file(err_path));
    return r;
}

// The output file the lister writes for `codes`.
std::string file_lines(const std::vector<std::string>& codes) {
    std::string s;
    for (const std::string& c : codes) s += c + std::string(4 - c.size(), ' ') + "\r\n";
    return s;
}
// The screen echo that goes with an output file.
std::string echo_of(const std::string& lines) {
    std::string s;
    for (size_t p = 0; p < lines.size(); p += 6) s += lines.substr(p, 4) + "\r";
    return s;
}

std::set<std::string> folder_names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// ---- Shipped index files ----------------------------------------------------

class ListerFixture : public testing::TestWithParam<std::string> {};

TEST_P(ListerFixture, ListsEveryCodeOnceInOrder) {
    TempDir dir;
    copy_fixture(GetParam(), dir.file("index.ndx"));
    write_file(dir.file("codes.txt"), {'o', 'l', 'd', '\n'});  // truncated by the lister
    const std::string expected = text(read_file(fixture_dir(GetParam()) + "/lister.out"));

    Outcome r = run_lister({dir.file("index.ndx"), dir.file("codes.txt")}, dir.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(text(read_file(dir.file("codes.txt"))), expected);
    EXPECT_EQ(r.out, echo_of(expected));
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Shipped, ListerFixture, testing::ValuesIn(fixture_names()),
                         [](const auto& info) { return info.param; });

// A file that another program holds open (shared) is listed all the same, and
// further arguments are ignored.
TEST(Lister, ListsFileHeldOpenByAnotherProgram) {
    TempDir dir;
    copy_fixture("s03_two_level", dir.file("index.ndx"));
    NdxFile other{};
    ASSERT_EQ(ndx_open(&other, dir.file("index.ndx").c_str(), 'S', 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_first(&other, 3, nullptr, 0), NDX_OK);

    Outcome r = run_lister({"index.ndx", "codes.txt", "ignored"}, dir.path());
    const std::string expected = text(read_file(fixture_dir("s03_two_level") + "/lister.out"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(text(read_file(dir.file("codes.txt"))), expected);
    EXPECT_EQ(r.out, echo_of(expected));
    EXPECT_EQ(ndx_close(&other), NDX_OK);
}

// A damaged leaf whose entries are out of order, "B", "A", "C": the step back
// from the search past "B" meets "A", and the walk ends rather than going back.
TEST(Lister, EndsWhenADamagedLeafLeadsBack) {
    TempDir dir;
    {
        NdxFile h{};
        ASSERT_EQ(ndx_create(&h, dir.file("index.ndx").c_str(), 'E', 1, nullptr), NDX_OK);
        for (const char* key : {"A", "B", "C"}) ASSERT_EQ(ndx_add(&h, 3, key, 1, nullptr, 0), NDX_OK);
        ASSERT_EQ(ndx_close(&h), NDX_OK);
    }
    // Node 0, the root leaf, holds the three entries: length byte, index,
    // fragment byte, locator (4 bytes), key.
    const auto image = read_file(dir.file("index.ndx"));
    const long first = 1024 + 18;
    const long second = first + image[first] + 1;
    ASSERT_EQ(image[first + 7], 'A');
    ASSERT_EQ(image[second + 7], 'B');
    patch_file(dir.file("index.ndx"), first + 7, {'B'});
    patch_file(dir.file("index.ndx"), second + 7, {'A'});

    Outcome r = run_lister({"index.ndx", "codes.txt"}, dir.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(text(read_file(dir.file("codes.txt"))), "B   \r\n");
    EXPECT_EQ(r.out, "B   \r");
}

// ---- Files with awkward keys ----------------------------------------------

// `count` records of one key under consecutive locators from `locator` on,
// each with `data_len` bytes of data without a zero byte.
struct Rec {
    std::string key;
    int32_t locator = 1;
    int count = 1;
    int data_len = 0;
    int index = 3;
};

struct KeyCase {
    std::string name;
    std::vector<Rec> records;
    std::vector<std::string> codes;  // as listed, in order
};

const std::string kFF(237, '\xFF');  // with four more characters: the longest key

const KeyCase kKeyCases[] = {
    {"ShortKeysPaddedWithBlanks",
     {{""}, {"A"}, {"AB"}, {"ABC"}, {"ABCD"}, {"ABCDE"}, {"B", -5}},
     {"", "A", "AB", "ABC", "ABCD", "B"}},
    {"ShortKeysUnderManyLocatorsAcrossLeaves",
     {{"AB", -200, 400}, {"ABC", 0, 300}, {"ABD", 7}},
     {"AB", "ABC", "ABD"}},
    {"NegativeLocatorsOnTheNextKey",
     {{"AB", 5}, {"AB\x01", -300, 300}, {"AB\x01", 7}, {"ABC", 0}, {"ABC\x01", -1}, {"AC", -9}},
     {"AB", "AB\x01", "ABC", "ABC\x01", "AC"}},
    {"NegativeLocatorsOnTheNextKeyEndTheIndex",
     {{"ZZZZ", 1, 1, 0, 2}, {"ZZ", 1, 3}, {"ZZ\x01", -2}, {"AAAA", 1, 1, 0, 4}},
     {"ZZ", "ZZ\x01"}},
    {"FifthByteFF",
     {{"ABCD\xFF"}, {"ABCD\xFF\xFF", -1}, {"ABCD" + kFF}, {"ABCE"}, {"ABC\xFF"}, {"\xFF\xFF\xFF\xFF\xFF"}},
     {"ABCD", "ABCE", "ABC\xFF", "\xFF\xFF\xFF\xFF"}},
    {"DataWithoutZeroBytes",
     {{"AB", 1, 2, 250}, {"ABCD", 1, 1, 250}, {"ABCDE", 1, 1, 600}, {"WXYZ", 1, 3, 240}},
     {"AB", "ABCD", "WXYZ"}},
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class ListerKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(ListerKeys, ListsEveryCodeOnceInOrder) {
    const KeyCase& c = GetParam();
    TempDir dir;
    {
        NdxFile h{};
        ASSERT_EQ(ndx_create(&h, dir.file("index.ndx").c_str(), 'E', 1, nullptr), NDX_OK);
        for (const Rec& rec : c.records) {
            const std::string data(static_cast<size_t>(rec.data_len), 'x');
            for (int i = 0; i < rec.count; ++i)
                ASSERT_EQ(ndx_add(&h, rec.index, rec.key.c_str(), rec.locator + i, data.data(),
                                  rec.data_len),
                          NDX_OK)
                    << "key " << rec.key << " locator " << rec.locator + i;
        }
        ASSERT_EQ(ndx_close(&h), NDX_OK);
    }

    Outcome r = run_lister({"index.ndx", "codes.txt"}, dir.path());
    const std::string expected = file_lines(c.codes);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(text(read_file(dir.file("codes.txt"))), expected);
    EXPECT_EQ(r.out, echo_of(expected));
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Made, ListerKeys, testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return info.param.name; });

// ---- Other programs while the walk runs -----------------------------------

// Where process pid sleeps, as the system names it: 1 in a write to a pipe,
// 0 elsewhere or running, -1 when the system does not tell.
int sleeps_in_pipe_write(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
    std::string where;
    if (!(in >> where) || where == "0") return -1;
    return where.find("pipe_write") != std::string::npos ? 1 : 0;
}

// The walk holds the update lock only while it searches. A reader of its echo
// that does not keep up (a pipe nobody reads) stalls the lister with the file
// free for other programs; a code added behind the place of the stalled walk
// is then listed with the rest.
TEST(Lister, AStalledEchoKeepsNoLockOnTheFile) {
    Watchdog watchdog(300);
    TempDir dir;
    const std::string path = dir.file("index.ndx");
    std::vector<std::string> codes;
    {
        NdxFile h{};
        ASSERT_EQ(ndx_create(&h, path.c_str(), 'E', 1, nullptr), NDX_OK);
        ASSERT_EQ(ndx_set_write_mode(&h, NDX_WRITE_LAZY), NDX_OK);
        char code[8];
        for (int i = 0; i < 20000; ++i) {  // A000 .. T999: 100,000 bytes of echo
            std::snprintf(code, sizeof code, "%c%03d", 'A' + i / 1000, i % 1000);
            codes.push_back(code);
            ASSERT_EQ(ndx_add(&h, 3, code, 1, nullptr, 0), NDX_OK);
        }
        ASSERT_EQ(ndx_close(&h), NDX_OK);
    }
    int echo[2];
    ASSERT_EQ(pipe(echo), 0);
    const int capacity = fcntl(echo[0], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    ASSERT_LT(capacity, 90000);  // the echo cannot all fit
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(echo[1], 1) < 0) _exit(126);
        close(echo[0]);
        close(echo[1]);
        exec_built_program(NDX_LISTER, {path, dir.file("codes.txt")});
        _exit(127);
    }
    close(echo[1]);
    int queued = 0;
    for (int i = 0; i < 6000 && queued < capacity; ++i) {  // until the pipe is full
        usleep(10 * 1000);
        ASSERT_EQ(ioctl(echo[0], FIONREAD, &queued), 0);
    }
    ASSERT_EQ(queued, capacity);
    // A full pipe does not yet mean a stalled lister: its last write may
    // have just filled it, and the next batch's searches (slow under an
    // emulator or a checking build) then run before the write that waits.
    // The system names where a waiting process sleeps; wait for the pipe.
    usleep(50 * 1000);
    for (int i = 0; i < 3000 && sleeps_in_pipe_write(pid) == 0; ++i) usleep(20 * 1000);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0);  // stalled in a write
    NdxUsers users{};
    ASSERT_EQ(ndx_file_users(path.c_str(), &users), NDX_OK);
    EXPECT_EQ(users.update_lock_held, 0);
    EXPECT_EQ(users.slots_held, 1);
    {
        NdxFile other{};
        ASSERT_EQ(ndx_open(&other, path.c_str(), 'S', 2, nullptr), NDX_OK);
        ASSERT_EQ(ndx_add(&other, 3, "ZZZZ", 1, nullptr, 0), NDX_OK);
        ASSERT_EQ(ndx_close(&other), NDX_OK);
    }
    codes.push_back("ZZZZ");
    std::string seen;
    char buffer[4096];
    for (ssize_t n; (n = read(echo[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<size_t>(n));
    close(echo[0]);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string expected = file_lines(codes);
    EXPECT_EQ(text(read_file(dir.file("codes.txt"))), expected);
    EXPECT_EQ(seen, echo_of(expected));
}

// ---- Command line and messages ---------------------------------------------

struct ArgCase {
    std::string name;
    std::vector<std::string> args;  // relative to the work folder
    std::string message;
    bool index_untouched;           // the index file is never opened
    std::string reason;             // standard error: empty, or the reason given there
};

const ArgCase kArgCases[] = {
    {"NoArguments", {}, kUsage, true, ""},
    {"OneArgument", {"index.ndx"}, kUsage, true, ""},
    {"HelpWithMore", {"--help", "codes.txt"}, "Error opening --help", true,
     "quintaro: --help: cannot open the index file: not found, or refused by the system (-1): "
     "No such file or directory\n"},
    {"MissingIndexFile", {"none.ndx", "codes.txt"}, "Error opening none.ndx", true,
     "quintaro: none.ndx: cannot open the index file: not found, or refused by the system (-1): "
     "No such file or directory\n"},
    {"NotAnIndexFile", {"notes.txt", "codes.txt"}, "Error opening notes.txt", true,
     "quintaro: notes.txt: cannot open the index file: not an index file (-5)\n"},
    {"OutputInMissingFolder", {"index.ndx", "missing/codes.txt"},
     "Error opening missing/codes.txt", false,
     "quintaro: missing/codes.txt: cannot open the output file: No such file or directory\n"},
    // Opening the output would empty the index file.
    {"OutputIsTheIndexFile", {"index.ndx", "index.ndx"}, "Error opening index.ndx", false,
     "quintaro: index.ndx: the output file is the index file itself\n"},
    {"OutputIsALinkToTheIndexFile", {"index.ndx", "link.ndx"}, "Error opening link.ndx", false,
     "quintaro: link.ndx: the output file is the index file itself\n"},
};

void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

class ListerArgs : public testing::TestWithParam<ArgCase> {};

TEST_P(ListerArgs, MessageAndExitCodeOne) {
    const ArgCase& c = GetParam();
    TempDir dir;
    copy_fixture("s02_one_leaf", dir.file("index.ndx"));
    ASSERT_EQ(link(dir.file("index.ndx").c_str(), dir.file("link.ndx").c_str()), 0);
    write_file(dir.file("notes.txt"), std::vector<unsigned char>(4096, 'n'));
    const auto index_before = read_file(dir.file("index.ndx"));
    const auto names_before = folder_names(dir.path());

    Outcome r = run_lister(c.args, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(r.err, c.reason);
    EXPECT_EQ(folder_names(dir.path()), names_before);  // nothing created
    const auto index_after = read_file(dir.file("index.ndx"));
    if (c.index_untouched) {
        EXPECT_EQ(index_after, index_before);
    } else {
        // Opening and closing moved the change counter (bytes 0..3), nothing else.
        ASSERT_EQ(index_after.size(), index_before.size());
        EXPECT_TRUE(std::equal(index_after.begin() + 4, index_after.end(), index_before.begin() + 4));
    }
}

INSTANTIATE_TEST_SUITE_P(CommandLine, ListerArgs, testing::ValuesIn(kArgCases),
                         [](const auto& info) { return info.param.name; });

// ---- Failures after the open, and the other ways in -------------------------------

TEST(Lister, HelpAndVersionAloneExitZero) {
    TempDir dir;
    Outcome help = run_lister({"--help"}, dir.path());
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.rfind(kUsage + "\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    Outcome version = run_lister({"--version"}, dir.path());
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, std::string("quintaro ") + NDX_PROJECT_VERSION + "\n");
    EXPECT_EQ(version.err, "");
}

// An output that cannot be written (a full device) ends in exit code 1 with the
// reason; the screen echo is what it always is.
TEST(Lister, FailedOutputWriteExitsOne) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    copy_fixture("s03_two_level", dir.file("index.ndx"));
    Outcome r = run_lister({"index.ndx", "/dev/full"}, dir.path());
    const std::string expected = text(read_file(fixture_dir("s03_two_level") + "/lister.out"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, echo_of(expected));
    EXPECT_EQ(r.err, "quintaro: /dev/full: cannot write the output file: No space left on device\n");
}

// A walk that an engine error ends (a damaged leaf that the walk reaches late)
// keeps what was listed, and says why it stopped.
TEST(Lister, WalkEndedByAnErrorKeepsWhatWasListedAndExitsOne) {
    TempDir dir;
    const std::string path = dir.file("index.ndx");
    copy_fixture("s04_three_level", path);
    const std::string all = text(read_file(fixture_dir("s04_three_level") + "/lister.out"));
    const std::string last_code = all.substr(all.size() - 6, 4);
    // The leaf that holds the last code's first entry of index 3 (little-endian file).
    const auto image = read_file(path);
    long leaf = -1;
    for (long n = 0; leaf < 0 && (n + 2) * 1024 <= static_cast<long>(image.size()); ++n) {
        const unsigned char* node = image.data() + (n + 1) * 1024;
        if (node[12] != 0 || node[13] != 0) continue;  // not a leaf
        for (long e = 18; e < 1024 && node[e] != 0; e += node[e] + 1) {
            if (node[e + 1] == 3 && std::memcmp(node + e + 7, last_code.data(), 4) == 0) {
                leaf = n;
                break;
            }
        }
    }
    ASSERT_GE(leaf, 0);
    patch_file(path, (leaf + 1) * 1024 + 14, {0xFF, 0x7F});  // entry_count 32767

    Outcome r = run_lister({"index.ndx", "codes.txt"}, dir.path());
    const std::string listed = text(read_file(dir.file("codes.txt")));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(listed.empty());
    EXPECT_LT(listed.size(), all.size());
    EXPECT_EQ(all.rfind(listed, 0), 0u);  // what was listed, in order
    EXPECT_EQ(r.out, echo_of(listed));
    EXPECT_EQ(r.err, "quintaro: index.ndx: the walk of index 3 ended on an error: " +
                         std::string(ndx_status_text(NDX_BAD_TREE)) + " (-30)\n");
}

// An index file that the user may not write is listed read-only, and nothing
// of it changes. CI runs as root, whom no permission bit stops: the lister runs
// as user nobody then.
TEST(Lister, ListsAFileItMayNotWriteReadOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the lister as another user";
    TempDir dir;
    const std::string path = dir.file("index.ndx");
    copy_fixture("s03_two_level", path);
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const auto before = read_file(path);
    Outcome r = run_lister({"index.ndx", "codes.txt"}, dir.path(), true);
    const std::string expected = text(read_file(fixture_dir("s03_two_level") + "/lister.out"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(text(read_file(dir.file("codes.txt"))), expected);
    EXPECT_EQ(r.out, echo_of(expected));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(path), before);
}

// A file the user may write in a folder the user may not: the journal cannot
// be made, but a listing changes nothing, so it lists, exits 0 and leaves the
// file and the folder as they were. As root (whom no permission bit stops)
// the lister runs as user nobody.
TEST(Lister, ListsAFileInAFolderItMayNotWrite) {
    const bool root = geteuid() == 0;
    TempDir dir;
    const std::string path = dir.file("index.ndx");
    copy_fixture("s03_two_level", path);
    write_file(dir.file("codes.txt"), {});
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir.file("codes.txt").c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), root ? 0755 : 0555), 0);
    const auto before = read_file(path);
    const auto names = folder_names(dir.path());
    Outcome r = run_lister({"index.ndx", "codes.txt"}, dir.path(), root);
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    const std::string expected = text(read_file(fixture_dir("s03_two_level") + "/lister.out"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(text(read_file(dir.file("codes.txt"))), expected);
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(folder_names(dir.path()), names);
}

// A file that another program holds exclusively is not listed; the reason says so.
TEST(Lister, FileHeldExclusivelyIsRefusedWithTheReason) {
    TempDir dir;
    copy_fixture("s03_two_level", dir.file("index.ndx"));
    NdxFile other{};
    ASSERT_EQ(ndx_open(&other, dir.file("index.ndx").c_str(), 'E', 2, nullptr), NDX_OK);
    Outcome r = run_lister({"index.ndx", "codes.txt"}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Error opening index.ndx");
    EXPECT_EQ(r.err, "quintaro: index.ndx: cannot open the index file: not found, or refused by "
                     "the system (-1): Device or resource busy\n");
    EXPECT_EQ(ndx_close(&other), NDX_OK);
}

// Index 15 may hold a compound key type: the lister, which passes no
// definitions, lists such a file.
TEST(Lister, ListsAFileWhoseIndex15IsCompound) {
    TempDir dir;
    {
        const NdxIndexSpec defs[] = {{15, NDX_KEY_COMPOUND, nullptr}, {0, 0, nullptr}};
        NdxFile h{};
        ASSERT_EQ(ndx_create(&h, dir.file("index.ndx").c_str(), 'E', 1, defs), NDX_OK);
        for (const char* key : {"BETA", "ALFA"}) ASSERT_EQ(ndx_add(&h, 3, key, 1, nullptr, 0), NDX_OK);
        ASSERT_EQ(ndx_close(&h), NDX_OK);
    }
    Outcome r = run_lister({"index.ndx", "codes.txt"}, dir.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(text(read_file(dir.file("codes.txt"))), file_lines({"ALFA", "BETA"}));
    EXPECT_EQ(r.err, "");
}

}  // namespace
