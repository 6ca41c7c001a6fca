// Key types: lengths, order, copies, next values and segment lists.
#include "key/keys.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace ndx {
namespace {

using test::sign;
using Bytes = std::vector<unsigned char>;

Bytes raw(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes text(const std::string& s) {
    Bytes b = raw(s);
    b.push_back(0);
    return b;
}
Bytes counted(const std::string& s) {
    Bytes b(s.size() + 1);
    b[0] = static_cast<unsigned char>(s.size());
    std::memcpy(b.data() + 1, s.data(), s.size());
    return b;
}
template <class T>
Bytes value(T v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}
Bytes i16(std::int16_t v) { return value(v); }
Bytes i32(std::int32_t v) { return value(v); }
Bytes f32(float v) { return value(v); }
Bytes f64(double v) { return value(v); }
Bytes compound(const std::vector<Bytes>& parts) {
    Bytes b{0};
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    b[0] = static_cast<unsigned char>(b.size() - 1);
    return b;
}
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr NdxSegment seg(unsigned char type, bool descending = false) {
    return NdxSegment{type, {}, static_cast<unsigned char>(descending ? 1 : 0), {}};
}
constexpr NdxSegment kEnd = seg(NDX_SEGMENT_END);

// Index 4: counted ascending, int32 descending. Index 5: text descending, six
// bytes ascending. Index 6: folded text descending, double ascending.
const NdxSegment kCountedInt[] = {seg(NDX_KEY_COUNTED), seg(NDX_KEY_INT32, true), kEnd};
const NdxSegment kTextBytes[] = {seg(NDX_KEY_STRING, true), seg(NDX_KEY_BYTES6), kEnd};
const NdxSegment kFoldedDouble[] = {seg(NDX_KEY_STRING_NOCASE, true), seg(NDX_KEY_DOUBLE), kEnd};

class KeysTest : public ::testing::Test {
protected:
    KeysTest() {
        std::memset(&file_, 0, sizeof file_);
        for (unsigned i = 0; i < 22; ++i) file_.key_types[i] = static_cast<unsigned char>(i);
        set_list(4, kCountedInt);
        set_list(5, kTextBytes);
        set_list(6, kFoldedDouble);
    }
    void set_list(int index, const NdxSegment* list) {
        file_.key_types[index] = NDX_KEY_COMPOUND;
        file_.segments[index] = list;
    }
    // Keys are passed with their exact sizes as limits, so the sanitizer sees
    // any read beyond them.
    int cmp(int index, unsigned type, const Bytes& a, const Bytes& b) {
        return sign(compare_keys(&file_, index, type, a.data(), a.size(), b.data(), b.size()));
    }
    NdxFile file_;
};

// ---- Order of the simple types ------------------------------------------------

TEST_F(KeysTest, SimpleTypesOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        unsigned type;
        Bytes a, b;
        int want;              // sign of a against b
        bool one_way = false;  // b against a is not simply the reverse
    };
    const Case cases[] = {
        {0, text("ABC"), text("ABD"), -1},
        {0, text("AB"), text("ABC"), -1},
        {0, text("\xE9"), text("A"), 1},  // unsigned bytes
        {0, text("abc"), text("abc"), 0},
        {0, text(""), text("a"), -1},
        {1, text("abc"), text("ABC"), 0},
        {1, text("_"), text("A"), -1},          // A counts as a (0x61)
        {1, text("["), text("Z"), -1},          // likewise Z as z
        {1, text("\xC4"), text("\xE4"), -1},    // not folded above 0x7F
        {1, text("Zebra"), text("apple"), 1},
        {1, text("ab"), text("AbC"), -1},
        {2, counted("abc"), counted("abcd"), -1},
        {2, counted("abc"), counted("ab"), 1},
        {2, counted(""), counted(""), 0},
        {2, counted(std::string("a\0", 2)), counted("a"), 1},
        {2, counted("\xFF"), counted("\x01"), 1},
        {16, counted("b"), counted("abc"), 1},
        {20, counted("xy"), counted("xy"), 0},
        {3, i16(5), i16(7), -1},
        {3, i16(-1), i16(0), -1},
        {3, i16(30000), i16(-30000), -1},  // wrapping difference
        {3, i16(32767), i16(-1), -1, true},  // difference 0x8000 is negative both ways
        {4, i16(9), i16(9), 0},
        {10, i16(-2), i16(-3), 1},
        {0xE3, i16(5), i16(7), -1},  // only the low five bits select the type
        {5, i32(1), i32(2), -1},
        {5, i32(2000000000), i32(-2000000000), -1},
        {5, i32(INT32_MIN), i32(1), 1},  // wraps to INT32_MAX
        {5, i32(INT32_MAX), i32(-1), -1, true},
        {5, i32(-7), i32(-7), 0},
        {6, f32(1.5f), f32(2.0f), -1},
        {6, f32(0.0f), f32(-0.0f), 0},
        {6, f32(std::numeric_limits<float>::max()), f32(-std::numeric_limits<float>::max()), 1},
        {6, f32(nan), f32(1.0f), -1, true},  // not a number: before both ways
        {7, f64(1.5), f64(2.0), -1},
        {7, f64(-0.0), f64(0.0), 0},
        {7, f64(std::numeric_limits<double>::denorm_min()), f64(0.0), 1},
        {9, Bytes{0, 0, 0, 0, 0, 1}, Bytes{0, 0, 0, 0, 0, 2}, -1},
        {9, Bytes{0xFF, 0, 0, 0, 0, 0}, Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1},
        {9, Bytes(6, 7), Bytes(6, 7), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " case " << (&c - cases));
        EXPECT_EQ(cmp(1, c.type, c.a, c.b), c.want);
        if (!c.one_way) {
            EXPECT_EQ(cmp(1, c.type, c.b, c.a), -c.want);
        }
    }
    EXPECT_EQ(file_.last_status, 0);  // no bad type was reported
}

TEST_F(KeysTest, SixteenBitResultIsTheDifference) {
    const Bytes a = i16(100), b = i16(-27);
    EXPECT_EQ(compare_keys(&file_, 1, 3, a.data(), 2, b.data(), 2), 127);
}

// ---- Compound keys -------------------------------------------------------------

TEST_F(KeysTest, CompoundOrder) {
    const Bytes abc7 = compound({counted("abc"), i32(7)});
    const Bytes abc9 = compound({counted("abc"), i32(9)});
    const Bytes only_abc = compound({counted("abc")});
    struct Case {
        Bytes a, b;
        int want;
    };
    const Case cases[] = {
        {abc9, abc7, -1},  // descending second segment: 9 first
        {only_abc, abc7, 0},
        {only_abc, abc9, 0},
        {compound({counted("abd"), i32(100)}), abc7, 1},
        {compound({counted("ab"), i32(1)}), abc7, -1},
        {compound({}), abc7, 0},  // no bytes at all: equal to anything
        {compound({}), compound({}), 0},
        // bytes behind the last segment of the list do not count
        {compound({counted("abc"), i32(7), raw("x")}), compound({counted("abc"), i32(7), raw("y")}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(cmp(4, NDX_KEY_COMPOUND, c.a, c.b), c.want);
        EXPECT_EQ(cmp(4, NDX_KEY_COMPOUND, c.b, c.a), -c.want);
    }
    // No segment list installed: everything is equal.
    EXPECT_EQ(cmp(7, NDX_KEY_COMPOUND, abc7, compound({counted("zzz"), i32(1)})), 0);
}

TEST_F(KeysTest, CompoundSegmentsOfDisallowedCodesEndTheComparison) {
    const NdxSegment nested[] = {seg(2), seg(NDX_KEY_COMPOUND), kEnd};
    const NdxSegment bad[] = {seg(2), seg(12), seg(2), kEnd};
    set_list(7, nested);
    set_list(8, bad);
    const Bytes a = compound({counted("x"), counted("a"), counted("a")});
    const Bytes b = compound({counted("x"), counted("b"), counted("b")});
    EXPECT_EQ(cmp(7, NDX_KEY_COMPOUND, a, b), 0);
    EXPECT_EQ(file_.last_status, 0);
    EXPECT_EQ(cmp(8, NDX_KEY_COMPOUND, a, b), 0);
    EXPECT_EQ(file_.op_index, 8);
    EXPECT_EQ(file_.last_status, -1);
    EXPECT_EQ(file_.deferred_status, 1);
}

// ---- Bounded reads -------------------------------------------------------------

TEST_F(KeysTest, UnterminatedKeysEndAtTheirLimit) {
    const Bytes abc = raw("abc");  // no zero byte
    EXPECT_EQ(key_length(0, abc.data(), abc.size()), -1);
    EXPECT_EQ(cmp(1, 0, abc, text("abc")), 0);
    EXPECT_EQ(cmp(1, 0, abc, text("abd")), -1);
    EXPECT_EQ(cmp(1, 0, abc, text("ab")), 1);
    EXPECT_EQ(cmp(1, 0, abc, abc), 0);
    EXPECT_EQ(cmp(1, 1, abc, text("ABCD")), -1);

    const Bytes cut{5, 'a', 'b'};  // counted key claiming 5 bytes, 2 present
    EXPECT_EQ(key_length(2, cut.data(), cut.size()), -1);
    EXPECT_EQ(cmp(1, 2, cut, counted("ab")), 0);
    EXPECT_EQ(cmp(1, 2, cut, counted("abc")), -1);

    const Bytes half = raw("\x07");  // a 32-bit value cut to one byte
    EXPECT_EQ(key_length(5, half.data(), half.size()), -1);
    (void)cmp(1, 5, half, i32(7));
    (void)cmp(1, 7, half, f64(1.0));
}

// Texts compare byte by byte up to the first difference or a common zero
// byte; a byte behind a limit counts as zero. Random texts of 0..40 bytes over
// a small alphabet (so that long common prefixes and zeros at every place of
// an eight-byte word occur), with and without their terminator, against that
// rule written out.
TEST_F(KeysTest, TextOrderMatchesTheByteRule) {
    auto rule = [](const Bytes& a, const Bytes& b, bool folded) {
        for (std::size_t i = 0;; ++i) {
            unsigned ca = i < a.size() ? a[i] : 0, cb = i < b.size() ? b[i] : 0;
            if (folded) {
                ca = std::toupper(static_cast<int>(ca)) == static_cast<int>(ca) ? ca : ca - 32;
                cb = std::toupper(static_cast<int>(cb)) == static_cast<int>(cb) ? cb : cb - 32;
            }
            if (ca != cb) return ca < cb ? -1 : 1;
            if (ca == 0) return 0;
        }
    };
    std::mt19937 rng(11);
    const char alphabet[] = {'a', 'b', 'A', 'B', '\0', '\xE9'};
    for (int round = 0; round < 20000; ++round) {
        Bytes a(rng() % 41), b;
        for (auto& c : a) c = static_cast<unsigned char>(alphabet[rng() % 4]);
        b = a;
        if (rng() % 4 != 0) b.resize(rng() % 41, 'a');
        // Change or zero a byte of either somewhere.
        for (Bytes* k : {&a, &b}) {
            if (!k->empty() && rng() % 2 == 0)
                (*k)[rng() % k->size()] = static_cast<unsigned char>(alphabet[rng() % 6]);
        }
        const bool folded = rng() % 3 == 0;
        if (folded) {  // the fold of the rule above covers letters only
            for (Bytes* k : {&a, &b})
                for (auto& c : *k) if (c == 0xE9) c = 'b';
        }
        ASSERT_EQ(cmp(1, folded ? 1 : 0, a, b), rule(a, b, folded)) << "round " << round;
    }
}

// A text's zero byte found at every place, behind bytes of every high bit,
// inside its limit and behind it.
TEST_F(KeysTest, TextLengthIsFoundAtEveryPlace) {
    const unsigned char fill[] = {0x80, 0x01, 0xFF, 'a', 0x7F};
    for (std::size_t zero = 0; zero < 40; ++zero) {
        for (std::size_t limit : {zero, zero + 1, std::size_t{16}, std::size_t{17}, std::size_t{48}}) {
            unsigned char key[48];
            for (std::size_t i = 0; i < sizeof key; ++i) key[i] = fill[(i + zero) % 5];
            key[zero] = 0;
            const int expected = zero < limit ? static_cast<int>(zero) + 1 : -1;
            for (unsigned type : {0u, 1u})
                ASSERT_EQ(ndx::key_length(type, key, limit), expected) << "zero at " << zero << ", limit " << limit;
        }
        // A caller's key is read up to its zero byte and no further, whatever
        // its buffer's size (the sanitizer build sees a read behind it).
        std::vector<unsigned char> own(zero + 1, 'k');
        own[zero] = 0;
        ASSERT_EQ(ndx::key_length(0, own.data(), ndx::kUnbounded), static_cast<int>(zero) + 1);
    }
}

// A sought text measured once (its zero byte last) against stored keys that
// share its start, end before it, run on behind it or hold high bytes: the two
// fast forms give the order of compare_keys.
TEST_F(KeysTest, MeasuredTextOrderIsTheTextOrder) {
    std::mt19937 rng(5);
    const unsigned char alphabet[] = {'a', 'b', 'A', 0xE9, 0x7F, 0x80, 0};
    for (int round = 0; round < 20000; ++round) {
        Bytes b(rng() % 16);
        for (auto& c : b) c = alphabet[rng() % 6];  // no zero inside the sought text
        b.push_back(0);
        Bytes a(b.begin(), b.end() - 1);
        a.resize(rng() % (a.size() + 1));  // a start shared with b
        while (a.size() < 16 + rng() % 24) a.push_back(alphabet[rng() % 7]);
        if (rng() % 3 == 0) a[rng() % a.size()] = alphabet[rng() % 7];
        unsigned char padded[16] = {};
        std::memcpy(padded, b.data(), b.size());
        const int expected = cmp(1, 0, a, b);
        ASSERT_EQ(ndx::compare_measured_text(a.data(), b.data(), b.size()), expected) << "round " << round;
        ASSERT_EQ(ndx::compare_short_measured_text(a.data(), padded, b.size()), expected) << "round " << round;
    }
}

TEST_F(KeysTest, CompoundSegmentsNeverReadPastTheLengthByte) {
    const NdxSegment text_counted[] = {seg(0), seg(2), kEnd};
    const NdxSegment text_int[] = {seg(0), seg(5), kEnd};
    set_list(7, text_counted);
    set_list(8, text_int);

    // The counted segment claims three bytes where one remains: "x" so far.
    const Bytes cut{6, 'a', 'b', 'c', 0, 3, 'x'};
    EXPECT_EQ(cmp(7, 8, cut, compound({text("abc"), counted("x")})), 0);
    EXPECT_EQ(cmp(7, 8, cut, compound({text("abc"), counted("xyz")})), -1);
    EXPECT_EQ(cmp(7, 8, cut, compound({text("abc"), counted("w")})), 1);

    // The text segment has no zero byte before the key ends.
    const Bytes open_text{3, 'a', 'b', 'c'};
    EXPECT_EQ(cmp(8, 8, open_text, compound({text("abc"), i32(7)})), 0);
    EXPECT_EQ(cmp(8, 8, open_text, compound({text("abd"), i32(7)})), -1);

    // The int32 segment has two of its four bytes; the length byte claims more
    // than the buffer holds; the key is empty.
    const Bytes short_int = cat(Bytes{6}, cat(text("abc"), Bytes{7, 0}));
    const Bytes overlong{200, 'a', 'b', 0};
    const Bytes empty{0};
    const Bytes full = compound({text("abc"), i32(7)});
    for (const Bytes* k : {&short_int, &overlong, &empty}) {
        (void)compare_keys(&file_, 8, 8, k->data(), kUnbounded, full.data(), kUnbounded);
        (void)compare_keys(&file_, 8, 8, full.data(), kUnbounded, k->data(), kUnbounded);
    }
    EXPECT_EQ(cmp(8, 8, overlong, full), -1);  // "ab" before "abc"
    EXPECT_EQ(cmp(8, 8, empty, full), 0);
}

// ---- Lengths -------------------------------------------------------------------

TEST_F(KeysTest, Lengths) {
    struct Case {
        unsigned type;
        Bytes key;
        std::size_t limit;
        int want;
    };
    const Case cases[] = {
        {0, text("abc"), kUnbounded, 4},
        {1, text(""), 1, 1},
        {0, raw("abc"), 3, -1},
        {0, text("a"), 0, -1},
        {2, counted("abc"), 4, 4},
        {2, counted("abc"), 3, -1},
        {18, counted(""), 1, 1},
        {2, counted("a"), 0, -1},
        {8, compound({counted("ab")}), 4, 4},
        {3, i16(1), 2, 2},
        {0x23, i16(1), 2, 2},
        {4, i16(1), 1, -1},
        {5, i32(1), 4, 4},
        {6, f32(1), 4, 4},
        {7, f64(1), 8, 8},
        {7, f64(1), 7, -1},
        {9, Bytes(6), 6, 6},
        {10, i16(1), 2, 2},
        {12, Bytes{1}, 1, 0},
        {25, Bytes{}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(key_length(c.type, c.key.data(), c.limit), c.want);
    }
    EXPECT_EQ(key_length(0, nullptr), 0);
    file_.key_types[3] = 5;
    const Bytes v = i32(1);
    EXPECT_EQ(index_key_length(&file_, 3, v.data()), 4);
    EXPECT_EQ(index_key_length(&file_, 22, v.data()), 0);
}

// ---- Types that are not key types ---------------------------------------------

TEST_F(KeysTest, CodesThatAreNoKeyType) {
    for (unsigned type : {11u, 12u, 13u, 14u, 15u, 21u, 25u, 30u, 31u, 0x2Bu}) {
        SCOPED_TRACE(type);
        const int index = 9;
        file_.key_types[index] = static_cast<unsigned char>(type);
        file_.op_index = 0;
        file_.last_status = 0;
        file_.deferred_status = 0;
        const Bytes a = text("a"), b = text("b");
        EXPECT_EQ(key_length(type, a.data()), 0);
        EXPECT_EQ(compare_keys(&file_, index, type, a.data(), a.size(), b.data(), b.size()), 0);
        EXPECT_EQ(file_.op_index, index);
        EXPECT_EQ(file_.last_status, -1);
        EXPECT_EQ(file_.deferred_status, 1);

        Bytes dst{9, 9};
        EXPECT_EQ(copy_key(&file_, index, dst.data(), dst.size(), a.data()), 0);
        EXPECT_EQ(copy_key(&file_, index, dst.data(), dst.size(), nullptr), 0);
        EXPECT_EQ(empty_key(&file_, index, dst.data(), dst.size()), 0);
        EXPECT_EQ(dst, (Bytes{9, 9}));
        Bytes k = a;
        EXPECT_TRUE(key_successor(&file_, index, type, k.data(), k.size()));
        EXPECT_EQ(k, a);
    }
}

// ---- Copies and empty keys -------------------------------------------------------

TEST_F(KeysTest, CopyOfNoSourceIsTheEmptyKey) {
    struct Case {
        unsigned type;
        std::size_t length;
    };
    const Case cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 4}, {6, 4},
                          {7, 8}, {8, 1}, {9, 6}, {10, 2}, {16, 1}, {20, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        file_.key_types[1] = static_cast<unsigned char>(c.type);
        Bytes dst(10, 0xAA);
        EXPECT_EQ(copy_key(&file_, 1, dst.data(), dst.size(), nullptr), static_cast<int>(c.length));
        Bytes want(10, 0xAA);
        std::fill_n(want.begin(), c.length, 0);
        EXPECT_EQ(dst, want);
        Bytes small(c.length - 1, 0xAA);
        EXPECT_EQ(empty_key(&file_, 1, small.data(), small.size()), -1);
        EXPECT_EQ(small, Bytes(c.length - 1, 0xAA));
    }
}

TEST_F(KeysTest, CopyKeepsToTheCapacity) {
    file_.key_types[1] = NDX_KEY_STRING;
    const Bytes src = text("abcdef");
    Bytes dst(src.size(), 0xAA);
    EXPECT_EQ(copy_key(&file_, 1, dst.data(), dst.size(), src.data()), 7);
    EXPECT_EQ(dst, src);

    Bytes small(4, 0xAA);  // too small: the empty key instead
    EXPECT_EQ(copy_key(&file_, 1, small.data(), small.size(), src.data()), -1);
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(small[1], 0xAA);
    EXPECT_EQ(copy_key(&file_, 1, small.data(), 0, src.data()), -1);

    const Bytes open = raw("abcdef");  // unterminated within its limit
    EXPECT_EQ(copy_key(&file_, 1, dst.data(), dst.size(), open.data(), open.size()), -1);

    file_.key_types[1] = NDX_KEY_INT32;
    const Bytes v = i32(-5);
    Bytes out(4);
    EXPECT_EQ(copy_key(&file_, 1, out.data(), out.size(), v.data(), v.size()), 4);
    EXPECT_EQ(out, v);
    Bytes three(3, 0xAA);
    EXPECT_EQ(copy_key(&file_, 1, three.data(), three.size(), v.data()), -1);
    EXPECT_EQ(three, Bytes(3, 0xAA));
}

// ---- Next key values ---------------------------------------------------------------

TEST_F(KeysTest, SuccessorOfSimpleTypes) {
    const float fmax = std::numeric_limits<float>::max();
    const float finf = std::numeric_limits<float>::infinity();
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        unsigned type;
        Bytes key, want;
    };
    const Case cases[] = {
        {0, text("abc"), text("abc\x01")},
        {0, text(""), text("\x01")},
        {1, text("ABC"), text("ABC\x01")},
        {2, counted("abc"), counted(std::string("abc\0", 4))},
        {17, counted(""), counted(std::string(1, '\0'))},
        {3, i16(5), i16(6)},
        {3, i16(-1), i16(0)},
        {4, i16(32767), i16(32767)},  // stays at the maximum
        {10, i16(-32768), i16(-32767)},
        {5, i32(-1), i32(0)},
        {5, i32(INT32_MAX), i32(INT32_MAX)},
        {6, f32(16777216.0f), f32(16777218.0f)},  // adding 1.0 would not move it
        {6, f32(1.0f), f32(std::nextafter(1.0f, 2.0f))},
        {6, f32(-0.0f), f32(std::numeric_limits<float>::denorm_min())},
        {6, f32(-finf), f32(-fmax)},
        {6, f32(finf), f32(finf)},
        {6, f32(fnan), f32(fnan)},
        {7, f64(9007199254740992.0), f64(9007199254740994.0)},
        {7, f64(0.0), f64(std::numeric_limits<double>::denorm_min())},
        {9, Bytes{0, 0, 0, 0, 0, 0xFF}, Bytes{0, 0, 0, 0, 1, 0}},
        {9, Bytes{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes{1, 0, 0, 0, 0, 0}},
        {9, Bytes(6, 0xFF), Bytes(6, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " case " << (&c - cases));
        Bytes k = c.key;
        k.resize(c.want.size());  // exactly the room the next value needs
        EXPECT_TRUE(key_successor(&file_, 1, c.type, k.data(), k.size()));
        EXPECT_EQ(k, c.want);
        if (c.want != c.key && c.want != Bytes(6, 0)) {
            EXPECT_EQ(cmp(1, c.type, c.key, k), -1);
        }
    }
}

TEST_F(KeysTest, SuccessorWithoutRoomLeavesTheKey) {
    struct Case {
        unsigned type;
        Bytes key;
        std::size_t spare;  // room behind the key
    };
    const Case cases[] = {
        {0, text("abc"), 0},
        {2, counted("abc"), 0},
        {2, counted(std::string(255, 'x')), 10},  // the length byte is full
        {0, raw("abc"), 0},                       // unterminated within its capacity
        {5, Bytes{1, 2, 3}, 0},
        {8, compound({counted("ab")}), 0},
        {8, Bytes{9, 2, 'a', 'b'}, 0},  // the length byte runs past the capacity
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        Bytes k = c.key;
        k.resize(k.size() + c.spare, 0xEE);
        EXPECT_FALSE(key_successor(&file_, 4, c.type, k.data(), k.size()));
        EXPECT_EQ(k, cat(c.key, Bytes(c.spare, 0xEE)));
    }
    Bytes k = compound({counted("ab")});
    k.resize(256);
    EXPECT_FALSE(key_successor(&file_, 7, NDX_KEY_COMPOUND, k.data(), k.size()));  // no list
}

TEST_F(KeysTest, SuccessorOfCompoundKeys) {
    const std::string fill(240 - 3, '\xFF');  // "abb" then 0xFF up to a 242-byte key
    struct Case {
        int index;
        Bytes key, want;
    };
    const Case cases[] = {
        // descending int32: the previous value, same length
        {4, compound({counted("abc"), i32(7)}), compound({counted("abc"), i32(6)})},
        {4, compound({counted("abc"), i32(INT32_MIN)}), compound({counted("abc"), i32(INT32_MAX)})},
        // the last segment present grows
        {4, compound({counted("abc")}), compound({counted(std::string("abc\0", 4))})},
        // six bytes at their end: dropped, the descending text before them steps back
        {5, compound({text("abc"), Bytes(6, 0xFF)}), compound({text("abb" + fill)})},
        {5, compound({text("ab\x01"), Bytes(6, 0xFF)}), compound({text("ab")})},
        {5, compound({text("abc"), Bytes(6, 0)}), compound({text("abc"), Bytes{0, 0, 0, 0, 0, 1}})},
        // the empty text is the last of a descending segment: nothing comes after
        {5, compound({text(""), Bytes(6, 0xFF)}), compound({text(""), Bytes(6, 0xFF)})},
        {5, compound({}), compound({})},
        // folded: the byte before 'a' and 'A' is '`', before '[' it is '@'
        {6, compound({text("xA")}), compound({text("x`" + std::string(240 - 2, '\xFF'))})},
        {6, compound({text("["), f64(1.0)}), compound({text("["), f64(std::nextafter(1.0, 2.0))})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        Bytes k = c.key;
        k.resize(256);
        EXPECT_TRUE(key_successor(&file_, c.index, NDX_KEY_COMPOUND, k.data(), k.size()));
        k.resize(static_cast<std::size_t>(k[0]) + 1);
        EXPECT_EQ(k, c.want);
    }
    const NdxSegment last_folded[] = {seg(NDX_KEY_STRING_NOCASE, true), kEnd};
    set_list(7, last_folded);
    Bytes k = compound({text("[")});
    k.resize(256);
    ASSERT_TRUE(key_successor(&file_, 7, NDX_KEY_COMPOUND, k.data(), k.size()));
    EXPECT_EQ(k[1], '@');
}

// The defining property: the next value S of K comes after every key equal to K
// or before it, and no key comes after K but before S.
TEST_F(KeysTest, CompoundSuccessorLiesRightBehindTheKey) {
    struct Set {
        int index;
        std::vector<Bytes> first, second;
    };
    const Set sets[] = {
        {4,
         {counted(""), counted("ab"), counted("abc"), counted(std::string("abc\0", 4)),
          counted("abc\xFF"), counted("abd"), counted("\xFF")},
         {i32(-3), i32(0), i32(6), i32(7), i32(100)}},
        {5,
         {text(""), text("ab"), text("ab\x01"), text("abb"), text("abb\xFF\xFF"), text("abc"),
          text("abca"), text("abd"), text("b")},
         {Bytes(6, 0), Bytes{0, 0, 0, 0, 0, 0xFF}, Bytes{0, 0, 0, 0, 1, 0}, Bytes(6, 0xFF)}},
        {6,
         {text(""), text("@"), text("["), text("`"), text("a"), text("A"), text("ab"), text("b"),
          text("Z"), text("z"), text("\x01"), text("\xE4")},
         {f64(-1.0), f64(-0.0), f64(0.0), f64(std::numeric_limits<double>::denorm_min()),
          f64(1.0), f64(1e300)}},
    };
    for (const Set& s : sets) {
        std::vector<Bytes> full;  // keys as entries hold them
        for (const Bytes& a : s.first)
            for (const Bytes& b : s.second) full.push_back(compound({a, b}));
        std::vector<Bytes> keys = full;  // keys to step from: prefixes too
        for (const Bytes& a : s.first) keys.push_back(compound({a}));

        for (const Bytes& key : keys) {
            Bytes next = key;
            next.resize(256);
            ASSERT_TRUE(key_successor(&file_, s.index, NDX_KEY_COMPOUND, next.data(), next.size()));
            next.resize(static_cast<std::size_t>(next[0]) + 1);
            const bool last = next == key;
            for (const Bytes& x : full) {
                SCOPED_TRACE(testing::Message() << "index " << s.index << " key " << (&key - &keys[0])
                                                << " probe " << (&x - &full[0]));
                if (last) {
                    EXPECT_LE(cmp(s.index, 8, x, key), 0);  // nothing after the last key
                } else if (cmp(s.index, 8, x, key) <= 0) {
                    EXPECT_EQ(cmp(s.index, 8, x, next), -1);
                } else {
                    EXPECT_GE(cmp(s.index, 8, x, next), 0);
                }
            }
        }
    }
}

// ---- Segment lists -------------------------------------------------------------------

TEST(CheckSegments, Lists) {
    auto list = [](std::size_t n, unsigned char type) {
        std::vector<NdxSegment> v(n, seg(type));
        v.push_back(kEnd);
        return v;
    };
    std::vector<NdxSegment> mixed = list(3, NDX_KEY_COUNTED);
    mixed[1] = seg(NDX_KEY_INT32, true);
    struct Case {
        std::vector<NdxSegment> segments;
        int loose, strict;
    };
    const Case cases[] = {
        {list(243, NDX_KEY_STRING), 0, 0},
        {list(244, NDX_KEY_STRING), -37, -37},
        {list(0, 0), -37, -37},
        {list(1, 21), -37, -37},
        {list(1, 0x42), -37, -37},  // codes above 20, whatever their low bits
        {list(1, 20), 0, 0},
        {list(2, NDX_KEY_COMPOUND), 0, -37},
        {list(1, 12), 0, -37},
        {list(1, 11), 0, -37},
        {list(1, 15), 0, -37},
        {mixed, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(check_segments(c.segments.data(), false), c.loose);
        EXPECT_EQ(check_segments(c.segments.data(), true), c.strict);
    }
}

}  // namespace
}  // namespace ndx
