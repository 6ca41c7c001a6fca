// order.cc - the rules that keep the key order an order.
//
// Integer keys (types 3, 4 and 10: 16 bits; 5: 32 bits) compare by the
// wrapping difference: a comes after b when a - b, taken in the type's width,
// is positive as a signed number. That is a total order on a set of keys only
// while the set lies within an arc of the value circle no longer than half the
// range (H = 32767, or 2147483647 for 32 bits): the largest key minus the
// smallest, both by that order and taken in the type's width, at most H. Keys
// further apart compare the wrong way round, and a tree of them can neither be
// walked in order nor searched. Stored files rely on this order, so it stays;
// instead no add may break the rule.
//
// Within a set that keeps the rule, a new key k keeps it exactly when the arc
// from the set's first key lo to its last key hi, widened to take k in on the
// shorter side, is still no longer than H: k lies inside [lo, hi], or
// k - lo <= H (k becomes the new last), or hi - k <= H (the new first). The
// first and last entries of an index are all an add needs to look at.
//
// Reals that are not a number compare below and above everything, so no order
// holds them.
#include <cmath>
#include <cstring>

#include "key/keys.h"

namespace ndx {

namespace {

// Width mask of an integer type, 0 for every other type.
std::uint32_t mask_of(unsigned type) {
    switch (type & 0x1Fu) {
        case 3: case 4: case 10: return 0xFFFFu;
        case 5: return 0xFFFFFFFFu;
        default: return 0;
    }
}

}  // namespace

bool key_wraps(unsigned type) { return mask_of(type) != 0; }

std::uint32_t wrapping_value(unsigned type, const unsigned char* key) {
    if ((type & 0x1Fu) == 5) {
        std::uint32_t v;
        std::memcpy(&v, key, sizeof v);
        return v;
    }
    std::uint16_t v;
    std::memcpy(&v, key, sizeof v);
    return v;
}

bool span_admits(unsigned type, std::uint32_t lo, std::uint32_t hi, std::uint32_t k) {
    const std::uint32_t mask = mask_of(type);
    if (mask == 0) return true;
    const std::uint32_t half = mask >> 1;
    const std::uint32_t span = (hi - lo) & mask;
    if (span > half) return false;  // the index already breaks the rule
    const std::uint32_t from_lo = (k - lo) & mask;
    const std::uint32_t to_hi = (hi - k) & mask;
    return from_lo <= span || from_lo <= half || to_hi <= half;
}

bool key_is_nan(unsigned type, const unsigned char* key) {
    switch (type & 0x1Fu) {
        case 6: {
            float v;
            std::memcpy(&v, key, sizeof v);
            return std::isnan(v);
        }
        case 7: {
            double v;
            std::memcpy(&v, key, sizeof v);
            return std::isnan(v);
        }
        default: return false;
    }
}

}  // namespace ndx
