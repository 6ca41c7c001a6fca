// A fixed script of changes through the public interface: adds with splits
// and multi-fragment records, replacements and deletes, in write modes 0..4 on
// exclusive and shared handles, with closes and reopens between the parts.
// The file it leaves is compared byte for byte with the one an engine without
// the journal left (tests/fixtures/journal_bytes): the journal changes no byte
// of a successful change.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ndx.h"

namespace ndx::test {

// 0, or the step that failed.
inline int run_journal_script(const char* path) {
    NdxFile h;
    if (ndx_create(&h, path, 'E', 1, nullptr) != NDX_OK) return 1;
    if (ndx_close(&h) != NDX_OK) return 2;
    std::mt19937 rng(20261224);
    struct Part {
        char share;
        int mode;
    };
    const Part parts[] = {{'E', 0}, {'E', 3}, {'S', 1}, {'E', 4}, {'S', 4}, {'E', 1}, {'E', 2}, {'S', 0}};
    std::vector<unsigned char> data(4000);
    int step = 10;
    for (const Part& p : parts) {
        if (ndx_open(&h, path, p.share, 2, nullptr) != NDX_OK) return step;
        if (ndx_set_write_mode(&h, p.mode) != NDX_OK) return step + 1;
        for (int i = 0; i < 220; ++i) {
            char key[24];
            std::snprintf(key, sizeof key, "r%05u", static_cast<unsigned>(rng() % 500));
            const unsigned pick = rng() % 10;
            int len = pick < 8 ? static_cast<int>(rng() % 120) : static_cast<int>(rng() % 1600);
            for (int b = 0; b < len; ++b) data[static_cast<std::size_t>(b)] = static_cast<unsigned char>(rng());
            int r;
            if (pick < 6) {
                r = ndx_add(&h, 1, key, static_cast<int32_t>(rng() % 3), data.data(), len);
            } else if (pick < 8) {
                r = ndx_write(&h, 1, key, 0, data.data(), len);
            } else {
                r = ndx_delete(&h, 1, key, 0);
            }
            if (r != NDX_OK && r != NDX_NOT_FOUND) return step + 2;
            if (i % 97 == 0) {
                if (ndx_next_serial(&h) != NDX_OK) return step + 3;
                if (ndx_set_user_value(&h, static_cast<int32_t>(rng())) != NDX_OK) return step + 4;
            }
            if (i % 90 == 89 && ndx_flush(&h) != NDX_OK) return step + 5;
        }
        if (ndx_close(&h) != NDX_OK) return step + 6;
        step += 10;
    }
    return 0;
}

}  // namespace ndx::test
