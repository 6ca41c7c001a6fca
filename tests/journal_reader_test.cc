// An open shared reader and the writers beside it: a read bracket that finds
// the change counter as the handle left it trusts the file without looking for
// a journal, so every writer must move the counter on file before it
// overwrites anything, even a writer that dies in the middle of a change.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/fault_platform.h"
#include "journal_util.h"
#include "ndx.h"
#include "test_util.h"

using namespace ndx;
using namespace ndx::test;

namespace {

void build_file(const std::string& path, int records) {
    NdxFile h;
    ASSERT_EQ(ndx_create(&h, path.c_str(), 'E', 1, nullptr), NDX_OK);
    const std::vector<unsigned char> d = data_of(300, 5);
    for (int i = 0; i < records; ++i) {
        ASSERT_EQ(ndx_add(&h, 1, ("k" + std::to_string(1000 + i)).c_str(), 0, d.data(), 300), NDX_OK);
    }
    ASSERT_EQ(ndx_close(&h), NDX_OK);
}

// Reads of a file nobody changes look for no journal after the first; a change
// by another handle makes the next read look again.
TEST(SharedReader, LooksForAJournalOnlyWhenTheCounterMoved) {
    TempDir dir;
    const std::string path = dir.file("r.ndx");
    build_file(path, 40);
    FaultPlatform faults;
    ScopedPlatform use(&faults);
    NdxFile reader, writer;
    ASSERT_EQ(ndx_open(&reader, path.c_str(), 'S', 1, nullptr), NDX_OK);
    ASSERT_EQ(ndx_open(&writer, path.c_str(), 'S', 2, nullptr), NDX_OK);
    unsigned char buf[400];
    ASSERT_EQ(ndx_find(&reader, 1, "k1005", 0, buf, sizeof buf), NDX_OK);
    int before = faults.path_sizes();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(ndx_find(&reader, 1, "k1007", 0, buf, sizeof buf), NDX_OK);
    ASSERT_EQ(ndx_first(&reader, 1, buf, sizeof buf), NDX_OK);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(ndx_next(&reader, 1, buf, sizeof buf), NDX_OK);
    EXPECT_EQ(faults.path_sizes(), before);

    ASSERT_EQ(ndx_delete(&writer, 1, "k1020", 0), NDX_OK);
    before = faults.path_sizes();
    EXPECT_EQ(ndx_find(&reader, 1, "k1020", 0, buf, sizeof buf), NDX_GREATER_KEY);  // gone
    EXPECT_EQ(faults.path_sizes(), before + 1);
    EXPECT_EQ(ndx_close(&writer), NDX_OK);
    EXPECT_EQ(ndx_close(&reader), NDX_OK);
}

std::int64_t g_old_length = 0;  // the file's length before the change
int g_overwrites_left = 0;

void die(std::int64_t offset) {
    // Right after the chosen overwrite of a node that was there before (not
    // the growth of the file, which no reader looks at).
    if (offset >= 1024 && offset < g_old_length && --g_overwrites_left == 0) _exit(0);
}

// A writer whose change pushes dirty nodes out of a one-block cache, or that
// has no cache and writes each node at once, writes nodes in the middle of its
// transaction, and dies right after the first, the second, ... of them. A reader that had the file open before (and reads it
// without a cache, so every node comes from the file) sees the file as it
// was, never the half change.
TEST(SharedReader, SeesNothingOfAWriterThatDiedInTheMiddleOfAChange) {
    TempDir dir;
    const std::string path = dir.file("d.ndx");
    build_file(path, 40);
    const std::vector<unsigned char> file_before = read_file(path);
    g_old_length = static_cast<std::int64_t>(file_before.size());
    for (const int writer_cache : {1, 0})
    for (int n = 1; n <= 8; ++n) {
        SCOPED_TRACE("writer's cache " + std::to_string(writer_cache) + ", died after overwrite " +
                     std::to_string(n));
        write_file(path, file_before);
        ASSERT_EQ(ndx_set_cache_size(0), NDX_OK);
        NdxFile reader;
        ASSERT_EQ(ndx_open(&reader, path.c_str(), 'S', 2, nullptr), NDX_OK);
        Records before;
        ASSERT_EQ(walk_records(&reader, &before), "");
        ASSERT_EQ(before.size(), 40u);

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (ndx_set_cache_size(writer_cache) != NDX_OK) _exit(2);
            NdxFile w;
            if (ndx_open(&w, path.c_str(), 'S', 2, nullptr) != NDX_OK) _exit(3);
            if (ndx_set_write_mode(&w, 0) != NDX_OK) _exit(4);
            FaultPlatform faults;
            ScopedPlatform use(&faults);
            g_overwrites_left = n;
            faults.on_write(die);
            // Over a dozen fragments: many leaves change in one transaction.
            const std::vector<unsigned char> big = data_of(12000, 9);
            (void)ndx_add(&w, 1, "k1015x", 0, big.data(), static_cast<int>(big.size()));
            _exit(5);  // the change ended before that overwrite
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        const bool died = WEXITSTATUS(status) == 0;
        ASSERT_TRUE(died || WEXITSTATUS(status) == 5) << WEXITSTATUS(status);

        Records got;
        EXPECT_EQ(walk_records(&reader, &got), "");
        for (int i = 0; i < 40; ++i) {
            const std::string key = "k" + std::to_string(1000 + i);
            unsigned char buf[400];
            EXPECT_EQ(ndx_find(&reader, 1, key.c_str(), 0, buf, sizeof buf), NDX_OK) << key;
        }
        if (died) {
            EXPECT_EQ(got, before);
        } else {
            EXPECT_EQ(got.size(), 41u);  // the whole change
        }
        EXPECT_EQ(ndx_close(&reader), NDX_OK);
        ASSERT_EQ(ndx_set_cache_size(10), NDX_OK);
        Records reopened;
        EXPECT_EQ(open_check_walk(path, 'E', &reopened), "");
        EXPECT_EQ(reopened, got);
        if (!died) break;
    }
}

// A shared writer keeps its journal open from one change to the next, and
// opens it anew only when the file under the journal's name is no longer the
// one it holds. Here another writer's close removed the journal and a later
// change made a new one; the first writer then dies in the middle of its next
// change. Its originals must be in the new journal, where a reader looks, or
// the reader would see half of that change.
TEST(SharedWriter, KeepsItsJournalOnlyWhileItIsTheFileOfThatName) {
    TempDir dir;
    const std::string path = dir.file("w.ndx");
    build_file(path, 40);
    g_old_length = static_cast<std::int64_t>(read_file(path).size());
    const std::vector<unsigned char> d = data_of(300, 7);
    Child writer([&](Child& c) {
        if (ndx_set_cache_size(0) != NDX_OK) return 2;
        FaultPlatform faults;
        ScopedPlatform use(&faults);
        NdxFile w;
        if (ndx_open(&w, path.c_str(), 'S', 2, nullptr) != NDX_OK) return 3;
        if (ndx_set_write_mode(&w, 0) != NDX_OK) return 4;
        if (ndx_add(&w, 1, "k2000", 0, d.data(), 300) != NDX_OK) return 5;
        const int opened = faults.side_opens();
        if (ndx_add(&w, 1, "k2001", 0, d.data(), 300) != NDX_OK) return 6;
        if (faults.side_opens() != opened) return 7;  // the second change kept it
        if (!c.tell('a') || c.hear() != 'b') return 8;
        g_old_length = faults.size(w.dos_handle);
        g_overwrites_left = 1;
        faults.on_write(die);
        const std::vector<unsigned char> big = data_of(12000, 9);
        (void)ndx_add(&w, 1, "k1015x", 0, big.data(), static_cast<int>(big.size()));
        return 9;  // the change ended before that overwrite
    });
    ASSERT_EQ(writer.hear(), 'a');
    NdxFile other, reader;
    ASSERT_EQ(ndx_open(&other, path.c_str(), 'S', 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_add(&other, 1, "k3000", 0, d.data(), 300), NDX_OK);
    ASSERT_EQ(ndx_close(&other), NDX_OK);  // a writer's close removes the journal
    ASSERT_FALSE(file_exists(path + "-journal"));
    ASSERT_EQ(ndx_open(&reader, path.c_str(), 'S', 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_add(&reader, 1, "k3001", 0, d.data(), 300), NDX_OK);  // a new journal
    ASSERT_TRUE(file_exists(path + "-journal"));
    Records before;
    ASSERT_EQ(walk_records(&reader, &before), "");
    ASSERT_EQ(before.size(), 44u);
    ASSERT_TRUE(writer.tell('b'));
    ASSERT_EQ(writer.wait(), 0);  // died after its first overwrite

    Records got;
    EXPECT_EQ(walk_records(&reader, &got), "");
    EXPECT_EQ(got, before);
    EXPECT_EQ(ndx_close(&reader), NDX_OK);
    Records reopened;
    EXPECT_EQ(open_check_walk(path, 'E', &reopened), "");
    EXPECT_EQ(reopened, before);
}

}  // namespace
