// keys.h - key types: length, comparison, copy and next value.
//
// A bottom layer beside io/: it uses only ndx.h and the standard library.
//
// These are the only functions that look inside a key; everything else stores
// keys as opaque bytes whose length these functions give. Only the low five bits
// of a type code select the type. Codes 11..15 and 21..31 are not key types:
// their length is 0, copies and successors do nothing, and a comparison yields
// equal while reporting the bad type on the handle (op_index := the index,
// last_status := -1, deferred_status := 1).
//
// Every function that reads a key takes the number of bytes that may be read
// behind its pointer (`limit`); nothing is ever read beyond it. A key that does
// not end inside its limit (a text without its zero byte, a counted key whose
// length byte runs past the limit) is "unterminated": its length is reported
// as -1, and comparison treats the limit as its end. Callers pass kUnbounded
// for keys that the caller of the engine supplied.
//
// Stored forms (integers and reals in the machine's byte order, never
// converted by the file's byte-order mark):
//   0, 1      text + zero byte              length: text + 1
//   2, 16..20 length byte n + n bytes        length: n + 1
//   3, 4, 10  16-bit integer                 2
//   5         32-bit integer                 4
//   6         IEEE single                    4
//   7         IEEE double                    8
//   8         length byte n + segment values length: n + 1
//   9         six bytes                      6
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ndx.h"

namespace ndx {

inline constexpr std::size_t kUnbounded = static_cast<std::size_t>(1) << 30;

// key_length's general form, for every type.
int key_length_of_type(unsigned type, const unsigned char* key, std::size_t limit);

// Eight bytes as a number whose most significant byte is the first.
inline std::uint64_t big_endian_word(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// The length of a text whose limit holds at least 16 bytes, when its zero byte
// lies in the first 16: the 16 bytes are compared with zero at once where the
// processor has 16-byte vectors, else a word at a time, each byte flagged
// exactly (no carry runs between bytes). -1 when it lies behind them.
inline int short_text_length(const unsigned char* key) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    const auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
    return zeros != 0 ? __builtin_ctz(zeros) + 1 : -1;
#else
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
    for (int at = 0; at < 16; at += 8) {
        const std::uint64_t v = big_endian_word(key + at);
        const std::uint64_t zeros = ~((((v & kLow7) + kLow7) | v) | kLow7);
        if (zeros != 0) return at + __builtin_clzll(zeros) / 8 + 1;
    }
    return -1;
#endif
}

// The key's length in bytes by its type: 0 when key is null or the type is not a
// key type; -1 when the key does not end inside `limit` bytes.
inline int key_length(unsigned type, const unsigned char* key, std::size_t limit = kUnbounded) {
    // A text, the most common key, inside a limit that may be read whole (a
    // caller's key, kUnbounded, is read only up to its zero byte).
    if ((type & 0x1Fu) <= 1 && key != nullptr && limit >= 16 && limit < kUnbounded) {
        const int n = short_text_length(key);
        if (n > 0) return n;
    }
    return key_length_of_type(type, key, limit);
}

// key_length with the index's type from file->key_types (index 0..21).
int index_key_length(const NdxFile* file, int index, const unsigned char* key,
                     std::size_t limit = kUnbounded);

// Negative, 0 or positive: a comes before, equals, or comes after b, by `type`
// (compound keys use file->segments[index]). Only the sign is meaningful.
// Compound comparison with no segment list installed compares equal.
int compare_keys(NdxFile* file, int index, unsigned type,
                 const unsigned char* a, std::size_t a_limit,
                 const unsigned char* b, std::size_t b_limit);

// True when the index's keys are plain texts (type code 0), which order as
// their bytes do, unsigned, up to the zero byte.
bool plain_text_index(const NdxFile* file, int index);

// compare_keys for a plain text index, with b a text measured by
// index_key_length (its zero byte at b_len - 1 and none before it) and at least
// b_len bytes of a inside its limit: a's bytes compare as they are up to b's
// zero byte, and a zero byte of a before it is less than b's byte there.
// -1, 0 or 1.
inline int compare_measured_text(const unsigned char* a, const unsigned char* b, std::size_t b_len) {
    const int c = std::memcmp(a, b, b_len);
    return (c > 0) - (c < 0);
}

// A measured text (its zero byte at len - 1, none before) as two words of its
// first 16 bytes (zeros behind a shorter text), and the masks that cut a
// stored key's words to its length (the second mask and word are 0 for a text
// of up to 8 bytes). Words that differ tell the order. Equal words mean equal
// texts for one of up to 16 bytes (short); a longer one has no zero in them,
// so a stored key equal in them has none either, and the rest decides.
struct TextWords {
    std::uint64_t word[2];
    std::uint64_t mask[2];
    bool short_text;
};

inline TextWords text_words(const unsigned char* b, std::size_t b_len) {
    unsigned char padded[16] = {};
    std::memcpy(padded, b, b_len < sizeof padded ? b_len : sizeof padded);
    TextWords w{};
    for (std::size_t i = 0; i < 2; ++i) {
        const std::size_t rest = b_len > 8 * i ? b_len - 8 * i : 0;
        const std::size_t bytes = rest < 8 ? rest : 8;
        w.mask[i] = bytes == 0 ? 0 : bytes == 8 ? ~std::uint64_t{0} : ~(~std::uint64_t{0} >> (8 * bytes));
        w.word[i] = big_endian_word(padded + 8 * i);
    }
    w.short_text = b_len <= sizeof padded;
    return w;
}

// The order of a (16 bytes inside its limit) against the text of w by their
// words: -1 or 1, or 0 when the words are equal (see TextWords).
inline int compare_text_words(const unsigned char* a, const TextWords& w) {
    for (int i = 0; i < 2; ++i) {
        const std::uint64_t v = big_endian_word(a + 8 * i) & w.mask[i];
        if (v != w.word[i]) return v < w.word[i] ? -1 : 1;
    }
    return 0;
}

// compare_measured_text for a b of at most 16 bytes that lies in a buffer of
// 16 (zeros behind it), and an a with 16 bytes inside its limit.
inline int compare_short_measured_text(const unsigned char* a, const unsigned char* b, std::size_t b_len) {
    return compare_text_words(a, text_words(b, b_len));
}

// Copies one key of the index's type from src to dst (exactly its length); a
// null src copies the empty key of the type. Copies at most dst_capacity bytes
// and returns the number copied, or -1 when the key does not fit (dst then
// holds the empty key, if that fits).
int copy_key(const NdxFile* file, int index, unsigned char* dst, std::size_t dst_capacity,
             const unsigned char* src, std::size_t src_limit = kUnbounded);

// Writes the empty key of the index's type into dst (at most capacity bytes);
// returns its length.
int empty_key(const NdxFile* file, int index, unsigned char* dst, std::size_t capacity);

// Replaces the key in place by the next key value of `type`: the smallest key
// that comes after every key equal to it. Text and counted keys grow by one
// byte; capacity is the room behind key. Integers stop at their maximum; reals
// take the next representable value; six-byte keys count up as a big-endian
// number (all 0xFF wraps to zero). Compound keys advance their last segment in
// its own direction. Returns false (key unchanged) when there is no room.
bool key_successor(NdxFile* file, int index, unsigned type, unsigned char* key,
                   std::size_t capacity);

// ---- Order rules (order.cc) --------------------------------------------------
// Whether the type is an integer type that compares by the wrapping difference
// (3, 4, 5, 10).
bool key_wraps(unsigned type);
// An integer key's value, unsigned, in the type's width (key holds at least 2
// or 4 bytes).
std::uint32_t wrapping_value(unsigned type, const unsigned char* key);
// Whether an index whose first key (by the order) is lo and last is hi stays
// ordered with key k added: all its keys then lie within half the type's range.
// false also when lo and hi themselves are further apart. true for types that
// do not wrap.
bool span_admits(unsigned type, std::uint32_t lo, std::uint32_t hi, std::uint32_t k);
// Whether a real key (types 6, 7) is not a number; false for other types.
bool key_is_nan(unsigned type, const unsigned char* key);

// Segment-list check used by the index definitions: 0, or -37 when the list is
// empty, holds more than 243 segments, or has a type above 20. When `strict`,
// compound (8) segments and codes 11..15 are refused too.
int check_segments(const NdxSegment* list, bool strict);

}  // namespace ndx

// 0 when an operation on `index` may compare keys: a compound index needs its
// segment list; NDX_KEY_TYPE_MISMATCH otherwise.
[[nodiscard]] int ndx_index_usable(const NdxFile* f, int index);
