// keys.cc - key types: length, comparison, copy and next value.
//
// Reading rules that hold everywhere in this file:
//  - nothing is read behind a key's limit: an unterminated text ends at its
//    limit, a counted or compound key holds only the bytes that lie inside it,
//    and a fixed-size value cut short by its limit reads as if the missing bytes
//    were zero;
//  - inside a compound key the length byte is a limit too: a segment never
//    reads past the n bytes behind it;
//  - integers and reals are loaded with memcpy (keys sit at any alignment), and
//    the wrapping differences of the integer types are taken on unsigned types.
#include "key/keys.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace ndx {
namespace {

using Byte = unsigned char;

enum class Kind { kText, kFoldedText, kCounted, kInt16, kInt32, kSingle, kDouble, kCompound,
                  kBytes6, kNone };

Kind kind_of(unsigned type) {
    switch (type & 0x1Fu) {
        case 0: return Kind::kText;
        case 1: return Kind::kFoldedText;
        case 2: case 16: case 17: case 18: case 19: case 20: return Kind::kCounted;
        case 3: case 4: case 10: return Kind::kInt16;
        case 5: return Kind::kInt32;
        case 6: return Kind::kSingle;
        case 7: return Kind::kDouble;
        case 8: return Kind::kCompound;
        case 9: return Kind::kBytes6;
        default: return Kind::kNone;
    }
}

bool valid_index(int index) { return index >= 0 && index < 22; }

Kind index_kind(const NdxFile* file, int index) {
    if (file == nullptr || !valid_index(index)) return Kind::kNone;
    return kind_of(file->key_types[index]);
}

const NdxSegment* segment_list(const NdxFile* file, int index) {
    if (file == nullptr || !valid_index(index)) return nullptr;
    return file->segments[index];
}

// Size of the fixed-size kinds; 0 for the others.
std::size_t fixed_size(Kind k) {
    switch (k) {
        case Kind::kInt16: return 2;
        case Kind::kInt32: case Kind::kSingle: return 4;
        case Kind::kDouble: return 8;
        case Kind::kBytes6: return 6;
        default: return 0;
    }
}

// Length of the empty key: a lone zero byte or length byte, or a zero value.
std::size_t empty_size(Kind k) {
    switch (k) {
        case Kind::kText: case Kind::kFoldedText: case Kind::kCounted: case Kind::kCompound:
            return 1;
        default: return fixed_size(k);
    }
}

int length_of(Kind k, const Byte* key, std::size_t limit) {
    if (key == nullptr) return 0;
    switch (k) {
        case Kind::kText:
        case Kind::kFoldedText:
            if (const void* end = std::memchr(key, 0, limit))
                return static_cast<int>(static_cast<const Byte*>(end) - key + 1);
            return -1;
        case Kind::kCounted:
        case Kind::kCompound:
            if (limit == 0 || key[0] + std::size_t{1} > limit) return -1;
            return key[0] + 1;
        case Kind::kNone: return 0;
        default: {
            const std::size_t size = fixed_size(k);
            return size > limit ? -1 : static_cast<int>(size);
        }
    }
}

// The number of content bytes of a counted or compound key that lie inside its
// limit (the bytes behind the length byte).
std::size_t counted_size(const Byte* key, std::size_t limit) {
    if (key == nullptr || limit == 0) return 0;
    return std::min<std::size_t>(key[0], limit - 1);
}

void report_bad_type(NdxFile* file, int index) {
    if (file == nullptr) return;
    file->op_index = static_cast<std::int16_t>(index);
    file->last_status = NDX_NOT_FOUND;
    file->deferred_status = 1;
}

// ---- Comparison -------------------------------------------------------------

// Byte i of a text; a text without its zero byte ends at its limit.
unsigned text_byte(const Byte* s, std::size_t limit, std::size_t i) {
    return i < limit ? s[i] : 0u;
}

unsigned fold(unsigned c) { return c >= 'A' && c <= 'Z' ? c + 0x20u : c; }

// One byte pair of a text walk: true when it ends the walk, with the result
// in *r (0 at the common zero byte).
bool ends_walk(unsigned ca, unsigned cb, bool folded, int* r) {
    if (ca == cb) {
        *r = 0;
        return cb == 0;
    }
    if (folded) {
        ca = fold(ca);
        cb = fold(cb);
        if (ca == cb) return false;
    }
    *r = static_cast<int>(ca) - static_cast<int>(cb);
    return true;
}

// Walks both texts up to b's zero byte (a's zero byte, being different from a
// non-zero byte of b, ends the walk there at the latest): inside both limits
// without testing them, behind the first one as text_byte says.
int compare_text(const Byte* a, std::size_t al, const Byte* b, std::size_t bl, bool folded) {
    const std::size_t both = al < bl ? al : bl;
    int r = 0;
    std::size_t i = 0;
    for (; i < both; ++i) {
        if (ends_walk(a[i], b[i], folded, &r)) return r;
    }
    for (;; ++i) {
        if (ends_walk(text_byte(a, al, i), text_byte(b, bl, i), folded, &r)) return r;
    }
}

int compare_counted(const Byte* a, std::size_t al, const Byte* b, std::size_t bl) {
    const std::size_t na = counted_size(a, al);
    const std::size_t nb = counted_size(b, bl);
    const std::size_t common = std::min(na, nb);
    for (std::size_t i = 1; i <= common; ++i)
        if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
    return static_cast<int>(na) - static_cast<int>(nb);
}

// A value of type T in machine byte order; bytes behind the limit count as zero.
template <class T>
T load(const Byte* s, std::size_t limit) {
    Byte raw[sizeof(T)] = {};
    const std::size_t n = std::min(limit, sizeof(T));
    if (n > 0) std::memcpy(raw, s, n);
    T v;
    std::memcpy(&v, raw, sizeof v);
    return v;
}

template <class T>
void store(Byte* s, T v) { std::memcpy(s, &v, sizeof v); }

template <class F>
int sign_of_difference(F a, F b) {
    const F d = a - b;
    if (d > 0) return 1;
    if (d == 0) return 0;
    return -1;  // negative, or not a number
}

int compare_simple(Kind k, const Byte* a, std::size_t al, const Byte* b, std::size_t bl) {
    if (a == nullptr) al = 0;
    if (b == nullptr) bl = 0;
    switch (k) {
        case Kind::kText: return compare_text(a, al, b, bl, false);
        case Kind::kFoldedText: return compare_text(a, al, b, bl, true);
        case Kind::kCounted: return compare_counted(a, al, b, bl);
        case Kind::kInt16: {
            // The 16-bit difference, wrapping: values more than 32767 apart
            // compare in reverse order.
            const auto d = static_cast<std::uint16_t>(load<std::uint16_t>(a, al) -
                                                      load<std::uint16_t>(b, bl));
            return static_cast<std::int16_t>(d);
        }
        case Kind::kInt32: {
            const std::uint32_t d = load<std::uint32_t>(a, al) - load<std::uint32_t>(b, bl);
            if (d == 0) return 0;
            return d < 0x80000000u ? 1 : -1;
        }
        case Kind::kSingle: return sign_of_difference(load<float>(a, al), load<float>(b, bl));
        case Kind::kDouble: return sign_of_difference(load<double>(a, al), load<double>(b, bl));
        case Kind::kBytes6:
            for (std::size_t i = 0; i < 6; ++i) {
                const unsigned ca = text_byte(a, al, i);
                const unsigned cb = text_byte(b, bl, i);
                if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
            }
            return 0;
        default: return 0;
    }
}

// Segment by segment, each in its own type's order (reversed when descending),
// until the list ends or either key has no bytes left: then the keys are equal,
// which makes a key of k segments equal to every key that begins with them. A
// segment cut short by its key's length byte compares as far as it goes and
// uses up the rest of its key. Segments cannot be compound themselves, nor of
// a code that is no key type: such a segment ends the comparison as equal (a
// non-key code is reported on the handle as in any comparison under it).
int compare_compound(NdxFile* file, int index, const Byte* a, std::size_t al, const Byte* b,
                     std::size_t bl) {
    const NdxSegment* seg = segment_list(file, index);
    if (seg == nullptr) return 0;
    std::size_t ra = counted_size(a, al);
    std::size_t rb = counted_size(b, bl);
    const Byte* pa = ra > 0 ? a + 1 : nullptr;
    const Byte* pb = rb > 0 ? b + 1 : nullptr;
    for (; seg->type != NDX_SEGMENT_END; ++seg) {
        if (ra == 0 || rb == 0) return 0;
        const Kind k = kind_of(seg->type);
        if (k == Kind::kCompound) return 0;
        if (k == Kind::kNone) {
            report_bad_type(file, index);
            return 0;
        }
        const int r = compare_simple(k, pa, ra, pb, rb);
        if (r != 0) return seg->descending == 0 ? r : (r > 0 ? -1 : 1);
        // Every segment takes at least one byte, so the keys run out before long.
        const int la = length_of(k, pa, ra);
        const int lb = length_of(k, pb, rb);
        const std::size_t ua = la < 0 ? ra : static_cast<std::size_t>(la);
        const std::size_t ub = lb < 0 ? rb : static_cast<std::size_t>(lb);
        pa += ua;
        pb += ub;
        ra -= ua;
        rb -= ub;
    }
    return 0;
}

// ---- Next and previous values -----------------------------------------------

// Results of a step besides the new length.
constexpr int kNoRoom = -1;  // the value would grow beyond its room
constexpr int kAtEnd = -2;   // nothing comes after the value in that direction

bool all_bytes(const Byte* p, std::size_t n, Byte v) {
    return std::all_of(p, p + n, [v](Byte c) { return c == v; });
}

// Replaces the value of kind k at p (len bytes, room bytes usable) by the
// smallest value that comes after it. Returns the new length, kNoRoom or
// kAtEnd; the value is unchanged unless a length is returned. Integers step
// with the wrapping of their comparison (the largest value is followed by the
// smallest); callers that want them to stop at the maximum test for it.
int step_up(Kind k, Byte* p, std::size_t len, std::size_t room) {
    switch (k) {
        case Kind::kText:
        case Kind::kFoldedText:  // "abc" -> "abc\x01": nothing lies between
            if (len + 1 > room) return kNoRoom;
            p[len - 1] = 0x01;
            p[len] = 0;
            return static_cast<int>(len + 1);
        case Kind::kCounted:  // append a zero byte
            if (p[0] == 0xFF || len + 1 > room) return kNoRoom;
            p[len] = 0;
            p[0] = static_cast<Byte>(p[0] + 1);
            return static_cast<int>(len + 1);
        case Kind::kInt16:
            store(p, static_cast<std::uint16_t>(load<std::uint16_t>(p, len) + 1u));
            return 2;
        case Kind::kInt32:
            store(p, static_cast<std::uint32_t>(load<std::uint32_t>(p, len) + 1u));
            return 4;
        case Kind::kSingle: {
            const float v = load<float>(p, len);
            if (std::isnan(v) || v == std::numeric_limits<float>::infinity()) return kAtEnd;
            store(p, std::nextafter(v, std::numeric_limits<float>::infinity()));
            return 4;
        }
        case Kind::kDouble: {
            const double v = load<double>(p, len);
            if (std::isnan(v) || v == std::numeric_limits<double>::infinity()) return kAtEnd;
            store(p, std::nextafter(v, std::numeric_limits<double>::infinity()));
            return 8;
        }
        case Kind::kBytes6: {  // one big-endian number
            if (all_bytes(p, 6, 0xFF)) return kAtEnd;
            int i = 5;
            while (++p[i] == 0) --i;
            return 6;
        }
        default: return kAtEnd;
    }
}

// Replaces the value of kind k at p (len bytes) by the largest value that comes
// before it. Texts and counted keys have no exact predecessor of unlimited
// length ("abb" followed by any number of 0xFF bytes still precedes "abc"), so
// the predecessor is cut at `fill` bytes (fill >= len, within the room): the
// last byte drops by one and 0xFF bytes follow up to that length. Given a
// `fill` that reaches the longest key an entry can carry, no stored key lies
// between the result and the original. A text or counted value ending in its
// smallest byte loses that byte instead. Returns the new length or kAtEnd.
int step_down(Kind k, Byte* p, std::size_t len, std::size_t fill) {
    switch (k) {
        case Kind::kText:
        case Kind::kFoldedText: {
            if (len <= 1) return kAtEnd;  // the empty text comes first
            const unsigned last = k == Kind::kText ? p[len - 2] : fold(p[len - 2]);
            if (last == 0x01) {
                p[len - 2] = 0;
                return static_cast<int>(len - 1);
            }
            // In the folded order the byte before '[' is '@' (A-Z count as a-z).
            const unsigned below = last - 1 == 'Z' ? '@' : last - 1;
            p[len - 2] = static_cast<Byte>(below);
            std::memset(p + len - 1, 0xFF, fill - len);
            p[fill - 1] = 0;
            return static_cast<int>(fill);
        }
        case Kind::kCounted: {
            const std::size_t n = p[0];
            if (n == 0) return kAtEnd;
            if (p[n] == 0) {
                p[0] = static_cast<Byte>(n - 1);
                return static_cast<int>(len - 1);
            }
            p[n] = static_cast<Byte>(p[n] - 1);
            std::memset(p + len, 0xFF, fill - len);
            p[0] = static_cast<Byte>(fill - 1);
            return static_cast<int>(fill);
        }
        case Kind::kInt16:
            store(p, static_cast<std::uint16_t>(load<std::uint16_t>(p, len) - 1u));
            return 2;
        case Kind::kInt32:
            store(p, static_cast<std::uint32_t>(load<std::uint32_t>(p, len) - 1u));
            return 4;
        case Kind::kSingle: {
            const float v = load<float>(p, len);
            if (std::isnan(v) || v == -std::numeric_limits<float>::infinity()) return kAtEnd;
            store(p, std::nextafter(v, -std::numeric_limits<float>::infinity()));
            return 4;
        }
        case Kind::kDouble: {
            const double v = load<double>(p, len);
            if (std::isnan(v) || v == -std::numeric_limits<double>::infinity()) return kAtEnd;
            store(p, std::nextafter(v, -std::numeric_limits<double>::infinity()));
            return 8;
        }
        case Kind::kBytes6: {
            if (all_bytes(p, 6, 0x00)) return kAtEnd;
            int i = 5;
            while (p[i]-- == 0) --i;
            return 6;
        }
        default: return kAtEnd;
    }
}

// The next value of a compound key. The segments present in the key are
// located first (a segment the comparison never reaches - behind a segment of
// a code that is not allowed, or behind the end of the list - does not count).
// Then the last segment present takes its next value in its own direction:
// ascending the next value of its type, descending the previous one. Segments
// behind it are dropped, since the comparison stops there anyway. When the last
// segment has no next value in its direction (a real at infinity or not a
// number, six bytes at their end, an empty text or counted value descending),
// every key that agrees with the segments before it sorts at or before this
// one, so that segment is dropped and the one before it advanced, and so on.
// A key whose segments are all at their end is the last of its kind and stays
// as it is. Integer segments step with the wrapping of their comparison. The
// length byte is set to the new contents.
bool compound_successor(const NdxFile* file, int index, Byte* key, std::size_t capacity) {
    const NdxSegment* seg = segment_list(file, index);
    if (seg == nullptr || capacity == 0 || key[0] + std::size_t{1} > capacity) return false;

    struct Present {
        std::size_t offset;
        std::size_t length;
        Kind kind;
        bool descending;
    };
    Present present[255];
    std::size_t count = 0;
    std::size_t pos = 1;
    std::size_t rest = key[0];
    for (; seg->type != NDX_SEGMENT_END && rest > 0; ++seg) {
        const Kind k = kind_of(seg->type);
        if (k == Kind::kCompound || k == Kind::kNone) break;
        const int len = length_of(k, key + pos, rest);
        if (len < 0) return false;  // a segment cut short by the length byte
        present[count++] = {pos, static_cast<std::size_t>(len), k, seg->descending != 0};
        pos += static_cast<std::size_t>(len);
        rest -= static_cast<std::size_t>(len);
    }

    // The whole key may take up to 256 bytes (length byte 255), and a
    // descending text is filled up to the longest key an entry can carry.
    const std::size_t end = std::min<std::size_t>(capacity, 256);
    const std::size_t fill_end = std::min<std::size_t>(end, NDX_MAX_KEY);
    while (count > 0) {
        const Present& s = present[--count];
        int r;
        if (!s.descending) {
            r = step_up(s.kind, key + s.offset, s.length, end - s.offset);
        } else {
            const std::size_t fill = fill_end > s.offset ? fill_end - s.offset : 0;
            r = step_down(s.kind, key + s.offset, s.length, std::max(fill, s.length));
        }
        if (r == kNoRoom) return false;
        if (r != kAtEnd) {
            key[0] = static_cast<Byte>(s.offset + static_cast<std::size_t>(r) - 1);
            return true;
        }
    }
    return true;
}

}  // namespace

// ---- Interface ----------------------------------------------------------------

int key_length_of_type(unsigned type, const unsigned char* key, std::size_t limit) {
    return length_of(kind_of(type), key, limit);
}

int index_key_length(const NdxFile* file, int index, const unsigned char* key,
                     std::size_t limit) {
    return length_of(index_kind(file, index), key, limit);
}

bool plain_text_index(const NdxFile* file, int index) { return index_kind(file, index) == Kind::kText; }

namespace {

[[gnu::noinline]] int compare_other(NdxFile* file, int index, unsigned type, const unsigned char* a,
                                    std::size_t a_limit, const unsigned char* b, std::size_t b_limit) {
    const Kind k = kind_of(type);
    switch (k) {
        case Kind::kNone: report_bad_type(file, index); return 0;
        case Kind::kCompound:
            return compare_compound(file, index, a, a == nullptr ? 0 : a_limit, b,
                                    b == nullptr ? 0 : b_limit);
        default: return compare_simple(k, a, a_limit, b, b_limit);
    }
}

}  // namespace

int compare_keys(NdxFile* file, int index, unsigned type, const unsigned char* a,
                 std::size_t a_limit, const unsigned char* b, std::size_t b_limit) {
    // Texts, the most common keys (type codes 0 and 1, see kind_of), go
    // straight to their walk: through kind_of's switch costs 5% of a seek.
    if ((type & 0x1Fu) <= 1)
        return compare_text(a, a == nullptr ? 0 : a_limit, b, b == nullptr ? 0 : b_limit, (type & 0x1Fu) == 1);
    return compare_other(file, index, type, a, a_limit, b, b_limit);
}

// An empty key that does not fit into the capacity is not written (-1).
int empty_key(const NdxFile* file, int index, unsigned char* dst, std::size_t capacity) {
    const std::size_t size = empty_size(index_kind(file, index));
    if (size == 0) return 0;
    if (dst == nullptr || size > capacity) return -1;
    std::memset(dst, 0, size);
    return static_cast<int>(size);
}

// A source that is unterminated within its limit cannot be copied either (-1).
int copy_key(const NdxFile* file, int index, unsigned char* dst, std::size_t dst_capacity,
             const unsigned char* src, std::size_t src_limit) {
    if (src == nullptr) return empty_key(file, index, dst, dst_capacity);
    const Kind k = index_kind(file, index);
    if (k == Kind::kNone) return 0;
    const int len = length_of(k, src, src_limit);
    if (len < 0 || dst == nullptr || static_cast<std::size_t>(len) > dst_capacity) {
        (void)empty_key(file, index, dst, dst_capacity);
        return -1;
    }
    std::memmove(dst, src, static_cast<std::size_t>(len));
    return len;
}

// Simple types follow the file format's rules: integers stay at their maximum,
// reals at +infinity or not a number, and six bytes of 0xFF wrap to zero. The
// key is left unchanged with false when it does not grow within its capacity
// or is unterminated within it.
bool key_successor(NdxFile* file, int index, unsigned type, unsigned char* key,
                   std::size_t capacity) {
    const Kind k = kind_of(type);
    if (k == Kind::kNone) return true;
    if (key == nullptr) return false;
    if (k == Kind::kCompound) return compound_successor(file, index, key, capacity);
    const int len = length_of(k, key, capacity);
    if (len < 0) return false;
    if (k == Kind::kInt16 && load<std::int16_t>(key, 2) == std::numeric_limits<std::int16_t>::max())
        return true;
    if (k == Kind::kInt32 && load<std::int32_t>(key, 4) == std::numeric_limits<std::int32_t>::max())
        return true;
    const int r = step_up(k, key, static_cast<std::size_t>(len), capacity);
    if (r == kNoRoom) return false;
    if (r == kAtEnd && k == Kind::kBytes6) std::memset(key, 0, 6);
    return true;
}

// A list of 244 or more segments is refused without walking on to its end.
// No list at all is nothing to check.
int check_segments(const NdxSegment* list, bool strict) {
    if (list == nullptr) return NDX_OK;
    std::size_t count = 0;
    for (; list->type != NDX_SEGMENT_END; ++list) {
        const unsigned t = list->type;
        if (t > 20) return NDX_BAD_SEGMENTS;
        if (strict && (t == NDX_KEY_COMPOUND || (t >= 11 && t <= 15))) return NDX_BAD_SEGMENTS;
        if (++count > 243) return NDX_BAD_SEGMENTS;
    }
    return count == 0 ? NDX_BAD_SEGMENTS : NDX_OK;
}

}  // namespace ndx

int ndx_index_usable(const NdxFile* f, int index) {
    if ((f->key_types[index] & 0x1F) == NDX_KEY_COMPOUND && f->segments[index] == nullptr)
        return NDX_KEY_TYPE_MISMATCH;
    return NDX_OK;
}
