// format.h - the on-disk layout of an index file, in one place.
//
// File: a 1024-byte first block, then nodes of 1024 bytes; node n lies at file
// offset 1024 * (n + 1). Beside the file the engine keeps its rollback journal,
// "<file>-journal" (layout in journal/journal.h); the file itself carries no
// trace of it.
//
// First block:
//   offset  size  contents
//      0    348   header (below)
//    348      1   unused, 0
//    349    210   user-slot lock bytes: 349 + n is locked by the holder of slot n
//    559    210   unused, 0
//    769      1   update lock byte
//    770      1   writers' turnstile lock byte (this engine's own; see below)
//    771    239   unused, 0
//   1010      2   update-in-progress mark, 13245 while set (always low byte first)
//   1012      8   unused, 0
//   1020      2   reopen mark, 13245 while set (always low byte first)
//   1022      2   unused, 0
// The lock bytes are never read or written after create wrote the block as zeros.
// Lock map: a user slot's byte is held exclusively from open to close. The
// update lock byte is held exclusively by a writer (and by any program that
// takes it the old way, for reading too) and shared by this engine's readers,
// so that readers run together and a writer excludes them all. The turnstile
// byte 770, which no other program of the format touches, is held exclusively
// by a writer from before it waits for the update lock until it gives that
// back; a reader that finds it held asks for 769 and 770 together in one
// shared request and gives 770 back at once, so that a reader that arrives
// while a writer waits queues behind the writer.
//
// Header (348 bytes). "file" words are in the file's byte order, "bytes" never
// converted; the byte-order mark at 8 is the value 1 in the file's order, so its
// first byte is 1 in a little-endian file and anything else means big-endian.
//   offset width order  field
//      0    32   file   change counter (never 0 in a valid file)
//      4    32   file   signature 'V'       8  32  mark   byte-order mark
//     12    32   file   root of tree 0     16  32  file   signature 'A'
//     20    32   file   signature 'L'      24  32  file   signature 'I'
//     28    32   file   height of tree 0   32  32  file   signature 'D'
//     36    32   file   nodes_used         40  32  file   signature 'A'
//     44    32   file   serial             48  32  file   signature 'T'
//     52    32   file   nodes_on_disk      56  32  file   signature '1'
//     60    32   file   free_list          64  32  file   reserved, carried
//     68    32   file   user_value         72  32  file   user_area_len
//     76    16   bytes  reserved, zeros    92 100  bytes  user_area
//    192    22   bytes  key type of index 0..21
//    214     4   bytes  reserved, zeros
//    218    22   bytes  tree of index 1..22 (byte 217 + i)
//    240    20   bytes  height of tree 1..20 (byte 239 + t)
//    260    80   file   root of tree 1..20 (offset 256 + 4t)
//    340     4   bytes  reserved, carried      344  4  bytes  reserved, carried
//
// Node (1024 bytes; header words in the file's order on disk, in the machine's
// order in memory):
//   offset width field
//      0    32   first_child  (branch: child before the first entry; leaf 0; free -1)
//      4    32   next_node    (right neighbour, -1 none; free: next free node)
//      8    32   prev_node    (left neighbour, -1 none)
//     12    16   level        (0 leaf, k > 0 branch, -1 free)
//     14    16   entry_count
//     16    16   free_bytes   (1006 - total entry size)
//     18  1006   entries back to back, ascending; every byte behind the last is 0
//
// Entry (L + 1 bytes, at most 256):
//   byte 0       L, the bytes that follow (a 0 here is the end marker)
//   byte 1       index number 1..20
//   byte 2       fragment byte: bits 0-6 fragment number, bit 7 last fragment
//   bytes 3..6   locator, file order
//   bytes 7..    key (length by the index's key type)
//   then         leaf: data (L - 6 - key length bytes); branch: child, 32 bits, file order
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace ndx {

// The engine runs on machines of either byte order: the file's words are
// converted by the file's byte-order mark, keys and data never.
inline constexpr bool kMachineLittle = std::endian::native == std::endian::little;
static_assert(kMachineLittle || std::endian::native == std::endian::big);

// First block.
inline constexpr int kBlockSize = 1024;
inline constexpr int kHeaderSize = 348;
inline constexpr int kSlotLockBase = 349;
inline constexpr int kUpdateLockByte = 769;
inline constexpr int kTurnstileByte = 770;  // right behind 769: one request takes both
inline constexpr int kUpdateMarkOffset = 1010;
inline constexpr int kReopenMarkOffset = 1020;
inline constexpr std::uint16_t kMarkValue = 13245;  // 0x33BD, stored BD 33

// Header offsets.
namespace hdr {
inline constexpr int change_count = 0;
inline constexpr int byte_order = 8;
inline constexpr int root_node = 12;
inline constexpr int height = 28;
inline constexpr int nodes_used = 36;
inline constexpr int serial = 44;
inline constexpr int nodes_on_disk = 52;
inline constexpr int free_list = 60;
inline constexpr int reserved_a = 64;
inline constexpr int user_value = 68;
inline constexpr int user_area_len = 72;
inline constexpr int reserved_zero1 = 76;   // 16 bytes
inline constexpr int user_area = 92;        // 100 bytes
inline constexpr int key_types = 192;       // 22 bytes
inline constexpr int reserved_zero2 = 214;  // 4 bytes
inline constexpr int index_tree = 218;      // 22 bytes, index 1..22
inline constexpr int tree_heights = 240;    // 20 bytes, tree 1..20
inline constexpr int tree_roots = 260;      // 20 words, tree 1..20
inline constexpr int reserved_b = 340;
inline constexpr int reserved_c = 344;
// Signature words and the letters they hold.
inline constexpr int signature_offsets[8] = {4, 16, 20, 24, 32, 40, 48, 56};
inline constexpr int signature_letters[8] = {'V', 'A', 'L', 'I', 'D', 'A', 'T', '1'};
static_assert(tree_roots + 20 * 4 == reserved_b);
static_assert(reserved_c + 4 == kHeaderSize);
static_assert(user_area + 100 == key_types);
static_assert(key_types + 22 + 4 == index_tree);
static_assert(index_tree + 22 == tree_heights);
static_assert(tree_heights + 20 == tree_roots);
}  // namespace hdr

// Node layout.
inline constexpr int kNodeSize = 1024;
inline constexpr int kNodeHeaderSize = 18;
inline constexpr int kEntryArea = 1006;
inline constexpr int kOverflowRoom = 275;
inline constexpr int kBufferSize = kNodeSize + kOverflowRoom;  // 1299
inline constexpr int kMaxEntries = 143;
inline constexpr int kMaxLevels = 20;
inline constexpr int kMaxEntrySize = 256;
static_assert(kNodeHeaderSize + kEntryArea == kNodeSize);

namespace nodeoff {
inline constexpr int first_child = 0;
inline constexpr int next_node = 4;
inline constexpr int prev_node = 8;
inline constexpr int level = 12;
inline constexpr int entry_count = 14;
inline constexpr int free_bytes = 16;
inline constexpr int entries = 18;
}  // namespace nodeoff

namespace entryoff {
inline constexpr int length = 0;
inline constexpr int index = 1;
inline constexpr int fragment = 2;
inline constexpr int locator = 3;
inline constexpr int key = 7;
}  // namespace entryoff
inline constexpr int kLeafOverhead = 6;    // L = 6 + key + data
inline constexpr int kBranchOverhead = 10; // L = 10 + key
inline constexpr int kFragmentRoom = 244;  // data of one fragment: 244 - key length
inline constexpr unsigned kLastFragment = 0x80;

// Entry order beyond index and key: locators by the sign of their wrapping
// 32-bit difference, then fragment numbers (bit 7, the last-fragment flag,
// left aside). Each gives -1, 0 or +1.
inline int compare_locators(std::int32_t a, std::int32_t b) {
    const auto d = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
    return (d > 0) - (d < 0);
}
inline int compare_fragments(unsigned a, unsigned b) {
    const int d = static_cast<int>(a & 0x7Fu) - static_cast<int>(b & 0x7Fu);
    return (d > 0) - (d < 0);
}

// Byte order. A mark whose first byte is 1 means a little-endian file; any
// other first byte means a big-endian one. The file's words are used as stored
// when the file's order is the machine's, byte-reversed otherwise.
inline bool mark_little(const unsigned char mark[4]) { return mark[0] == 1; }
inline bool mark_native(const unsigned char mark[4]) { return mark_little(mark) == kMachineLittle; }

inline std::uint32_t bswap32(std::uint32_t v) { return __builtin_bswap32(v); }
inline std::uint16_t bswap16(std::uint16_t v) { return __builtin_bswap16(v); }

inline std::uint32_t load_u32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void store_u32(unsigned char* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
inline std::uint16_t load_u16(const unsigned char* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void store_u16(unsigned char* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

// memcpy for the short runs of an entry (a key and its record's data, a few
// dozen bytes each record of a walk): runs of 8 to 64 bytes are copied inline
// by two overlapping moves of a fixed size instead of a call; the others by
// memcpy. The runs must not overlap.
inline void copy_short(unsigned char* to, const unsigned char* from, std::size_t n) {
    if (n >= 32 && n <= 64) {
        std::memcpy(to, from, 32);
        std::memcpy(to + n - 32, from + n - 32, 32);
    } else if (n >= 16 && n < 32) {
        std::memcpy(to, from, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8 && n < 16) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else {
        std::memcpy(to, from, n);
    }
}

// A 32-bit word of the file, converted by the mark (the same operation both ways).
inline std::int32_t load_file32(const unsigned char* p, const unsigned char mark[4]) {
    std::uint32_t v = load_u32(p);
    return static_cast<std::int32_t>(mark_native(mark) ? v : bswap32(v));
}
inline void store_file32(unsigned char* p, std::int32_t value, const unsigned char mark[4]) {
    std::uint32_t v = static_cast<std::uint32_t>(value);
    store_u32(p, mark_native(mark) ? v : bswap32(v));
}
inline std::int16_t load_file16(const unsigned char* p, const unsigned char mark[4]) {
    std::uint16_t v = load_u16(p);
    return static_cast<std::int16_t>(mark_native(mark) ? v : bswap16(v));
}
inline void store_file16(unsigned char* p, std::int16_t value, const unsigned char mark[4]) {
    std::uint16_t v = static_cast<std::uint16_t>(value);
    store_u16(p, mark_native(mark) ? v : bswap16(v));
}

// The marks are always little-endian, whatever the file's order.
inline std::uint16_t load_le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline void store_le16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Native-order access to the in-memory node header.
inline std::int32_t load_i32(const unsigned char* p) { return static_cast<std::int32_t>(load_u32(p)); }
inline void store_i32(unsigned char* p, std::int32_t v) { store_u32(p, static_cast<std::uint32_t>(v)); }
inline std::int16_t load_i16(const unsigned char* p) { return static_cast<std::int16_t>(load_u16(p)); }
inline void store_i16(unsigned char* p, std::int16_t v) { store_u16(p, static_cast<std::uint16_t>(v)); }

}  // namespace ndx
