// image.cc - the sound-leaf test of the read-only tools.
#include "tree/image.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "key/keys.h"
#include "node/format.h"

namespace ndx {

namespace {

// Reduces the result to -1, 0 or 1, whichever way the keys are compared, so that compare_entries
// can pass it on as it is.
int key_compare(NdxFile* file, int index, const unsigned char* a, int a_len,
                const unsigned char* b, int b_len) {
    const unsigned type = file->key_types[index];
    // Without its segment list a compound key can't be split into parts, so the bytes decide, and
    // on a common prefix the shorter key comes first: "AB" against "ABC" gives 0 - 1 = -1.
    if ((type & 0x1Fu) == NDX_KEY_COMPOUND && file->segments[index] == nullptr) {
        const int n = std::min(a_len, b_len);
        const int c = std::memcmp(a, b, static_cast<std::size_t>(n));
        if (c != 0) return c < 0 ? -1 : 1;
        return (a_len > b_len) - (a_len < b_len);
    }
    const int r = compare_keys(file, index, type, a, static_cast<std::size_t>(a_len), b,
                               static_cast<std::size_t>(b_len));
    return (r > 0) - (r < 0);
}

}  // namespace

int compare_entries(NdxFile* file, const LeafEntry& a, const LeafEntry& b) {
    if (a.index != b.index) return a.index < b.index ? -1 : 1;
    const int k = key_compare(file, a.index, a.key, a.key_len, b.key, b.key_len);
    if (k != 0) return k;
    const int l = compare_locators(a.locator, b.locator);
    return l != 0 ? l : compare_fragments(a.fragment, b.fragment);
}

// When the result is false, out may still hold the entries accepted before the test failed.
bool sound_leaf(const unsigned char* p, const unsigned char mark[4], NdxFile* file,
                std::vector<LeafEntry>& out) {
    out.clear();
    if (load_file16(p + nodeoff::level, mark) != 0) return false;
    if (load_file32(p + nodeoff::first_child, mark) != 0) return false;
    const int count = load_file16(p + nodeoff::entry_count, mark);
    const int free_bytes = load_file16(p + nodeoff::free_bytes, mark);
    if (count < 0 || count > kMaxEntries) return false;
    int pos = nodeoff::entries;
    while (pos < kNodeSize && p[pos] != 0) {
        const int length = p[pos];
        // The length byte doesn't count itself: at pos 1000 of 1024, length 23 just fits and 24
        // doesn't. The lower bound keeps the fixed fields read below inside the entry.
        if (pos + length + 1 > kNodeSize || length < kLeafOverhead) return false;
        const unsigned char* q = p + pos;
        LeafEntry e{};
        e.index = q[entryoff::index];
        // Must come before key_types is indexed with it.
        if (e.index < 1 || e.index > NDX_MAX_INDEX) return false;
        e.fragment = q[entryoff::fragment];
        e.locator = load_file32(q + entryoff::locator, mark);
        e.key = q + entryoff::key;
        const int room = length - kLeafOverhead;
        const int k = key_length(file->key_types[e.index], e.key, static_cast<std::size_t>(room));
        if (k < 0) return false;
        const int max_key = e.index == NDX_MAX_INDEX ? NDX_MAX_KEY + 1 : NDX_MAX_KEY;
        if (k > max_key) return false;
        e.key_len = k;
        e.data_len = room - k;
        e.data = e.key + k;
        if (e.data_len > kFragmentRoom - k) return false;
        // Equal neighbours are refused too; e needs its key, locator and fragment set by now.
        if (!out.empty() && compare_entries(file, out.back(), e) >= 0) return false;
        out.push_back(e);
        pos += length + 1;
    }
    if (static_cast<int>(out.size()) != count) return false;
    // pos is now just behind the last entry: lengths 20 and 30 take 21 + 31 = 52 bytes, so
    // free_bytes must be kEntryArea - 52.
    if (free_bytes != kEntryArea - (pos - nodeoff::entries)) return false;
    for (int i = pos; i < kNodeSize; ++i)
        if (p[i] != 0) return false;
    return true;
}

}  // namespace ndx
