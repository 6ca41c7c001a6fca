// The ndx tool, run as the built program: usage and exit codes, info, check
// and stats reports, and dump/load round trips on every shipped file and on
// files with every key type, compound keys, own trees and both byte orders.
#ifdef NDX_TOOL

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ndx.h"
#include "node/format.h"
#include "test_util.h"
#include "tool_run.h"

using namespace ndx::test;
using nlohmann::json;

namespace {
// Found at run time by copying the 16-bit value 1 into bytes: a 1 in the first byte means the low
// byte is stored first. The typed-key test needs it because the dump writes an infinite real as
// its raw bytes in machine order, so the expected hex differs between machines.
const bool kMachineLittle = [] {
    const std::uint16_t one = 1;
    unsigned char b[2];
    std::memcpy(b, &one, 2);
    return b[0] == 1;
}();
}  // namespace

namespace {

// ---- Usage and exit codes ------------------------------------------------------

struct UsageCase {
    // The command line after the program name, subcommand first. An empty list runs the tool with
    // no arguments, which has its own case.
    std::vector<std::string> args;
    // In this table 2 stands for a command that could not start. Exit code 1, for a run that found
    // problems or stopped part way, is covered by the check, dump and load tests below.
    int exit_code;
    std::string out_has;  // "" : standard output empty
    std::string err_has;  // "" : standard error empty
};

TEST(ToolUsage, ExitCodesAndMessages) {
    const std::string file = fixture_dir("s02_one_leaf") + "/index.ndx";
    const std::vector<UsageCase> cases = {
        {{"--version"}, 0, std::string("ndx ") + NDX_PROJECT_VERSION + "\n", ""},
        {{"--help"}, 0, "Subcommands:", ""},
        {{"check", "--help"}, 0, "Usage:", ""},
        // A usage error is its line and a pointer to the help, never the help.
        {{}, 2, "", "ndx: A subcommand is required\ntry ndx --help\n"},
        {{"frob", file}, 2, "", "ndx: 'frob' is not a subcommand\ntry ndx --help\n"},
        {{"check"}, 2, "", "ndx check: FILE is required\ntry ndx check --help\n"},
        {{"dump", "--index", "21", file}, 2, "", "ndx dump: --index: Value 21 not in range 1 to 20\ntry ndx dump --help\n"},
        {{"check", "--segments", "3=x", file}, 2, "", "'x' is not a segment type"},
        {{"check", "--segments", "16=0", file}, 2, "", "the index must be 1..15"},
        // The system's reason alone, not behind the text of a refusal.
        {{"check", "/nonexistent/index.ndx"}, 2, "",
         "ndx check: cannot check /nonexistent/index.ndx: No such file or directory\n"},
        {{"info", "/nonexistent/index.ndx"}, 2, "", "ndx info: cannot read /nonexistent/index.ndx: No such file or directory\n"},
        {{"rebuild", "/"}, 2, "", "ndx rebuild: cannot read /: Is a directory\n"},
        {{"load", "/nonexistent/dump", "/nonexistent/new"}, 2, "", "ndx load: cannot open /nonexistent/dump"},
        {{"salvage", "/nonexistent/old", "/nonexistent/new"}, 2, "", "ndx salvage: cannot read /nonexistent/old"},
    };
    for (const UsageCase& c : cases) {
        const ToolRun r = run_ndx(c.args);
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        EXPECT_EQ(r.exit_code, c.exit_code) << label;
        if (c.out_has.empty()) EXPECT_EQ(r.out, "") << label;
        else EXPECT_NE(r.out.find(c.out_has), std::string::npos) << label << r.out;
        if (c.err_has.empty()) {
            EXPECT_EQ(r.err, "") << label;
        } else {
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << label << r.err;
        }
        EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << label << r.err;
    }
}

// With --json every failure is one JSON object on standard output, usage
// errors included, and nothing on standard error.
TEST(ToolUsage, JsonErrors) {
    TempDir dir;
    const std::vector<std::vector<std::string>> cases = {
        {"check", "--json", dir.file("missing")},
        {"info", "--json", dir.path()},
        {"stats", "--json"},
        {"salvage", "--json", dir.file("missing"), dir.file("new")},
    };
    for (const auto& args : cases) {
        const ToolRun r = run_ndx(args);
        EXPECT_EQ(r.exit_code, 2) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
        const json j = json::parse(r.out, nullptr, false);
        ASSERT_TRUE(j.is_object()) << r.out;
        EXPECT_EQ(j["command"], args[0]);
        EXPECT_EQ(j["exit_code"], 2);
        EXPECT_TRUE(j["error"].is_string());
    }
    const json j = json::parse(run_ndx({"info", "--json", dir.path()}).out);
    EXPECT_EQ(j["errno"], EISDIR);
    EXPECT_EQ(j["reason"], std::strerror(EISDIR));
}

// A file that is no index file: info and dump cannot start, check reports it.
TEST(ToolUsage, NotAnIndexFile) {
    TempDir dir;
    write_file(dir.file("text"), std::vector<unsigned char>(3000, 'x'));
    ToolRun r = run_ndx({"info", dir.file("text")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("not an index file"), std::string::npos) << r.err;
    r = run_ndx({"dump", dir.file("text")});
    EXPECT_EQ(r.exit_code, 2);
    r = run_ndx({"check", dir.file("text")});
    EXPECT_EQ(r.exit_code, 2);  // its problems are listed all the same
    EXPECT_EQ(r.err, "ndx check: " + dir.file("text") + " is not an index file\n");
    EXPECT_EQ(r.out, "header: the byte-order mark 78 78 78 78 is the value 1 in neither byte order\n" +
                         std::string("header: signature word at offset 4 holds 2021161080, not 86 ('V')\n") +
                         "header: signature word at offset 16 holds 2021161080, not 65 ('A')\n"
                         "header: signature word at offset 20 holds 2021161080, not 76 ('L')\n"
                         "header: signature word at offset 24 holds 2021161080, not 73 ('I')\n"
                         "header: signature word at offset 32 holds 2021161080, not 68 ('D')\n"
                         "header: signature word at offset 40 holds 2021161080, not 65 ('A')\n"
                         "header: signature word at offset 48 holds 2021161080, not 84 ('T')\n"
                         "header: signature word at offset 56 holds 2021161080, not 49 ('1')\n"
                         "header: not an index file: no signature word holds its letter\n" +
                         dir.file("text") + ": 10 problems\n");
}

// An empty file, or one shorter than a header block, is not an index file to
// every subcommand alike: exit 2, said the same way.
TEST(ToolUsage, AFileShorterThanAHeaderIsNoIndexFile) {
    TempDir dir;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1000}}) {
        const std::string file = dir.file("short" + std::to_string(size));
        write_file(file, std::vector<unsigned char>(size, 0));
        const std::string why = ": not an index file (" + std::to_string(size) + " bytes, shorter than a header block)\n";
        const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
            {{"info", file}, "ndx info: cannot read " + file + why},
            {{"stats", file}, "ndx stats: cannot read " + file + why},
            {{"dump", file}, "ndx dump: cannot read " + file + why},
            {{"copy", file, dir.file("copy")}, "ndx copy: cannot open " + file + why},
            {{"check", file}, "ndx check: " + file + " is not an index file\n"},
        };
        for (const auto& [args, err] : cases) {
            const ToolRun r = run_ndx(args);
            EXPECT_EQ(r.exit_code, 2) << args[0] << " " << size;
            EXPECT_EQ(r.err, err) << args[0];
        }
        const ToolRun j = run_ndx({"check", "--json", file});
        EXPECT_EQ(j.exit_code, 2);
        EXPECT_EQ(json::parse(j.out)["index_file"], false);
    }
    EXPECT_FALSE(file_exists(dir.file("copy")));
}

// A device or a pipe is refused before anything of it is read: /dev/zero
// would otherwise be read until memory ran out.
TEST(ToolUsage, WhatIsNotARegularFileIsRefused) {
    TempDir dir;
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {std::string("/dev/zero"), fifo}) {
        SCOPED_TRACE(path);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"check", path}, {"stats", path}, {"salvage", path, dir.file("new.ndx")}}) {
            SCOPED_TRACE(args[0]);
            const ToolRun r = run_ndx(args);
            EXPECT_EQ(r.exit_code, 2);
            EXPECT_NE(r.err.find("not an index file"), std::string::npos) << r.err;
            EXPECT_FALSE(file_exists(dir.file("new.ndx")));
        }
    }
}

// ---- A file that another program holds ---------------------------------------------

// While another program holds the file's update lock, every reading
// subcommand ends busy (exit 2) once --wait runs out, and after a second says
// on standard error that it waits and for what; --wait 0 does not wait; once
// the lock is given back they read the file.
TEST(ToolWait, ABusyFileEndsWithExitTwo) {
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    copy_fixture("s02_one_leaf", path);
    NdxFile h;
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_begin_hold(&h), NDX_OK);
    const std::string busy = ": busy: another program held its update lock beyond 0 s (--wait)\n";
    for (const std::string cmd : {"info", "check", "stats", "dump"}) {
        const ToolRun r = run_ndx({cmd, "--wait", "0", path});
        EXPECT_EQ(r.exit_code, 2) << cmd;
        EXPECT_EQ(r.out, "") << cmd;
        const std::string verb = cmd == "check" ? "check " : cmd == "dump" ? "open " : "read ";
        EXPECT_EQ(r.err, "ndx " + cmd + ": cannot " + verb + path + busy) << cmd;
    }
    ToolRun r = run_ndx({"salvage", "--wait", "0", path, dir.file("new.ndx")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a.ndx"});
    r = run_ndx({"check", "--json", "--wait", "0", path});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(json::parse(r.out)["status"], NDX_LOCK_BUSY);
    r = run_ndx({"check", "--wait", "1.5", path});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "ndx check: waiting for " + path +
                         ": another program holds its update lock (up to 1.5 s; --wait sets how long)\n"
                         "ndx check: cannot check " + path +
                         ": busy: another program held its update lock beyond 1.5 s (--wait)\n");
    ASSERT_EQ(ndx_end_hold(&h), NDX_OK);
    EXPECT_EQ(run_ndx({"check", "--wait", "0", path}).exit_code, 0);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
}

// ---- info, check, stats ---------------------------------------------------------

TEST(ToolInfo, ReportsTheHeaderTreesAndRecords) {
    // A copy: the users it reports are those of this file, and tests that run
    // beside this one open the fixtures themselves.
    TempDir dir;
    const std::string file = dir.file("index.ndx");
    copy_fixture("s08_own_tree", file);
    const ToolRun r = run_ndx({"info", file});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // Spaces and order are part of the expectation. The sizes agree with each other: a 1024-byte
    // header and 54 nodes of 1024 bytes on disk make 55 * 1024 = 56320 bytes. Indexes 1, 2, 5 and
    // 20 share tree 0, while 3 and 6 have trees 4 and 9 to themselves.
    EXPECT_EQ(r.out, "file            " + file + " (56320 bytes)\n"
                     "byte order      little-endian\n"
                     "nodes           51 used, 54 on disk, 0 free (free list -1)\n"
                     "serial          1\n"
                     "user value      0\n"
                     "user area       0 bytes\n"
                     "change counter  2\n"
                     "update mark     clear\n"
                     "reopen mark     clear\n"
                     "users now       0\n"
                     "trees\n"
                     "  tree 0        root 19, height 2\n"
                     "  tree 4        root 1, height 2\n"
                     "  tree 9        root 29, height 1\n"
                     "indexes\n"
                     "  index 1       text (type 0), tree 0, 300 records\n"
                     "  index 2       text (type 0), tree 0, 250 records\n"
                     "  index 3       text (type 0), tree 4, 900 records\n"
                     "  index 5       text (type 0), tree 0, 200 records\n"
                     "  index 6       text (type 0), tree 9, 12 records\n"
                     "  index 20      counted (type 2), tree 0, 0 records\n");
}

// Users of the moment, the user area, the marks; as JSON. The file is held open
// by this process (two shared handles), which the tool sees through the slots.
TEST(ToolInfo, JsonWithUsersUserAreaAndMarks) {
    TempDir dir;
    const std::string file = dir.file("index.ndx");
    copy_fixture("s02_one_leaf", file);
    NdxFile a{}, b{};
    ASSERT_EQ(ndx_open(&a, file.c_str(), 'S', 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_write_user_area(&a, "BBS\x01\\", 5), NDX_OK);
    ASSERT_EQ(ndx_set_user_value(&a, -7), NDX_OK);
    ASSERT_EQ(ndx_open(&b, file.c_str(), 'S', 1, nullptr), NDX_OK);
    ToolRun r = run_ndx({"info", "--json", file});
    EXPECT_EQ(r.exit_code, 0);
    json j = json::parse(r.out);
    EXPECT_EQ(j["user_slots_held"], json::parse("[0, 1]"));
    EXPECT_EQ(j["update_lock_held"], false);
    EXPECT_EQ(j["user_value"], -7);
    EXPECT_EQ(j["user_area_text"], "BBS\\x01\\\\");
    EXPECT_EQ(j["user_area_hex"], "424253015c");
    EXPECT_EQ(j["update_mark"], "clear");
    EXPECT_EQ(j["indexes"][0], json::parse(R"({"index":1,"key_type":0,"key_type_name":"text","tree":0,"records":4})"));
    ASSERT_EQ(ndx_close(&b), NDX_OK);
    ASSERT_EQ(ndx_close(&a), NDX_OK);

    patch_file(file, ndx::kUpdateMarkOffset, {0xBD, 0x33});  // a writer died in the middle of an update
    r = run_ndx({"info", "--json", file});
    EXPECT_EQ(r.exit_code, 0);
    j = json::parse(r.out);
    EXPECT_EQ(j["update_mark"], "set");
    EXPECT_EQ(j["reopen_mark"], "clear");
    EXPECT_EQ(j["user_slots_held"], json::array());
}

// A journal that an opener kept aside as another file's is shown by info.
TEST(ToolInfo, ShowsAnUnappliedJournal) {
    TempDir dir;
    const std::string file = dir.file("index.ndx");
    copy_fixture("s02_one_leaf", file);
    EXPECT_EQ(json::parse(run_ndx({"info", "--json", file}).out)["unapplied_journal"], nullptr);
    write_file(file + "-journal-unapplied", std::vector<unsigned char>(1100, 0));
    const ToolRun r = run_ndx({"info", file});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("reopen mark     clear\nunapplied       " + file +
                         "-journal-unapplied: a journal of another file that was under this name, not applied\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(json::parse(run_ndx({"info", "--json", file}).out)["unapplied_journal"], file + "-journal-unapplied");
}

// A file shorter than its header says (cut short) is a problem that info and
// stats report, with exit 1; a longer one is none.
TEST(ToolInfo, AFileCutShortIsAProblem) {
    TempDir dir;
    const std::string file = dir.file("index.ndx");
    auto bytes = read_file(fixture_dir("s04_three_level") + "/index.ndx");
    ASSERT_EQ(bytes.size(), 242688u);
    bytes.resize(5000);
    write_file(file, bytes);
    const std::string problem =
        "the file is 5000 bytes long, shorter than the 242688 bytes of the 236 node blocks its header gives it";
    for (const std::string cmd : {"info", "stats"}) {
        ToolRun r = run_ndx({cmd, file});
        EXPECT_EQ(r.exit_code, 1) << cmd;
        EXPECT_NE(r.out.find("\nproblem: " + problem + "\n"), std::string::npos) << cmd << r.out;
        r = run_ndx({cmd, "--json", file});
        EXPECT_EQ(r.exit_code, 1) << cmd;
        EXPECT_EQ(json::parse(r.out)["problems"], json::array({problem})) << cmd;
    }
    bytes = read_file(fixture_dir("s04_three_level") + "/index.ndx");
    bytes.resize(bytes.size() + 1024);
    write_file(file, bytes);
    for (const std::string cmd : {"info", "stats"}) {
        const ToolRun r = run_ndx({cmd, "--json", file});
        EXPECT_EQ(r.exit_code, 0) << cmd;
        EXPECT_EQ(json::parse(r.out)["problems"], json::array()) << cmd;
    }
}

TEST(ToolCheck, EveryShippedFileIsSound) {
    for (const std::string& name : fixture_names()) {
        const std::string file = fixture_dir(name) + "/index.ndx";
        const auto dump = read_file(fixture_dir(name) + "/dump.jsonl");
        // The reference dump has one line per record and no head line, so its newlines are the
        // record count. A reference file whose last line lacked a newline would count one record
        // too few.
        const long records = std::count(dump.begin(), dump.end(), '\n');
        const ToolRun r = run_ndx({"check", file});
        EXPECT_EQ(r.exit_code, 0) << name << r.out;
        const std::string want = file + ": sound: " + std::to_string(records) + " records, ";
        // Only the start of the line is compared. What follows the record count differs from file
        // to file and is not checked here.
        EXPECT_EQ(r.out.substr(0, want.size()), want);
        const ToolRun j = run_ndx({"check", "--json", file});
        EXPECT_EQ(j.exit_code, 0);
        EXPECT_EQ(json::parse(j.out)["records"], records) << name;
    }
}

// Damage found: exit 1 and each problem with its node, text and JSON alike.
TEST(ToolCheck, ReportsProblemsWithTheirNodes) {
    TempDir dir;
    const std::string file = dir.file("index.ndx");
    copy_fixture("s02_one_leaf", file);
    patch_file(file, ndx::kUpdateMarkOffset, {0xBD, 0x33});
    patch_file(file, ndx::kBlockSize + ndx::nodeoff::entry_count, {0xC8});  // entry_count of node 0, the root leaf
    ToolRun r = run_ndx({"check", file});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "header: the update-in-progress mark (offset 1010) is set: an update did not finish\n"
                     "node 0: entry_count 200 lies outside 0..143\n"
                     "node 0: entry_count is 200, but the node holds 31 entries\n" +
                         file + ": 3 problems\n");
    r = run_ndx({"check", "--json", file});
    EXPECT_EQ(r.exit_code, 1);
    const json j = json::parse(r.out);
    EXPECT_EQ(j["sound"], false);
    ASSERT_EQ(j["problems"].size(), 3u);
    EXPECT_EQ(j["problems"][1], json::parse(R"({"node":0,"problem":"entry_count 200 lies outside 0..143",)"
                                            R"("severity":"problem"})"));
    EXPECT_EQ(j["problems"][0]["node"], -1);
    EXPECT_EQ(j["notes"], 0);

    // A dead committer's reopen mark beside them is a note.
    patch_file(file, ndx::kReopenMarkOffset, {0xBD, 0x33});
    r = run_ndx({"check", file});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("\nnote: header: the reopen mark (offset 1020) is set: a commit by reopening did not "
                         "finish; the next opener clears it\n" + file + ": 3 problems, 1 note\n"),
              std::string::npos) << r.out;
}

// Alone, it leaves the file sound: exit 0, the note listed, its severity in JSON.
TEST(ToolCheck, LeftoversAreNotes) {
    TempDir dir;
    const std::string file = dir.file("index.ndx");
    copy_fixture("s02_one_leaf", file);
    patch_file(file, ndx::kReopenMarkOffset, {0xBD, 0x33});
    ToolRun r = run_ndx({"check", file});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "note: header: the reopen mark (offset 1020) is set: a commit by reopening did not finish; "
                     "the next opener clears it\n" +
                         file + ": sound: 31 records, 31 entries, 0 free nodes, 0 empty leaves; 1 note\n");
    r = run_ndx({"check", "--json", file});
    EXPECT_EQ(r.exit_code, 0);
    const json j = json::parse(r.out);
    EXPECT_EQ(j["sound"], true);
    EXPECT_EQ(j["notes"], 1);
    ASSERT_EQ(j["problems"].size(), 1u);
    EXPECT_EQ(j["problems"][0]["severity"], "note");
    EXPECT_EQ(j["problems"][0]["node"], -1);
}

// Stats of the multi-fragment file against what its dump says.
TEST(ToolStats, FragmentsPerRecordAndLevels) {
    const std::string name = "s06_long_records";
    // Built from the reference dump alone, so the statistics are compared with counts that did not
    // pass through the tool. For each index it holds how many records have 2 fragments, how many
    // have 3, and so on.
    std::map<int, std::map<int, long>> want;  // index -> fragments -> records
    std::map<int, long> bytes;
    for (const std::string& line : lines_of(std::string(
             [&] { auto v = read_file(fixture_dir(name) + "/dump.jsonl"); return std::string(v.begin(), v.end()); }()))) {
        const json j = json::parse(line);
        ++want[j["index"].get<int>()][j["fragments"].get<int>()];
        // Two hex digits stand for one byte, hence the halved length.
        bytes[j["index"].get<int>()] += static_cast<long>(j["data_hex"].get<std::string>().size() / 2);
    }
    const ToolRun r = run_ndx({"stats", "--json", fixture_dir(name) + "/index.ndx"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json j = json::parse(r.out);
    // Compared before the loop, because looking up an unknown index in the map would add it and
    // change the size. An equal size and matching totals per index together show that no index is
    // missing.
    ASSERT_EQ(j["indexes"].size(), want.size());
    for (const json& x : j["indexes"]) {
        const int index = x["index"].get<int>();
        long records = 0;
        for (const auto& [n, c] : want[index]) {
            // JSON object names are strings, so the number of fragments has to be turned into text
            // before the lookup.
            EXPECT_EQ(x["fragments_per_record"][std::to_string(n)], c) << index << " " << n;
            records += c;
        }
        EXPECT_EQ(x["records"], records);
        EXPECT_EQ(x["data_bytes"], bytes[index]);
        EXPECT_EQ(x["records_without_last_fragment"], 0);
    }
    EXPECT_EQ(j["free_list_length"], 0);
    EXPECT_EQ(j["unreachable_nodes"], 0);
    ASSERT_EQ(j["trees"].size(), 1u);
    const json& t = j["trees"][0];
    EXPECT_EQ(t["height"], 3);
    EXPECT_EQ(t["levels"].size(), 3u);
    // Levels are counted from the leaves up, so in a tree of height 3 the last one, number 2, is
    // the root and holds a single node.
    EXPECT_EQ(t["levels"][2]["nodes"], 1);  // the root
    const ToolRun text = run_ndx({"stats", fixture_dir(name) + "/index.ndx"});
    EXPECT_EQ(text.exit_code, 0);
    // The text form must agree with itself: 11 + 9 + 12 + 8 = 40 records, and 11*2 + 9*3 + 12*4 +
    // 8*5 = 137 entries, one entry for each fragment.
    EXPECT_NE(text.out.find("index 2: 40 records, 137 entries, 27834 data bytes; fragments per record: 2:11 3:9 4:12 5:8\n"),
              std::string::npos) << text.out;
}

// ---- dump and load ------------------------------------------------------------------

// The dump of every shipped file holds exactly its records (against the
// dump.jsonl made independently of the engine), and dump, load, dump gives
// the same dump; the loaded file is sound.
TEST(ToolDumpLoad, ShippedFilesRoundTrip) {
    for (const std::string& name : fixture_names()) {
        TempDir dir;
        const ToolRun first = run_ndx({"dump", fixture_dir(name) + "/index.ndx"});
        ASSERT_EQ(first.exit_code, 0) << name << first.err;
        EXPECT_EQ(first.err, "");
        const auto got = lines_of(first.out);
        const auto ref = read_file(fixture_dir(name) + "/dump.jsonl");
        const auto want = lines_of(std::string(ref.begin(), ref.end()));
        // The tool's dump has one line more than the reference, its head. Record i of the
        // reference is therefore line i + 1 of the tool's output, and the size check must pass
        // before the loop may index that far.
        ASSERT_EQ(got.size(), want.size() + 1) << name;
        const json head = json::parse(got[0]);
        // The byte order is expected from the fixture's directory name, so a new big-endian
        // fixture must have "big_endian" in its name.
        EXPECT_EQ(head["byte_order"], name.find("big_endian") != std::string::npos ? "big" : "little");
        for (std::size_t i = 0; i < want.size(); ++i) {
            const json w = json::parse(want[i]), g = json::parse(got[i + 1]);
            EXPECT_EQ(g["index"], w["index"]);
            EXPECT_EQ(g["key"], w["key"]);
            EXPECT_EQ(g["locator"], w["locator"]);
            // Stops after the first record that differs, since one shifted line would otherwise
            // make the rest of the file fail as well. The flag covers the whole test, so after a
            // failure in one fixture the later ones compare a single record here.
            if (::testing::Test::HasFailure()) break;
        }
        write_file(dir.file("dump.jsonl"), std::vector<unsigned char>(first.out.begin(), first.out.end()));
        const ToolRun load = run_ndx({"load", dir.file("dump.jsonl"), dir.file("new.ndx")});
        ASSERT_EQ(load.exit_code, 0) << name << load.err;
        EXPECT_EQ(load.out, "");
        EXPECT_EQ(run_ndx({"check", dir.file("new.ndx")}).exit_code, 0) << name;
        const ToolRun second = run_ndx({"dump", dir.file("new.ndx")});
        EXPECT_EQ(second.exit_code, 0);
        // The head line is part of this comparison, so byte order, serial, user value, key types
        // and trees must survive the load as well as the records.
        EXPECT_EQ(second.out, first.out) << name;
        // Any temporary or helper file that the load, check or dump left in the directory would
        // show up here.
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"dump.jsonl", "new.ndx"}));
    }
}

// Every other sound file shipped in the fixtures (files the engine wrote,
// with their compound index's segment list; fuzz findings) also gives the
// same dump after dump, load, dump. (A damaged file whose entries are out of
// order dumps in the order it holds them; its new file holds them in order.)
TEST(ToolDumpLoad, EveryFileDumpReadsRoundTrips) {
    std::set<std::string> shipped;
    for (const std::string& name : fixture_names()) shipped.insert(fixture_dir(name) + "/index.ndx");
    int tried = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(fixture_dir(""))) {
        const std::string shipped_path = e.path().string();
        if (!e.is_regular_file() || shipped.count(shipped_path) != 0) continue;
        // A copy, with the journal beside it if there is one: a dump of a
        // file with a hot journal that may write the file rolls it back.
        TempDir copy;
        const std::string path = copy.file("index.ndx");
        write_file(path, read_file(shipped_path));
        if (file_exists(shipped_path + "-journal"))
            write_file(path + "-journal", read_file(shipped_path + "-journal"));
        if (run_ndx({"check", "--segments", "5=0,2d", path}).exit_code != 0) continue;
        const ToolRun first = run_ndx({"dump", "--segments", "5=0,2d", path});
        ASSERT_EQ(first.exit_code, 0) << shipped_path << first.err;
        ++tried;
        TempDir dir;
        write_file(dir.file("dump"), std::vector<unsigned char>(first.out.begin(), first.out.end()));
        const ToolRun load = run_ndx({"load", dir.file("dump"), dir.file("new.ndx")});
        EXPECT_EQ(load.exit_code, 0) << shipped_path << load.err;
        EXPECT_EQ(run_ndx({"dump", "--segments", "5=0,2d", dir.file("new.ndx")}).out, first.out) << shipped_path;
    }
    EXPECT_GE(tried, 3);
}

// A file whose header gives indexes 16..19 key types, as other programs of the
// format write it (the types are set in the header before any record goes in).
void make_high_index_file(const std::string& path, int byte_order) {
    NdxFile f{};
    ASSERT_EQ(ndx_create(&f, path.c_str(), 'E', byte_order, nullptr), NDX_OK);
    ASSERT_EQ(ndx_close(&f), NDX_OK);
    patch_file(path, ndx::hdr::key_types + 16, {NDX_KEY_INT32, NDX_KEY_STRING_NOCASE, NDX_KEY_DOUBLE, NDX_KEY_BYTES6});
    ASSERT_EQ(ndx_open(&f, path.c_str(), 'E', 2, nullptr), NDX_OK);
    for (int i = 0; i < 150; ++i) {
        const std::int32_t n = i * 7919 - 500000;
        ASSERT_EQ(ndx_add(&f, 16, &n, i, "d16", 3), NDX_OK);
        const std::string text = (i % 2 ? "Key" : "kEY") + std::to_string(i);
        ASSERT_EQ(ndx_add(&f, 17, text.c_str(), -i, nullptr, 0), NDX_OK);
        const double d = (i - 75) / 3.0;
        ASSERT_EQ(ndx_add(&f, 18, &d, i, "eighteen", 8), NDX_OK);
        const unsigned char b6[6] = {static_cast<unsigned char>(i), 1, 2, 3, 4, static_cast<unsigned char>(255 - i)};
        ASSERT_EQ(ndx_add(&f, 19, b6, i, nullptr, 0), NDX_OK);
        ASSERT_EQ(ndx_add(&f, 3, text.c_str(), i, nullptr, 0), NDX_OK);
    }
    ASSERT_EQ(ndx_close(&f), NDX_OK);
}

class ToolHighIndexes : public testing::TestWithParam<int> {};

// Their key types come through dump and load and through salvage, with every
// record, and the dump of the new file is the dump of the old one.
TEST_P(ToolHighIndexes, DumpLoadAndSalvageKeepTheirKeyTypes) {
    TempDir dir;
    const std::string file = dir.file("high.ndx");
    make_high_index_file(file, GetParam());
    if (::testing::Test::HasFatalFailure()) return;
    const ToolRun first = run_ndx({"dump", file});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const auto lines = lines_of(first.out);
    EXPECT_EQ(lines.size(), 1u + 5u * 150u);
    EXPECT_EQ(json::parse(lines[0])["key_types"], json::parse("[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,5,1,7,9,2]"));
    EXPECT_EQ(lines[1 + 3 * 150], R"({"index":18,"key":-25,"locator":0,"data":"ZWlnaHRlZW4="})");
    write_file(dir.file("dump"), std::vector<unsigned char>(first.out.begin(), first.out.end()));
    const ToolRun load = run_ndx({"load", dir.file("dump"), dir.file("loaded.ndx")});
    ASSERT_EQ(load.exit_code, 0) << load.err;
    EXPECT_EQ(load.err, "");
    const ToolRun salvage = run_ndx({"salvage", file, dir.file("salvaged.ndx")});
    ASSERT_EQ(salvage.exit_code, 0) << salvage.out << salvage.err;
    for (const std::string name : {"loaded.ndx", "salvaged.ndx"}) {
        EXPECT_EQ(run_ndx({"check", dir.file(name)}).exit_code, 0) << name;
        EXPECT_EQ(run_ndx({"dump", dir.file(name)}).out, first.out) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, ToolHighIndexes, testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "little" : "big"; });

// A dump whose index 20 (the record locks) has another type than 2 loads
// into a file whose index 20 has type 2, and load says so.
TEST(ToolLoad, IndexTwentyKeepsTheLockType) {
    TempDir dir;
    const ToolRun dump = run_ndx({"dump", fixture_dir("s02_one_leaf") + "/index.ndx"});
    ASSERT_EQ(dump.exit_code, 0);
    std::string text = dump.out;
    const auto at = text.find("0,0,0,2],\"trees\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at + 6, 1, "5");
    write_file(dir.file("dump"), std::vector<unsigned char>(text.begin(), text.end()));
    const ToolRun load = run_ndx({"load", dir.file("dump"), dir.file("new.ndx")});
    EXPECT_EQ(load.exit_code, 1);
    EXPECT_EQ(load.err, "ndx load: the dump gives index 20 (the record locks) key type 5; the new file gives it 2\n");
    EXPECT_EQ(run_ndx({"dump", dir.file("new.ndx")}).out, dump.out);
}

// The data of the dump is the data of the shipped dumps, byte for byte
// (base64 decoded here independently of the tool).
std::string unbase64(const std::string& s) {
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Bits are shifted in at the low end six at a time, and bits counts those not yet written out.
    // Older bits stay in v above them and are masked off or fall out at the top, so v needs no
    // clearing.
    unsigned v = 0;
    int bits = 0;
    for (char c : s) {
        if (c == '=') break;
        // Expects only letters of the alphabet above, or the padding handled before it, because
        // the position found is used without a check.
        v = (v << 6) | static_cast<unsigned>(abc.find(c));
        bits += 6;
        // At most one byte is complete after a letter. Take "VA==": V is 21 and A is 0, giving the
        // 12 bits 010101 000000. The upper eight are 0x54, the letter T, and the four left over
        // are dropped when the padding ends the loop.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xFF);
        }
    }
    return out;
}

// Lower-case digits, because the result is compared as text with the data_hex field of the
// reference dumps.
std::string to_hex(const std::string& s) {
    static const char d[] = "0123456789abcdef";
    std::string h;
    // The loop variable is unsigned so that bytes from 0x80 up give an index of 8 to 15. As a
    // signed char they would shift to a negative index into the digit table.
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

TEST(ToolDumpLoad, DataIsTheRecordsData) {
    for (const std::string name : {"s02_one_leaf", "s06_long_records", "s05_three_level_big_endian"}) {
        const ToolRun r = run_ndx({"dump", fixture_dir(name) + "/index.ndx"});
        ASSERT_EQ(r.exit_code, 0);
        const auto got = lines_of(r.out);
        const auto ref = read_file(fixture_dir(name) + "/dump.jsonl");
        const auto want = lines_of(std::string(ref.begin(), ref.end()));
        ASSERT_EQ(got.size(), want.size() + 1);
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(to_hex(unbase64(json::parse(got[i + 1])["data"].get<std::string>())),
                      json::parse(want[i])["data_hex"].get<std::string>())
                << name << " line " << i + 2;
    }
}

TEST(ToolDumpLoad, OnlyTheIndexesAsked) {
    const ToolRun r = run_ndx({"dump", "--index", "5", "--index", "1", fixture_dir("s02_one_leaf") + "/index.ndx"});
    ASSERT_EQ(r.exit_code, 0);
    const auto lines = lines_of(r.out);
    EXPECT_EQ(json::parse(lines[0])["indexes"], json::parse("[5, 1]"));
    ASSERT_EQ(lines.size(), 1u + 4u + 3u);
    EXPECT_EQ(lines[1], R"({"index":5,"key":"gamma.6684","locator":32473,"data":"VA=="})") ;
    EXPECT_EQ(json::parse(lines[4])["index"], 1);
}

// A file with every key type (compound keys with an ascending and a
// descending segment), records of many fragments, indexes in trees of their
// own, a user area and header values, in both byte orders.
const NdxSegment kSegs[] = {{NDX_KEY_STRING, {}, 0, {}}, {NDX_KEY_INT32, {}, 1, {}}, {NDX_SEGMENT_END, {}, 0, {}}};

// Returns nothing because the ASSERT macros need a void function. A failed ASSERT leaves only this
// helper, so callers must look at HasFatalFailure before they use the file. The byte order is 1
// for little-endian and 2 for big-endian.
void make_typed_file(const std::string& path, int byte_order) {
    // Nine indexes, with number 3 left out on purpose to have a gap in the list, which ends with a
    // zero entry. Index 20 is not named here, yet the file has it with type 2, as the key types
    // expected in the dump's head show.
    const NdxIndexSpec defs[] = {{1, NDX_KEY_INT16, nullptr},  {2, NDX_KEY_INT32, nullptr},
                                 {4, NDX_KEY_DOUBLE, nullptr}, {5, NDX_KEY_FLOAT, nullptr},
                                 {6, NDX_KEY_BYTES6, nullptr}, {7, NDX_KEY_COUNTED, nullptr},
                                 {8, NDX_KEY_STRING_NOCASE, nullptr}, {9, NDX_KEY_COMPOUND, kSegs},
                                 {10, NDX_KEY_INT16_C, nullptr}, {0, 0, nullptr}};
    NdxFile f{};
    ASSERT_EQ(ndx_create(&f, path.c_str(), 'E', byte_order, defs), NDX_OK);
    // Index 9 goes to tree 3 and index 4 to tree 7. The dump's head lists trees by index, so the 7
    // is expected at the fourth place and the 3 at the ninth.
    ASSERT_EQ(ndx_assign_tree(&f, 9, 3), NDX_OK);
    ASSERT_EQ(ndx_assign_tree(&f, 4, 7), NDX_OK);
    ASSERT_EQ(ndx_set_serial(&f, 4711), NDX_OK);
    ASSERT_EQ(ndx_set_user_value(&f, -123456), NDX_OK);
    // Seven bytes with the length given, because the area holds a zero byte that would end a C
    // string. In base64 they are YXJlYf8Aeg==, the text the head must show.
    ASSERT_EQ(ndx_write_user_area(&f, "area\xff\x00z", 7), NDX_OK);
    std::vector<unsigned char> data(3000);
    // A pattern that can be worked out by hand: 3, 10, 17 and so on, modulo 256. The ten bytes
    // stored with a compound key run from 3 to 66, which is AwoRGB8mLTQ7Qg== in the expected line.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    // A record is identified by index, key and locator together, and a second one with the same
    // three is refused. So where the locator is a constant, as for indexes 5, 6, 8 and 9, the key
    // itself must differ for each i.
    for (int i = 0; i < 300; ++i) {
        // Runs from -15000 to 14900 and so stays within 16 bits. Index 10 takes the same keys with
        // locators that are zero or negative, which covers the sign of the locator.
        const auto s16 = static_cast<std::int16_t>(i * 100 - 15000);
        ASSERT_EQ(ndx_add(&f, 1, &s16, i, data.data(), i % 5), NDX_OK);
        ASSERT_EQ(ndx_add(&f, 10, &s16, -i, nullptr, 0), NDX_OK);
        // The largest value is 299 * 1000003 - 150000000 = 149000897, so neither the product nor
        // the key overflows 32 bits.
        const std::int32_t s32 = i * 1000003 - 150000000;
        ASSERT_EQ(ndx_add(&f, 2, &s32, i, data.data(), i % 2000), NDX_OK);
        // Places the special reals at known locators: -0.0 at 0 and +infinity at 2, while i = 150
        // gives an ordinary 0.0. The test can then tell both zeros apart. For i = 140 the key is
        // -10/7, a value that needs all its digits to survive a round trip.
        const double d = i == 0 ? -0.0 : i == 2 ? INFINITY : (i - 150) / 7.0;
        ASSERT_EQ(ndx_add(&f, 4, &d, i, nullptr, 0), NDX_OK);
        const float fl = static_cast<float>(i) / 3.0f - 20.0f;
        ASSERT_EQ(ndx_add(&f, 5, &fl, 2, data.data(), 1), NDX_OK);
        // The counter is stored high byte first, so the 300 keys differ although the last four
        // bytes are constant. For i = 1 the key is 00 01 ff 00 01 02.
        const unsigned char b6[6] = {static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i), 0xFF, 0, 1, 2};
        ASSERT_EQ(ndx_add(&f, 6, b6, 3, nullptr, 0), NDX_OK);
        // The first byte is the length, 0 to 10, and only that many of the bytes after it belong
        // to the key. For i = 5 the key is 06 07 08 09 0a. Each i that is a multiple of 11 gives
        // an empty key, and these records differ by their locator alone.
        unsigned char counted[12] = {static_cast<unsigned char>(i % 11)};
        for (int k = 1; k < 12; ++k) counted[k] = static_cast<unsigned char>(i + k);
        ASSERT_EQ(ndx_add(&f, 7, counted, i, nullptr, 0), NDX_OK);
        std::string text = "Name" + std::to_string(i);
        if (i % 3 == 0) text += "\x01\\\xe2\x82\xac\xc3";  // a control byte, a backslash, a euro sign, a lone lead byte
        // The data length cycles through 0, 244, 488 and 732 bytes, so the index mixes records
        // without data with longer ones.
        ASSERT_EQ(ndx_add(&f, 8, text.c_str(), 5, data.data(), 244 * (i % 4)), NDX_OK);
        unsigned char compound[40];
        const std::string seg = "c" + std::to_string(i % 17);
        const std::int32_t n = i;
        // Layout of a compound key: a length byte, the string with its zero byte, then the four
        // bytes of the integer. For i = 289 the string is "c0", because 289 is 17 * 17, and the
        // length is 2 + 1 + 4 = 7. The length byte does not count itself.
        compound[0] = static_cast<unsigned char>(seg.size() + 1 + 4);
        std::memcpy(compound + 1, seg.c_str(), seg.size() + 1);
        // Copied bytewise because the integer's position depends on the length of the string, for
        // example 4 after "c0" and 5 after "c16", so it need not be aligned.
        std::memcpy(compound + 2 + seg.size(), &n, 4);
        ASSERT_EQ(ndx_add(&f, 9, compound, 6, data.data(), 10), NDX_OK);
    }
    ASSERT_EQ(ndx_close(&f), NDX_OK);
}

// The parameter is the byte order handed to make_typed_file, 1 or 2, so that each test below runs
// once for a little-endian and once for a big-endian file.
class ToolTypedFile : public testing::TestWithParam<int> {};

TEST_P(ToolTypedFile, DumpLoadDumpWithSegments) {
    TempDir dir;
    const std::string file = dir.file("typed.ndx");
    make_typed_file(file, GetParam());
    if (::testing::Test::HasFatalFailure()) return;
    // The segment list must match the one the index was built with: type 0 ascending for the
    // string, then type 5 with d for the descending integer.
    const ToolRun first = run_ndx({"dump", "--segments", "9=0,5d", file});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const auto lines = lines_of(first.out);
    // One head line and 300 records for each of the nine indexes, 2701 lines in all.
    ASSERT_EQ(lines.size(), 1u + 9u * 300u);
    const json head = json::parse(lines[0]);
    EXPECT_EQ(head["byte_order"], GetParam() == 2 ? "big" : "little");
    EXPECT_EQ(head["serial"], 4711);
    EXPECT_EQ(head["user_value"], -123456);
    EXPECT_EQ(head["user_area"], "YXJlYf8Aeg==");
    // The position in the list is the index number less one. Index 3, which was not defined, shows
    // 0, the same number as a text index.
    EXPECT_EQ(head["key_types"], json::parse("[3,5,0,7,6,9,2,1,8,10,0,0,0,0,0,0,0,0,0,2]"));
    EXPECT_EQ(head["trees"], json::parse("[0,0,0,7,0,0,0,0,3,0,0,0,0,0,0,0,0,0,0,0]"));
    EXPECT_EQ(head["segments"], json::parse(R"({"9":"0,5d"})"));
    // Typed keys, as the lines hold them.
    auto line_with = [&](const std::string& prefix) {
        // Takes the first line that starts with the prefix, in dump order, which the check on
        // descending keys below relies on. Prefixes for whole keys end in the comma or quote after
        // the value, so that a longer key cannot match. When nothing matches, the returned text
        // names the prefix and the failure explains itself.
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) return l;
        return std::string("none: ") + prefix;
    };
    EXPECT_EQ(line_with(R"({"index":1,"key":-15000,)"), R"({"index":1,"key":-15000,"locator":0,"data":""})");
    EXPECT_EQ(line_with(R"({"index":4,"key":-0.0,)"), R"({"index":4,"key":-0.0,"locator":0,"data":""})");
    EXPECT_EQ(line_with(R"({"index":4,"key":0.0,)"), R"({"index":4,"key":0.0,"locator":150,"data":""})");
    EXPECT_EQ(line_with(R"({"index":4,"key":-1.4285714285714286,)"),
              R"({"index":4,"key":-1.4285714285714286,"locator":140,"data":""})");
    // +infinity as its bytes, in the machine's order like every real key.
    const std::string inf_hex = kMachineLittle ? "000000000000f07f" : "7ff0000000000000";
    // JSON has no number for infinity, so the key is written as a string of its eight bytes and
    // the prefix has to look for a quoted value.
    EXPECT_EQ(line_with(R"({"index":4,"key":")" + inf_hex + "\""),
              R"({"index":4,"key":")" + inf_hex + R"(","locator":2,"data":""})");
    EXPECT_EQ(line_with(R"({"index":6,"key":"0001ff000102")"), R"({"index":6,"key":"0001ff000102","locator":3,"data":""})");
    EXPECT_EQ(line_with(R"({"index":7,"key":"060708090a")"), R"({"index":7,"key":"060708090a","locator":5,"data":""})");
    // Backslashes are escaped twice, once by the dump's own text form and once by JSON, so the
    // single backslash of the key appears as four. The euro sign is valid UTF-8 and stays as it
    // is, while the lone lead byte becomes an escape. The marker "none" at the start would mean
    // that no line matched.
    EXPECT_NE(line_with(R"({"index":8,"key":"Name0\\x01\\\\€\\xc3")").rfind("none", 0), 0u);
    EXPECT_EQ(line_with(R"({"index":9,"key":["c0",289])"), R"({"index":9,"key":["c0",289],"locator":6,"data":"AwoRGB8mLTQ7Qg=="})");
    // Descending second segment: within "c0", 289 comes before 272.
    EXPECT_EQ(line_with(R"({"index":9,"key":["c0",)"), line_with(R"({"index":9,"key":["c0",289])"));

    write_file(dir.file("dump"), std::vector<unsigned char>(first.out.begin(), first.out.end()));
    // No segment list is given here: the load takes it from the dump's head. The check and the
    // dump of the new file below are given it again on the command line.
    const ToolRun load = run_ndx({"load", dir.file("dump"), dir.file("new.ndx")});
    ASSERT_EQ(load.exit_code, 0) << load.err;
    const ToolRun chk = run_ndx({"check", "--segments", "9=0,5d", dir.file("new.ndx")});
    // On failure the check of the file the dump came from is printed too, which shows whether the
    // damage was there before the load or came with it. Both outputs are cut at 2000 characters.
    EXPECT_EQ(chk.exit_code, 0) << chk.out.substr(0, 2000) << run_ndx({"check", "--segments", "9=0,5d", file}).out.substr(0, 2000);
    const ToolRun second = run_ndx({"dump", "--segments", "9=0,5d", dir.file("new.ndx")});
    EXPECT_EQ(second.out, first.out);
    // The new file's bytes order and settings come from the dump.
    NdxHeaderInfo info;
    ASSERT_EQ(ndx_read_header_info(dir.file("new.ndx").c_str(), &info), NDX_OK);
    EXPECT_EQ(info.big_endian, GetParam() == 2);
    // The array counts from 0, so place 8 belongs to index 9, whose tree is 3.
    EXPECT_EQ(info.index_tree[8], 3);
}

// Without its segment list a compound index cannot be walked: the dump says
// so and goes on with the other indexes. A compound key given as hex loads
// like its list of values, and the load stops at a compound record when the
// list is missing, with its line number, leaving nothing.
TEST_P(ToolTypedFile, CompoundKeysWithoutSegments) {
    TempDir dir;
    const std::string file = dir.file("typed.ndx");
    make_typed_file(file, GetParam());
    if (::testing::Test::HasFatalFailure()) return;
    const ToolRun first = run_ndx({"dump", "--index", "9", "--index", "7", file});
    EXPECT_EQ(first.exit_code, 1);
    EXPECT_EQ(first.err, "ndx dump: index 9 has compound keys; give its segment list with --segments 9=TYPE,... "
                         "to dump it\n");
    EXPECT_EQ(lines_of(first.out).size(), 301u);

    const ToolRun full = run_ndx({"dump", "--index", "9", "--segments", "9=0,5d", file});
    ASSERT_EQ(full.exit_code, 0);
    auto lines = lines_of(full.out);
    ASSERT_EQ(lines.size(), 301u);
    ASSERT_EQ(lines[1].substr(0, 28), R"({"index":9,"key":["c0",289],)");
    // The same key as hex: "c0", its zero byte and 289 in the machine's order.
    std::string hex = "633000";
    const std::int32_t n289 = 289;
    unsigned char n289_bytes[4];
    std::memcpy(n289_bytes, &n289, 4);
    for (unsigned char c : n289_bytes) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    lines[1] = R"({"index":9,"key":")" + hex + R"(",)" + lines[1].substr(28);
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    write_file(dir.file("dump"), std::vector<unsigned char>(text.begin(), text.end()));
    ToolRun load = run_ndx({"load", dir.file("dump"), dir.file("new.ndx")});
    EXPECT_EQ(load.exit_code, 0) << load.err;  // the dump's head names the list
    EXPECT_EQ(run_ndx({"dump", "--index", "9", "--segments", "9=0,5d", dir.file("new.ndx")}).out, full.out);

    json head = json::parse(lines[0]);
    head["segments"] = json::object();
    lines[0] = head.dump();
    text.clear();
    for (const auto& l : lines) text += l + "\n";
    write_file(dir.file("bare"), std::vector<unsigned char>(text.begin(), text.end()));
    load = run_ndx({"load", dir.file("bare"), dir.file("bare.ndx")});
    EXPECT_EQ(load.exit_code, 2);
    EXPECT_NE(load.err.find("line 2: the record cannot be added: key type mismatch"), std::string::npos) << load.err;
    EXPECT_FALSE(file_exists(dir.file("bare.ndx")));
    load = run_ndx({"load", "--segments", "9=0,5d", dir.file("bare"), dir.file("bare.ndx")});
    EXPECT_EQ(load.exit_code, 0) << load.err;
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"typed.ndx", "dump", "new.ndx", "bare", "bare.ndx"}));
}

// The suffix makes test names that end in little or big instead of a bare parameter number.
INSTANTIATE_TEST_SUITE_P(ByteOrders, ToolTypedFile, testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "little" : "big"; });

// A dump line that cannot be read stops the load with its line number; nothing
// is left behind, and an existing file is never written over.
TEST(ToolLoad, BadLinesLeaveNothing) {
    const ToolRun good = run_ndx({"dump", fixture_dir("s03_two_level") + "/index.ndx"});
    ASSERT_EQ(good.exit_code, 0);
    const auto lines = lines_of(good.out);
    struct Case {
        std::size_t line;          // 0-based line to replace
        std::string text;
        int exit_code;
        std::string err_has;
    };
    const std::vector<Case> cases = {
        {0, "{}", 2, "line 1: the first line is not the head of an ndx dump"},
        {0, R"({"format":"ndx-dump","version":2})", 2, "line 1: dump version 2 is not known"},
        {200, "not json", 2, "line 201: not a JSON object"},
        {300, R"({"index":21,"key":"a","locator":1,"data":""})", 2, "line 301: index must be 1..20"},
        {300, R"({"index":3,"key":5,"locator":1,"data":""})", 2, "line 301: a text key must be a string"},
        {300, R"({"index":3,"key":"a\\q","locator":1,"data":""})", 2, "line 301: a text key must be a string"},
        {300, R"({"index":3,"key":"a","locator":1,"data":"%%"})", 2, "line 301: data must be base64"},
        {300, R"({"index":3,"key":"a","locator":4294967296,"data":""})", 2, "line 301: locator must be a 32-bit number"},
        {400, lines[399], 2, "line 401: the record is there already (same index, key and locator)"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string text;
        for (std::size_t i = 0; i < lines.size(); ++i) text += (i == c.line ? c.text : lines[i]) + "\n";
        write_file(dir.file("dump"), std::vector<unsigned char>(text.begin(), text.end()));
        const ToolRun r = run_ndx({"load", dir.file("dump"), dir.file("new.ndx")});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.err_has;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"dump"}) << c.err_has;
    }
    TempDir dir;
    write_file(dir.file("dump"), std::vector<unsigned char>(good.out.begin(), good.out.end()));
    write_file(dir.file("new.ndx"), {'k', 'e', 'e', 'p'});
    const ToolRun r = run_ndx({"load", dir.file("dump"), dir.file("new.ndx")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("exists; load never writes over a file"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("new.ndx")), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
}

// Values that JSON can hold but the dump's fields cannot are refused with the
// line, never converted into another value: a head field of the wrong kind,
// integers beyond 64 signed bits (which would wrap), a number beyond the range
// of a 4-byte real. The largest 4-byte real itself loads and dumps as it was.
TEST(ToolLoad, ValuesOutsideTheirFieldAreRefused) {
    const std::string types = R"("key_types":[5,3,6,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,2],)"
                              R"("trees":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})";
    const std::string head =
        R"({"format":"ndx-dump","version":1,"byte_order":"little","serial":1,"user_value":0,"user_area":"",)" + types;
    struct Case {
        std::string head, line;
        int exit_code;
        std::string err_has;
    };
    const std::vector<Case> cases = {
        {R"({"format":5})", "", 2, "line 1: the first line is not the head of an ndx dump"},
        {R"({"format":"ndx-dump","version":"1"})", "", 2, R"(line 1: dump version "1" is not known)"},
        {R"({"format":"ndx-dump","version":1,"byte_order":0})", "", 2, "line 1: byte_order must be"},
        {R"({"format":"ndx-dump","version":1,"byte_order":"big","serial":18446744073709551615})", "", 2,
         "line 1: serial is missing or not a 32-bit number"},
        {head, R"({"index":1,"key":18446744073709551615,"locator":1,"data":""})", 2,
         "line 2: the integer 18446744073709551615 lies outside -2147483648..2147483647"},
        {head, R"({"index":2,"key":18446744073709551552,"locator":1,"data":""})", 2,
         "line 2: the integer 18446744073709551552 lies outside -32768..32767"},
        {head, R"({"index":1,"key":1,"locator":18446744073709551615,"data":""})", 2,
         "line 2: locator must be a 32-bit number"},
        {head, R"({"index":18446744073709551617,"key":1,"locator":1,"data":""})", 2, "line 2: index must be 1..20"},
        {head, R"({"index":3,"key":1e300,"locator":1,"data":""})", 2,
         "line 2: the number lies outside the range of a 4-byte real"},
        {head, R"({"index":3,"key":-3.5e38,"locator":1,"data":""})", 2,
         "line 2: the number lies outside the range of a 4-byte real"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string text = c.head + "\n" + c.line + "\n";
        write_file(dir.file("dump"), std::vector<unsigned char>(text.begin(), text.end()));
        const ToolRun r = run_ndx({"load", dir.file("dump"), dir.file("new.ndx")});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.err_has;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"dump"}) << c.err_has;
    }
    TempDir dir;
    const std::string largest = R"({"index":3,"key":3.4028234663852886e+38,"locator":1,"data":""})";
    const std::string text = head + "\n" + largest + "\n";
    write_file(dir.file("dump"), std::vector<unsigned char>(text.begin(), text.end()));
    const ToolRun load = run_ndx({"load", dir.file("dump"), dir.file("new.ndx")});
    ASSERT_EQ(load.exit_code, 0) << load.err;
    const ToolRun dump = run_ndx({"dump", dir.file("new.ndx")});
    ASSERT_EQ(dump.exit_code, 0) << dump.err;
    EXPECT_EQ(lines_of(dump.out).back(), largest);
}

// Record locks in a dump (index 20, dumped with --index 20) belong to users of
// the old file: the load leaves them out, says so, and builds a sound file of
// the other records, whatever data the lock lines carry.
TEST(ToolLoad, RecordLocksAreLeftOut) {
    const std::string head =
        R"({"format":"ndx-dump","version":1,"byte_order":"little","serial":1,"user_value":0,"user_area":"",)"
        R"("key_types":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,2],)"
        R"("trees":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})";
    // The two lock lines carry 4 and 2 bytes of data. The ordinary record before them shows that
    // the load goes on and keeps what is not a lock.
    const std::string text = head + "\n" + R"({"index":3,"key":"a","locator":1,"data":""})" + "\n" +
                             R"({"index":20,"key":"0102","locator":1,"data":"AQIDBA=="})" + "\n" +
                             R"({"index":20,"key":"0103","locator":1,"data":"AAA="})" + "\n";
    TempDir dir;
    write_file(dir.file("dump"), std::vector<unsigned char>(text.begin(), text.end()));
    const ToolRun load = run_ndx({"load", dir.file("dump"), dir.file("new.ndx")});
    ASSERT_EQ(load.exit_code, 0) << load.err;
    // Leaving the locks out is no failure: the exit code is 0 and the note goes to standard error.
    EXPECT_NE(load.err.find("2 record locks (index 20) left out"), std::string::npos) << load.err;
    const ToolRun check = run_ndx({"check", dir.file("new.ndx")});
    EXPECT_EQ(check.exit_code, 0) << check.out;
    // Index 20 is asked for by number so that a lock that had slipped through would be printed.
    // The head and the one text record make the 2 lines expected.
    const ToolRun dump = run_ndx({"dump", dir.file("new.ndx"), "--index", "3", "--index", "20"});
    ASSERT_EQ(dump.exit_code, 0) << dump.err;
    const auto lines = lines_of(dump.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], R"({"index":3,"key":"a","locator":1,"data":""})");
}

// The disk fills in the middle of a load (a real write failure: the file size
// limit of the process): the load fails and leaves nothing.
TEST(ToolLoad, DiskFullInTheMiddleLeavesNothing) {
    TempDir dir;
    const ToolRun good = run_ndx({"dump", fixture_dir("s04_three_level") + "/index.ndx"});
    ASSERT_EQ(good.exit_code, 0);
    write_file(dir.file("dump"), std::vector<unsigned char>(good.out.begin(), good.out.end()));
    const long limit = 64 * 1024;  // the dump is bigger; the new file needs about 230 KiB
    ASSERT_GT(good.out.size(), static_cast<std::size_t>(limit));
    const ToolRun r = run_ndx({"load", dir.file("dump"), dir.file("new.ndx")}, limit);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "ndx load: cannot write " + dir.file("new.ndx") + ": " + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"dump"});
}

// The progress bar: on standard error when it is a terminal (here a pseudo
// terminal, and shown at once), cleared at the end; never otherwise (every
// other test sees an empty standard error).
TEST(ToolProgress, BarOnATerminalOnly) {
    int master = -1;
    // The child gets the pseudo terminal as its standard input, output and error, and this process
    // reads what is shown there through master.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        // Standard output is sent away so that only standard error reaches the terminal. Otherwise
        // the dump's own lines would be mixed with the bar in what is read below.
        dup2(null, 1);
        setenv("NDX_PROGRESS_DELAY", "0", 1);
        // The timer stays set across the exec, so a tool that hangs is ended after 60 seconds. The
        // terminal then closes and the reading loop in the parent comes to its end.
        alarm(60);
        const std::string file = fixture_dir("s04_three_level") + "/index.ndx";
        exec_built_program(NDX_TOOL, {"dump", file});
        // Reached only if the exec call returns. Leaving with _exit keeps the copy of the test
        // program from running on into the remaining tests or its exit handlers.
        _exit(127);
    }
    std::string seen;
    char buf[4096];
    for (;;) {
        // Read to the end before waiting for the child, because a child whose terminal buffer is
        // full would block and not exit. Once the child has closed its side, Linux reports an
        // error on the master and not an end of file, so both end the loop.
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(seen.find("dump     ["), std::string::npos) << seen;
    EXPECT_NE(seen.find("%"), std::string::npos);
    // The carriage return puts the cursor back at the start of the line, so whatever is printed
    // next does not follow the remains of the bar.
    EXPECT_EQ(seen.back(), '\r') << "the bar is cleared at the end";
}

}  // namespace

#endif  // NDX_TOOL
