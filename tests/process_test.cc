// Handles and processes: what a forked child inherits (nothing it may use), a
// reader that may not write the file, and a create whose new file another
// program opened before the create's own reopen.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ndx.h"
#include "io/fault_platform.h"
#include "io/platform.h"
#include "test_util.h"

using namespace ndx::test;

namespace {

// The keys of index 1 in order, read through a fresh exclusive handle.
std::vector<std::string> keys_of(const std::string& path) {
    std::vector<std::string> keys;
    NdxFile h;
    if (ndx_open(&h, path.c_str(), 'E', 1, nullptr) != NDX_OK) return {"<not opened>"};
    for (int s = ndx_first(&h, 1, nullptr, 0); s == NDX_OK; s = ndx_next(&h, 1, nullptr, 0))
        keys.emplace_back(reinterpret_cast<const char*>(h.current_key));
    (void)ndx_close(&h);
    return keys;
}

// ---- fork -------------------------------------------------------------------

// The parent's dirty nodes stay the parent's: a child that works on a file of
// its own (enough records to cycle the whole node cache) writes none of them
// into the parent's file, where they would overwrite what the parent flushed
// since. In the child the parent's handle counts as closed.
TEST(Fork, ChildNeverWritesTheParentsCachedNodes) {
    TempDir dir;
    const std::string parent_path = dir.file("parent.ndx");
    const std::string child_path = dir.file("child.ndx");
    NdxFile a;
    ASSERT_EQ(ndx_create(&a, parent_path.c_str(), 'E', 1, nullptr), NDX_OK);
    ASSERT_EQ(ndx_set_write_mode(&a, NDX_WRITE_LAZY), NDX_OK);
    ASSERT_EQ(ndx_add(&a, 1, "one", 1, nullptr, 0), NDX_OK);  // the root leaf is dirty now

    Child child([&](Child& me) {
        if (me.hear() != 'g') return 10;
        if (ndx_handle_state(&a) != 'C') return 11;
        if (ndx_close(&a) != NDX_NOT_OPEN) return 12;
        if (ndx_first(&a, 1, nullptr, 0) != NDX_NOT_OPEN) return 13;
        NdxFile own;
        if (ndx_create(&own, child_path.c_str(), 'E', 1, nullptr) != NDX_OK) return 14;
        for (int i = 0; i < 3000; ++i) {
            if (ndx_add(&own, 1, key_of(i, "child-record-%05d").c_str(), i, nullptr, 0) != NDX_OK) return 15;
        }
        return ndx_close(&own) == NDX_OK ? 0 : 16;
    });
    ASSERT_EQ(ndx_add(&a, 1, "two", 2, nullptr, 0), NDX_OK);
    ASSERT_EQ(ndx_flush(&a), NDX_OK);
    ASSERT_TRUE(child.tell('g'));
    // 3,000 adds that each sync take a while on a loaded disk: up to the
    // minute after which the child ends itself.
    EXPECT_EQ(child.wait(60000), 0);
    EXPECT_EQ(ndx_handle_state(&a), 'O');
    ASSERT_EQ(ndx_close(&a), NDX_OK);
    EXPECT_EQ(keys_of(parent_path), (std::vector<std::string>{"one", "two"}));
}

// A shared handle keeps its journal open between changes. In a child that
// opens files of its own (they get the numbers of the descriptors the child
// closed) and then opens a file with the parent's handle again, nothing of the
// parent's journal may close a descriptor that now belongs to the child.
TEST(Fork, ChildReusingTheParentsHandleClosesNoneOfItsOwnFiles) {
    TempDir dir;
    const std::string parent_path = dir.file("parent.ndx");
    const std::string child_path = dir.file("child.ndx");
    NdxFile a;
    ASSERT_EQ(ndx_create(&a, parent_path.c_str(), 'S', 1, nullptr), NDX_OK);
    ASSERT_EQ(ndx_add(&a, 1, "one", 1, nullptr, 0), NDX_OK);  // its journal stays open

    Child child([&](Child& me) {
        if (me.hear() != 'g') return 10;
        NdxFile own;
        if (ndx_create(&own, child_path.c_str(), 'S', 1, nullptr) != NDX_OK) return 11;
        if (ndx_add(&own, 1, "c1", 1, nullptr, 0) != NDX_OK) return 12;
        if (ndx_open(&a, parent_path.c_str(), 'S', 2, nullptr) != NDX_OK) return 13;
        NdxFile more;  // takes the lowest free descriptor number
        if (ndx_open(&more, child_path.c_str(), 'S', 2, nullptr) != NDX_OK) return 14;
        if (ndx_add(&own, 1, "c2", 2, nullptr, 0) != NDX_OK) return 15;
        if (ndx_add(&a, 1, "three", 3, nullptr, 0) != NDX_OK) return 16;
        if (ndx_find(&more, 1, "c2", 2, nullptr, 0) != NDX_OK) return 17;
        if (ndx_close(&more) != NDX_OK || ndx_close(&own) != NDX_OK) return 18;
        return ndx_close(&a) == NDX_OK ? 0 : 19;
    });
    ASSERT_TRUE(child.tell('g'));
    EXPECT_EQ(child.wait(), 0);
    ASSERT_EQ(ndx_add(&a, 1, "two", 2, nullptr, 0), NDX_OK);
    ASSERT_EQ(ndx_close(&a), NDX_OK);
    EXPECT_EQ(keys_of(parent_path), (std::vector<std::string>{"one", "three", "two"}));
    EXPECT_EQ(keys_of(child_path), (std::vector<std::string>{"c1", "c2"}));
}

// The child closes the descriptors it inherited, so the sharing-mode locks go
// with the parent's close: an exclusive open succeeds while the child lives.
TEST(Fork, ParentsCloseReleasesTheFileWhileAChildLives) {
    TempDir dir;
    const std::string path = dir.file("shared.ndx");
    for (char mode : {'S', 'D', 'E'}) {
        SCOPED_TRACE(mode);
        (void)std::remove(path.c_str());
        NdxFile a;
        ASSERT_EQ(ndx_create(&a, path.c_str(), mode, 1, nullptr), NDX_OK);
        // The child says it runs (its fork handler has run by then) and waits.
        Child child([](Child& me) {
            if (!me.tell('r')) return 2;
            return me.hear() == 'q' ? 0 : 1;
        });
        ASSERT_EQ(child.hear(), 'r');
        ASSERT_EQ(ndx_close(&a), NDX_OK);
        NdxFile b;
        EXPECT_EQ(ndx_open(&b, path.c_str(), 'E', 2, nullptr), NDX_OK);
        if (ndx_handle_state(&b) == 'O') {
            EXPECT_EQ(ndx_close(&b), NDX_OK);
        }
        ASSERT_TRUE(child.tell('q'));
        EXPECT_EQ(child.wait(), 0);
    }
}

// ---- A reader without write permission ---------------------------------------

// Runs as user nobody from here on; false when the privileges cannot be dropped.
bool become_nobody() { return drop_to_nobody() && access("/", F_OK) == 0; }

// The sample file in a folder that nobody may enter, readable but not writable
// for anyone but its owner (root).
void prepare_read_only_for_others(const TempDir& dir, const std::string& path) {
    copy_fixture("s03_two_level", path);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
}

// A reader that may not write the file shares it like anyone else: it is not
// refused because a writer has it open, it does not shut writers out, and it
// sees what they write.
TEST(ReadOnlyReader, SharesTheFileWithWriters) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a reader as another user";
    TempDir dir;
    const std::string path = dir.file("index.ndx");
    prepare_read_only_for_others(dir, path);
    for (bool reader_first : {true, false}) {
        SCOPED_TRACE(reader_first ? "reader first" : "writer first");
        Child reader([&](Child& me) {
            if (!become_nobody()) return 10;
            if (me.hear() != 'o') return 11;
            NdxFile r;
            // Writing is refused for what it is, a permission refusal.
            if (ndx_open(&r, path.c_str(), 'S', 2, nullptr) != NDX_NOT_FOUND) return 19;
            if (ndx_system_error(&r) != EACCES) return 20;
            if (ndx_open(&r, path.c_str(), 'S', 1, nullptr) != NDX_OK) return 12;
            if (r.open_mode != 'S') return 13;
            if (ndx_first(&r, 3, nullptr, 0) != NDX_OK) return 14;
            if (!me.tell('r') || me.hear() != 'a') return 15;
            // The writer has added "ZZZZ" meanwhile.
            if (ndx_find(&r, 3, "ZZZZ", 1, nullptr, 0) != NDX_OK) return 16;
            if (!me.tell('f') || me.hear() != 'c') return 17;
            return ndx_close(&r) == NDX_OK ? 0 : 18;
        });
        NdxFile w;
        if (!reader_first) {
            ASSERT_EQ(ndx_open(&w, path.c_str(), 'S', 2, nullptr), NDX_OK);
        }
        ASSERT_TRUE(reader.tell('o'));
        ASSERT_EQ(reader.hear(), 'r');
        if (reader_first) {
            ASSERT_EQ(ndx_open(&w, path.c_str(), 'S', 2, nullptr), NDX_OK);
        }
        EXPECT_EQ(w.open_mode, 'S');
        EXPECT_EQ(ndx_add(&w, 3, "ZZZZ", 1, nullptr, 0), NDX_OK);
        ASSERT_TRUE(reader.tell('a'));
        EXPECT_EQ(reader.hear(), 'f');
        EXPECT_EQ(ndx_delete(&w, 3, "ZZZZ", 1), NDX_OK);
        ASSERT_TRUE(reader.tell('c'));
        EXPECT_EQ(reader.wait(), 0);
        EXPECT_EQ(ndx_close(&w), NDX_OK);
        EXPECT_TRUE(nobody_has_open(path));
    }
}

// ---- Create ---------------------------------------------------------------------

// Fails the two opens after the create made its file: the create's own
// reopen, shared and then exclusive. Just before the first it runs `meanwhile`.
class FailingReopen : public ndx::FaultPlatform {
public:
    std::function<void()> meanwhile;
    int create(const char* path) override {
        to_fail_ = 2;
        return FaultPlatform::create(path);
    }
    int open(const char* path, bool write, ndx::Share share) override {
        if (to_fail_ == 0) return FaultPlatform::open(path, write, share);
        if (to_fail_-- == 2 && meanwhile) meanwhile();
        errno = EIO;
        return -1;
    }

private:
    int to_fail_ = 0;
};

// A create whose final reopen fails removes its new file, but not when another
// program opened the file in between: that program may already be using it.
TEST(Create, FailedReopenRemovesTheFileOnlyWhenNobodyHasIt) {
    for (bool other_opens : {false, true}) {
        SCOPED_TRACE(other_opens ? "another program opened it" : "nobody opened it");
        TempDir dir;
        const std::string path = dir.file("new.ndx");
        Child other([&](Child& me) {
            if (me.hear() != 'o') return 0;  // not needed
            NdxFile h;
            if (ndx_open(&h, path.c_str(), 'S', 2, nullptr) != NDX_OK) return 10;
            if (!me.tell('k') || me.hear() != 'q') return 11;
            return ndx_close(&h) == NDX_OK ? 0 : 12;
        });
        int16_t r;
        {
            FailingReopen faults;
            ndx::ScopedPlatform use(&faults);
            faults.meanwhile = [&] {
                if (other_opens && other.tell('o')) {
                    EXPECT_EQ(other.hear(), 'k');
                }
            };
            NdxFile h;
            r = ndx_create(&h, path.c_str(), 'S', 1, nullptr);
            EXPECT_EQ(ndx_handle_state(&h), 'C');
        }
        EXPECT_EQ(r, NDX_NOT_FOUND);
        EXPECT_EQ(file_exists(path), other_opens);
        ASSERT_TRUE(other.tell('q'));
        EXPECT_EQ(other.wait(), 0);
    }
}

}  // namespace
