#include "lister.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quintaro {
namespace {

constexpr int kIndex = 3;     // the index of the conference keys
constexpr int kCodeLen = 4;   // bytes of a conference code
// No stored key, terminator included, is longer than 249 bytes, so a code
// followed by 0xFF bytes up to this many characters sorts after every key
// that begins with the code and before every key with a greater code.
constexpr int kBeyondLen = 250;

// A conference code: the first bytes of a key, up to four, ending early at
// the key's zero byte.
struct Code {
    unsigned char bytes[kCodeLen + 1] = {};  // zero-terminated
    int len = 0;
};

// Reads at most four bytes of `key` and stops at a zero byte.
Code code_of(const unsigned char* key) {
    Code c;
    while (c.len < kCodeLen && key[c.len] != 0) {
        c.bytes[c.len] = key[c.len];
        ++c.len;
    }
    return c;
}

// Unsigned byte order; a shorter code that is a prefix of the other is smaller.
bool comes_before(const Code& a, const Code& b) {
    int r = std::memcmp(a.bytes, b.bytes, static_cast<size_t>(std::min(a.len, b.len)));
    return r != 0 ? r < 0 : a.len < b.len;
}

// True when `key` is exactly the (short) code `c`.
bool key_is(const unsigned char* key, const Code& c) {
    return std::memcmp(key, c.bytes, static_cast<size_t>(c.len)) == 0 && key[c.len] == 0;
}

// A search or step that stands on an entry.
bool on_entry(int16_t status) { return status >= 0 && status <= 2; }

// Positions index 3 on the first entry whose code comes after `c`, the code of
// the entry the index stands on. The result is that of the engine call that
// positioned it: 0, 1 or 2 on an entry, negative when there is none.
int16_t seek_past(NdxFile& file, const Code& c) {
    unsigned char key[kBeyondLen + 1];
    if (c.len == kCodeLen) {
        std::memcpy(key, c.bytes, kCodeLen);
        std::memset(key + kCodeLen, 0xFF, kBeyondLen - kCodeLen);
        key[kBeyondLen] = 0;
        return ndx_find(&file, kIndex, key, 0, nullptr, 0);
    }

    // A code shorter than four bytes is the whole key K; the smallest greater
    // key is K followed by 0x01.
    std::memcpy(key, c.bytes, static_cast<size_t>(c.len));
    key[c.len] = 0x01;
    key[c.len + 1] = 0;
    int16_t found = ndx_find(&file, kIndex, key, 0, nullptr, 0);
    if (found < NDX_NOT_FOUND) return found;

    // Entries of that key with a negative locator sort before locator 0 and
    // were passed over: the entry just before the landing place is either one
    // of them or an entry of K itself.
    int16_t back = ndx_prev(&file, kIndex, nullptr, 0);
    if (back != NDX_OK) return back;
    if (!key_is(file.current_key, c)) return NDX_OK;
    if (found == NDX_NOT_FOUND) return found;
    return ndx_next(&file, kIndex, nullptr, 0);
}

}  // namespace

void list_codes(NdxFile& file, std::FILE* out, std::FILE* screen) {
    Code last;
    bool listed_any = false;
    int16_t status = ndx_first(&file, kIndex, nullptr, 0);
    while (on_entry(status)) {
        Code c = code_of(file.current_key);
        // In a sound file every step lands on a greater code; anything else
        // (a damaged file) ends the walk rather than repeating codes.
        if (listed_any && !comes_before(last, c)) break;
        const char* text = reinterpret_cast<const char*>(c.bytes);
        std::fprintf(out, "%-4.4s\r\n", text);
        std::fprintf(screen, "%-4.4s\r", text);
        std::fflush(screen);
        last = c;
        listed_any = true;
        status = seek_past(file, c);
    }
}

int run(int argc, char** argv) {
    if (argc < 3) {
        std::printf("Command Line: QUINTARO <path to VELMORAN.NDX> <output file>");
        return 1;
    }
    NdxFile file{};
    if (ndx_open(&file, argv[1], 'S', 2, nullptr) != NDX_OK) {
        std::printf("Error opening %s", argv[1]);
        return 1;
    }
    ndx_set_write_mode(&file, NDX_WRITE_LAZY);
    // Binary, so that each line ends in exactly CR LF, the line end the other
    // programs of the package read.
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        ndx_close(&file);
        std::printf("Error opening %s", argv[2]);
        return 1;
    }
    list_codes(file, out, stdout);
    std::fclose(out);
    ndx_close(&file);
    return 0;
}

}  // namespace quintaro
