// The path-based calls for the tools (ndx_read_header_info, ndx_file_users,
// ndx_claim_file, ndx_check_file, ndx_file_stats, ndx_salvage_file,
// ndx_key_length), in process: their results on the shipped files, failing
// system calls through the platform seam, and garbage files.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ndx.h"
#include "io/fault_platform.h"
#include "test_util.h"

using namespace ndx::test;
using ndx::FaultPlatform;
using ndx::ReadFault;
using ndx::ScopedPlatform;

namespace {

std::string hex_of(const unsigned char* p, int n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

struct Kept {
    std::vector<std::string> lines;  // index key_hex locator data_hex
};

int keep(void* ctx, const NdxSalvageRecord* r) {
    static_cast<Kept*>(ctx)->lines.push_back(std::to_string(r->index) + " " + hex_of(r->key, r->key_len) + " " +
                                             std::to_string(r->locator) + " " + hex_of(r->data, r->data_len));
    return 1;
}

// The fields of a shipped dump.jsonl line, in the same form; the lines are
// simple enough to pick apart by their field names.
std::string field(const std::string& line, const std::string& name) {
    const auto at = line.find("\"" + name + "\": ");
    if (at == std::string::npos) return "";
    auto start = at + name.size() + 4;
    if (line[start] == '"') {
        ++start;
        return line.substr(start, line.find('"', start) - start);
    }
    return line.substr(start, line.find_first_of(",}", start) - start);
}

TEST(ToolsApi, SalvageOfASoundFileGivesEveryRecordInOrder) {
    for (const std::string& name : fixture_names()) {
        const std::string file = fixture_dir(name) + "/index.ndx";
        Kept kept;
        NdxSalvageReport report;
        ASSERT_EQ(ndx_salvage_file(file.c_str(), nullptr, keep, nullptr, &kept, &report), NDX_OK);
        const auto bytes = read_file(fixture_dir(name) + "/dump.jsonl");
        std::vector<std::string> want;
        std::string line;
        for (unsigned char c : bytes) {
            if (c != '\n') {
                line += static_cast<char>(c);
                continue;
            }
            want.push_back(field(line, "index") + " " + field(line, "key_hex") + " " + field(line, "locator") + " " +
                           field(line, "data_hex"));
            line.clear();
        }
        EXPECT_EQ(kept.lines, want) << name;
        EXPECT_EQ(report.header_readable, 1);
        EXPECT_EQ(report.damaged_leaves, 0);
        EXPECT_EQ(report.missing_leaves, 0);
        EXPECT_EQ(report.duplicate_entries, 0);
        NdxCheckCounts counts;
        ASSERT_EQ(ndx_check_file(file.c_str(), nullptr, nullptr, nullptr, &counts), NDX_OK);
        EXPECT_EQ(counts.problems, 0);
        EXPECT_EQ(counts.records, static_cast<std::int64_t>(want.size()));
        NdxFileStats stats;
        ASSERT_EQ(ndx_file_stats(file.c_str(), &stats), NDX_OK);
        std::int64_t records = 0;
        for (int i = 1; i <= 20; ++i) records += stats.indexes[i].records;
        EXPECT_EQ(records, static_cast<std::int64_t>(want.size()));
        EXPECT_EQ(stats.unreachable, 0);
    }
}

// A failing open or read of the system gives its status, never a report of
// a file that was not read.
TEST(ToolsApi, FailingSystemCalls) {
    const std::string file = fixture_dir("s04_three_level") + "/index.ndx";
    FaultPlatform faults;
    ScopedPlatform use(&faults);
    NdxCheckCounts counts;
    NdxFileStats stats;
    NdxSalvageReport report;
    NdxHeaderInfo info;
    NdxUsers users;
    Kept kept;
    for (int n : {1, 2}) {
        faults.clear();
        faults.fail_read(n, ReadFault::io_error);
        EXPECT_EQ(ndx_check_file(file.c_str(), nullptr, nullptr, nullptr, &counts), NDX_READ_ERROR) << n;
        faults.fail_read(n, ReadFault::io_error);
        EXPECT_EQ(ndx_file_stats(file.c_str(), &stats), NDX_READ_ERROR) << n;
        faults.fail_read(n, ReadFault::io_error);
        EXPECT_EQ(ndx_salvage_file(file.c_str(), nullptr, keep, nullptr, &kept, &report), NDX_READ_ERROR);
        EXPECT_TRUE(kept.lines.empty());
    }
    faults.clear();
    faults.fail_read(1, ReadFault::io_error);
    EXPECT_EQ(ndx_read_header_info(file.c_str(), &info), NDX_READ_ERROR);
    // The first open wants a descriptor that can take the update lock; when
    // it is refused the file is read through a read-only one.
    faults.clear();
    faults.fail_open(1);
    EXPECT_EQ(ndx_check_file(file.c_str(), nullptr, nullptr, nullptr, &counts), NDX_OK);
    EXPECT_EQ(counts.records, 8100);
    faults.fail_open(1, true);
    EXPECT_EQ(ndx_check_file(file.c_str(), nullptr, nullptr, nullptr, &counts), NDX_NOT_FOUND);
    faults.clear();
    faults.fail_open(1);
    EXPECT_EQ(ndx_read_header_info(file.c_str(), &info), NDX_NOT_FOUND);
    // Short reads are read on from where they stopped.
    faults.clear();
    faults.fail_read(1, ReadFault::short_read, true);
    ASSERT_EQ(ndx_check_file(file.c_str(), nullptr, nullptr, nullptr, &counts), NDX_OK);
    EXPECT_EQ(counts.problems, 0);
    EXPECT_EQ(counts.records, 8100);
    // What is not a regular file is not read at all.
    faults.clear();
    faults.set_not_regular(true);
    const int reads = faults.reads();
    EXPECT_EQ(ndx_check_file(file.c_str(), nullptr, nullptr, nullptr, &counts), NDX_BAD_HEADER);
    EXPECT_EQ(ndx_file_stats(file.c_str(), &stats), NDX_BAD_HEADER);
    EXPECT_EQ(ndx_salvage_file(file.c_str(), nullptr, keep, nullptr, &kept, &report), NDX_BAD_HEADER);
    EXPECT_EQ(faults.reads(), reads);
    // Without locking the users cannot be told, and no claim is given.
    faults.clear();
    TempDir dir;
    copy_fixture("s02_one_leaf", dir.file("a.ndx"));
    faults.set_no_locking(true);
    EXPECT_EQ(ndx_file_users(dir.file("a.ndx").c_str(), &users), NDX_FILE_IN_USE);
    int claim = -1;
    EXPECT_EQ(ndx_claim_file(dir.file("a.ndx").c_str(), &claim), NDX_FILE_IN_USE);
    EXPECT_EQ(claim, -1);
}

// Another process changes the file all the time through a shared handle: the
// image calls read it under the update lock, so every check sees a sound
// file and the records of whole changes only.
TEST(ToolsApi, ReadsBetweenTheChangesOfAWriter) {
    TempDir dir;
    const std::string file = dir.file("busy.ndx");
    copy_fixture("s03_two_level", file);
    Child writer([&](Child& self) {
        NdxFile h{};
        if (ndx_open(&h, file.c_str(), 'S', 2, nullptr) != NDX_OK) return 1;
        self.tell('r');
        std::vector<unsigned char> data(700, 0x42);  // three fragments a record
        for (int i = 0; i < 100000 && self.hear(0) != 'q'; ++i) {
            const std::string key = "W" + std::to_string(i % 300);
            if (i % 600 < 300) {
                if (ndx_add(&h, 7, key.c_str(), i, data.data(), 700) != NDX_OK) return 2;
            } else if (ndx_delete(&h, 7, key.c_str(), i - 300) != NDX_OK) {
                return 3;
            }
        }
        return ndx_close(&h) == NDX_OK ? 0 : 4;
    });
    ASSERT_EQ(writer.hear(), 'r');
    for (int round = 0; round < 30; ++round) {
        NdxCheckCounts counts;
        ASSERT_EQ(ndx_check_file(file.c_str(), nullptr, nullptr, nullptr, &counts), NDX_OK);
        EXPECT_EQ(counts.problems, 0) << round;
        NdxSalvageReport report;
        ASSERT_EQ(ndx_salvage_file(file.c_str(), nullptr, nullptr, nullptr, nullptr, &report), NDX_OK);
        EXPECT_EQ(report.indexes[7].dropped_records, 0) << round;
        EXPECT_EQ(report.indexes[7].entries, 3 * report.indexes[7].records) << round;
        EXPECT_EQ(report.indexes[3].records, 420);
    }
    writer.tell('q');
    EXPECT_EQ(writer.wait(), 0);
}

TEST(ToolsApi, KeyLengths) {
    struct Row {
        int type;
        std::vector<unsigned char> key;
        int limit;
        int length;
    };
    const std::vector<Row> rows = {
        {NDX_KEY_STRING, {'a', 'b', 0}, 3, 3},  {NDX_KEY_STRING, {'a', 'b'}, 2, -1},
        {NDX_KEY_COUNTED, {2, 'x', 'y'}, 3, 3}, {NDX_KEY_COUNTED, {5, 'x'}, 2, -1},
        {NDX_KEY_INT16, {1, 2}, 2, 2},          {NDX_KEY_INT32, {1, 2, 3, 4}, 4, 4},
        {NDX_KEY_DOUBLE, std::vector<unsigned char>(8), 8, 8}, {NDX_KEY_BYTES6, std::vector<unsigned char>(6), 6, 6},
        {NDX_KEY_COMPOUND, {3, 1, 2, 3}, 4, 4}, {12, {1}, 1, 0}, {31, {1}, 1, 0}, {-1, {1}, 1, 0},
    };
    for (const Row& r : rows) EXPECT_EQ(ndx_key_length(r.type, r.key.data(), r.limit), r.length) << r.type;
    EXPECT_EQ(ndx_key_length(NDX_KEY_STRING, nullptr, 10), 0);
}

// Garbage of every kind: the calls end with a status or a report.
TEST(ToolsApi, GarbageFilesEndInAStatusOrAReport) {
    TempDir dir;
    const auto base = read_file(fixture_dir("s06_long_records") + "/index.ndx");
    std::mt19937 rng(11);
    for (int round = 0; round < 40; ++round) {
        std::vector<unsigned char> f = base;
        if (round % 4 == 0) f.resize(rng() % f.size());
        const int flips = 1 + static_cast<int>(rng() % 2000);
        for (int i = 0; i < flips && !f.empty(); ++i) f[rng() % f.size()] = static_cast<unsigned char>(rng());
        write_file(dir.file("g.ndx"), f);
        NdxCheckCounts counts;
        NdxFileStats stats;
        NdxSalvageReport report;
        NdxHeaderInfo info;
        Kept kept;
        const int c = ndx_check_file(dir.file("g.ndx").c_str(), nullptr, nullptr, nullptr, &counts);
        EXPECT_EQ(c, NDX_OK);
        (void)ndx_file_stats(dir.file("g.ndx").c_str(), &stats);
        (void)ndx_read_header_info(dir.file("g.ndx").c_str(), &info);
        EXPECT_EQ(ndx_salvage_file(dir.file("g.ndx").c_str(), nullptr, keep, nullptr, &kept, &report), NDX_OK);
    }
}

}  // namespace
