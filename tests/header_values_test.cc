// The caller's header values (serial counter, user value, user area), the
// write mode that decides when they reach the disk, and the header words that
// are carried through loads and writes untouched.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ndx.h"
#include "node/format.h"
#include "test_util.h"

using namespace ndx::test;

namespace {

using Bytes = std::vector<unsigned char>;
namespace hdr = ndx::hdr;
// One past the last byte of the user area. The area takes its full size on disk whatever its
// length word says, so the tests below can check every byte behind the stored length up to here.
constexpr int kUserAreaEnd = hdr::user_area + NDX_USER_AREA_MAX;

// A 32-bit word of the file at `off`, in the order given by the file's mark.
std::int32_t word(const Bytes& b, std::size_t off) {
    // Gathered in an unsigned value, so a byte shifted into the top bit cannot overflow a signed
    // one. With mark 1 the first byte is the lowest: 05 00 00 00 gives 5. With another mark the
    // first byte is shifted by 24, and 00 00 00 05 gives 5.
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const int shift = b[hdr::byte_order] == 1 ? 8 * i : 8 * (3 - i);
        v |= static_cast<std::uint32_t>(b[off + i]) << shift;
    }
    return static_cast<std::int32_t>(v);
}

// The inverse of word(). It takes the byte order from the mark already in `b`, so `b` must hold a
// complete header first. Only the copy in memory changes; the caller writes it back to the file.
void put_word(Bytes& b, std::size_t off, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) {
        const int shift = b[hdr::byte_order] == 1 ? 8 * i : 8 * (3 - i);
        b[off + i] = static_cast<unsigned char>(v >> shift);
    }
}

// ---- Serial counter -------------------------------------------------------------

TEST(Serial, CountsOnAcrossCloseAndOpenInEveryWriteMode) {
    for (char mode : {'E', 'S'}) {
        for (int write_mode = 0; write_mode <= 4; ++write_mode) {
            SCOPED_TRACE(std::string(1, mode) + " write mode " + std::to_string(write_mode));
            // A new directory and file for each pair of modes, so the count starts at 1 each time.
            TempDir dir;
            const std::string path = dir.file("s.ndx");
            NdxFile h;
            ASSERT_EQ(ndx_create(&h, path.c_str(), mode, 1, nullptr), NDX_OK);
            std::int32_t expected = 1;
            for (int round = 0; round < 3; ++round) {
                // Asked for again after each open, so the test does not depend on a reopened
                // handle keeping its former write mode.
                ASSERT_EQ(ndx_set_write_mode(&h, write_mode), NDX_OK);
                for (int i = 0; i < 3; ++i) {
                    // A value no serial here can have: a call that returned NDX_OK without storing
                    // its result would be caught.
                    h.op_locator = -77;
                    ASSERT_EQ(ndx_next_serial(&h), NDX_OK);
                    EXPECT_EQ(h.op_locator, expected++);
                }
                ASSERT_EQ(ndx_close(&h), NDX_OK);
                // The file holds the next serial to be given, not the last one given: after the
                // first round handed out 1, 2 and 3, the word is 4. This must hold after a close
                // in every write mode, mode 0 included.
                EXPECT_EQ(word(read_file(path), hdr::serial), expected);
                ASSERT_EQ(ndx_open(&h, path.c_str(), mode, 2, nullptr), NDX_OK);
            }
            // The last round ends with an open, so one more close is needed.
            ASSERT_EQ(ndx_close(&h), NDX_OK);
        }
    }
}

TEST(Serial, SetSerialAndWrapAround) {
    TempDir dir;
    const std::string path = dir.file("s.ndx");
    make_file(path, 2);
    NdxFile h;
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);
    // Sets the number the next call returns, not the one before it.
    ASSERT_EQ(ndx_set_serial(&h, 0x7FFFFFFF), NDX_OK);
    ASSERT_EQ(ndx_next_serial(&h), NDX_OK);
    EXPECT_EQ(h.op_locator, 0x7FFFFFFF);
    ASSERT_EQ(ndx_next_serial(&h), NDX_OK);
    EXPECT_EQ(h.op_locator, INT32_MIN);
    // The counter wraps from the largest to the smallest 32-bit value without an error. Having
    // given INT32_MIN, it stands one higher, and the file shows that before the close.
    EXPECT_EQ(word(read_file(path), hdr::serial), INT32_MIN + 1);
    // Zero is a serial like the others: it is given out, not skipped, and leaves 1 in the file.
    ASSERT_EQ(ndx_set_serial(&h, 0), NDX_OK);
    ASSERT_EQ(ndx_next_serial(&h), NDX_OK);
    EXPECT_EQ(h.op_locator, 0);
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    EXPECT_EQ(word(read_file(path), hdr::serial), 1);
}

// ---- Write mode -------------------------------------------------------------------

TEST(WriteMode, SharedHandlesNeverHoldTwoOrThree) {
    TempDir dir;
    const std::string path = dir.file("w.ndx");
    make_file(path, 1);
    struct Case { int asked; int16_t result; int16_t shared, exclusive; };
    // Each row holds the mode asked for, the status, and the mode then held by a shared and by an
    // exclusive handle. The rows run in order on one handle, since a refused request must keep the
    // mode of the row before: 5 leaves 4 in place. Asking for 2 or 3 on a shared handle succeeds
    // but gives 1. 65536 would become 0 if cut to 16 bits, so its refusal shows that the whole
    // value is checked.
    const Case cases[] = {
        {0, NDX_OK, 0, 0},         {1, NDX_OK, 1, 1},         {2, NDX_OK, 1, 2},
        {3, NDX_OK, 1, 3},         {4, NDX_OK, 4, 4},         {5, NDX_NOT_FOUND, 4, 4},
        {-1, NDX_NOT_FOUND, 4, 4}, {2, NDX_OK, 1, 2},         {65536, NDX_NOT_FOUND, 1, 2},
    };
    for (char mode : {'S', 'D', 'E'}) {
        NdxFile h;
        ASSERT_EQ(ndx_open(&h, path.c_str(), mode, 2, nullptr), NDX_OK);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(1, mode) + " asked " + std::to_string(c.asked));
            EXPECT_EQ(ndx_set_write_mode(&h, c.asked), c.result);
            // 'D' handles follow the shared column; only 'E' can hold 2 or 3.
            EXPECT_EQ(h.write_mode, mode == 'E' ? c.exclusive : c.shared);
        }
        ASSERT_EQ(ndx_close(&h), NDX_OK);
        EXPECT_EQ(ndx_set_write_mode(&h, 1), NDX_NOT_OPEN);
    }
}

// In write mode 0 an exclusive handle keeps header changes in memory until
// flush or close; every other mode has them on disk when the call returns.
TEST(WriteMode, WhenAHeaderChangeReachesTheDisk) {
    for (char mode : {'E', 'S'}) {
        for (int write_mode = 0; write_mode <= 4; ++write_mode) {
            SCOPED_TRACE(std::string(1, mode) + " write mode " + std::to_string(write_mode));
            const bool lazy = mode == 'E' && write_mode == 0;
            TempDir dir;
            const std::string path = dir.file("w.ndx");
            make_file(path, 1);
            NdxFile h;
            ASSERT_EQ(ndx_open(&h, path.c_str(), mode, 2, nullptr), NDX_OK);
            ASSERT_EQ(ndx_set_write_mode(&h, write_mode), NDX_OK);
            // Taken after the open and the mode call, so that whatever those write is not counted
            // as an early header change.
            const Bytes before = read_file(path);

            ASSERT_EQ(ndx_set_user_value(&h, 1234), NDX_OK);
            ASSERT_EQ(ndx_next_serial(&h), NDX_OK);
            const unsigned char area[] = {9, 8, 7};
            ASSERT_EQ(ndx_write_user_area(&h, area, 3), NDX_OK);
            Bytes now = read_file(path);
            if (lazy) {
                // The whole file is compared, so a single byte written early would fail, not just
                // one of the three values.
                EXPECT_EQ(now, before);
            } else {
                EXPECT_EQ(word(now, hdr::user_value), 1234);
                // The file started with serial 1, and one has been given.
                EXPECT_EQ(word(now, hdr::serial), 2);
                EXPECT_EQ(word(now, hdr::user_area_len), 3);
                EXPECT_EQ(now[hdr::user_area], 9);
            }

            ASSERT_EQ(ndx_flush(&h), NDX_OK);
            now = read_file(path);
            EXPECT_EQ(word(now, hdr::user_value), 1234);
            EXPECT_EQ(word(now, hdr::serial), 2);
            EXPECT_EQ(word(now, hdr::user_area_len), 3);

            // A flush does not end the lazy behaviour: the next change is held back again, and the
            // disk keeps 1234 until the close.
            ASSERT_EQ(ndx_set_user_value(&h, -5), NDX_OK);
            EXPECT_EQ(word(read_file(path), hdr::user_value), lazy ? 1234 : -5);
            // The handle answers with its own value, so a lazy one returns -5 while the file still
            // has 1234.
            ASSERT_EQ(ndx_get_user_value(&h), NDX_OK);
            EXPECT_EQ(h.op_locator, -5);
            ASSERT_EQ(ndx_close(&h), NDX_OK);
            EXPECT_EQ(word(read_file(path), hdr::user_value), -5);
        }
    }
}

// ---- User area ----------------------------------------------------------------

TEST(UserArea, ReadWithSmallAndLargeBuffers) {
    TempDir dir;
    const std::string path = dir.file("u.ndx");
    make_file(path, 1);
    unsigned char stored[30];
    // The bytes run from 0x40 to 0x5D, so none equals the 0xEE that fills the buffer before each
    // read.
    for (int i = 0; i < 30; ++i) stored[i] = static_cast<unsigned char>(0x40 + i);
    for (char mode : {'E', 'S'}) {
        SCOPED_TRACE(mode);
        NdxFile h;
        ASSERT_EQ(ndx_open(&h, path.c_str(), mode, 2, nullptr), NDX_OK);
        ASSERT_EQ(ndx_write_user_area(&h, stored, 30), NDX_OK);
        struct Case { int capacity; int16_t result; int copied; };
        // A buffer too small gets as many bytes as fit and NDX_TRUNCATED, even at capacity 0. One
        // of exactly 30 bytes is enough.
        for (Case c : {Case{10, NDX_TRUNCATED, 10}, Case{0, NDX_TRUNCATED, 0}, Case{29, NDX_TRUNCATED, 29},
                       Case{30, NDX_OK, 30}, Case{100, NDX_OK, 30}}) {
            SCOPED_TRACE(c.capacity);
            unsigned char buffer[120];
            std::memset(buffer, 0xEE, sizeof buffer);
            EXPECT_EQ(ndx_read_user_area(&h, buffer, c.capacity), c.result);
            // The length is that of the stored area even when the read was cut short, so a caller
            // can learn the size it needs; the total is the number of bytes copied. With capacity
            // 10 they are 30 and 10.
            EXPECT_EQ(h.op_data_len, 30);
            EXPECT_EQ(h.op_data_total, c.copied);
            EXPECT_EQ(0, std::memcmp(buffer, stored, static_cast<std::size_t>(c.copied)));
            // The byte after the copied ones is untouched: a read neither runs past the capacity
            // nor pads a larger buffer with zeros.
            EXPECT_EQ(buffer[c.copied], 0xEE);
        }
        ASSERT_EQ(ndx_close(&h), NDX_OK);
    }
}

TEST(UserArea, WritesOfEveryLength) {
    TempDir dir;
    const std::string path = dir.file("u.ndx");
    make_file(path, 2);
    unsigned char full[101];
    // No byte is zero, so any left over from the long write shows up in the checks for zeros. The
    // array has one byte more than the area takes, for the refused write.
    for (int i = 0; i < 101; ++i) full[i] = static_cast<unsigned char>(i + 1);
    for (char mode : {'E', 'S'}) {
        SCOPED_TRACE(mode);
        NdxFile h;
        ASSERT_EQ(ndx_open(&h, path.c_str(), mode, 2, nullptr), NDX_OK);
        // Fills the area first, so that the shorter write has 95 old bytes to clear.
        ASSERT_EQ(ndx_write_user_area(&h, full, 100), NDX_OK);
        ASSERT_EQ(ndx_write_user_area(&h, "abcde", 5), NDX_OK);
        Bytes disk = read_file(path);
        EXPECT_EQ(word(disk, hdr::user_area_len), 5);
        EXPECT_EQ(std::string(disk.begin() + hdr::user_area, disk.begin() + hdr::user_area + 5), "abcde");
        EXPECT_TRUE(std::all_of(disk.begin() + hdr::user_area + 5, disk.begin() + kUserAreaEnd,
                                [](unsigned char b) { return b == 0; }));

        // Too long: refused, nothing changed, the bracket ended.
        EXPECT_EQ(ndx_write_user_area(&h, full, 101), NDX_BAD_INDEX);
        EXPECT_EQ(ndx_write_user_area(&h, full, -1), NDX_BAD_INDEX);
        // A refused write must leave the handle as it was between calls; a depth left above 0
        // would upset later changes. The serial taken below shows that the handle can still write.
        EXPECT_EQ(h.write_depth, 0);
        EXPECT_EQ(h.update_lock_state, 'U');
        unsigned char buffer[100];
        EXPECT_EQ(ndx_read_user_area(&h, buffer, sizeof buffer), NDX_OK);
        EXPECT_EQ(h.op_data_len, 5);
        EXPECT_EQ(std::string(buffer, buffer + 5), "abcde");
        EXPECT_EQ(ndx_next_serial(&h), NDX_OK);

        // A null pointer is accepted with length 0 and empties the area. Reading it then gives
        // NDX_OK with both lengths 0.
        ASSERT_EQ(ndx_write_user_area(&h, nullptr, 0), NDX_OK);
        EXPECT_EQ(ndx_read_user_area(&h, buffer, sizeof buffer), NDX_OK);
        EXPECT_EQ(h.op_data_len, 0);
        EXPECT_EQ(h.op_data_total, 0);
        ASSERT_EQ(ndx_close(&h), NDX_OK);
        disk = read_file(path);
        EXPECT_EQ(word(disk, hdr::user_area_len), 0);
        EXPECT_TRUE(std::all_of(disk.begin() + hdr::user_area, disk.begin() + kUserAreaEnd,
                                [](unsigned char b) { return b == 0; }));
    }
}

// A length word outside 1..100 loads as an empty area; the next header write
// stores 0 and a hundred zeros. A valid length keeps its bytes and zeroes the
// ones behind it.
TEST(UserArea, LengthOutsideTheRangeLoadsAsEmpty) {
    struct Case { std::int32_t length; int kept; };
    for (int order : {1, 2}) {
        for (Case c : {Case{0, 0}, Case{-1, 0}, Case{101, 0}, Case{0x7FFF, 0}, Case{-32768, 0},
                       Case{5, 5}, Case{100, 100}}) {
            SCOPED_TRACE("order " + std::to_string(order) + ", length " + std::to_string(c.length));
            TempDir dir;
            const std::string path = dir.file("u.ndx");
            make_file(path, order);
            Bytes b = read_file(path);
            // Relies on the byte order mark that make_file has put in the header.
            put_word(b, hdr::user_area_len, c.length);
            // The whole area is filled, whatever the length, so there are bytes to drop: with
            // length 5 the next header write keeps five and zeroes 95; with -1 it zeroes all 100.
            for (int i = hdr::user_area; i < kUserAreaEnd; ++i) b[i] = static_cast<unsigned char>(i);
            write_file(path, b);

            NdxFile h;
            ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 2, nullptr), NDX_OK);
            unsigned char buffer[100];
            EXPECT_EQ(ndx_read_user_area(&h, buffer, sizeof buffer), NDX_OK);
            EXPECT_EQ(h.op_data_len, c.kept);
            EXPECT_EQ(0, std::memcmp(buffer, b.data() + hdr::user_area, static_cast<std::size_t>(c.kept)));
            ASSERT_EQ(ndx_set_user_value(&h, 7), NDX_OK);  // a header write
            const Bytes after = read_file(path);
            // The bad length itself is replaced on disk, so 101 or -1 becomes 0, while 5 and 100
            // stay.
            EXPECT_EQ(word(after, hdr::user_area_len), c.kept);
            EXPECT_TRUE(std::equal(after.begin() + hdr::user_area, after.begin() + hdr::user_area + c.kept,
                                   b.begin() + hdr::user_area));
            EXPECT_TRUE(std::all_of(after.begin() + hdr::user_area + c.kept, after.begin() + kUserAreaEnd,
                                    [](unsigned char x) { return x == 0; }));
            ASSERT_EQ(ndx_close(&h), NDX_OK);
        }
    }
}

// ---- Carried words ------------------------------------------------------------------

// The words at 340 and 344 are carried as bytes and the one at 64 as a word of
// the file's order, through any number of loads and writes.
TEST(Header, ReservedWordsSurviveLoadsAndWrites) {
    const unsigned char carried[8] = {0x11, 0x22, 0x33, 0x44, 0x00, 0x80, 0xFE, 0x01};
    for (int order : {1, 2}) {
        for (char mode : {'E', 'S'}) {
            SCOPED_TRACE("order " + std::to_string(order) + " " + mode);
            TempDir dir;
            const std::string path = dir.file("r.ndx");
            make_file(path, order);
            Bytes b = read_file(path);
            // One copy fills two neighbouring words, which the handle holds as reserved_b and
            // reserved_c. The bytes are the same for both file orders, so a load or write that
            // swapped them would be noticed.
            std::copy(carried, carried + 8, b.begin() + hdr::reserved_b);
            put_word(b, hdr::reserved_a, 0x0A0B0C0D);
            write_file(path, b);

            NdxFile h;
            // Each round loads what the round before wrote, so a word damaged by a write would
            // also show at the next open.
            for (int round = 0; round < 3; ++round) {
                ASSERT_EQ(ndx_open(&h, path.c_str(), mode, 2, nullptr), NDX_OK);
                EXPECT_EQ(0, std::memcmp(h.reserved_b, carried, 4));
                EXPECT_EQ(0, std::memcmp(h.reserved_c, carried + 4, 4));
                // Unlike the other two, this word is converted: its bytes differ between the two
                // file orders, but the handle holds the same number.
                EXPECT_EQ(h.reserved_a, 0x0A0B0C0D);
                // Alternates between modes 1 and 0, so an exclusive handle writes its header both
                // at each change and only at the flush.
                ASSERT_EQ(ndx_set_write_mode(&h, round % 2 == 0 ? 1 : 0), NDX_OK);
                ASSERT_EQ(ndx_next_serial(&h), NDX_OK);
                ASSERT_EQ(ndx_set_user_value(&h, round), NDX_OK);
                ASSERT_EQ(ndx_write_user_area(&h, "x", 1), NDX_OK);
                ASSERT_EQ(ndx_flush(&h), NDX_OK);
                ASSERT_EQ(ndx_close(&h), NDX_OK);
                const Bytes after = read_file(path);
                EXPECT_TRUE(std::equal(carried, carried + 8, after.begin() + hdr::reserved_b));
                EXPECT_EQ(word(after, hdr::reserved_a), 0x0A0B0C0D);
            }
        }
    }
}

// A handle whose change counter is 0 writes 1 instead, and holds 1 then.
TEST(Header, ChangeCounterZeroIsNeverWritten) {
    TempDir dir;
    const std::string path = dir.file("c.ndx");
    make_file(path, 2);
    NdxFile h;
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'E', 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_set_write_mode(&h, 0), NDX_OK);
    h.change_count = 0xFFFFFFFFu;  // flush's write bracket wraps it to 0
    ASSERT_EQ(ndx_flush(&h), NDX_OK);
    // The count goes from 0xFFFFFFFF to 0 and is then replaced by 1. Handle and file must agree on
    // it, so both are checked.
    EXPECT_EQ(h.change_count, 1u);
    EXPECT_EQ(word(read_file(path), hdr::change_count), 1);
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    // A file whose count has wrapped still opens as usual, here through a second handle in shared
    // mode.
    NdxFile again;
    EXPECT_EQ(ndx_open(&again, path.c_str(), 'S', 2, nullptr), NDX_OK);
    EXPECT_EQ(ndx_close(&again), NDX_OK);
}

}  // namespace
