// read_path.cc - a damaged file through open, every walk, searches, the scan,
// the lister's walk, the checker and close.
#include <cstdio>
#include <cstring>

#include "harness.h"
#include "lister/lister.h"
#include "support.h"
#include "tree/check.h"

namespace ndx_fuzz {
namespace {

// Segment list installed for compound indexes: text, then a descending 32-bit
// integer.
const NdxSegment kSegments[3] = {
    {NDX_KEY_STRING, {}, 0, {}}, {NDX_KEY_INT32, {}, 1, {}}, {NDX_SEGMENT_END, {}, 0, {}}};

// Definitions that confirm the key types the header names (offset 192 + i) for
// indexes 1..15, with the segment list above for every compound one.
void definitions_from(const std::uint8_t* data, std::size_t size, NdxIndexSpec (&defs)[16]) {
    int n = 0;
    for (int i = 1; i <= 15; ++i) {
        const std::size_t at = 192 + static_cast<std::size_t>(i);
        const unsigned char type = at < size ? data[at] : 0;
        if (type > 20) continue;
        defs[n++] = {static_cast<unsigned char>(i), type, type == NDX_KEY_COMPOUND ? kSegments : nullptr};
    }
    defs[n] = {0, 0, nullptr};
}

struct ScanCount {
    static std::int64_t calls;
    static std::int64_t bound;
    static int16_t count(NdxFile*, int16_t, void*, int16_t) { return ++calls <= bound ? 1 : 0; }
};
std::int64_t ScanCount::calls = 0;
std::int64_t ScanCount::bound = 0;

void scan(NdxFile& f, int index, std::int64_t bound, Problems& p) {
    unsigned char data[300];
    p.note("ndx_first", ndx_first(&f, index, nullptr, 0));
    ScanCount::calls = 0;
    ScanCount::bound = bound;
    int s = ndx_scan(&f, index, data, sizeof data, ScanCount::count);
    p.note("ndx_scan", s);
    if (ScanCount::calls > bound) p.add("scan of index " + std::to_string(index) + " never ends");
}

// Searches for records met on the walk (exactly, and just behind them), for
// the empty key and for a key behind every key.
void searches(NdxFile& f, int index, const Met* met, int n, Problems& p) {
    unsigned char data[300];
    unsigned char key[256];
    for (int i = 0; i < n; ++i) {
        std::memcpy(key, met[i].key, sizeof key);
        p.note("ndx_find", ndx_find(&f, index, key, met[i].locator, data, sizeof data));
        p.note("ndx_current", ndx_current(&f, index, data, sizeof data));
        p.note("ndx_test_current_lock", ndx_test_current_lock(&f, index));
        const auto behind = static_cast<std::int32_t>(static_cast<std::uint32_t>(met[i].locator) + 1u);
        p.note("ndx_find", ndx_find(&f, index, key, behind, data, sizeof data));
        p.note("ndx_prev", ndx_prev(&f, index, data, sizeof data));
    }
    std::memset(key, 0, sizeof key);
    p.note("ndx_find", ndx_find(&f, index, key, 0, data, sizeof data));
    std::memset(key, 0xFF, 250);
    key[250] = 0;
    p.note("ndx_find", ndx_find(&f, index, key, 0, data, sizeof data));
    p.note("ndx_next", ndx_next(&f, index, data, sizeof data));
    p.note("ndx_find", ndx_find(&f, index, key, 0, data, sizeof data));
    p.note("ndx_prev", ndx_prev(&f, index, data, sizeof data));
}

void header_values(NdxFile& f, Problems& p) {
    unsigned char area[128];
    p.note("ndx_read_user_area", ndx_read_user_area(&f, area, sizeof area));
    p.note("ndx_get_user_value", ndx_get_user_value(&f));
}

// Where the lister writes; opened once, before descriptors are counted.
std::FILE* lister_sink() {
    static std::FILE* sink = std::fopen("/dev/null", "wb");
    return sink;
}

void list(NdxFile& f) {
    if (lister_sink() != nullptr) quintaro::list_codes(f, lister_sink(), lister_sink());
}

// One open of the file and what runs on it.
struct Variant {
    char mode;
    int access;
    bool with_defs;
    bool full;  // every walk, search and scan; otherwise the ends and the lister
};
constexpr Variant kVariants[] = {
    {'S', 2, false, true},
    {'E', 2, true, true},
    {'S', 1, true, false},
    {'E', 1, false, false},
};

void run_variant(const Variant& v, const std::uint8_t* input, std::size_t size, const NdxIndexSpec* defs,
                 std::int64_t bound, Problems& p) {
    // Each open starts from the input itself (opens and closes write the header).
    if (!write_scratch(input, size, v.mode == 'E')) {
        p.add("cannot write the scratch file");
        return;
    }
    NdxFile f{};
    int s = ndx_open(&f, scratch_path(), v.mode, v.access, v.with_defs ? defs : nullptr);
    p.note("ndx_open", s);
    if (s != NDX_OK) {
        if (ndx_handle_state(&f) == 'O') p.add("a failed open left the handle open");
        return;
    }
    header_values(f, p);
    for (int index = 1; index <= NDX_MAX_INDEX; ++index) {
        if (v.full) {
            Met met[6];
            int kept = 0;
            (void)walk(f, index, true, bound, p, met, 3, &kept);
            (void)walk(f, index, false, bound, p, met, 6, &kept);
            searches(f, index, met, kept, p);
            scan(f, index, bound, p);
        } else {
            unsigned char data[64];
            p.note("ndx_first", ndx_first(&f, index, data, sizeof data));
            p.note("ndx_last", ndx_last(&f, index, data, sizeof data));
        }
    }
    list(f);
    close_handle(f, p);
}

}  // namespace

std::string run_read_path(const std::uint8_t* data, std::size_t size) {
    Problems p;
    (void)lister_sink();
    const int descriptors = open_descriptors();
    NdxIndexSpec defs[16];
    definitions_from(data, size, defs);
    const std::int64_t bound = record_bound(size);
    for (const Variant& v : kVariants) run_variant(v, data, size, defs, bound, p);
    (void)ndx::check_image(data, size);
    if (open_descriptors() != descriptors) p.add("descriptors left open");
    return p.text;
}

}  // namespace ndx_fuzz
