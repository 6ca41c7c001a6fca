// crc.cc - the journal's CRC-32 of long runs (a journaled block is 1,028
// bytes) by carry-less multiplication where the processor has it.
//
// The run is taken 64 bytes a step as four 16-byte lanes. Each lane is folded
// forward onto the lane 64 bytes further on: its two 64-bit halves are
// multiplied by x^544 and x^480 modulo the polynomial (bit-reflected, as the
// CRC is) and added to the data there, which leaves the CRC of the run as it
// was. The four lanes are then folded into one the same way (x^160, x^96),
// and the 16 bytes of that lane, followed by what is left of the run, give the
// CRC through the table form. Elsewhere, and for short runs, the table form
// does it all.
#include <cstddef>
#include <cstdint>

#include "journal/segment.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define NDX_CRC_FOLDS 1
#include <immintrin.h>
#endif

namespace ndx::seg {

namespace {

#if defined(NDX_CRC_FOLDS)

// x^e modulo the polynomial, bit-reflected and shifted left by one (the form
// a reflected carry-less product wants).
constexpr std::uint64_t fold_constant(int e) {
    constexpr std::uint64_t kPoly = 0x104C11DB7u;  // zlib's polynomial, not reflected
    std::uint64_t r = 1;
    for (int i = 0; i < e; ++i) {
        r <<= 1;
        if ((r >> 32) != 0) r ^= kPoly;
    }
    std::uint64_t reflected = 0;
    for (int i = 0; i < 32; ++i) reflected |= ((r >> i) & 1u) << (31 - i);
    return reflected << 1;
}
constexpr std::uint64_t kBy64Low = fold_constant(544), kBy64High = fold_constant(480);
constexpr std::uint64_t kBy16Low = fold_constant(160), kBy16High = fold_constant(96);

// The CRC register (before the final inversion) after `reg` took the first
// *used bytes of p (n of them, at least 64): a multiple of 16.
[[gnu::target("pclmul")]] std::uint32_t fold_run(std::uint32_t reg, const unsigned char* p, std::size_t n,
                                                     std::size_t* used) {
    const __m128i by64 = _mm_set_epi64x(static_cast<long long>(kBy64High), static_cast<long long>(kBy64Low));
    const __m128i by16 = _mm_set_epi64x(static_cast<long long>(kBy16High), static_cast<long long>(kBy16Low));
#define NDX_LOAD(q) _mm_loadu_si128(reinterpret_cast<const __m128i*>(q))
#define NDX_FOLD(x, k, next) \
    _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next)
    __m128i x0 = _mm_xor_si128(NDX_LOAD(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x1 = NDX_LOAD(p + 16);
    __m128i x2 = NDX_LOAD(p + 32);
    __m128i x3 = NDX_LOAD(p + 48);
    std::size_t at = 64;
    for (; n - at >= 64; at += 64) {
        x0 = NDX_FOLD(x0, by64, NDX_LOAD(p + at));
        x1 = NDX_FOLD(x1, by64, NDX_LOAD(p + at + 16));
        x2 = NDX_FOLD(x2, by64, NDX_LOAD(p + at + 32));
        x3 = NDX_FOLD(x3, by64, NDX_LOAD(p + at + 48));
    }
    x0 = NDX_FOLD(x0, by16, x1);
    x0 = NDX_FOLD(x0, by16, x2);
    x0 = NDX_FOLD(x0, by16, x3);
    for (; n - at >= 16; at += 16) x0 = NDX_FOLD(x0, by16, NDX_LOAD(p + at));
#undef NDX_FOLD
#undef NDX_LOAD
    unsigned char lane[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lane), x0);
    *used = at;
    return ~crc32_table(~0u, lane, sizeof lane);  // the register after the lane, from 0
}

// Asked once, at load; the processor's description is read first, since this
// may run before the library that keeps it has set it up.
const bool kFolds = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") != 0;
}();

#endif

}  // namespace

std::uint32_t crc32_long(std::uint32_t crc, const unsigned char* p, std::size_t n) {
#if defined(NDX_CRC_FOLDS)
    if (kFolds && n >= 64) {
        std::size_t used = 0;
        const std::uint32_t reg = fold_run(~crc, p, n, &used);
        return crc32_table(~reg, p + used, n - used);
    }
#endif
    return crc32_table(crc, p, n);
}

}  // namespace ndx::seg
