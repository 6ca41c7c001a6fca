// ndx dump -o and ndx copy, run as the built program: each output is written
// whole or not at all, and a copy of a file that another process changes all
// the while is a sound file.
#ifdef NDX_TOOL

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ndx.h"
#include "test_util.h"
#include "tool_run.h"

using namespace ndx::test;

namespace {

// dump -o writes what standard output gets; replaces an older output only
// when the new dump is complete; never writes over the index file itself.
TEST(ToolDumpOutput, WholeOrNotAtAll) {
    TempDir dir;
    const std::string file = dir.file("a.ndx");
    copy_fixture("s04_three_level", file);
    const ToolRun plain = run_ndx({"dump", file});
    ASSERT_EQ(plain.exit_code, 0);
    const std::vector<unsigned char> expected(plain.out.begin(), plain.out.end());

    ToolRun r = run_ndx({"dump", file, "-o", dir.file("out")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir.file("out")), expected);

    const std::vector<unsigned char> old = {'o', 'l', 'd'};
    write_file(dir.file("out"), old);
    // The disk fills (the process's file size limit): the old output stays.
    r = run_ndx({"dump", file, "--output", dir.file("out")}, 64 * 1024);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "ndx dump: cannot write " + dir.file("out") + ": " + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(read_file(dir.file("out")), old);
    // The file is busy: nothing is written either.
    NdxFile h;
    ASSERT_EQ(ndx_open(&h, file.c_str(), 'S', 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_begin_hold(&h), NDX_OK);
    r = run_ndx({"dump", file, "--wait", "0", "-o", dir.file("out")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(read_file(dir.file("out")), old);
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.ndx", "out"}));
    r = run_ndx({"dump", file, "-o", dir.file("out")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(dir.file("out")), expected);

    const std::vector<unsigned char> index = read_file(file);
    r = run_ndx({"dump", file, "-o", file});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "ndx dump: " + file + " is the index file itself\n");
    EXPECT_EQ(read_file(file), index);
}

// A copy of a quiet file is the file, byte for byte, and changes nothing of
// it; the copy is refused over an existing file, when the file is busy beyond
// --wait, or when another program has it open exclusively, leaving nothing.
TEST(ToolCopy, AQuietFileAndRefusals) {
    TempDir dir;
    const std::string file = dir.file("a.ndx");
    copy_fixture("s03_two_level", file);
    chmod(file.c_str(), 0640);
    const std::vector<unsigned char> before = read_file(file);
    ToolRun r = run_ndx({"copy", file, dir.file("b.ndx")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read_file(dir.file("b.ndx")), before);
    EXPECT_EQ(read_file(file), before);
    struct stat st {};
    ASSERT_EQ(stat(dir.file("b.ndx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    r = run_ndx({"copy", file, dir.file("b.ndx")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "ndx copy: " + dir.file("b.ndx") + " exists; copy never writes over a file\n");

    NdxFile h;
    ASSERT_EQ(ndx_open(&h, file.c_str(), 'S', 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_begin_hold(&h), NDX_OK);
    r = run_ndx({"copy", "--wait", "0", file, dir.file("c.ndx")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("busy"), std::string::npos) << r.err;
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    ASSERT_EQ(ndx_open(&h, file.c_str(), 'E', 2, nullptr), NDX_OK);
    r = run_ndx({"copy", "--wait", "0", file, dir.file("c.ndx")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "ndx copy: cannot open " + file + ": busy: another program has it open exclusively\n");
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    // The disk fills in the middle of the copy (the process's file size limit).
    const std::vector<unsigned char> now = read_file(file);  // the opens above moved its counter
    r = run_ndx({"copy", file, dir.file("c.ndx")}, 8 * 1024);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "ndx copy: cannot write " + dir.file("c.ndx") + ": " + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(read_file(file), now);
    r = run_ndx({"copy", dir.file("missing"), dir.file("c.ndx")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "ndx copy: cannot read " + dir.file("missing") + ": " + std::strerror(ENOENT) + "\n");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.ndx", "b.ndx"}));
}

// Copies taken while another process adds records of many fragments (each
// add a change of several nodes) one after another: every copy is a sound file
// that holds whole records only, and later copies hold at least as many.
TEST(ToolCopy, ACopyOfAFileInUseIsSound) {
    Watchdog watchdog(120);
    TempDir dir;
    const std::string file = dir.file("a.ndx");
    copy_fixture("s02_one_leaf", file);
    Child writer([&](Child& me) {
        NdxFile c;
        if (ndx_open(&c, file.c_str(), 'S', 2, nullptr) != NDX_OK) return 10;
        std::vector<unsigned char> data(2000);
        me.tell('r');
        for (int n = 0; me.hear(0) != 's'; ++n) {
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(n + i);
            if (ndx_add(&c, 3, key_of(n, "W%07d").c_str(), n, data.data(), static_cast<int>(data.size())) != NDX_OK)
                return 11;
            usleep(2000);  // a busy user, not one that takes the lock back at once
        }
        return ndx_close(&c) == NDX_OK ? 0 : 12;
    });
    ASSERT_EQ(writer.hear(), 'r');
    long long last = -1;
    for (int k = 0; k < 10; ++k) {
        const std::string copy = dir.file("copy" + std::to_string(k));
        const ToolRun r = run_ndx({"copy", file, copy});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const ToolRun check = run_ndx({"check", "--json", copy});
        EXPECT_EQ(check.exit_code, 0) << check.out;
        const long long records = nlohmann::json::parse(check.out)["records"].get<long long>();
        EXPECT_GE(records, last);
        last = records;
    }
    ASSERT_TRUE(writer.tell('s'));
    EXPECT_EQ(writer.wait(), 0);
    EXPECT_GT(last, 0);
}

}  // namespace

#endif  // NDX_TOOL
