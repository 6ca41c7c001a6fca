#include "lister.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quintaro {
namespace {

constexpr int kIndex = 3;     // the index of the conference keys
constexpr int kCodeLen = 4;   // bytes of a conference code
constexpr int kCacheBlocks = 256;  // the node cache of the walk: 256 KiB
constexpr int kBatchCodes = 64;    // codes found under one hold of the update lock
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

constexpr const char* kUsage = "Command Line: QUINTARO <path to VELMORAN.NDX> <output file>";
constexpr const char* kHelp =
    "Lists every conference code (the first four bytes of a key of index 3) of the\n"
    "index file once, in ascending order, into the output file (one code and CR LF\n"
    "a line), echoing each code on the screen. Exit code 0, or 1 after a message.\n";
#ifndef NDX_PROJECT_VERSION
#error "the build gives the project's version"
#endif
constexpr const char* kVersion = NDX_PROJECT_VERSION;

// Whether a refused open was refused for want of write permission (or of a
// writable file system): the file can still be listed read-only.
bool may_not_write(int error) {
    return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY;
}

// The reason behind a failure, on standard error: what failed, the engine's
// status text (when status is not 0) and the system's error text (when the
// system refused).
void explain(const char* path, const char* what, int16_t status, int system_error) {
    std::fflush(stdout);
    std::fprintf(stderr, "quintaro: %s: %s", path, what);
    if (status != 0) std::fprintf(stderr, ": %s (%d)", ndx_status_text(status), status);
    if (system_error != 0) std::fprintf(stderr, ": %s", std::strerror(system_error));
    std::fprintf(stderr, "\n");
}

}  // namespace

int16_t list_codes(NdxFile& file, std::FILE* out, std::FILE* screen) {
    Code last;
    bool listed_any = false;
    // On a terminal each batch of codes shows as soon as it is found; anywhere
    // else the echo goes out in the stream's own buffers (the same bytes,
    // fewer writes).
    const bool live = isatty(fileno(screen)) == 1;
    int16_t status = NDX_OK;
    bool started = false;
    // The walk runs in batches of codes, each found under one hold of the
    // update lock (one lock pair instead of one per search). Codes are written
    // out between the holds: a slow reader of the output (a full pipe, a
    // paused terminal) then never keeps the file from other programs. Without
    // a hold the searches lock for themselves, with the same results.
    do {
        Code batch[kBatchCodes];
        int found = 0;
        const bool held = ndx_begin_hold(&file) == NDX_OK;
        if (!started) {
            status = ndx_first(&file, kIndex, nullptr, 0);
            started = true;
        }
        while (found < kBatchCodes && on_entry(status)) {
            Code c = code_of(file.current_key);
            // In a sound file every step lands on a greater code; anything
            // else (a damaged file) ends the walk rather than repeating codes.
            if (listed_any && !comes_before(last, c)) {
                status = NDX_NOT_FOUND;
                break;
            }
            batch[found++] = c;
            last = c;
            listed_any = true;
            status = seek_past(file, c);
        }
        if (held) {
            const int16_t released = ndx_end_hold(&file);
            if (released != NDX_OK && (on_entry(status) || status == NDX_NOT_FOUND)) status = released;
        }
        for (int i = 0; i < found; ++i) {
            const char* text = reinterpret_cast<const char*>(batch[i].bytes);
            std::fprintf(out, "%-4.4s\r\n", text);
            std::fprintf(screen, "%-4.4s\r", text);
        }
        if (live) std::fflush(screen);
    } while (on_entry(status));
    return status;
}

int run(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("%s\n%s", kUsage, kHelp);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("quintaro %s\n", kVersion);
        return 0;
    }
    if (argc < 3) {
        std::printf("%s", kUsage);
        return 1;
    }
    const char* index_path = argv[1];
    const char* output_path = argv[2];
    NdxFile file{};
    // The walk uses each leaf once and the branches above it for a run of
    // codes: a small cache holds all it reuses, and the memory of a large one
    // would only be touched once, a page fault for every four leaves.
    (void)ndx_set_cache_size(kCacheBlocks);
    int16_t s = ndx_open(&file, index_path, 'S', 2, nullptr);
    if (s == NDX_NOT_FOUND && may_not_write(ndx_system_error(&file)))
        s = ndx_open(&file, index_path, 'S', 1, nullptr);  // list it read-only
    if (s != NDX_OK) {
        std::printf("Error opening %s", index_path);
        explain(index_path, "cannot open the index file", s, ndx_system_error(&file));
        return 1;
    }
    if (file.access == 2) (void)ndx_set_write_mode(&file, NDX_WRITE_LAZY);

    // Opening the output empties it: it must not be the index file itself.
    struct stat index_st {}, output_st {};
    if (stat(index_path, &index_st) == 0 && stat(output_path, &output_st) == 0 &&
        index_st.st_dev == output_st.st_dev && index_st.st_ino == output_st.st_ino) {
        (void)ndx_close(&file);
        std::printf("Error opening %s", output_path);
        std::fflush(stdout);
        std::fprintf(stderr, "quintaro: %s: the output file is the index file itself\n", output_path);
        return 1;
    }
    // Binary, so that each line ends in exactly CR LF, the line end the other
    // programs of the package read.
    std::FILE* out = std::fopen(output_path, "wb");
    if (out == nullptr) {
        const int why = errno;
        (void)ndx_close(&file);
        std::printf("Error opening %s", output_path);
        explain(output_path, "cannot open the output file", 0, why);
        return 1;
    }
    const int16_t walk = list_codes(file, out, stdout);
    int result = 0;
    if (walk != NDX_NOT_FOUND) {
        explain(index_path, "the walk of index 3 ended on an error", walk, ndx_system_error(&file));
        result = 1;
    }
    errno = 0;
    const bool written = std::fflush(out) == 0 && std::ferror(out) == 0;
    int why = errno;
    const bool closed = std::fclose(out) == 0;
    if (why == 0 && !closed) why = errno;
    if (!written || !closed) {
        explain(output_path, "cannot write the output file", 0, why);
        result = 1;
    }
    const int16_t c = ndx_close(&file);
    if (c != NDX_OK) {
        explain(index_path, "cannot close the index file", c, ndx_system_error(&file));
        result = 1;
    }
    return result;
}

}  // namespace quintaro
