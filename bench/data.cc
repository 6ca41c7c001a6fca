// data.cc - the benchmark's records: 2,000 conference codes of four
// characters, each followed by an eight-digit number; ids in key order.
#include "store.h"

namespace bench {

constexpr long kCodes = 2000;

void make_key(long id, long records, char out[kKeyLen + 1]) {
    long per_code = records / kCodes;
    if (per_code < 1) per_code = 1;
    long code = id / per_code;
    if (code >= kCodes) code = kCodes - 1;
    long rest = id - code * per_code;
    // A letter and three digits of code, eight digits of rest (rest < 10^8).
    out[0] = static_cast<char>('A' + code / 1000);
    long c = code % 1000;
    for (int i = 3; i >= 1; --i, c /= 10) out[i] = static_cast<char>('0' + c % 10);
    for (int i = 11; i >= 4; --i, rest /= 10) out[i] = static_cast<char>('0' + rest % 10);
    out[kKeyLen] = 0;
}

void make_data(long id, unsigned char out[kDataLen]) {
    for (int i = 0; i < kDataLen; ++i) out[i] = static_cast<unsigned char>((id * 31 + i * 7) & 0xFF);
}

}  // namespace bench
