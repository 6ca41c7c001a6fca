// Failures in the middle of a change: each failing call of the change, one at
// a time (reads of the file, its writes and syncs, the journal's writes and
// syncs), makes the change return the error and leaves the file byte for byte
// as it was; another process then sees exactly the records from before, and
// ndx_system_error tells the system's reason for the failure.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "journal_util.h"
#include "ndx.h"
#include "io/fault_platform.h"
#include "test_util.h"

using namespace ndx::test;
using ndx::FaultPlatform;
using ndx::ReadFault;
using ndx::ScopedPlatform;
using ndx::WriteFault;

namespace {

using Bytes = std::vector<unsigned char>;

// The keys of these tests: "k0000" on.
constexpr const char* kKey = "k%04d";

// Three leaves, the first one full: the next add into it splits it and must
// fix the prev link of its right neighbour.
void build_split(NdxFile* h) {
    const Bytes d = data_of(100, 1);
    for (int i = 0; i < 60; ++i) ASSERT_EQ(ndx_add(h, 1, key_of(i * 10, kKey).c_str(), 0, d.data(), 100), NDX_OK);
}

// Record k0020 has seven fragments over two leaves.
void build_spanning(NdxFile* h) {
    for (int i = 0; i < 40; ++i) {
        const Bytes d = data_of(i == 20 ? 1500 : 80, static_cast<unsigned>(i));
        ASSERT_EQ(ndx_add(h, 1, key_of(i, kKey).c_str(), 0, d.data(), static_cast<int>(d.size())), NDX_OK);
    }
}

// build_spanning, and a lock entry on k0005 whose owner (slot 7) nobody
// holds: a shared change of k0005 removes it.
void build_stale_lock(NdxFile* h) {
    build_spanning(h);
    const std::string k = key_of(5, kKey);
    unsigned char lock[16] = {static_cast<unsigned char>(k.size() + 1), 1};
    std::memcpy(lock + 2, k.data(), k.size());
    const unsigned char owner[2] = {7, 0};  // the file is little-endian
    ASSERT_EQ(ndx_add(h, 20, lock, 0, owner, 2), NDX_OK);
}

struct Scenario {
    const char* name;
    char mode;        // 'E' or 'S'
    int write_mode;
    int cache;        // node cache blocks while the change runs
    void (*build)(NdxFile*);
    std::function<int(NdxFile*)> change;
};

const Bytes kSplitData = data_of(100, 9);
const Bytes kBigData = data_of(2000, 5);

// Some ninety leaves of eight records each.
void build_wide(NdxFile* h) {
    const Bytes d = data_of(100, 3);
    for (int i = 0; i < 700; ++i) ASSERT_EQ(ndx_add(h, 1, key_of(i, kKey).c_str(), 0, d.data(), 100), NDX_OK);
}

// Replaces a record in each leaf, then flushes: the originals of some ninety
// leaves go into the journal, more than one of its writes holds.
int replace_across_and_flush(NdxFile* h) {
    for (int i = 0; i < 700; i += 8) {
        int r = ndx_update(h, 1, key_of(i, kKey).c_str(), 0, kSplitData.data(), 90);
        if (r != NDX_OK) return r;
    }
    return ndx_flush(h);
}

// Appends behind the last key that grow the file by some ten leaves (their
// blocks only counted until the flush, in write mode 0), then the flush.
int append_and_flush(NdxFile* h) {
    for (int i = 0; i < 80; ++i) {
        int r = ndx_add(h, 1, key_of(9000 + i, kKey).c_str(), 0, kSplitData.data(), 100);
        if (r != NDX_OK) return r;
    }
    return ndx_flush(h);
}

const Scenario kScenarios[] = {
    {"split, neighbour read", 'E', 3, 0, build_split,
     [](NdxFile* h) { return ndx_add(h, 1, "k0000-a", 0, kSplitData.data(), 100); }},
    {"split, shared", 'S', 1, 10, build_split,
     [](NdxFile* h) { return ndx_add(h, 1, "k0000-a", 0, kSplitData.data(), 100); }},
    // Write mode 0: the journal's header and originals go out in one write
    // just before the file's first, and the segment is closed by one more.
    {"split, shared, lazy", 'S', 0, 10, build_split,
     [](NdxFile* h) { return ndx_add(h, 1, "k0000-a", 0, kSplitData.data(), 100); }},
    {"add, shared, lazy", 'S', 0, 10, build_split,
     [](NdxFile* h) { return ndx_add(h, 1, "k0585", 0, kSplitData.data(), 10); }},
    {"split, lazy", 'E', 0, 10, build_split,
     [](NdxFile* h) {
         int r = ndx_add(h, 1, "k0000-a", 0, kSplitData.data(), 100);
         return r != NDX_OK ? r : ndx_flush(h);
     }},
    {"replacements across the file, lazy", 'E', 0, 200, build_wide, replace_across_and_flush},
    // The cache holds a sixth of the changed leaves: evictions write dirty
    // leaves back in batches, their originals into the journal first.
    {"replacements across the file, lazy, evicting", 'E', 0, 16, build_wide, replace_across_and_flush},
    {"appends, lazy, evicting", 'E', 0, 4, build_split, append_and_flush},
    {"appends, lazy, cached", 'E', 0, 100, build_split, append_and_flush},
    {"appends, lazy, no cache", 'E', 0, 0, build_split, append_and_flush},
    {"spanning delete", 'E', 3, 0, build_spanning, [](NdxFile* h) { return ndx_delete(h, 1, "k0020", 0); }},
    {"spanning delete, marked", 'E', 4, 10, build_spanning,
     [](NdxFile* h) { return ndx_delete(h, 1, "k0020", 0); }},
    {"spanning delete, shared", 'S', 1, 10, build_spanning,
     [](NdxFile* h) { return ndx_delete(h, 1, "k0020", 0); }},
    {"multi-fragment replacement, shared", 'S', 4, 10, build_spanning,
     [](NdxFile* h) { return ndx_update(h, 1, "k0010", 0, kBigData.data(), 2000); }},
    {"update, shared, no cache", 'S', 1, 0, build_spanning,
     [](NdxFile* h) { return ndx_update(h, 1, "k0005", 0, kSplitData.data(), 100); }},
    {"write, shared, no cache", 'S', 1, 0, build_spanning,
     [](NdxFile* h) { return ndx_write(h, 1, "k0006", 0, kSplitData.data(), 60); }},
    {"delete, shared, no cache", 'S', 1, 0, build_spanning, [](NdxFile* h) { return ndx_delete(h, 1, "k0007", 0); }},
    {"update over a stale lock, shared", 'S', 1, 0, build_stale_lock,
     [](NdxFile* h) { return ndx_update(h, 1, "k0005", 0, kSplitData.data(), 100); }},
    {"delete over a stale lock, shared", 'S', 1, 10, build_stale_lock,
     [](NdxFile* h) { return ndx_delete(h, 1, "k0005", 0); }},
};

enum class Fault { read, write, short_write, sync, journal_write, journal_sync };
const char* name_of(Fault f) {
    switch (f) {
        case Fault::read: return "read";
        case Fault::write: return "write";
        case Fault::short_write: return "short write";
        case Fault::sync: return "sync";
        case Fault::journal_write: return "journal write";
        case Fault::journal_sync: return "journal sync";
    }
    return "";
}

int calls_of(const FaultPlatform& p, Fault f) {
    switch (f) {
        case Fault::read: return p.reads();
        case Fault::write: case Fault::short_write: return p.writes();
        case Fault::sync: return p.syncs();
        case Fault::journal_write: return p.side_writes();
        case Fault::journal_sync: return p.side_syncs();
    }
    return 0;
}

// What ndx_system_error tells after the change failed: the system's reason,
// or 0 for a write that came short, which the system reported no error for.
int reason_of(Fault f) { return f == Fault::short_write ? 0 : EIO; }

void arm(FaultPlatform& p, Fault f, int n) {
    switch (f) {
        case Fault::read: p.fail_read(n, ReadFault::io_error); break;
        case Fault::write: p.fail_write(n, WriteFault::io_error); break;
        case Fault::short_write: p.fail_write(n, WriteFault::short_write); break;
        case Fault::sync: p.fail_sync(n); break;
        case Fault::journal_write: p.fail_side_write(n); break;
        case Fault::journal_sync: p.fail_side_sync(n); break;
    }
}

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class FailingChange : public ::testing::TestWithParam<Scenario> {
protected:
    void TearDown() override {
        faults.clear();
        EXPECT_EQ(ndx_set_cache_size(10), NDX_OK);
    }

    // A fresh copy of the base file, opened for the change.
    void open_base(NdxFile* h) {
        write_file(path, base);
        std::remove((path + "-journal").c_str());
        ASSERT_EQ(ndx_set_cache_size(GetParam().cache), NDX_OK);
        ASSERT_EQ(ndx_open(h, path.c_str(), GetParam().mode, 2, nullptr), NDX_OK);
        ASSERT_EQ(ndx_set_write_mode(h, GetParam().write_mode), NDX_OK);
    }

    // What another process finds in the file now (the handle may be open).
    std::string seen_by_other(Records* out) {
        Child child([&](Child& me) {
            NdxFile o;
            if (ndx_open(&o, path.c_str(), 'S', 1, nullptr) != NDX_OK) return 2;
            Records got;
            std::string w = walk_records(&o, &got);
            (void)ndx_close(&o);
            if (!w.empty()) return 3;
            for (const auto& [k, v] : got) {
                std::string line = k + ":" + std::to_string(v.size()) + ":" +
                                   std::to_string(v.empty() ? 0 : v[v.size() / 2]) + "\n";
                for (char c : line) me.tell(c);
            }
            me.tell('.');
            return 0;
        });
        std::string text;
        for (int c = child.hear(); c >= 0 && c != '.'; c = child.hear()) text += static_cast<char>(c);
        if (child.wait() != 0) return "the other process could not walk the file";
        out->clear();
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            (*out)[text.substr(at, end - at)] = {};
            at = end + 1;
        }
        return "";
    }

    static Records summary(const Records& r) {
        Records s;
        for (const auto& [k, v] : r) {
            s[k + ":" + std::to_string(v.size()) + ":" + std::to_string(v.empty() ? 0 : v[v.size() / 2])] = {};
        }
        return s;
    }

    TempDir dir;
    std::string path = dir.file("f.ndx");
    Bytes base;
    FaultPlatform faults;
    ScopedPlatform use{&faults};
};

TEST_P(FailingChange, ReturnsTheErrorAndLeavesTheFileAsItWas) {
    const Scenario& s = GetParam();
    {
        NdxFile h;
        ASSERT_EQ(ndx_create(&h, path.c_str(), 'E', 1, nullptr), NDX_OK);
        s.build(&h);
        ASSERT_EQ(ndx_close(&h), NDX_OK);
        std::remove((path + "-journal").c_str());
        base = read_file(path);
    }
    Records before, after, reference;
    ASSERT_EQ(open_check_walk(path, 'E', &before), "");
    {
        // What the change leaves with a cache that holds all it touches: the
        // runs below, whatever their cache evicts and writes back early, must
        // leave the same records.
        write_file(path, base);
        ASSERT_EQ(ndx_set_cache_size(4096), NDX_OK);
        NdxFile h;
        ASSERT_EQ(ndx_open(&h, path.c_str(), s.mode, 2, nullptr), NDX_OK);
        ASSERT_EQ(ndx_set_write_mode(&h, s.write_mode), NDX_OK);
        ASSERT_EQ(s.change(&h), NDX_OK);
        ASSERT_EQ(ndx_close(&h), NDX_OK);
        ASSERT_EQ(open_check_walk(path, 'E', &reference), "");
        std::remove((path + "-journal").c_str());
    }
    write_file(path, base);

    for (Fault f : {Fault::read, Fault::write, Fault::short_write, Fault::sync, Fault::journal_write,
                    Fault::journal_sync}) {
        // How many calls of this kind the change makes when nothing fails.
        NdxFile h;
        open_base(&h);
        const int start = calls_of(faults, f);
        ASSERT_EQ(s.change(&h), NDX_OK);
        const int calls = calls_of(faults, f) - start;
        ASSERT_EQ(ndx_close(&h), NDX_OK);
        if (after.empty()) {
            ASSERT_EQ(open_check_walk(path, 'E', &after), "");
            ASSERT_EQ(after, reference);
        }
        for (int n = 1; n <= calls; ++n) {
            SCOPED_TRACE(std::string(name_of(f)) + " " + std::to_string(n) + " of " + std::to_string(calls));
            open_base(&h);
            arm(faults, f, n);
            const int r = s.change(&h);
            faults.clear();
            if (r == NDX_OK) {
                // Only the journal's invalidation may fail without failing the
                // change: its header is overwritten instead.
                EXPECT_TRUE(f == Fault::journal_write && n == calls);
                EXPECT_EQ(ndx_close(&h), NDX_OK);
                Records now;
                EXPECT_EQ(open_check_walk(path, 'E', &now), "");
                EXPECT_EQ(now, after);
                continue;
            }
            EXPECT_EQ(read_file(path) == base, true) << "the file changed";
            EXPECT_EQ(ndx_system_error(&h), reason_of(f)) << "status " << r;
            Records other;
            if (s.mode == 'E') {  // nobody else may open it meanwhile
                ASSERT_EQ(ndx_close(&h), NDX_OK);
                EXPECT_EQ(seen_by_other(&other), "");
                ASSERT_EQ(ndx_open(&h, path.c_str(), s.mode, 2, nullptr), NDX_OK);
                ASSERT_EQ(ndx_set_write_mode(&h, s.write_mode), NDX_OK);
            } else {
                EXPECT_EQ(seen_by_other(&other), "");
            }
            EXPECT_EQ(other, summary(before));
            // The handle goes on: the same change now succeeds.
            EXPECT_EQ(s.change(&h), NDX_OK);
            EXPECT_EQ(ndx_close(&h), NDX_OK);
            Records now;
            EXPECT_EQ(open_check_walk(path, 'E', &now), "");
            EXPECT_EQ(now, after);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Journal, FailingChange, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& i) {
                             std::string n;
                             for (const char* p = i.param.name; *p != 0; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

int g_writes_left = 0;  // index-file writes the killed writer below still makes

// A writer killed in the middle of a flush that overwrote some ninety leaves
// (their originals went into the journal in several writes) is rolled back by
// the next opener from the journal file alone: the file is byte for byte the
// one from before the flush (its change counter raised).
TEST(KilledFlush, IsRolledBackWholeFromTheJournalFile) {
    TempDir dir;
    const std::string path = dir.file("f.ndx");
    {
        NdxFile h;
        ASSERT_EQ(ndx_create(&h, path.c_str(), 'E', 1, nullptr), NDX_OK);
        build_wide(&h);
        ASSERT_EQ(ndx_close(&h), NDX_OK);
        std::remove((path + "-journal").c_str());
    }
    const Bytes before = read_file(path);
    Child child([&](Child&) {
        FaultPlatform faults;
        ScopedPlatform use(&faults);
        NdxFile h;
        if (ndx_open(&h, path.c_str(), 'E', 2, nullptr) != NDX_OK) return 10;
        if (ndx_set_write_mode(&h, NDX_WRITE_LAZY) != NDX_OK) return 11;
        for (int i = 0; i < 700; i += 8) {
            if (ndx_update(&h, 1, key_of(i, kKey).c_str(), 0, kSplitData.data(), 90) != NDX_OK) return 12;
        }
        // The header, then the leaves: the process ends right after them.
        g_writes_left = 2;
        faults.on_write([](std::int64_t) {
            if (--g_writes_left == 0) _exit(0);
        });
        (void)ndx_flush(&h);
        return 13;
    });
    ASSERT_EQ(child.wait(), 0);
    ASSERT_NE(read_file(path), before);  // the leaves were overwritten
    NdxFile o;
    ASSERT_EQ(ndx_open(&o, path.c_str(), 'E', 2, nullptr), NDX_OK);
    // Everything but the change counter (header offset 0), which the rollback
    // raises past every value the dead writer may have shown.
    const Bytes after = read_file(path);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(Bytes(after.begin() + 4, after.end()) == Bytes(before.begin() + 4, before.end()), true)
        << "the file was not rolled back whole";
    EXPECT_EQ(ndx_close(&o), NDX_OK);
}

// A shared writer in write mode 0 killed after any of its change's writes to
// the file (the header, then the nodes) leaves a journal that the next opener
// rolls back from the file alone: its records and originals reached the
// journal before the file's first write. Another process then finds the file
// byte for byte as before (but the change counter) and the records from
// before.
TEST(KilledSharedChange, IsRolledBackWholeFromTheJournalFile) {
    struct Case {
        const char* name;
        const char* key;
    };
    const Case cases[] = {{"into a leaf with room", "k0585"}, {"splitting a full leaf", "k0000-a"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("f.ndx");
        {
            NdxFile h;
            ASSERT_EQ(ndx_create(&h, path.c_str(), 'E', 1, nullptr), NDX_OK);
            build_split(&h);
            ASSERT_EQ(ndx_close(&h), NDX_OK);
            std::remove((path + "-journal").c_str());
        }
        const Bytes before = read_file(path);
        Records old;
        ASSERT_EQ(open_check_walk(path, 'E', &old), "");
        // The change's writes to the file, counted in a run that ends.
        int writes = 0;
        {
            FaultPlatform faults;
            ScopedPlatform use(&faults);
            NdxFile h;
            ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);
            ASSERT_EQ(ndx_set_write_mode(&h, NDX_WRITE_LAZY), NDX_OK);
            const int start = faults.writes();
            ASSERT_EQ(ndx_add(&h, 1, c.key, 0, kSplitData.data(), 10), NDX_OK);
            writes = faults.writes() - start;
            ASSERT_EQ(ndx_close(&h), NDX_OK);
        }
        ASSERT_GE(writes, 2);
        for (int k = 1; k <= writes; ++k) {
            SCOPED_TRACE("killed after write " + std::to_string(k) + " of " + std::to_string(writes));
            write_file(path, before);
            std::remove((path + "-journal").c_str());
            Child child([&](Child&) {
                FaultPlatform faults;
                ScopedPlatform use(&faults);
                NdxFile h;
                if (ndx_open(&h, path.c_str(), 'S', 2, nullptr) != NDX_OK) return 10;
                if (ndx_set_write_mode(&h, NDX_WRITE_LAZY) != NDX_OK) return 11;
                g_writes_left = k;
                faults.on_write([](std::int64_t) {
                    if (--g_writes_left == 0) _exit(0);
                });
                (void)ndx_add(&h, 1, c.key, 0, kSplitData.data(), 10);
                return 13;
            });
            ASSERT_EQ(child.wait(), 0);
            ASSERT_NE(read_file(path), before);
            Records now;
            EXPECT_EQ(open_check_walk(path, 'S', &now), "");
            EXPECT_EQ(now, old);
            const Bytes after = read_file(path);
            ASSERT_EQ(after.size(), before.size());
            EXPECT_EQ(Bytes(after.begin() + 4, after.end()) == Bytes(before.begin() + 4, before.end()), true)
                << "the file was not rolled back whole";
        }
    }
}

// A node write that fails during the write-back of a shared handle leaves no
// dirty block behind: another process's later change is never overwritten.
TEST(FailingWriteBack, LeavesNoStaleBlockToOverwriteAnotherProcesssChange) {
    TempDir dir;
    const std::string path = dir.file("p.ndx");
    const std::string other = dir.file("other.ndx");
    FaultPlatform faults;
    ScopedPlatform use(&faults);
    NdxFile a;
    ASSERT_EQ(ndx_create(&a, path.c_str(), 'S', 1, nullptr), NDX_OK);
    const Bytes before = read_file(path);
    faults.fail_write(2, WriteFault::io_error);  // the header goes, the leaf fails
    EXPECT_EQ(ndx_add(&a, 1, "A1", 1, nullptr, 0), NDX_IO_ERROR);
    faults.clear();
    EXPECT_EQ(read_file(path), before);
    {
        Child b([&](Child&) {
            NdxFile h;
            if (ndx_open(&h, path.c_str(), 'S', 2, nullptr) != NDX_OK) return 2;
            if (ndx_add(&h, 1, "B1", 1, nullptr, 0) != NDX_OK) return 3;
            return ndx_close(&h) == NDX_OK ? 0 : 4;
        });
        ASSERT_EQ(b.wait(), 0);
    }
    // Work on another file evicts every block of the cache.
    NdxFile o;
    ASSERT_EQ(ndx_create(&o, other.c_str(), 'E', 1, nullptr), NDX_OK);
    for (int i = 0; i < 400; ++i) {
        ASSERT_EQ(ndx_add(&o, 1, key_of(i, "other-%05d-xxxxxxxxxxxxxxxx").c_str(), i, nullptr, 0), NDX_OK);
    }
    ASSERT_EQ(ndx_close(&o), NDX_OK);
    ASSERT_EQ(ndx_close(&a), NDX_OK);
    Records got;
    ASSERT_EQ(open_check_walk(path, 'E', &got), "");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.begin()->first, "B1");
}

// A header write that fails while node writes would go ahead: nothing of the
// change reaches the file, so the change counter and the nodes still agree
// and other processes' caches stay right.
TEST(FailingHeaderWrite, WritesNoNodeAndOtherProcessesSeeTheOldRecords) {
    TempDir dir;
    const std::string path = dir.file("h.ndx");
    FaultPlatform faults;
    ScopedPlatform use(&faults);
    NdxFile a, b;
    ASSERT_EQ(ndx_create(&a, path.c_str(), 'S', 1, nullptr), NDX_OK);
    ASSERT_EQ(ndx_add(&a, 1, "A0", 1, nullptr, 0), NDX_OK);
    ASSERT_EQ(ndx_open(&b, path.c_str(), 'S', 2, nullptr), NDX_OK);
    Records seen;
    ASSERT_EQ(walk_records(&b, &seen), "");  // b caches the leaf
    const Bytes before = read_file(path);
    faults.fail_write(1, WriteFault::io_error);
    EXPECT_EQ(ndx_add(&a, 1, "A1", 1, nullptr, 0), NDX_IO_ERROR);
    faults.clear();
    EXPECT_EQ(read_file(path), before);
    ASSERT_EQ(ndx_add(&a, 1, "A2", 1, nullptr, 0), NDX_OK);
    ASSERT_EQ(walk_records(&b, &seen), "");
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.count("A1"), 0u);
    EXPECT_EQ(seen.count("A2"), 1u);
    ASSERT_EQ(ndx_close(&b), NDX_OK);
    ASSERT_EQ(ndx_close(&a), NDX_OK);
}

}  // namespace

namespace {

// A journal that cannot be made (no room in the folder, no write access to
// it) fails the change before anything of the file is written.
TEST(FailingJournalCreation, FailsTheChangeBeforeTheFileIsTouched) {
    TempDir dir;
    const std::string path = dir.file("n.ndx");
    FaultPlatform faults;
    ScopedPlatform use(&faults);
    for (char mode : {'S', 'E'}) {
        SCOPED_TRACE(std::string(1, mode));
        std::remove(path.c_str());
        NdxFile h;
        ASSERT_EQ(ndx_create(&h, path.c_str(), mode, 1, nullptr), NDX_OK);
        const Bytes before = read_file(path);
        faults.fail_side_open(1);
        EXPECT_EQ(ndx_add(&h, 1, "A1", 1, nullptr, 0), NDX_IO_ERROR);
        faults.clear();
        EXPECT_EQ(read_file(path), before);
        EXPECT_EQ(ndx_add(&h, 1, "A2", 1, nullptr, 0), NDX_OK);
        ASSERT_EQ(ndx_close(&h), NDX_OK);
        Records got;
        ASSERT_EQ(open_check_walk(path, 'E', &got), "");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got.begin()->first, "A2");
    }
}

}  // namespace
