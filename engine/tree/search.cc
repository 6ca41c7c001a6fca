// search.cc - finding an entry: the descent from the root, the binary searches
// inside one node, the append shortcut, and the delivery of a record's data.
//
// Entry order: index number, then key by the index's key type, then locator
// (sign of the wrapping 32-bit difference), then fragment number. A search
// finds the first entry that does not come before the sought one. That order
// need not be transitive (locators, and 16- and 32-bit integer keys, that lie
// more than half their range apart compare in reverse), so on a file that
// another program filled the entry found depends on which entries a search
// compares: every search here, in a node read into w.primary or in the
// cache's image of it, makes the same comparisons in the same order.
//
// Damage never leads outside a buffer: every node read is checked (levels,
// counts, entry lengths), levels are checked against the tree's height and
// each parent's level, node numbers against the file's node count, and every
// walk along a level's links is bounded by the file's node count.
#include <algorithm>
#include <cstring>

#include "io/io.h"
#include "key/keys.h"
#include "node/alloc.h"
#include "node/cache.h"
#include "node/cursor.h"
#include "node/node.h"
#include "tree/tree.h"

using namespace ndx;

namespace {

// The entry a search looks for. The key is measured once: its limit is then
// its length, and a plain text key is compared by its bytes (compare_sought).
struct Sought {
    int index;
    const unsigned char* key;
    std::size_t limit;
    std::int32_t locator;
    unsigned fragment;
    bool measured_text;  // a plain text whose zero byte is at limit - 1
    TextWords words;     // of a measured text
};

// key_len: the key's length when the caller measured it, else -1 (a length
// of 0 is measured again: the key's limit then stays what ndx_key_limit says).
Sought sought_of(const NdxFile* f, int index, const unsigned char* key, std::int32_t locator,
                 unsigned fragment, int key_len = -1) {
    Sought s{index, key, 0, locator, fragment, false, {}};
    int k = key_len;
    if (k <= 0) {
        s.limit = ndx_key_limit(f, key);
        k = index_key_length(f, index, key, s.limit);
    }
    if (k > 0) {
        s.limit = static_cast<std::size_t>(k);
        s.measured_text = plain_text_index(f, index);
        if (s.measured_text) s.words = text_words(key, s.limit);
    }
    return s;
}

// What key_by_bytes returns when the bytes do not tell the order.
constexpr int kUntold = 2;

// The key order (-1, 0, 1) of entry e, of the sought index, against a
// measured text sought key, told by the entry's bytes: by words when the entry
// has 16 bytes of room, else (or for a longer key the words do not tell) by
// memcmp when it has the key's length; kUntold otherwise.
[[gnu::always_inline]] inline int key_by_bytes(const unsigned char* e, const Sought& s) {
    const int room = e_size(e) - entryoff::key;
    if (room >= 16) {
        const int r = compare_text_words(e_key(e), s.words);
        if (r != 0 || s.words.short_text) return r;
    }
    return room >= static_cast<int>(s.limit) ? compare_measured_text(e_key(e), s.key, s.limit) : kUntold;
}

// The order (-1, 0, 1) of entry e against a sought measured text (no first or
// last search overriding the order), told by e's bytes, with its key's part
// in *key_order; kUntold when they do not tell (another index, or the bytes
// of the key do not lie in the entry).
[[gnu::always_inline]] inline int order_by_bytes(const NdxFile* f, const unsigned char* e, const Sought& s,
                                                 int* key_order) {
    if (e_index(e) != s.index) return kUntold;
    const int r = key_by_bytes(e, s);
    if (r == kUntold) return kUntold;
    *key_order = r;
    return r != 0 ? r : ndx_compare_beyond_key(f, e, s.locator, s.fragment);
}

// ndx_compare_entry against the sought entry. An entry whose bytes tell its
// order (order_by_bytes) is ordered without the general way.
[[gnu::always_inline]] inline int compare_sought(NdxFile* f, const unsigned char* e, const Sought& s) {
    if (s.measured_text && f->search_override == 0) {
        int key_order = 0;
        const int order = order_by_bytes(f, e, s, &key_order);
        if (order != kUntold) {
            f->last_key_compare = static_cast<std::int16_t>(key_order);
            f->last_compare = static_cast<std::int16_t>(order);
            return order;
        }
    }
    return ndx_compare_entry(f, e, s.index, s.key, s.limit, s.locator, s.fragment);
}

// The binary search inside one node, over its n entries (n > 0), with entry i
// given by at(i, lo, lo_entry) (lo_entry: entry lo - 1 when lo > 0, which the
// search has compared, so a walk may begin there). Its probes are fixed:
// first the last entry, then the middle (rounded down) of what is left; a
// probe that equals the sought entry ends it there, one that comes after it
// at lo ends it at lo, one that comes before it at hi ends it behind hi. The
// order of a tree written by another program need not be transitive (a
// wrapping locator or integer key), so the entry found is defined by exactly
// this sequence of probes, not only by the order. Returns the position
// (0..n); *probe gets the entry compared last and *order its order, *lo_out
// entry lo - 1 (null while lo is 0) and *lo_at lo.
template <class At>
[[gnu::always_inline]] inline int probe_position(NdxFile* f, int n, const Sought& s, At at,
                                                 const unsigned char** probe, int* order,
                                                 const unsigned char** lo_out = nullptr, int* lo_at = nullptr) {
    int lo = 0, hi = n - 1, mid = n - 1;
    const unsigned char* lo_entry = nullptr;
    for (;;) {
        const unsigned char* e = at(mid, lo, lo_entry);
        const int r = compare_sought(f, e, s);
        *probe = e;
        *order = r;
        if (lo_out != nullptr) {
            *lo_out = lo_entry;
            *lo_at = lo;
        }
        if (r == 0) return mid;
        if (r > 0) {
            if (mid == lo) return mid;
            hi = mid - 1;
        } else {
            if (mid == hi) return mid + 1;
            lo = mid + 1;
            lo_entry = e;
        }
        mid = (lo + hi) / 2;
    }
}

// probe_position over collected entry pointers.
int node_position(NdxFile* f, unsigned char* const* entries, int n, const Sought& s, int* order) {
    const unsigned char* probe = nullptr;
    return probe_position(
        f, n, s, [entries](int i, int, const unsigned char*) { return entries[i]; }, &probe, order);
}

// Collects pointers to the n entries (and the end marker behind them) of an
// image; false when they run past the buffer.
bool collect(unsigned char* image, int n, unsigned char** entries) {
    int p = nodeoff::entries;
    for (int i = 0; i <= n; ++i) {
        if (p >= kBufferSize) return false;
        entries[i] = image + p;
        if (i < n) {
            if (image[p] == 0) return false;
            p += image[p] + 1;
        }
    }
    return true;
}

unsigned char* search_leaf(NdxFile* f, NdxNodeWork& w, const Sought& s, int* slot) {
    unsigned char* image = w.primary.image;
    const int n = n_count(image);
    if (n < 0 || n > kMaxEntries) return nullptr;
    if (n == 0) {
        f->last_compare = 1;
        f->last_key_compare = 1;
        *slot = 0;
        return image + nodeoff::entries;
    }
    unsigned char* entries[kMaxEntries + 2];
    if (!collect(image, n, entries)) return nullptr;
    int order = 0;
    const int pos = node_position(f, entries, n, s, &order);
    if (order < 0) {
        // Stopped behind an entry that comes before: describe the entry
        // returned (the end marker ranks before every sought entry).
        if (pos == n) {
            f->last_compare = -1;
            f->last_key_compare = -1;
        } else {
            (void)compare_sought(f, entries[pos], s);
        }
    }
    *slot = pos;
    return entries[pos];
}

// True when entry e (of the node in w.secondary, the right neighbour of the
// node in w.primary) comes after the last entry of the node in w.primary, in
// the stored order (a first or last search's override left aside). Keeps
// last_compare and last_key_compare.
bool follows_last_entry(NdxFile* f, NdxNodeWork& w, const unsigned char* e) {
    const int n = n_count(w.primary.image);
    unsigned char* last = n > 0 ? ndx_entry_at(w.primary.image, n - 1) : nullptr;
    if (last == nullptr) return true;  // an empty node: nothing to compare with
    const int room = e_size(e) - entryoff::key;
    if (room < 0) return false;
    const std::int16_t compare = f->last_compare, key_compare = f->last_key_compare;
    const std::int16_t override = f->search_override;
    f->search_override = 0;
    const bool after = ndx_compare_entry(f, last, e_index(e), e_key(e), static_cast<std::size_t>(room),
                                         ndx_entry_locator(f, e), e_fragment(e) & 0x7F) < 0;
    f->search_override = override;
    f->last_compare = compare;
    f->last_key_compare = key_compare;
    return after;
}

// True when the node in w.secondary, reached through the next_node link of
// the node in w.primary, goes on from it: it links back to it, or it is empty,
// or its first entry comes after the last entry of w.primary's node. A link
// that does neither runs back (a chain in a circle, or a stray number), and
// following it would cost a walk round the whole circle on every search. The
// keys are looked at only where the links disagree (a split cut short before
// the old neighbour learnt of its new left neighbour, or damage): every link
// of a sound chain links back, and the keys' order, which need not be
// transitive, then never turns a search away from the neighbour.
bool neighbour_goes_on(NdxFile* f, NdxNodeWork& w) {
    const unsigned char* next = w.secondary.image;
    return n_prev(next) == w.primary.node_no || n_count(next) <= 0 ||
           follows_last_entry(f, w, next + nodeoff::entries);
}

// Where a descent reached its leaf: the leaf, and the child that the parent
// whose reference the descent took references right behind it (-1 when the
// leaf is that parent's last child, or the root). Where every node is
// referenced by its parent, that is the leaf's next_node.
struct LeafReached {
    std::int32_t leaf;
    std::int32_t next_referenced;
};

// The child to descend into from the branch in w.primary, following right
// neighbours when the sought entry lies behind a node's last entry. Records in
// descent_used the node whose reference was taken, and in *after the child
// referenced behind it (-1: none). -1 for damage.
std::int32_t search_branch(NdxFile* f, NdxNodeWork& w, const Sought& s, std::int32_t* after) {
    const int level = n_level(w.primary.image);
    NdxCycleWatch watch;
    ndx_watch_start(watch, w.primary.node_no);
    *after = -1;
    for (std::int32_t hops = 0; hops <= f->nodes_on_disk; ++hops) {
        unsigned char* image = w.primary.image;
        const int n = n_count(image);
        if (n < 0 || n > kMaxEntries) return -1;
        f->descent_used[level] = w.primary.node_no;
        if (n == 0) return n_first_child(image);
        unsigned char* entries[kMaxEntries + 2];
        if (!collect(image, n, entries)) return -1;
        int order = 0;
        const int pos = node_position(f, entries, n, s, &order);
        std::int32_t next = n_next(image);
        if (pos == n && next != -1) {
            if (ndx_watch_repeats(watch, next)) return -1;
            if (ndx_read_node(f, w.secondary, next) != 0) return -1;
            if (n_level(w.secondary.image) != level) return -1;
            // A neighbour that does not go on from this node is no place to
            // look: the last child here is.
            if (!neighbour_goes_on(f, w)) return ndx_entry_child(f, entries[n - 1]);
            if (ndx_read_node(f, w.primary, next) != 0) return -1;
            continue;
        }
        if (pos < n) *after = ndx_entry_child(f, entries[pos]);
        return pos == 0 ? n_first_child(image) : ndx_entry_child(f, entries[pos - 1]);
    }
    return -1;
}

// The samples of a cached image of n entries (from ndx_cache_peek, which has
// asked for all its lines), taken now when the block has none; null when its
// entries run out of the image (damage).
const NdxEntrySamples* samples_of(const unsigned char* image, int n) {
    NdxEntrySamples& s = ndx_cache_samples(image);
    if (s.count == n) return &s;
    int p = nodeoff::entries;
    for (int i = 0; i < n; ++i) {
        if (p >= kNodeSize || image[p] == 0 || p + image[p] + 1 > kNodeSize) return nullptr;
        if (i % NdxEntrySamples::kSampleStride == 0)
            s.at[i / NdxEntrySamples::kSampleStride] = static_cast<std::uint16_t>(p);
        s.last = static_cast<std::uint16_t>(p);
        p += image[p] + 1;
    }
    s.count = static_cast<std::int16_t>(n);
    return &s;
}

// Entry i (0..n-1) of a cached image of n entries through its samples: the
// last entry directly, any other from the nearer of the sample at or before
// it and entry lo - 1 (lo_entry, when lo > 0 and i >= lo - 1). Every entry
// lies inside the image (samples_of checked them).
struct SampledEntries {
    const unsigned char* image;
    const NdxEntrySamples* samples;
    int n;

    const unsigned char* operator()(int i, int lo, const unsigned char* lo_entry) const {
        constexpr int kStride = NdxEntrySamples::kSampleStride;
        if (i == n - 1) return image + samples->last;
        static_assert(kStride == 8, "the walk below steps over at most 7 entries");
        const int from_sample = i % kStride;
        const unsigned char* e;
        int hops;
        if (lo_entry != nullptr && i - (lo - 1) < from_sample) {
            e = lo_entry;
            hops = i - (lo - 1);
        } else {
            e = image + samples->at[i / kStride];
            hops = from_sample;
        }
        switch (hops) {
            case 7: e += e[0] + 1; [[fallthrough]];
            case 6: e += e[0] + 1; [[fallthrough]];
            case 5: e += e[0] + 1; [[fallthrough]];
            case 4: e += e[0] + 1; [[fallthrough]];
            case 3: e += e[0] + 1; [[fallthrough]];
            case 2: e += e[0] + 1; [[fallthrough]];
            case 1: e += e[0] + 1; [[fallthrough]];
            default: break;
        }
        return e;
    }
};

// The binary search of a cached image in place (no copy into w.primary), with
// the very probes of node_position. The position (0..n); *found gets the
// entry at it (null for n), *before the entry in front of it (null for 0).
int sampled_position(NdxFile* f, const SampledEntries& at, const Sought& s, int* order,
                     const unsigned char** found, const unsigned char** before) {
    const int n = at.n;
    const unsigned char* probe = nullptr;
    const unsigned char* lo_entry = nullptr;
    int lo = 0;
    const int pos = probe_position(f, n, s, at, &probe, order, &lo_entry, &lo);
    if (*order < 0) {  // behind the probe
        *before = probe;
        *found = pos < n ? probe + probe[0] + 1 : nullptr;
    } else {
        *found = probe;
        // Entry lo - 1 when the probe was at lo (always so when it came after).
        *before = pos == 0 ? nullptr : pos == lo ? lo_entry : at(pos - 1, lo, lo_entry);
    }
    return pos;
}

// The child to descend into from branch `node` at `level`, searched in place
// in the cache's image of it (no copy into w.primary); -1 for damage, -2 when
// the sought entry lies behind the node's last entry and the node has a right
// neighbour: search_branch then decides from w.primary whether to follow it.
// *after as search_branch gives it.
std::int32_t branch_child_in_place(NdxFile* f, const unsigned char* image, std::int32_t node, int level,
                                   const Sought& s, std::int32_t* after) {
    const int n = n_count(image);
    *after = -1;
    if (n < 0 || n > kMaxEntries) return -1;
    if (n == 0) {
        f->descent_used[level] = node;
        return n_first_child(image);
    }
    const NdxEntrySamples* samples = samples_of(image, n);
    if (samples == nullptr) return -1;
    const unsigned char* found = nullptr;
    const unsigned char* before = nullptr;
    int order = 0;
    const int pos = sampled_position(f, SampledEntries{image, samples, n}, s, &order, &found, &before);
    if (pos == n && n_next(image) != -1) return -2;
    f->descent_used[level] = node;
    if (found != nullptr) *after = ndx_entry_child(f, found);
    return pos == 0 ? n_first_child(image) : ndx_entry_child(f, before);
}

// The key length of entry p when the compare with s that describes it
// (last_compare, last_key_compare) tells it, else -1: a plain text key equal
// to the sought one has its bytes, so its length, when the entry has room
// for them (a damaged entry may not).
int told_key_length(const NdxFile* f, const unsigned char* p, const Sought& s) {
    return s.measured_text && f->last_key_compare == 0 && !is_end_marker(p) && e_index(p) == s.index &&
                   e_size(p) - entryoff::key >= static_cast<int>(s.limit)
               ? static_cast<int>(s.limit)
               : -1;
}

// The cursor of `index` put on entry p, at `slot` of leaf `node`; key_len is
// p's key length when the caller knows it (-1: measured here).
void position_cursor(NdxFile* f, int index, std::int32_t node, const unsigned char* p, int slot,
                     int key_len = -1) {
    NdxCursor* c = ndx_cursor(f, index);
    c->node_no = node;
    c->slot = slot;
    ndx_cursor_restart_chain(c);
    c->entry_index = is_end_marker(p) ? index : e_index(p);
    // A fresh place is no gap: a deleted flag left from before would make the
    // next step take the entry here for the one before a deleted record.
    c->deleted = false;
    if (key_len >= 0) ndx_cursor_from_measured_entry(f, index, p, key_len);
    else ndx_cursor_from_entry(f, index, p);
}

// The entry a search of leaf `node` finds, searched in place in the cache's
// image of it, with the cursor and the descent's state put there as a search
// through w.primary leaves them. Null when the entry sought lies behind the
// leaf's last entry (the general way then looks at the leaves to the right),
// when the leaf is the last of its level (a search leaves that one in
// w.primary, where the next search may find its place without a descent: see
// append_place), or when the image is no sound leaf. Afterwards w.primary
// names no node but this leaf of this handle, as if the leaf had been read
// into it: the shortcut trusts only the buffer in which the last search
// ended. *key_len gets the entry's key length when the compare tells it, else -1.
const unsigned char* leaf_entry_in_place(NdxFile* f, NdxNodeWork& w, const unsigned char* image, std::int32_t node,
                                         const Sought& s, int* key_len) {
    const int n = n_count(image);
    if (n_level(image) != 0 || n <= 0 || n > kMaxEntries || n_next(image) == -1) return nullptr;
    const NdxEntrySamples* samples = samples_of(image, n);
    if (samples == nullptr) return nullptr;
    const unsigned char* p = nullptr;
    const unsigned char* before = nullptr;
    int order = 0;
    const int pos = sampled_position(f, SampledEntries{image, samples, n}, s, &order, &p, &before);
    if (pos == n) return nullptr;
    // last_compare and last_key_compare describe the entry returned.
    if (order < 0) (void)compare_sought(f, p, s);
    (void)tag_as_if_read(w.primary, f, node);
    f->descent_path[0] = node;
    f->descent_used[0] = node;
    f->descent_index = static_cast<std::int16_t>(s.index);
    *key_len = told_key_length(f, p, s);
    position_cursor(f, s.index, node, p, pos, *key_len);
    return p;
}

// A split that stopped before its parent got the separator (a write or read
// failed) leaves the new right leaf reachable only through next_node, so an
// entry sought behind the last one of the leaf that the descent reached may
// lie in the leaves to its right. While the next leaf is not the one that the
// parent references next (reached.next_referenced), begins before the sought
// entry and goes on from the leaf before it, the search goes on there. The
// next leaf is looked at in the secondary buffer, so that the leaf found
// stays in the primary one. Where every leaf is referenced by its parent,
// the next leaf is always the one referenced next and nothing moves.
unsigned char* follow_unlinked_leaves(NdxFile* f, NdxNodeWork& w, unsigned char* p, const Sought& s, int* slot,
                                      std::int32_t next_referenced) {
    NdxCycleWatch watch;  // a damaged chain may run in a circle
    ndx_watch_start(watch, w.primary.node_no);
    for (std::int32_t hops = 0; p != nullptr && is_end_marker(p) && hops <= f->nodes_on_disk; ++hops) {
        const std::int32_t next = n_next(w.primary.image);
        if (next < 0 || next == next_referenced || ndx_watch_repeats(watch, next) ||
            ndx_read_node(f, w.secondary, next) != 0)
            break;
        const unsigned char* image = w.secondary.image;
        if (n_level(image) != 0 || n_count(image) <= 0) break;
        const std::int16_t compare = f->last_compare, key_compare = f->last_key_compare;
        unsigned char* first = w.secondary.image + nodeoff::entries;
        const bool behind = compare_sought(f, first, s) < 0;
        // A leaf split off to the right holds entries behind those of the leaf
        // it came from; a next leaf that begins before them is not one.
        const bool ascends = behind && follows_last_entry(f, w, first);
        f->last_compare = compare;
        f->last_key_compare = key_compare;
        if (!ascends) break;
        if (ndx_read_node(f, w.primary, next) != 0) return nullptr;
        p = search_leaf(f, w, s, slot);
    }
    return p;
}

}  // namespace

const unsigned char kNdxEmptyKey[256] = {};

int ndx_copy_request_key(const NdxFile* f, int index, const unsigned char* key,
                         unsigned char (&out)[256]) {
    std::memset(out, 0, sizeof out);
    if (key == nullptr || !ndx_index_ok(index)) return -1;
    int k = index_key_length(f, index, key, ndx_key_limit(f, key));
    if (k < 0 || k > static_cast<int>(sizeof out)) return -1;
    std::memcpy(out, key, static_cast<std::size_t>(k));
    return k;
}

std::size_t ndx_key_limit(const NdxFile* f, const unsigned char* key) {
    const unsigned char* begin = f->current_key;
    const unsigned char* end = begin + sizeof f->current_key;
    if (key >= begin && key < end) return static_cast<std::size_t>(end - key);
    if (key >= kNdxEmptyKey && key < kNdxEmptyKey + sizeof kNdxEmptyKey)
        return static_cast<std::size_t>(kNdxEmptyKey + sizeof kNdxEmptyKey - key);
    return kUnbounded;
}

namespace {

// The leaf a descent of index's tree reaches for the sought entry (leaf -1
// for damage). Branches the cache holds are searched where they lie; the
// others are read into w.primary. Notes the path in descent_path and
// descent_used. A failed descent leaves w.primary naming no node: what it
// holds then is no leaf that a search ended in.
LeafReached descend_to_leaf(NdxFile* f, NdxNodeWork& w, const Sought& s) {
    std::int32_t node = ndx_tree_root(f, s.index);
    const int height = ndx_tree_height(f);
    LeafReached reached{-1, -1};
    if (node < 0 || height < 1 || height > kMaxLevels) return reached;
    std::int32_t after = -1;
    for (int level = height - 1; level > 0; --level) {
        std::int32_t child = -2;
        if (const unsigned char* image = ndx_cache_peek(f, node)) {
            if (n_level(image) != level) {
                clear_tag(w.primary);
                return reached;
            }
            child = branch_child_in_place(f, image, node, level, s, &after);
        }
        if (child == -2) {
            if (ndx_read_node(f, w.primary, node) != 0 || n_level(w.primary.image) != level) {
                clear_tag(w.primary);
                return reached;
            }
            child = search_branch(f, w, s, &after);
        }
        f->descent_path[level] = node;
        if (child < 0) {
            clear_tag(w.primary);
            return reached;
        }
        node = child;
    }
    reached.leaf = node;
    reached.next_referenced = after;
    return reached;
}

// The end of a descent at the leaf reached: the leaf read into w.primary and
// searched there (and in the leaves to its right that a stopped split left
// unlinked), the cursor put on the entry found. Null for damage. *key_len (if
// asked for) as leaf_entry_in_place gives it.
unsigned char* search_leaf_read(NdxFile* f, NdxNodeWork& w, const LeafReached& reached, const Sought& s,
                                int* key_len = nullptr) {
    if (ndx_read_node(f, w.primary, reached.leaf) != 0 || n_level(w.primary.image) != 0) return nullptr;
    int slot = 0;
    unsigned char* p = search_leaf(f, w, s, &slot);
    p = follow_unlinked_leaves(f, w, p, s, &slot, reached.next_referenced);
    if (p == nullptr) return nullptr;
    f->descent_path[0] = w.primary.node_no;
    f->descent_used[0] = w.primary.node_no;
    f->descent_index = static_cast<std::int16_t>(s.index);
    const int k = told_key_length(f, p, s);
    if (key_len != nullptr) *key_len = k;
    position_cursor(f, s.index, w.primary.node_no, p, slot, k);
    return p;
}

// The append shortcut: when w.primary holds the last leaf of a tree, in which
// this handle's last full descent for `index` ended, and the sought entry
// lies behind its last entry, the end marker there is the place, without a
// descent (keys added in ascending order arrive there). Null otherwise. Finds
// take it as adds do: where the order is not transitive, a full descent could
// land elsewhere.
unsigned char* append_place(NdxFile* f, NdxNodeWork& w, int index, const Sought& s) {
    unsigned char* image = w.primary.image;
    if (!(n_level(image) == 0 && n_count(image) > 0 && n_next(image) == -1 && tag_names_file(w.primary, f) &&
          w.primary.node_no != -1 && w.primary.node_no == f->descent_path[0] && f->descent_index == index))
        return nullptr;
    (void)ndx_tree_root(f, index);  // the split works on this index's tree
    const int n = n_count(image);
    unsigned char* last = n <= kMaxEntries ? ndx_entry_at(image, n - 1) : nullptr;
    unsigned char* end = last != nullptr ? ndx_entry_behind(image, last) : nullptr;
    if (end == nullptr || compare_sought(f, last, s) >= 0) return nullptr;
    // The end marker ranks before every sought entry.
    f->last_compare = -1;
    f->last_key_compare = -1;
    position_cursor(f, index, w.primary.node_no, end, n);
    return end;
}

// ndx_search's work. With leaf_in_place, a leaf the cache holds is searched
// where it lies when the entry found is inside it: the entry returned then
// lies in the cache's image and w.primary does not hold its leaf, which suits
// a caller that only reads the entry (a find). Every other search ends in
// w.primary, as ndx_descend does.
int search(NdxFile* f, NdxNodeWork& w, int index, const unsigned char* key, std::int32_t locator, unsigned fragment,
           bool leaf_in_place) {
    const unsigned char* p = nullptr;
    int key_len = -1;  // of the entry p, when the search's compare told it
    // The current entry's fragment is the one sought until an entry is taken.
    f->op_fragment = static_cast<std::uint16_t>(fragment);
    if (leaf_in_place) {
        const Sought s = sought_of(f, index, key, locator, fragment);
        p = append_place(f, w, index, s);
        if (p == nullptr) {
            const LeafReached reached = descend_to_leaf(f, w, s);
            if (reached.leaf >= 0) {
                if (const unsigned char* image = ndx_cache_peek(f, reached.leaf))
                    p = leaf_entry_in_place(f, w, image, reached.leaf, s, &key_len);
                if (p == nullptr) p = search_leaf_read(f, w, reached, s, &key_len);
            }
        }
    } else {
        p = ndx_descend(f, w, index, key, locator, fragment);
    }
    if (p == nullptr) return ndx_store_status(f, NDX_BAD_TREE);
    NdxCursor* c = ndx_cursor(f, index);
    if (is_end_marker(p)) {
        // Behind the last entry of its leaf: the entry sought, if any, is the
        // first entry of the next leaf that has entries.
        p = ndx_next_leaf(f, w, index);
        if (p != nullptr && !is_end_marker(p)) {
            (void)ndx_compare_entry(f, p, index, key, ndx_key_limit(f, key), locator, fragment);
            c->entry_index = e_index(p);
        } else {
            f->last_compare = -1;
            f->last_key_compare = -1;
            c->entry_index = index + 1;
        }
        ndx_cursor_from_entry(f, index, p);
        key_len = -1;
    }
    c->deleted = false;
    c->resync = false;
    return ndx_take_result(f, index, p, key_len);
}

}  // namespace

unsigned char* ndx_descend(NdxFile* f, NdxNodeWork& w, int index, const unsigned char* key, std::int32_t locator,
                           unsigned fragment, int key_len) {
    const Sought s = sought_of(f, index, key, locator, fragment, key_len);
    if (unsigned char* end = append_place(f, w, index, s)) return end;
    const LeafReached reached = descend_to_leaf(f, w, s);
    return reached.leaf < 0 ? nullptr : search_leaf_read(f, w, reached, s);
}

int ndx_search(NdxFile* f, NdxNodeWork& w, int index, const unsigned char* key, std::int32_t locator,
               unsigned fragment) {
    return search(f, w, index, key, locator, fragment, false);
}

int ndx_take_result(NdxFile* f, int index, const unsigned char* p, int key_len) {
    int status;
    if (p == nullptr || is_end_marker(p)) {
        ndx_clear_position(f, index);
        status = NDX_NOT_FOUND;
    } else {
        int s = f->last_compare;
        if (key_len >= 0) ndx_load_measured_entry(p, f, key_len);
        else ndx_load_entry(p, f);
        if (s == 0) status = NDX_OK;
        else if (s > 0) status = f->last_key_compare == 0 ? NDX_SAME_KEY : NDX_GREATER_KEY;
        else status = NDX_NOT_FOUND;
    }
    f->op_key = f->current_key;
    return ndx_store_status(f, status);
}

void ndx_clear_position(NdxFile* f, int index) {
    f->op_data_len = 0;
    f->op_data_total = 0;
    f->op_locator = 0;
    f->current_key[0] = 0;
    f->last_status = NDX_NOT_FOUND;
    ndx_cursor_from_entry(f, index, nullptr);
}

int ndx_find_work(NdxFile* f, NdxNodeWork& w, const NdxRequest& rq) {
    const int index = rq.index;
    // Without comparisons (first, last) a compound index needs no segment list.
    int result = f->search_override == 0 ? ndx_index_usable(f, index) : 0;
    if (result == 0) {
        f->io_status = 0;
        int s = search(f, w, index, rq.key, rq.locator, 0, true);
        if (s < 0) {
            result = s;
        } else if (ndx_cursor(f, index)->entry_index != index) {
            ndx_clear_position(f, index);
            result = NDX_NOT_FOUND;
        } else {
            int d = ndx_deliver_data(f, w, index, rq.data, rq.data_len);
            result = d != 0 ? d : s;
        }
    }
    return ndx_store_status(f, result);
}

int ndx_deliver_data(NdxFile* f, NdxNodeWork& w, int index, unsigned char* buffer, int capacity) {
    f->search_override = 0;
    if (capacity < 0) return NDX_BAD_INDEX;
    if (f->op_data_len == 0 || capacity == 0 || buffer == nullptr) {
        f->op_data_total = 0;
        return NDX_OK;
    }
    if (f->last_status >= 0 && f->op_fragment == kLastFragment) {
        // A record of one fragment: its data is all there is, nothing to walk.
        const int len = f->op_data_len;
        const int copied = len <= capacity ? len : capacity;
        if (copied > 0) std::memmove(buffer, f->op_data, static_cast<std::size_t>(copied));
        f->op_data_len = static_cast<std::int16_t>(copied);
        f->op_data_total = static_cast<std::int16_t>(len);
        return NDX_OK;
    }
    NdxCursor* c = ndx_cursor(f, index);
    const NdxCursor kept_cursor = *c;
    const std::int16_t kept_status = f->last_status;
    const unsigned char* kept_key_ptr = f->op_key;
    unsigned char kept_key[sizeof f->current_key];
    std::memcpy(kept_key, f->current_key, sizeof kept_key);
    const std::int32_t locator = f->op_locator;
    const int key_len = index_key_length(f, index, kept_key, sizeof kept_key);

    bool out_of_sequence = (f->op_fragment & 0x7F) != 0;
    bool copying = true;
    std::int32_t total = 0;
    unsigned char* place = buffer;
    int fragments = 0;
    if (f->last_status >= 0) {
        for (;;) {
            const int len = f->op_data_len;
            const std::int32_t before = total;
            total += len;
            if (copying && len > 0) {  // a fragment without data has no op_data
                if (total > capacity) {
                    std::memcpy(place, f->op_data, static_cast<std::size_t>(capacity - before));
                    copying = false;
                } else {
                    std::memcpy(place, f->op_data, static_cast<std::size_t>(len));
                }
            }
            if (f->op_fragment > 127) break;
            if (++fragments >= NDX_MAX_FRAGMENTS) {  // a 129th fragment is damage
                out_of_sequence = true;
                break;
            }
            const unsigned prev = f->op_fragment;
            (void)ndx_step_next(f, w, index);
            if (f->last_status < 0) break;
            // The next entry must be the next fragment of the same record.
            const bool same_record =
                c->entry_index == index && f->op_locator == locator && key_len >= 0 &&
                index_key_length(f, index, f->current_key, sizeof f->current_key) == key_len &&
                std::memcmp(f->current_key, kept_key, static_cast<std::size_t>(key_len)) == 0;
            if (!same_record) {
                out_of_sequence = true;
                break;
            }
            if ((f->op_fragment & 0x7F) != (prev & 0x7F) + 1) out_of_sequence = true;
            if (copying) place += len;
        }
    }
    *c = kept_cursor;
    f->last_status = kept_status;
    f->op_key = kept_key_ptr;
    std::memcpy(f->current_key, kept_key, sizeof kept_key);
    f->op_locator = locator;
    f->op_data_len = static_cast<std::int16_t>(copying ? total : capacity);
    f->op_data_total = static_cast<std::int16_t>(total);
    return out_of_sequence ? NDX_BAD_FRAGMENTS : NDX_OK;
}
