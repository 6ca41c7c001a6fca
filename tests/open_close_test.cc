// Open, create, close and flush: the bytes a new file is made of, the refusals
// of open and create, the validity of handles, and what close leaves on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ndx.h"
#include "io/fault_platform.h"
#include "io/platform.h"
#include "node/format.h"
#include "test_util.h"

using namespace ndx::test;

namespace {

using Bytes = std::vector<unsigned char>;

// Reads the fixture from disk again on each call, so a caller may alter its copy freely. The
// fixture is little-endian.
Bytes new_file_bytes() { return read_file(fixture_dir("s01_new_file") + "/index.ndx"); }

// Works in place with no bounds check, so off + n must lie inside b. A second call with the same
// arguments restores the bytes, which the lister test relies on.
void reverse(Bytes& b, std::size_t off, int n) { std::reverse(b.begin() + off, b.begin() + off + n); }

// The new file as a big-endian create writes it: the mark 00 00 00 01, every
// header word of the file's order and the words of node 0's header reversed.
Bytes big_endian_new_file() {
    // Starts from the little-endian fixture and swaps each number at its own width. Bytes 76 to
    // 259 are left alone; the key types there, from offset 192, are single bytes and have no
    // order.
    Bytes b = new_file_bytes();
    // Offset 8 is missing from the list because it holds the byte order mark, which is written out
    // by hand below.
    for (int off : {0, 4, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64, 68, 72}) reverse(b, off, 4);
    // Twenty words of four bytes: (340 - 260) / 4 = 20.
    for (int off = 260; off < 340; off += 4) reverse(b, off, 4);
    b[8] = 0, b[9] = 0, b[10] = 0, b[11] = 1;
    // Node 0 starts at offset 1024. Its header has three 4-byte words followed by three 2-byte
    // words, so the two widths need separate loops; swapping 12 to 15 as one word would also
    // exchange two neighbouring values.
    for (int off : {0, 4, 8}) reverse(b, 1024 + off, 4);
    for (int off : {12, 14, 16}) reverse(b, 1024 + off, 2);
    return b;
}

// The header values a handle holds, byte order aside.
void expect_same_values(const NdxFile& a, const NdxFile& b) {
    // Compares the decoded fields one by one instead of the whole struct, since the byte order
    // mark, path and descriptor differ between two files that are otherwise equal.
    EXPECT_EQ(a.change_count, b.change_count);
    EXPECT_EQ(a.root_node, b.root_node);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.nodes_used, b.nodes_used);
    EXPECT_EQ(a.serial, b.serial);
    EXPECT_EQ(a.nodes_on_disk, b.nodes_on_disk);
    EXPECT_EQ(a.free_list, b.free_list);
    EXPECT_EQ(a.reserved_a, b.reserved_a);
    EXPECT_EQ(a.user_value, b.user_value);
    EXPECT_EQ(0, std::memcmp(a.reserved_b, b.reserved_b, 4));
    EXPECT_EQ(0, std::memcmp(a.reserved_c, b.reserved_c, 4));
    // This must stop the helper on a mismatch, because the next comparison uses a's length for
    // both areas. The ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(a.user_area_len, b.user_area_len);
    EXPECT_EQ(0, std::memcmp(a.user_area, b.user_area, static_cast<std::size_t>(a.user_area_len)));
    EXPECT_EQ(0, std::memcmp(a.key_types, b.key_types, sizeof a.key_types));
    EXPECT_EQ(0, std::memcmp(a.index_tree, b.index_tree, sizeof a.index_tree));
    EXPECT_EQ(0, std::memcmp(a.tree_heights, b.tree_heights, sizeof a.tree_heights));
    EXPECT_EQ(0, std::memcmp(a.tree_roots, b.tree_roots, sizeof a.tree_roots));
}

// ---- Create ------------------------------------------------------------------------

struct CreateCase {
    const char* what;
    // Passed to ndx_create and also expected back in open_mode. When byte_order is 0 it is not
    // passed, only expected.
    char mode;
    int byte_order;  // 0: ndx_create_exclusive
};

// The file is compared twice: while the handle is still open, which shows that create has already
// written everything, and after close, which may change nothing but the counter. The searches in
// between must therefore leave no trace either.
TEST(Create, NewFileIsTheReferenceFileAndCloseRaisesOnlyTheCounter) {
    const bool machine_little = std::endian::native == std::endian::little;
    for (CreateCase c : {CreateCase{"create_exclusive", 'E', 0}, CreateCase{"exclusive, order 1", 'E', 1},
                         CreateCase{"exclusive, machine order", 'E', 3}, CreateCase{"shared", 'S', 1},
                         CreateCase{"shared, no other writers", 'D', 3}}) {
        SCOPED_TRACE(c.what);
        // Order 3 is the machine's: the little-endian file here, the big-endian one there.
        const bool little = c.byte_order != 3 || machine_little;
        // Orders 0 and 1 give the little-endian file on any machine; order 3 alone depends on
        // where the test runs.
        const Bytes reference = little ? new_file_bytes() : big_endian_new_file();
        // Made anew for each case, because create refuses a name that already exists.
        TempDir dir;
        const std::string path = dir.file("new.ndx");
        NdxFile h;
        ASSERT_EQ(c.byte_order == 0 ? ndx_create_exclusive(&h, path.c_str())
                                    : ndx_create(&h, path.c_str(), c.mode, c.byte_order, nullptr),
                  NDX_OK);
        EXPECT_EQ(ndx_handle_state(&h), 'O');
        EXPECT_EQ(h.last_status, NDX_OK);
        EXPECT_EQ(h.open_mode, c.mode);
        EXPECT_EQ(h.access, 2);
        // The write mode follows from the open mode: exclusive handles write through, while shared
        // handles of both kinds start in header mode.
        EXPECT_EQ(h.write_mode, c.mode == 'E' ? NDX_WRITE_THROUGH : NDX_WRITE_HEADER);
        if (c.mode != 'E') {
            // The first shared opener gets slot 0. For an exclusive handle the field is not
            // checked.
            EXPECT_EQ(h.user_slot, 0);
        }
        // A new file starts at 2, not 0: a counter of 0 makes open refuse the file, as the refusal
        // table further down shows.
        EXPECT_EQ(h.change_count, 2u);
        EXPECT_EQ(h.root_node, 0);
        // An empty file already has a tree of height 1, whose root is node 0. As 0 is a real node
        // number, the empty free list is marked by -1.
        EXPECT_EQ(h.height, 1);
        EXPECT_EQ(h.nodes_used, 1);
        EXPECT_EQ(h.nodes_on_disk, 3);
        EXPECT_EQ(h.free_list, -1);
        EXPECT_EQ(h.serial, 1);
        EXPECT_EQ(read_file(path), reference);
        // Each index number must be accepted and found empty. The null buffer with length 0 asks
        // for no data.
        for (int index = 1; index <= NDX_MAX_INDEX; ++index) {
            EXPECT_EQ(ndx_first(&h, index, nullptr, 0), NDX_NOT_FOUND) << "index " << index;
        }
        ASSERT_EQ(ndx_close(&h), NDX_OK);
        EXPECT_EQ(ndx_handle_state(&h), 'C');

        Bytes expected = reference;
        // The counter goes from 2 to 3, so a single byte changes: its lowest, at offset 0 in a
        // little-endian file and offset 3 in a big-endian one.
        expected[little ? 0 : 3] = 3;
        EXPECT_EQ(read_file(path), expected);
    }
}

// Runs the same calls on one file of each byte order, so any difference in the decoded values must
// come from a conversion.
TEST(Create, BigEndianFileHoldsReversedWordsAndOpensToTheSameValues) {
    TempDir dir;
    const std::string little = dir.file("little.ndx"), big = dir.file("big.ndx");
    NdxFile l, b;
    ASSERT_EQ(ndx_create(&l, little.c_str(), 'E', 1, nullptr), NDX_OK);
    ASSERT_EQ(ndx_create(&b, big.c_str(), 'E', 2, nullptr), NDX_OK);
    // The handle keeps the mark as the raw bytes of the file, so it is compared as bytes and not
    // as a number.
    const unsigned char big_mark[4] = {0, 0, 0, 1};
    EXPECT_EQ(0, std::memcmp(b.byte_order, big_mark, 4));
    EXPECT_EQ(read_file(big), big_endian_new_file());
    expect_same_values(l, b);

    // The same changes in both files, then both reopened in another mode.
    const unsigned char area[] = "carried over";
    for (NdxFile* h : {&l, &b}) {
        // Four different bytes, so a missing or partial swap would show. The next call raises the
        // serial to 0x01020305, the value expected after the reopen.
        ASSERT_EQ(ndx_set_serial(h, 0x01020304), NDX_OK);
        ASSERT_EQ(ndx_next_serial(h), NDX_OK);
        // A negative value checks that the sign survives the conversion both ways.
        ASSERT_EQ(ndx_set_user_value(h, -123456789), NDX_OK);
        // sizeof counts the closing zero too, so 13 bytes are stored for the 12 letters.
        ASSERT_EQ(ndx_write_user_area(h, area, sizeof area), NDX_OK);
        ASSERT_EQ(ndx_close(h), NDX_OK);
        // Closing and reopening makes the comparison below use values read back from disk, not
        // ones left in the handle.
        ASSERT_EQ(ndx_open(h, h == &l ? little.c_str() : big.c_str(), 'S', 2, nullptr), NDX_OK);
    }
    // The change counters may be compared as well, because both files went through the same
    // sequence of calls.
    expect_same_values(l, b);
    EXPECT_EQ(b.serial, 0x01020305);
    EXPECT_EQ(b.user_value, -123456789);
    const Bytes on_disk = read_file(big);
    EXPECT_EQ(on_disk[ndx::hdr::serial], 0x01);  // the serial, most significant byte first
    EXPECT_EQ(on_disk[ndx::hdr::serial + 3], 0x05);
    for (NdxFile* h : {&l, &b}) {
        EXPECT_EQ(ndx_first(h, 3, nullptr, 0), NDX_NOT_FOUND);
        EXPECT_EQ(ndx_close(h), NDX_OK);
    }
}

TEST(Create, RefusesBadByteOrderAndExistingFiles) {
    TempDir dir;
    const std::string path = dir.file("x.ndx");
    for (int order : {0, 4, -1}) {
        SCOPED_TRACE(order);
        NdxFile h;
        // A fill pattern makes any write to the handle visible. Zeros would hide a field that
        // create had cleared.
        std::memset(&h, 0x5A, sizeof h);
        std::vector<unsigned char> before(sizeof h);
        std::memcpy(before.data(), &h, sizeof h);
        // The order is checked before the handle is touched and before a file is made: 0 and 4 lie
        // just outside the range 1 to 3.
        EXPECT_EQ(ndx_create(&h, path.c_str(), 'E', order, nullptr), NDX_BAD_BYTE_ORDER);
        EXPECT_EQ(0, std::memcmp(&h, before.data(), sizeof h));  // nothing changed
        EXPECT_FALSE(file_exists(path));
    }

    // Foreign text, a valid index and an empty file: create must refuse because the name exists,
    // whatever the content, and must not take over even an empty file.
    for (const Bytes& content : {Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'n', 'd', 'e', 'x'},
                                 new_file_bytes(), Bytes{}}) {
        write_file(path, content);
        for (char mode : {'E', 'S'}) {
            // Zeroed first, so that the state read below is defined even if create leaves the
            // handle untouched.
            NdxFile h{};
            EXPECT_EQ(ndx_create(&h, path.c_str(), mode, 1, nullptr), NDX_FILE_EXISTS);
            // Asks only that the handle is not open, leaving room for either of the other states.
            EXPECT_NE(ndx_handle_state(&h), 'O');
            EXPECT_EQ(read_file(path), content);
            EXPECT_TRUE(nobody_has_open(path));
        }
    }
}

// The new file is made with the permission bits 0666 less the umask and is
// open through a descriptor that an exec'd program does not inherit.
TEST(Create, FilePermissionsFollowTheUmaskAndDescriptorsCloseOnExec) {
    TempDir dir;
    // The masks give the permissions 0644, 0600 and 0666 in turn.
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        // The mask is printed in decimal, so the names are m18.ndx, m63.ndx and m0.ndx: different
        // names, as create needs.
        const std::string path = dir.file((testing::Message() << "m" << mask << ".ndx").GetString());
        mode_t saved = umask(mask);
        NdxFile h;
        int16_t r = ndx_create(&h, path.c_str(), 'S', 1, nullptr);
        // The umask belongs to the whole process, so it is put back before the first check that
        // could leave the test early.
        umask(saved);
        ASSERT_EQ(r, NDX_OK);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // 07777 strips the file type bits from st_mode and keeps the permission, set-id and sticky
        // bits.
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
        // Must come before the flag check: on a bad descriptor fcntl returns -1, which has the
        // FD_CLOEXEC bit set and would pass.
        ASSERT_GE(h.dos_handle, 0);
        EXPECT_NE(fcntl(h.dos_handle, F_GETFD) & FD_CLOEXEC, 0);
        ASSERT_EQ(ndx_close(&h), NDX_OK);
        // Opening an existing file is checked separately, since the flag belongs to the descriptor
        // and not to the file.
        ASSERT_EQ(ndx_open_exclusive(&h, path.c_str()), NDX_OK);
        EXPECT_NE(fcntl(h.dos_handle, F_GETFD) & FD_CLOEXEC, 0);
        ASSERT_EQ(ndx_close(&h), NDX_OK);
    }
}

// `dir` + `name` spelt with as many "/." (and perhaps one extra "/") between
// them as make the path `length` bytes long; it names the same file.
std::string padded_path(const std::string& dir, const std::string& name, std::size_t length) {
    // The length must be at least dir + 1 + name, or this unsigned subtraction wraps to a huge
    // value. For a dir of 6 bytes, a name of 5 and length 17, pad is 5: one extra slash, two "/."
    // pairs, then the usual slash and the name, 6 + 1 + 4 + 1 + 5 = 17.
    std::size_t pad = length - dir.size() - 1 - name.size();
    std::string path = dir + std::string(pad % 2, '/');
    for (std::size_t i = 0; i < pad / 2; ++i) path += "/.";
    return path + "/" + name;
}

// A path that does not fit the handle is refused before the system is asked;
// the longest one that fits (NDX_PATH_MAX - 1 bytes) works.
TEST(OpenCreate, PathTooLongForTheHandleIsRefused) {
    TempDir dir;
    copy_fixture("s02_one_leaf", dir.file("x.ndx"));
    const std::string fits = padded_path(dir.path(), "x.ndx", NDX_PATH_MAX - 1);
    const std::string too_long = padded_path(dir.path(), "x.ndx", NDX_PATH_MAX);
    const std::string new_too_long = padded_path(dir.path(), "y.ndx", NDX_PATH_MAX);
    // Checks the helper's arithmetic first, since the test means nothing unless the two paths lie
    // exactly on either side of the limit. The unsigned suffixes keep both sides of the comparison
    // unsigned.
    ASSERT_EQ(fits.size(), NDX_PATH_MAX - 1u);
    ASSERT_EQ(too_long.size(), NDX_PATH_MAX + 0u);

    // Put in place after the fixture is copied; its count of opens shows whether a call got as far
    // as the platform.
    ndx::FaultPlatform faults;
    ndx::ScopedPlatform use(&faults);
    NdxFile h;
    EXPECT_EQ(ndx_create(&h, new_too_long.c_str(), 'E', 1, nullptr), NDX_NOT_FOUND);
    EXPECT_NE(ndx_handle_state(&h), 'O');
    for (char mode : {'E', 'S'}) {
        EXPECT_EQ(ndx_open(&h, too_long.c_str(), mode, 2, nullptr), NDX_NOT_FOUND);
        // A refused open still puts the handle in the closed state and stores the reason, even
        // though no file was tried.
        EXPECT_EQ(ndx_handle_state(&h), 'C');
        EXPECT_EQ(h.last_status, NDX_NOT_FOUND);
    }
    // One create and two opens have been refused by now, and none of them reached the platform.
    EXPECT_EQ(faults.opens(), 0);
    EXPECT_FALSE(file_exists(dir.file("y.ndx")));

    ASSERT_EQ(ndx_open(&h, fits.c_str(), 'S', 2, nullptr), NDX_OK);
    // The path is kept as the caller spelt it, with the "/." parts not tidied away. With its
    // closing zero it fills exactly NDX_PATH_MAX bytes.
    EXPECT_STREQ(h.path, fits.c_str());
    EXPECT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
}

// ---- Open -----------------------------------------------------------------------

struct BadFile {
    const char* what;
    std::function<void(const std::string&)> make;  // null: no file at all
    // The status ndx_open must return, the same for each mode and access the case is run with.
    int16_t code;
    // The file ends before the reopen mark, so a shared opener already fails
    // there, and that failure is not stored in last_status.
    bool ends_before_marks = false;
};

// Each case is opened in three modes with two kinds of access, six times in all, to show that the
// refusal code does not depend on how the file is opened.
TEST(Open, RefusalsLeaveTheHandleClosedAndTheFileAsItWas) {
    const Bytes good = new_file_bytes();
    // Most cases damage one detail of a good new file. Byte 7 is the top byte of the little-endian
    // word at offset 4, so setting it leaves the lower bytes right and the word wrong. The counter
    // of a new file is 2, so clearing byte 0 is enough to make all of it zero.
    const BadFile cases[] = {
        {"missing file", nullptr, NDX_NOT_FOUND},
        {"not an index file",
         [](const std::string& p) { write_file(p, Bytes(4096, 'x')); }, NDX_BAD_HEADER},
        {"wrong letter word",
         [&](const std::string& p) { Bytes b = good; b[20] = 'M'; write_file(p, b); }, NDX_BAD_HEADER},
        {"letter word with upper bits",
         [&](const std::string& p) { Bytes b = good; b[7] = 1; write_file(p, b); }, NDX_BAD_HEADER},
        {"shorter than the header",
         [&](const std::string& p) { write_file(p, Bytes(good.begin(), good.begin() + 347)); },
         NDX_READ_ERROR, true},
        {"empty file", [](const std::string& p) { write_file(p, {}); }, NDX_READ_ERROR, true},
        {"update in progress",
         [&](const std::string& p) { Bytes b = good; b[ndx::kUpdateMarkOffset] = 0xBD, b[ndx::kUpdateMarkOffset + 1] = 0x33; write_file(p, b); },
         NDX_UPDATE_PENDING},
        {"change counter 0",
         [&](const std::string& p) { Bytes b = good; b[0] = 0; write_file(p, b); }, NDX_IO_ERROR},
    };
    TempDir dir;
    const std::string path = dir.file("bad.ndx");
    for (const BadFile& c : cases) {
        for (char mode : {'E', 'S', 'D'}) {
            for (int access : {1, 2}) {
                SCOPED_TRACE(std::string(c.what) + ", mode " + mode + ", access " + std::to_string(access));
                // Removes what the previous round left, which the missing file case depends on.
                // The result is ignored because there may be nothing to remove.
                unlink(path.c_str());
                if (c.make) c.make(path);
                const Bytes before = c.make ? read_file(path) : Bytes{};
                NdxFile h;
                // Clears last_status, so a code found there later must have been stored by this
                // open.
                std::memset(&h, 0, sizeof h);
                EXPECT_EQ(ndx_open(&h, path.c_str(), mode, access, nullptr), c.code);
                EXPECT_EQ(ndx_handle_state(&h), 'C');
                if (mode == 'E' || !c.ends_before_marks) {
                    EXPECT_EQ(h.last_status, c.code);
                }
                EXPECT_EQ(ndx_get_user_value(&h), NDX_NOT_OPEN);
                // A failed open needs no close: it has already let go of the file, and closing the
                // handle is refused like any other call.
                EXPECT_EQ(ndx_close(&h), NDX_NOT_OPEN);
                if (c.make) {
                    EXPECT_EQ(read_file(path), before);
                    EXPECT_TRUE(nobody_has_open(path));
                }
            }
        }
    }
}

// An open refused after it took its user slot (a damaged tree met by the purge
// of stale record locks, definitions that do not match the file) leaves every
// byte of the file as it was: nothing is written back, the counter included.
TEST(Open, RefusedAfterTheSlotWasTakenWritesNothing) {
    // The list ends at the entry with index 0. The new file has another key type for index 3, so
    // this definition contradicts it.
    const NdxIndexSpec wrong_type[] = {{3, NDX_KEY_INT32, nullptr}, {0, 0, nullptr}};
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        // Null opens the file without definitions, which brings in the check of the default key
        // types.
        const NdxIndexSpec* defs;
    };
    const Case cases[] = {
        {"file cut inside its nodes",
         [](const std::string& p) {
             Bytes b = read_file(fixture_dir("s04_three_level") + "/index.ndx");
             b.resize(50000);
             write_file(p, b);
         },
         nullptr},
        {"index 3 of another key type, no definitions",
         [](const std::string& p) {
             Bytes b = new_file_bytes();
             // The key types are one byte for each index from offset 192, so index 3 is at 195.
             b[192 + 3] = NDX_KEY_INT32;
             write_file(p, b);
         },
         nullptr},
        {"definitions that do not match the file",
         [](const std::string& p) { write_file(p, new_file_bytes()); }, wrong_type},
    };
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    for (const Case& c : cases) {
        for (char mode : {'S', 'D', 'E'}) {
            SCOPED_TRACE(std::string(c.what) + ", mode " + mode);
            // Built again for each mode, because an exclusive open that succeeds is followed by a
            // close that may raise the counter.
            c.make(path);
            const Bytes before = read_file(path);
            NdxFile h;
            const int16_t r = ndx_open(&h, path.c_str(), mode, 2, c.defs);
            // Success is accepted only for an exclusive open without definitions. The byte
            // comparison is then skipped, since closing a writable handle may change the counter.
            if (r == NDX_OK) {
                // An exclusive opener never walks the lock index.
                EXPECT_EQ(mode, 'E');
                EXPECT_EQ(c.defs, nullptr);
                EXPECT_EQ(ndx_close(&h), NDX_OK);
                continue;
            }
            EXPECT_EQ(ndx_handle_state(&h), 'C');
            // A close after a normal open would raise the counter, so equal bytes show that the
            // refusal did not go through that step.
            EXPECT_EQ(read_file(path), before);
            EXPECT_TRUE(nobody_has_open(path));
        }
    }
}

// Without definitions only indexes 0..14 must keep the default key type: index
// 15 may hold a compound or other declared type, and such a file opens.
TEST(Open, WithoutDefinitionsIndex15MayHoldAnyType) {
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    for (unsigned char type : {NDX_KEY_COMPOUND, NDX_KEY_INT32, NDX_KEY_COUNTED_20}) {
        // Cast to int so that the trace prints a number and not a character.
        SCOPED_TRACE(static_cast<int>(type));
        Bytes b = new_file_bytes();
        // Index 15 is at 192 + 15 = 207, the first one beyond the range that must keep the
        // default.
        b[192 + 15] = type;
        write_file(path, b);
        NdxFile h;
        ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);
        EXPECT_EQ(h.key_types[15], type);
        EXPECT_EQ(ndx_close(&h), NDX_OK);
        // b still holds the bytes made here, not those left by the close, so the file is fresh
        // apart from the two types. Index 14 is the last that must keep the default, and changing
        // it turns the same open into a mismatch.
        b[192 + 14] = type;
        write_file(path, b);
        EXPECT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_KEY_TYPE_MISMATCH);
    }
}

// Indexes 16..19 have a key type in the header that definitions cannot name:
// ndx_set_key_type gives it while the index is empty, writes it at once, and
// refuses every other index, a type above 20, an index with entries and a
// read-only handle. A file with such types opens without definitions.
TEST(Definitions, KeyTypesOfIndexes16To19) {
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    NdxFile h;
    ASSERT_EQ(ndx_create(&h, path.c_str(), 'E', 1, nullptr), NDX_OK);
    EXPECT_EQ(ndx_set_key_type(&h, 16, NDX_KEY_INT32), NDX_OK);
    // Read while the handle is still open, to show that the type does not wait for close to reach
    // the disk.
    EXPECT_EQ(read_file(path)[192 + 16], NDX_KEY_INT32);
    EXPECT_EQ(ndx_set_key_type(&h, 19, NDX_KEY_COMPOUND), NDX_OK);
    // 15 and 20 are the nearest neighbours of the allowed range. 20 is refused here although
    // searches accept it as an index.
    for (int index : {0, 1, 15, 20, 21}) EXPECT_EQ(ndx_set_key_type(&h, index, 0), NDX_BAD_SPEC_INDEX) << index;
    // 21 is the first type past the highest and -1 lies below the lowest. Index 17 itself is
    // allowed, so the type must be what is refused.
    EXPECT_EQ(ndx_set_key_type(&h, 17, 21), NDX_KEY_TYPE_MISMATCH);
    EXPECT_EQ(ndx_set_key_type(&h, 17, -1), NDX_KEY_TYPE_MISMATCH);
    const std::int32_t k = 7;
    // Puts one entry in index 16, which from here on blocks a change of its type.
    ASSERT_EQ(ndx_add(&h, 16, &k, 1, nullptr, 0), NDX_OK);
    EXPECT_EQ(ndx_set_key_type(&h, 16, NDX_KEY_INT16), NDX_INDEX_NOT_EMPTY);
    EXPECT_EQ(ndx_set_key_type(&h, 16, NDX_KEY_INT32), NDX_OK);  // unchanged: nothing to do
    EXPECT_EQ(ndx_add(&h, 19, "\x01x", 1, nullptr, 0), NDX_KEY_TYPE_MISMATCH);  // no segment list
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    const Bytes b = read_file(path);
    EXPECT_EQ(b[192 + 16], NDX_KEY_INT32);
    EXPECT_EQ(b[192 + 19], NDX_KEY_COMPOUND);
    // Index 20 keeps its own type; setting the type of its neighbour 19 must not spill over.
    EXPECT_EQ(b[192 + 20], NDX_KEY_COUNTED);

    ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 1, nullptr), NDX_OK);
    EXPECT_EQ(ndx_key_type(&h, 16), NDX_KEY_INT32);
    // An exact match is reported as NDX_SAME_KEY, which also shows that the key is compared under
    // the type read from the header.
    EXPECT_EQ(ndx_find(&h, 16, &k, 0, nullptr, 0), NDX_SAME_KEY);
    EXPECT_EQ(ndx_set_key_type(&h, 17, NDX_KEY_INT32), NDX_READ_ONLY);
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    // b was read after the first close, so the read-only session, its refused change included,
    // must not even raise the counter.
    EXPECT_EQ(read_file(path), b);
}

// A refused open keeps the system's reason: a missing file, a file this user
// may not open, a file another program holds exclusively.
TEST(Open, RefusalKeepsTheSystemsReason) {
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    copy_fixture("s02_one_leaf", path);
    NdxFile h;
    EXPECT_EQ(ndx_open(&h, dir.file("none.ndx").c_str(), 'S', 2, nullptr), NDX_NOT_FOUND);
    EXPECT_EQ(ndx_system_error(&h), ENOENT);
    EXPECT_EQ(ndx_open(&h, dir.path().c_str(), 'S', 2, nullptr), NDX_NOT_FOUND);  // a folder
    // All these refusals return the same status, so the system error is the one thing that tells a
    // caller what went wrong.
    EXPECT_EQ(ndx_system_error(&h), EISDIR);

    // Both handles belong to this process, so the exclusive hold must also work between two opens
    // of one program. Classic fcntl record locks alone would not conflict here.
    NdxFile holder;
    ASSERT_EQ(ndx_open(&holder, path.c_str(), 'E', 2, nullptr), NDX_OK);
    EXPECT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_NOT_FOUND);
    EXPECT_EQ(ndx_system_error(&h), EBUSY);
    EXPECT_EQ(ndx_close(&holder), NDX_OK);

    ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);
    // The same handle held EBUSY a moment ago; an open that succeeds must clear it.
    EXPECT_EQ(ndx_system_error(&h), 0);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
    EXPECT_EQ(ndx_system_error(nullptr), 0);
    // Root may open a file whatever its permission bits, so the refusal can be provoked only as
    // another user.
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(path.c_str(), 0), 0);
        EXPECT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_NOT_FOUND);
        EXPECT_EQ(ndx_system_error(&h), EACCES);
    }
}

TEST(Open, ExclusiveAndSharedDefaults) {
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    copy_fixture("s02_one_leaf", path);
    struct Case { char mode; int access; int16_t write_mode; };
    // Each pair of access values shares one write mode, showing that the default depends on the
    // open mode and not on the access.
    for (Case c : {Case{'E', 2, NDX_WRITE_THROUGH}, Case{'E', 1, NDX_WRITE_THROUGH},
                   Case{'S', 2, NDX_WRITE_HEADER}, Case{'D', 2, NDX_WRITE_HEADER},
                   Case{'S', 1, NDX_WRITE_HEADER}}) {
        SCOPED_TRACE(testing::Message() << c.mode << c.access);
        NdxFile h;
        ASSERT_EQ(ndx_open(&h, path.c_str(), c.mode, c.access, nullptr), NDX_OK);
        EXPECT_EQ(h.open_mode, c.mode);
        EXPECT_EQ(h.access, c.access);
        EXPECT_EQ(h.write_mode, c.write_mode);
        // With no call running, the handle must hold no lock and have no read or write nesting
        // left over from the open.
        EXPECT_EQ(h.update_lock_state, 'U');
        EXPECT_EQ(h.read_depth, 0);
        EXPECT_EQ(h.write_depth, 0);
        EXPECT_EQ(h.header_dirty, 0);
        // Compared with the disk and not with a constant, because the same file serves all the
        // cases and each close may have raised the counter.
        EXPECT_EQ(h.change_count, le32(read_file(path), ndx::hdr::change_count));
        EXPECT_EQ(ndx_close(&h), NDX_OK);
    }
}

// ---- Handle validity ------------------------------------------------------------

// Every public operation, each called once on the handle.
const std::vector<std::pair<const char*, std::function<int16_t(NdxFile*)>>>& operations() {
    static const unsigned char key[] = "BETA";
    // Static, so the lambdas can use it without a capture. The operations share it, and its
    // content is never checked.
    static unsigned char buffer[128];
    static const std::vector<std::pair<const char*, std::function<int16_t(NdxFile*)>>> ops = {
        {"close", [](NdxFile* h) { return ndx_close(h); }},
        {"flush", [](NdxFile* h) { return ndx_flush(h); }},
        {"set_write_mode", [](NdxFile* h) { return ndx_set_write_mode(h, 0); }},
        {"next_serial", [](NdxFile* h) { return ndx_next_serial(h); }},
        {"set_serial", [](NdxFile* h) { return ndx_set_serial(h, 5); }},
        {"get_user_value", [](NdxFile* h) { return ndx_get_user_value(h); }},
        {"set_user_value", [](NdxFile* h) { return ndx_set_user_value(h, 5); }},
        {"read_user_area", [](NdxFile* h) { return ndx_read_user_area(h, buffer, sizeof buffer); }},
        {"write_user_area", [](NdxFile* h) { return ndx_write_user_area(h, key, 4); }},
        {"define_indexes", [](NdxFile* h) {
             // A list of one definition, for index 1, closed by the entry with index 0.
             static const NdxIndexSpec defs[] = {{1, 0, nullptr}, {0, 0, nullptr}};
             return ndx_define_indexes(h, defs);
         }},
        {"set_key_type", [](NdxFile* h) { return ndx_set_key_type(h, 17, NDX_KEY_INT32); }},
        {"find", [](NdxFile* h) { return ndx_find(h, 3, key, 0, buffer, sizeof buffer); }},
        {"first", [](NdxFile* h) { return ndx_first(h, 3, buffer, sizeof buffer); }},
        {"last", [](NdxFile* h) { return ndx_last(h, 3, buffer, sizeof buffer); }},
        {"next", [](NdxFile* h) { return ndx_next(h, 3, buffer, sizeof buffer); }},
        {"prev", [](NdxFile* h) { return ndx_prev(h, 3, buffer, sizeof buffer); }},
        {"current", [](NdxFile* h) { return ndx_current(h, 3, buffer, sizeof buffer); }},
        {"scan", [](NdxFile* h) { return ndx_scan(h, 3, buffer, sizeof buffer, nullptr); }},
        {"user_slot_in_use", [](NdxFile* h) { return ndx_user_slot_in_use(h, 0); }},
    };
    return ops;
}

void expect_refused_everywhere(NdxFile* h) {
    // A marker value that must survive each call: a handle that is not open gets the refusal as a
    // return value only, and nothing is stored in it.
    h->last_status = 77;
    for (const auto& [name, op] : operations()) {
        EXPECT_EQ(op(h), NDX_NOT_OPEN) << name;
        EXPECT_EQ(h->last_status, 77) << name;
    }
}

TEST(Handle, NotOpenHandlesAreRefusedByEveryOperation) {
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    copy_fixture("s02_one_leaf", path);

    NdxFile zero;
    std::memset(&zero, 0, sizeof zero);
    // A zeroed struct counts as invalid, 'I', while a handle that has been closed reports 'C'.
    // Both are refused alike.
    EXPECT_EQ(ndx_handle_state(&zero), 'I');
    expect_refused_everywhere(&zero);

    for (char mode : {'E', 'S'}) {
        SCOPED_TRACE(mode);
        NdxFile h;
        ASSERT_EQ(ndx_open(&h, path.c_str(), mode, 2, nullptr), NDX_OK);
        // One wrong letter must be enough to make the handle invalid, even though its state still
        // says open.
        h.sig8 = 'X';  // the last letter overwritten
        EXPECT_EQ(ndx_handle_state(&h), 'I');
        expect_refused_everywhere(&h);
        // Restored before the state is damaged, so that each step tests one fault alone.
        h.sig8 = 'E';
        h.state = 'Q';
        EXPECT_EQ(ndx_handle_state(&h), 'I');
        expect_refused_everywhere(&h);
        h.state = 'O';
        // The refused calls included a close, so a search that works now shows that none of them
        // touched the open file.
        EXPECT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);
        ASSERT_EQ(ndx_close(&h), NDX_OK);
        EXPECT_EQ(ndx_handle_state(&h), 'C');
        expect_refused_everywhere(&h);
    }
}

TEST(Handle, IndexOutsideOneToTwentyIsStoredButNotOnAClosedHandle) {
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    copy_fixture("s02_one_leaf", path);
    const unsigned char key[] = "BETA";
    unsigned char buffer[64];
    // These take the index as a parameter, so each operation can be tried with every bad number.
    // The lambdas refer to the local key and buffer and must not outlive the test.
    const std::pair<const char*, std::function<int16_t(NdxFile*, int)>> ops[] = {
        {"find", [&](NdxFile* h, int i) { return ndx_find(h, i, key, 0, buffer, sizeof buffer); }},
        {"first", [&](NdxFile* h, int i) { return ndx_first(h, i, buffer, sizeof buffer); }},
        {"last", [&](NdxFile* h, int i) { return ndx_last(h, i, buffer, sizeof buffer); }},
        {"next", [&](NdxFile* h, int i) { return ndx_next(h, i, buffer, sizeof buffer); }},
        {"prev", [&](NdxFile* h, int i) { return ndx_prev(h, i, buffer, sizeof buffer); }},
        {"current", [&](NdxFile* h, int i) { return ndx_current(h, i, buffer, sizeof buffer); }},
        {"scan", [&](NdxFile* h, int i) { return ndx_scan(h, i, buffer, sizeof buffer, nullptr); }},
    };
    NdxFile h;
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);
    for (const auto& [name, op] : ops) {
        // 0 and 21 lie just outside the range. 65536 + 3 would turn into the valid index 3 if it
        // were cut to 16 bits before the check.
        for (int index : {0, 21, -1, 65536 + 3}) {
            // Reset before each call, so that the code of the previous one cannot pass for a
            // stored result.
            h.last_status = 77;
            EXPECT_EQ(op(&h, index), NDX_BAD_INDEX) << name << " " << index;
            EXPECT_EQ(h.last_status, NDX_BAD_INDEX) << name << " " << index;
        }
    }
    // The index is refused without leaving a lock or a read level behind.
    EXPECT_EQ(h.update_lock_state, 'U');
    EXPECT_EQ(h.read_depth, 0);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
    for (const auto& [name, op] : ops) {
        h.last_status = 77;
        // Index 0 is wrong too, so this fixes the order of the checks: whether the handle is open
        // comes first, and the index is then not looked at.
        EXPECT_EQ(op(&h, 0), NDX_NOT_OPEN) << name;
        EXPECT_EQ(h.last_status, 77) << name;
    }
}

// ---- Close ------------------------------------------------------------------------

TEST(Close, ReadOnlyHandleLeavesEveryByte) {
    TempDir dir;
    for (const char* fixture : {"s02_one_leaf", "s05_three_level_big_endian", "s08_own_tree"}) {
        for (char mode : {'E', 'S', 'D'}) {
            SCOPED_TRACE(std::string(fixture) + " " + mode);
            const std::string path = dir.file("ro.ndx");
            copy_fixture(fixture, path);
            const Bytes before = read_file(path);
            NdxFile h;
            ASSERT_EQ(ndx_open(&h, path.c_str(), mode, 1, nullptr), NDX_OK);
            unsigned char data[256];
            // Three successful reads in a row need a fixture with at least two entries in index 3.
            // They make sure the handle has really been used before the bytes are compared.
            EXPECT_EQ(ndx_first(&h, 3, data, sizeof data), NDX_OK);
            EXPECT_EQ(ndx_next(&h, 3, data, sizeof data), NDX_OK);
            EXPECT_EQ(ndx_last(&h, 3, data, sizeof data), NDX_OK);
            EXPECT_EQ(ndx_get_user_value(&h), NDX_OK);
            EXPECT_EQ(ndx_read_user_area(&h, data, sizeof data), NDX_OK);
            // The calls that change the header must be refused on their own, before close has a
            // chance to write anything back.
            EXPECT_EQ(ndx_set_user_value(&h, 1), NDX_READ_ONLY);
            EXPECT_EQ(ndx_set_serial(&h, 1), NDX_READ_ONLY);
            EXPECT_EQ(ndx_write_user_area(&h, data, 1), NDX_READ_ONLY);
            (void)ndx_flush(&h);  // may fail, but must not write either
            EXPECT_EQ(ndx_close(&h), NDX_OK);
            EXPECT_EQ(read_file(path), before);
            EXPECT_TRUE(nobody_has_open(path));
        }
    }
}

// The lister opens shared for reading and writing, sets write mode 0, walks
// index 3 and closes: on every fixture the walk works, and the close leaves the
// file as it was but for the change counter, raised by one.
TEST(Close, ListerOpenOnEveryFixtureRaisesOnlyTheCounter) {
    // The number of codes each fixture's index 3 holds.
    const std::pair<const char*, int> fixtures[] = {
        {"s01_new_file", 0},      {"s02_one_leaf", 8},   {"s03_two_level", 40},
        {"s04_three_level", 300}, {"s05_three_level_big_endian", 300},
        {"s06_long_records", 25}, {"s07_empty_leaves", 119}, {"s08_own_tree", 60},
    };
    // Fails when a fixture is added without a row here, so that none is silently left out.
    ASSERT_EQ(std::size(fixtures), fixture_names().size());
    TempDir dir;
    for (const auto& [name, code_count] : fixtures) {
        const std::string fixture = name;
        SCOPED_TRACE(fixture);
        const std::string path = dir.file(fixture + ".ndx");
        copy_fixture(fixture, path);
        Bytes expected = read_file(path);
        const bool big = expected[ndx::hdr::byte_order] != 1;
        // The helpers work on little-endian words, so a big-endian counter is turned round, raised
        // and turned back: 00 00 00 05 becomes 05 00 00 00, then 06 00 00 00, then 00 00 00 06.
        if (big) reverse(expected, ndx::hdr::change_count, 4);
        const std::uint32_t counter = le32(expected, ndx::hdr::change_count) + 1;
        put_le32(expected, ndx::hdr::change_count, counter);
        if (big) reverse(expected, ndx::hdr::change_count, 4);

        NdxFile h;
        ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);
        ASSERT_EQ(ndx_set_write_mode(&h, 0), NDX_OK);
        int16_t r = ndx_first(&h, 3, nullptr, 0);
        int codes = 0;
        // Any result from 0 up counts as found. The limit of 1000, well above the largest count of
        // 300, ends the loop if a search ever fails to move on.
        while (r >= 0 && codes < 1000) {
            ++codes;
            // Raising byte 4 to its highest value makes the key sort after the entries that agree
            // in what comes before it. The next search then lands on the next code, so the loop
            // counts codes and not entries. The handle's own buffer serves as the search key.
            h.current_key[4] = 0xFF;
            r = ndx_find(&h, 3, h.current_key, 0, nullptr, 0);
        }
        // The walk must end because nothing follows, not through an error or the limit. In the new
        // file the first call already says so and the count stays 0.
        EXPECT_EQ(r, NDX_NOT_FOUND);
        EXPECT_EQ(codes, code_count);
        EXPECT_EQ(ndx_flush(&h), NDX_OK);  // shared: nothing to do
        ASSERT_EQ(ndx_close(&h), NDX_OK);
        EXPECT_EQ(read_file(path), expected);
    }
}

TEST(Close, ClosedHandleCanBeOpenedAgain) {
    TempDir dir;
    const std::string a = dir.file("a.ndx"), b = dir.file("b.ndx");
    copy_fixture("s02_one_leaf", a);
    copy_fixture("s03_two_level", b);
    NdxFile h;
    // Rounds 0 and 2 open shared and round 1 exclusively, while the two files alternate. Anything
    // a close leaves in the handle from the other file or mode would disturb the next open.
    for (int round = 0; round < 3; ++round) {
        for (const std::string* p : {&a, &b}) {
            ASSERT_EQ(ndx_open(&h, p->c_str(), round == 1 ? 'E' : 'S', 2, nullptr), NDX_OK);
            EXPECT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);
            ASSERT_EQ(ndx_close(&h), NDX_OK);
        }
    }
    // Checked after all six opens, so a descriptor left behind by any of them would show.
    EXPECT_TRUE(nobody_has_open(a));
    EXPECT_TRUE(nobody_has_open(b));
}

// ---- Cache size -------------------------------------------------------------------

TEST(CacheSize, RefusedWhileInUseAndForNegativeCounts) {
    TempDir dir;
    const std::string path = dir.file("a.ndx");
    copy_fixture("s04_three_level", path);
    EXPECT_EQ(ndx_set_cache_size(-1), NDX_BAD_INDEX);
    // The setting takes no handle: it applies to the whole process and is made here before a file
    // is open.
    EXPECT_EQ(ndx_set_cache_size(3), NDX_OK);
    NdxFile h;
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'E', 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);  // blocks of the file now cached
    // Refused because cached blocks are in use; the status returned for this is NDX_NOT_FOUND.
    EXPECT_EQ(ndx_set_cache_size(20), NDX_NOT_FOUND);
    // A negative count is reported as such even while the cache is in use, so that check comes
    // first.
    EXPECT_EQ(ndx_set_cache_size(-5), NDX_BAD_INDEX);
    EXPECT_EQ(ndx_next(&h, 3, nullptr, 0), NDX_OK);  // the cache still works
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    // Accepted now that the handle using the cache is closed. A size of 0 is valid and means that
    // reads must work without cached blocks.
    EXPECT_EQ(ndx_set_cache_size(0), NDX_OK);
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);
    EXPECT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);  // no cache at all
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    // Leaves a working cache for tests that run later in the same process, since the size would
    // otherwise stay at 0.
    EXPECT_EQ(ndx_set_cache_size(10), NDX_OK);
}

}  // namespace
