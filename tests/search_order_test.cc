// Where a find lands on trees whose order is not transitive. Locators compare
// by the sign of their wrapping 32-bit difference, and 16- and 32-bit integer
// keys by that of theirs, so in an index that another program filled across
// the wrap the entry found depends on exactly which entries a search compares
// and in which order. The trees here are written byte by byte (the engine
// refuses adds that would break an integer index's order), and every find is
// checked against a plain model of the search that reads the file's bytes:
// in each node the last entry first, then the middle of what is left; a
// branch whose last entry comes before the sought one hands the search to
// its right neighbour; a leaf searched to its end hands it to the next leaf
// that has entries; the append shortcut on the tree's last leaf. Status,
// entry found and the cursor's place must agree whatever the cache holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ndx.h"
#include "node/cursor.h"
#include "node/format.h"
#include "test_util.h"

using namespace ndx::test;

namespace {

using Bytes = std::vector<unsigned char>;
constexpr int kIndex = 3;  // the index under test; 2 and 4 (text) lie around it

// ---- Words in a file's byte order ------------------------------------------------

struct FileOrder {
    bool little;
    std::uint32_t load32(const unsigned char* p) const {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{p[little ? i : 3 - i]} << (8 * i);
        return v;
    }
    int load16(const unsigned char* p) const {
        return static_cast<std::int16_t>(little ? p[0] | p[1] << 8 : p[1] | p[0] << 8);
    }
    void store32(unsigned char* p, std::uint32_t v) const {
        for (int i = 0; i < 4; ++i) p[little ? i : 3 - i] = static_cast<unsigned char>(v >> (8 * i));
    }
    void store16(unsigned char* p, int v) const {
        const auto u = static_cast<std::uint16_t>(v);
        p[little ? 0 : 1] = static_cast<unsigned char>(u);
        p[little ? 1 : 0] = static_cast<unsigned char>(u >> 8);
    }
};

// ---- Keys, as the file's format defines them ----------------------------------------

struct KeyDef {
    const char* name;
    unsigned char type;
    std::vector<NdxSegment> segments;  // compound only, ended by type 31
};

NdxSegment segment(unsigned char type, bool descending) {
    NdxSegment s{};
    s.type = type;
    s.descending = descending ? 1 : 0;
    return s;
}

int key_length(unsigned type, const unsigned char* k) {
    switch (type & 0x1F) {
        case 0: case 1: return static_cast<int>(std::strlen(reinterpret_cast<const char*>(k))) + 1;
        case 2: case 8: case 16: case 17: case 18: case 19: case 20: return k[0] + 1;
        case 3: case 4: case 10: return 2;
        case 5: case 6: return 4;
        case 7: return 8;
        case 9: return 6;
        default: return 0;
    }
}

template <class T>
T value_of(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Key a against key b: negative, 0, positive.
int compare_keys(const KeyDef& def, unsigned type, const unsigned char* a, const unsigned char* b) {
    switch (type & 0x1F) {
        case 0:
            for (int i = 0;; ++i) {
                if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
                if (b[i] == 0) return 0;
            }
        case 1:
            for (int i = 0;; ++i) {
                if (a[i] == b[i]) {
                    if (a[i] == 0) return 0;
                    continue;
                }
                const int ma = a[i] >= 'A' && a[i] <= 'Z' ? a[i] + 0x20 : a[i];
                const int mb = b[i] >= 'A' && b[i] <= 'Z' ? b[i] + 0x20 : b[i];
                if (ma != mb) return ma - mb;
            }
        case 2: case 16: case 17: case 18: case 19: case 20: {
            const int na = a[0], nb = b[0];
            for (int i = 1; i <= std::min(na, nb); ++i)
                if (a[i] != b[i]) return a[i] - b[i];
            return na - nb;
        }
        case 3: case 4: case 10:
            return static_cast<std::int16_t>(
                static_cast<std::uint16_t>(value_of<std::uint16_t>(a) - value_of<std::uint16_t>(b)));
        case 5:
            return sign(static_cast<std::int32_t>(value_of<std::uint32_t>(a) - value_of<std::uint32_t>(b)));
        case 6: {
            const volatile float d = value_of<float>(a) - value_of<float>(b);
            return d > 0 ? 1 : d == 0 ? 0 : -1;
        }
        case 7: {
            const volatile double d = value_of<double>(a) - value_of<double>(b);
            return d > 0 ? 1 : d == 0 ? 0 : -1;
        }
        case 8: {
            int ra = a[0], rb = b[0];
            const unsigned char* pa = a + 1;
            const unsigned char* pb = b + 1;
            for (const NdxSegment& s : def.segments) {
                if (s.type == NDX_SEGMENT_END) break;
                const int r = compare_keys(def, s.type, pa, pb);
                if (r != 0) return s.descending == 0 ? r : (r > 0 ? -1 : 1);
                const int la = key_length(s.type, pa), lb = key_length(s.type, pb);
                pa += la;
                pb += lb;
                ra -= la;
                rb -= lb;
                if (ra <= 0 || rb <= 0) return 0;
            }
            return 0;
        }
        case 9: return std::memcmp(a, b, 6) < 0 ? -1 : std::memcmp(a, b, 6) > 0 ? 1 : 0;
        default: return 0;
    }
}

// ---- The model of the search ---------------------------------------------------------

// What a find leaves behind: its status, the entry loaded into the handle (key
// and data, locator, fragment byte; none after a find that emptied the
// current entry) and the cursor's leaf, slot and index number.
struct Landing {
    int status = 0;
    bool loaded = false;
    Bytes entry;  // key then data
    std::int32_t locator = 0;
    unsigned fragment = 0;
    std::int32_t node = -1;
    int slot = -1;
    int entry_index = -1;
};

std::string describe(const Landing& l) {
    std::string s = "status " + std::to_string(l.status) + " locator " + std::to_string(l.locator) + " fragment " +
                    std::to_string(l.fragment) + " node " + std::to_string(l.node) + " slot " +
                    std::to_string(l.slot) + " index " + std::to_string(l.entry_index) + " entry";
    if (!l.loaded) s += " (none)";
    for (unsigned char c : l.entry) s += " " + std::to_string(c);
    return s;
}

// A plain transcription of the search over the bytes of a file, with the state
// that carries from one find to the next: the node the search's buffer holds,
// the leaf of the last full descent and the index it was made for.
class Model {
public:
    Model(const Bytes& file, const KeyDef* defs[22]) : file_(file), defs_(defs) {
        order_.little = file[ndx::hdr::byte_order] == 1;
    }

    Landing find(int a, const unsigned char* key, std::int32_t locator) {
        Landing out;
        int status = search(a, key, locator, 0);
        out.node = cursor_node_;
        out.slot = cursor_slot_;
        out.entry_index = cursor_index_;
        // The entry found is loaded, whatever the status, unless the find
        // empties the current entry: nothing found, or an entry of another index.
        out.loaded = found_ != nullptr && !(status >= 0 && cursor_index_ != a);
        if (status >= 0 && cursor_index_ != a) status = -1;
        out.status = status;
        if (out.loaded) {
            const unsigned char* e = found_;
            out.entry.assign(e + 7, e + 1 + e[0]);
            out.locator = static_cast<std::int32_t>(order_.load32(e + 3));
            out.fragment = e[2];
        }
        return out;
    }

private:
    struct Node {
        std::int32_t number, first_child, next, prev;
        int level, count;
        std::vector<const unsigned char*> entries;  // and the end marker behind them
    };

    Node read(std::int32_t n) const {
        const unsigned char* p = file_.data() + static_cast<std::size_t>(n + 1) * ndx::kNodeSize;
        Node node{n,
                  static_cast<std::int32_t>(order_.load32(p + ndx::nodeoff::first_child)),
                  static_cast<std::int32_t>(order_.load32(p + ndx::nodeoff::next_node)),
                  static_cast<std::int32_t>(order_.load32(p + ndx::nodeoff::prev_node)),
                  order_.load16(p + ndx::nodeoff::level),
                  order_.load16(p + ndx::nodeoff::entry_count),
                  {}};
        int at = ndx::nodeoff::entries;
        for (int i = 0; i <= node.count; ++i) {
            node.entries.push_back(p + at);
            at += p[at] + 1;
        }
        return node;
    }

    std::int32_t child_of(const unsigned char* e) const {
        const auto c = static_cast<std::int32_t>(order_.load32(e + e[0] - 3));
        return c < 0 ? -1 : c;
    }

    int compare(const unsigned char* e, int a, const unsigned char* key, std::int32_t locator, unsigned fragment) {
        int r;
        if (e[1] != a) {
            r = e[1] > a ? 1 : -1;
            last_key_compare_ = r;
        } else {
            const int kr = sign(compare_keys(*defs_[a], defs_[a]->type, e + 7, key));
            last_key_compare_ = kr;
            r = kr;
            if (r == 0) {
                const auto d = static_cast<std::int32_t>(order_.load32(e + 3) - static_cast<std::uint32_t>(locator));
                r = d != 0 ? sign(d) : sign(static_cast<int>(e[2] & 0x7F) - static_cast<int>(fragment & 0x7F));
            }
        }
        last_compare_ = r;
        return r;
    }

    // The binary search in one node of n > 0 entries; *behind: it stopped
    // behind an entry that comes before the sought one.
    int position(const Node& node, int a, const unsigned char* key, std::int32_t loc, unsigned frag, bool* behind) {
        int lo = 0, hi = node.count - 1, mid = node.count - 1;
        *behind = false;
        for (;;) {
            const int r = compare(node.entries[mid], a, key, loc, frag);
            if (r == 0) return mid;
            if (r > 0) {
                if (mid == lo) return mid;
                hi = mid - 1;
            } else {
                if (mid == hi) {
                    *behind = true;
                    return mid + 1;
                }
                lo = mid + 1;
            }
            mid = (lo + hi) / 2;
        }
    }

    int search_leaf(const Node& leaf, int a, const unsigned char* key, std::int32_t loc, unsigned frag) {
        if (leaf.count == 0) {
            last_compare_ = last_key_compare_ = 1;
            return 0;
        }
        bool behind = false;
        const int pos = position(leaf, a, key, loc, frag, &behind);
        if (behind) {
            if (pos == leaf.count) last_compare_ = last_key_compare_ = -1;
            else (void)compare(leaf.entries[pos], a, key, loc, frag);
        }
        return pos;
    }

    std::int32_t search_branch(Node node, int a, const unsigned char* key, std::int32_t loc, unsigned frag) {
        for (;;) {
            if (node.count == 0) return node.first_child;
            bool behind = false;
            const int p = position(node, a, key, loc, frag, &behind);
            if (p == node.count && node.next != -1) {
                node = read(node.next);
                primary_ = node.number;
                continue;
            }
            return p == 0 ? node.first_child : child_of(node.entries[p - 1]);
        }
    }

    // The place in a leaf: cursor set, *leaf the leaf; the entry or null at the end.
    const unsigned char* descend(int a, const unsigned char* key, std::int32_t loc, unsigned frag, Node* leaf) {
        if (primary_ >= 0 && primary_ == path0_ && descent_index_ == a) {
            Node last = read(primary_);
            if (last.level == 0 && last.count > 0 && last.next == -1) {
                const int pos = search_leaf(last, a, key, loc, frag);
                if (pos == last.count) {
                    *leaf = last;
                    set_cursor(last, pos, a);
                    return nullptr;
                }
            }
        }
        const int tree = file_[ndx::hdr::index_tree + a - 1];
        const std::int32_t root = static_cast<std::int32_t>(
            order_.load32(file_.data() + (tree == 0 ? ndx::hdr::root_node : ndx::hdr::tree_roots + 4 * (tree - 1))));
        Node node = read(root);
        primary_ = root;
        while (node.level > 0) {
            const int level = node.level;
            const std::int32_t child = search_branch(node, a, key, loc, frag);
            node = read(child);
            primary_ = child;
            EXPECT_EQ(node.level + 1, level);
        }
        path0_ = node.number;
        const int pos = search_leaf(node, a, key, loc, frag);
        descent_index_ = a;
        *leaf = node;
        set_cursor(node, pos, a);
        return pos < node.count ? node.entries[pos] : nullptr;
    }

    void set_cursor(const Node& leaf, int pos, int a) {
        cursor_node_ = leaf.number;
        cursor_slot_ = pos;
        cursor_index_ = pos < leaf.count ? leaf.entries[pos][1] : a;
    }

    int search(int a, const unsigned char* key, std::int32_t loc, unsigned frag) {
        Node leaf{};
        const unsigned char* p = descend(a, key, loc, frag, &leaf);
        if (p == nullptr) {
            bool none = leaf.next == -1;
            if (!none) {
                cursor_slot_ = 0;
                descent_index_ = -1;
                for (;;) {
                    const std::int32_t n = leaf.next;
                    if (n < 0) break;  // the end marker of the last leaf read
                    cursor_node_ = n;
                    leaf = read(n);
                    primary_ = n;
                    if (leaf.count > 0) {
                        p = leaf.entries[0];
                        break;
                    }
                }
            }
            if (p != nullptr) {
                (void)compare(p, a, key, loc, frag);
                cursor_index_ = p[1];
            } else {
                if (none) last_compare_ = last_key_compare_ = -1;
                cursor_index_ = a + 1;
            }
        }
        found_ = p;
        if (p == nullptr) return -1;
        if (last_compare_ == 0) return 0;
        if (last_compare_ > 0) return last_key_compare_ == 0 ? 1 : 2;
        return -1;
    }

    const Bytes& file_;
    const KeyDef** defs_;
    FileOrder order_{};
    int last_compare_ = 0, last_key_compare_ = 0;
    std::int32_t primary_ = -1, path0_ = -1;
    int descent_index_ = -1;
    std::int32_t cursor_node_ = -1;
    int cursor_slot_ = -1, cursor_index_ = -1;
    const unsigned char* found_ = nullptr;
};

// ---- Trees written byte by byte ------------------------------------------------------

struct LeafEntry {
    int index;
    unsigned fragment;
    std::int32_t locator;
    Bytes key, data;
};

// Writes the entries, in the order given, into leaves of tree 0 and builds the
// branches above them: a separator is a copy of the last entry of the node
// before it. A split leaves every branch that has a right neighbour with a
// last entry whose child is also that neighbour's first child; as_split
// builds every branch so, else about half of them end without one (a shape
// that the right-neighbour rule of the search reads differently: still one
// answer). Each node's byte budget is drawn from min_fill up; deleted entries
// are taken out of their leaves afterwards (separators stay, leaves may
// become empty).
class TreeWriter {
public:
    TreeWriter(FileOrder order, std::mt19937& rng, bool as_split = false)
        : order_(order), rng_(rng), as_split_(as_split) {}

    // Replaces the nodes of file (a fresh file made by create) by the tree.
    void write(Bytes& file, const std::vector<LeafEntry>& entries, const std::vector<bool>& deleted,
               int min_fill) {
        nodes_.clear();
        struct Item {
            std::int32_t node;
            Bytes last;  // the last entry of the subtree: index, fragment, locator, key
        };
        std::vector<Item> level;
        // Leaves.
        std::size_t i = 0;
        std::vector<std::vector<std::size_t>> leaves;
        while (i < entries.size()) {
            const int budget = std::uniform_int_distribution<int>(min_fill, ndx::kEntryArea)(rng_);
            std::vector<std::size_t> in;
            int used = 0;
            while (i < entries.size() && in.size() < 143) {
                const int size = 8 + static_cast<int>(entries[i].key.size() + entries[i].data.size());
                if (!in.empty() && used + size > budget) break;
                used += size;
                in.push_back(i++);
            }
            leaves.push_back(in);
        }
        for (const auto& in : leaves) {
            Bytes image(ndx::kNodeSize, 0);
            int count = 0;
            Bytes last;
            int at = ndx::nodeoff::entries;
            for (std::size_t j : in) {
                const LeafEntry& e = entries[j];
                last = head_of(e);
                if (deleted[j]) continue;
                const Bytes bytes = leaf_bytes(e);
                std::copy(bytes.begin(), bytes.end(), image.begin() + at);
                at += static_cast<int>(bytes.size());
                ++count;
            }
            header(image, 0, 0, count, ndx::kEntryArea - (at - ndx::nodeoff::entries));
            level.push_back({add(image), last});
        }
        link(level);
        int height = 1;
        while (level.size() > 1) {
            std::vector<Item> above;
            std::size_t a = 0;
            while (a < level.size()) {
                const int budget = std::uniform_int_distribution<int>(min_fill, ndx::kEntryArea)(rng_);
                // Children a .. b are referenced by first_child and the node's
                // entries; with kept, child b + 1 also by a last entry, and
                // again as the first child of the next node.
                std::size_t b = a;
                int used = 0;
                while (b + 1 < level.size() && b - a < 140) {
                    const int size = static_cast<int>(level[b].last.size()) + 5;
                    if (b > a && used + size > budget) break;
                    used += size;
                    ++b;
                }
                bool kept = false;
                if (b + 1 < level.size()) {
                    kept = as_split_ || (b > a && std::bernoulli_distribution(0.5)(rng_));
                    // Without room for one more, the last entry counted is the kept one.
                    if (kept && used + static_cast<int>(level[b].last.size()) + 5 > ndx::kEntryArea && b > a) --b;
                }
                Bytes image(ndx::kNodeSize, 0);
                int at = ndx::nodeoff::entries;
                int count = 0;
                for (std::size_t c = a; c < (kept ? b + 1 : b); ++c) {
                    const Bytes bytes = branch_bytes(level[c].last, level[c + 1].node);
                    std::copy(bytes.begin(), bytes.end(), image.begin() + at);
                    at += static_cast<int>(bytes.size());
                    ++count;
                }
                header(image, level[a].node, height, count, ndx::kEntryArea - (at - ndx::nodeoff::entries));
                above.push_back({add(image), level[b].last});
                a = b + 1;
            }
            link(above);
            level = above;
            ++height;
        }
        const auto n = static_cast<std::int32_t>(nodes_.size());
        file.resize(static_cast<std::size_t>(n + 1) * ndx::kNodeSize);
        for (std::int32_t k = 0; k < n; ++k)
            std::copy(nodes_[static_cast<std::size_t>(k)].begin(), nodes_[static_cast<std::size_t>(k)].end(),
                      file.begin() + static_cast<std::ptrdiff_t>(k + 1) * ndx::kNodeSize);
        order_.store32(file.data() + ndx::hdr::root_node, static_cast<std::uint32_t>(level[0].node));
        order_.store32(file.data() + ndx::hdr::height, static_cast<std::uint32_t>(height));
        order_.store32(file.data() + ndx::hdr::nodes_used, static_cast<std::uint32_t>(n));
        order_.store32(file.data() + ndx::hdr::nodes_on_disk, static_cast<std::uint32_t>(n));
        order_.store32(file.data() + ndx::hdr::free_list, 0xFFFFFFFFu);
    }

private:
    Bytes head_of(const LeafEntry& e) const {
        Bytes b = {static_cast<unsigned char>(e.index), static_cast<unsigned char>(e.fragment), 0, 0, 0, 0};
        order_.store32(b.data() + 2, static_cast<std::uint32_t>(e.locator));
        b.insert(b.end(), e.key.begin(), e.key.end());
        return b;
    }
    Bytes leaf_bytes(const LeafEntry& e) const {
        Bytes b = head_of(e);
        b.insert(b.end(), e.data.begin(), e.data.end());
        b.insert(b.begin(), static_cast<unsigned char>(b.size()));
        return b;
    }
    Bytes branch_bytes(const Bytes& head, std::int32_t child) const {
        Bytes b = head;
        b.resize(head.size() + 4);
        order_.store32(b.data() + head.size(), static_cast<std::uint32_t>(child));
        b.insert(b.begin(), static_cast<unsigned char>(b.size()));
        return b;
    }
    void header(Bytes& image, std::int32_t first_child, int level, int count, int free_bytes) const {
        order_.store32(image.data() + ndx::nodeoff::first_child, static_cast<std::uint32_t>(first_child));
        order_.store16(image.data() + ndx::nodeoff::level, level);
        order_.store16(image.data() + ndx::nodeoff::entry_count, count);
        order_.store16(image.data() + ndx::nodeoff::free_bytes, free_bytes);
    }
    std::int32_t add(const Bytes& image) {
        nodes_.push_back(image);
        return static_cast<std::int32_t>(nodes_.size() - 1);
    }
    template <class Items>
    void link(const Items& items) {
        for (std::size_t k = 0; k < items.size(); ++k) {
            Bytes& image = nodes_[static_cast<std::size_t>(items[k].node)];
            order_.store32(image.data() + ndx::nodeoff::next_node,
                           k + 1 < items.size() ? static_cast<std::uint32_t>(items[k + 1].node) : 0xFFFFFFFFu);
            order_.store32(image.data() + ndx::nodeoff::prev_node,
                           k > 0 ? static_cast<std::uint32_t>(items[k - 1].node) : 0xFFFFFFFFu);
        }
    }

    FileOrder order_;
    std::mt19937& rng_;
    bool as_split_;
    std::vector<Bytes> nodes_;
};

// A file made by create with the index definitions, its nodes then replaced.
Bytes fresh_file(const std::string& path, int byte_order, const NdxIndexSpec* defs) {
    (void)std::remove(path.c_str());
    NdxFile h{};
    EXPECT_EQ(ndx_create(&h, path.c_str(), 'E', byte_order, defs), NDX_OK);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
    return read_file(path);
}

// ---- Key and locator sets --------------------------------------------------------------

// Ends a key's part of a rank: below every element, so a proper prefix comes first.
constexpr double kEnd = -1e300;

const KeyDef kText{"text", NDX_KEY_STRING, {}};
const std::vector<KeyDef>& key_defs() {
    static const std::vector<KeyDef> defs = {
        kText,
        {"text_nocase", NDX_KEY_STRING_NOCASE, {}},
        {"counted", NDX_KEY_COUNTED, {}},
        {"counted_18", NDX_KEY_COUNTED_18, {}},
        {"int16", NDX_KEY_INT16, {}},
        {"int16_c", NDX_KEY_INT16_C, {}},
        {"int32", NDX_KEY_INT32, {}},
        {"float", NDX_KEY_FLOAT, {}},
        {"double", NDX_KEY_DOUBLE, {}},
        {"bytes6", NDX_KEY_BYTES6, {}},
        {"compound",
         NDX_KEY_COMPOUND,
         {segment(NDX_KEY_COUNTED, false), segment(NDX_KEY_INT16, true), segment(NDX_KEY_STRING_NOCASE, false),
          segment(NDX_SEGMENT_END, false)}},
    };
    return defs;
}

// Draws keys of one type: few distinct ones (so that many entries share a key
// and locators decide), integers spread over more than half their range from
// a random start, reals with both zeros and the infinities. rank gives the
// order in which a program that appended them would have left them: for the
// integers from the start upwards, round the wrap.
class KeyMaker {
public:
    KeyMaker(const KeyDef& def, std::mt19937& rng) : def_(def), rng_(rng) {
        base16_ = static_cast<std::uint16_t>(rng_());
        base32_ = static_cast<std::uint32_t>(rng_());
        span16_ = std::uniform_int_distribution<std::uint32_t>(20000, 65535)(rng_);
        span32_ = std::uniform_int_distribution<std::uint32_t>(1u << 30, 0xFFFFFFFFu)(rng_);
    }

    Bytes stored() { return make(false); }
    // A key to seek: a stored-like key, or one of the extremes, or (compound)
    // one with fewer segments.
    Bytes sought() { return make(true); }

    // A rank for the stored order (transitive, agreeing with the file's order
    // between neighbours).
    std::vector<double> rank(const Bytes& k) const { return rank_of(def_.type, k.data()); }

private:
    std::string text() {
        static const char alphabet[] = {'a', 'A', 'b', 'B', '_', 'z', '\x80', '\xE4', '\xC4'};
        // Now and then a long shared start, so that keys differ beyond the
        // first 16 bytes, at a word's edge, or are prefixes of each other.
        static const std::string starts[] = {"", std::string(7, 'm'), std::string(15, 'm'), std::string(16, 'm'),
                                             std::string(30, 'M')};
        std::string s = std::bernoulli_distribution(0.3)(rng_) ? starts[std::uniform_int_distribution<int>(0, 4)(rng_)]
                                                               : std::string();
        const int len = std::uniform_int_distribution<int>(0, 4)(rng_);
        for (int i = 0; i < len; ++i) s += alphabet[std::uniform_int_distribution<int>(0, 8)(rng_)];
        return s;
    }
    std::uint16_t int16(bool extreme) {
        if (extreme && std::bernoulli_distribution(0.3)(rng_)) {
            const std::uint16_t ends[] = {0, 0x7FFF, 0x8000, 0xFFFF, 1, 0x7FFE};
            return ends[std::uniform_int_distribution<int>(0, 5)(rng_)];
        }
        return static_cast<std::uint16_t>(base16_ + std::uniform_int_distribution<std::uint32_t>(0, span16_)(rng_) / 37 * 37);
    }
    std::uint32_t int32(bool extreme) {
        if (extreme && std::bernoulli_distribution(0.3)(rng_)) {
            const std::uint32_t ends[] = {0, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 1, 0x7FFFFFFE};
            return ends[std::uniform_int_distribution<int>(0, 5)(rng_)];
        }
        return base32_ + std::uniform_int_distribution<std::uint32_t>(0, span32_)(rng_) / 9999991 * 9999991;
    }
    template <class F>
    F real() {
        const F values[] = {F(0), -F(0), F(1.5), F(-2), F(1e30), F(-1e30), F(3.25),
                            std::numeric_limits<F>::infinity(), -std::numeric_limits<F>::infinity(),
                            std::numeric_limits<F>::denorm_min(), F(7)};
        return values[std::uniform_int_distribution<int>(0, 10)(rng_)];
    }
    template <class T>
    static Bytes raw(T v) {
        Bytes b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        return b;
    }

    Bytes make(bool seeking) {
        switch (def_.type & 0x1F) {
            case 0: case 1: {
                const std::string s = text();
                return Bytes(s.c_str(), s.c_str() + s.size() + 1);
            }
            case 2: case 18: {
                std::string s = text();
                if (std::bernoulli_distribution(0.2)(rng_)) s += '\0';
                Bytes b = {static_cast<unsigned char>(s.size())};
                b.insert(b.end(), s.begin(), s.end());
                return b;
            }
            case 3: case 10: return raw(int16(seeking));
            case 5: return raw(int32(seeking));
            case 6: return raw(real<float>());
            case 7: return raw(real<double>());
            case 9: {
                Bytes b(6, 0);
                for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(std::uniform_int_distribution<int>(0, 2)(rng_) * 0x7F);
                return b;
            }
            case 8: {
                std::string c = text();
                Bytes b = {0, static_cast<unsigned char>(c.size())};
                b.insert(b.end(), c.begin(), c.end());
                if (!seeking || std::bernoulli_distribution(0.7)(rng_)) {
                    const Bytes v = raw(int16(seeking));
                    b.insert(b.end(), v.begin(), v.end());
                    if (!seeking || std::bernoulli_distribution(0.7)(rng_)) {
                        const std::string t = text();
                        b.insert(b.end(), t.c_str(), t.c_str() + t.size() + 1);
                    }
                }
                b[0] = static_cast<unsigned char>(b.size() - 1);
                return b;
            }
            default: return {};
        }
    }

    std::vector<double> rank_of(unsigned type, const unsigned char* k) const {
        switch (type & 0x1F) {
            case 0: {
                std::vector<double> r;
                for (; *k != 0; ++k) r.push_back(*k);
                return r;
            }
            case 1: {
                std::vector<double> r;
                for (; *k != 0; ++k) r.push_back(*k >= 'A' && *k <= 'Z' ? *k + 0x20 : *k);
                return r;
            }
            case 2: case 18: return std::vector<double>(k + 1, k + 1 + k[0]);
            case 3: case 10: return {static_cast<double>(static_cast<std::uint16_t>(value_of<std::uint16_t>(k) - base16_))};
            case 5: return {static_cast<double>(value_of<std::uint32_t>(k) - base32_)};
            case 6: return {value_of<float>(k) + 0.0};
            case 7: return {value_of<double>(k)};
            case 9: return std::vector<double>(k, k + 6);
            case 8: {
                // counted, then the 16-bit segment descending, then the text
                std::vector<double> r(k + 2, k + 2 + k[1]);
                r.push_back(kEnd);  // a shorter counted part comes first
                const unsigned char* p = k + 2 + k[1];
                r.push_back(-static_cast<double>(static_cast<std::uint16_t>(value_of<std::uint16_t>(p) - base16_)));
                for (p += 2; *p != 0; ++p) r.push_back(*p >= 'A' && *p <= 'Z' ? *p + 0x20 : *p);
                return r;
            }
            default: return {};
        }
    }

    const KeyDef& def_;
    std::mt19937& rng_;
    std::uint16_t base16_;
    std::uint32_t base32_;
    std::uint32_t span16_, span32_;
};

// Locators of one tree: a few near each end of the 32-bit range and a random
// spread from a random start, so that some lie more than 2^31 - 1 apart.
class LocatorMaker {
public:
    explicit LocatorMaker(std::mt19937& rng) : rng_(rng), base_(static_cast<std::uint32_t>(rng())) {}
    std::int32_t stored() {
        if (std::bernoulli_distribution(0.5)(rng_)) return static_cast<std::int32_t>(base_ + std::uniform_int_distribution<std::uint32_t>(0, 40)(rng_));
        return static_cast<std::int32_t>(base_ + static_cast<std::uint32_t>(rng_()));
    }
    std::int32_t sought(std::int32_t near) {
        switch (std::uniform_int_distribution<int>(0, 7)(rng_)) {
            case 0: return std::numeric_limits<std::int32_t>::min();
            case 1: return std::numeric_limits<std::int32_t>::max();
            case 2: return 0;
            case 3: return near;
            case 4: return static_cast<std::int32_t>(static_cast<std::uint32_t>(near) + 1u);
            case 5: return static_cast<std::int32_t>(static_cast<std::uint32_t>(near) - 1u);
            default: return stored();
        }
    }
    double rank(std::int32_t l) const { return static_cast<double>(static_cast<std::uint32_t>(l) - base_); }

private:
    std::mt19937& rng_;
    std::uint32_t base_;
};

struct Seek {
    Bytes key;
    std::int32_t locator;
};

// ---- Running finds against the model -------------------------------------------------------

// The find on the engine, as far as `want` tells what to look at: the entry
// loaded (as many bytes as the model's), or an emptied current entry.
Landing engine_find(NdxFile& h, const Seek& s, const Landing& want) {
    Landing l;
    l.status = ndx_find(&h, kIndex, s.key.data(), s.locator, nullptr, 0);
    l.loaded = !(h.current_key[0] == 0 && h.op_locator == 0 && h.op_data_len == 0);
    if (want.loaded) {
        l.loaded = true;
        l.entry.assign(h.current_key, h.current_key + std::min<std::size_t>(want.entry.size(), sizeof h.current_key));
        l.locator = h.op_locator;
        l.fragment = h.op_fragment;
    }
    const NdxCursor* c = ndx_cursor(&h, kIndex);
    l.node = c->node_no;
    l.slot = c->slot;
    l.entry_index = c->entry_index;
    return l;
}

bool same(const Landing& a, const Landing& b) {
    return a.status == b.status && a.loaded == b.loaded && a.entry == b.entry && a.locator == b.locator &&
           a.fragment == b.fragment && a.node == b.node && a.slot == b.slot && a.entry_index == b.entry_index;
}

// Opens the file in `mode` with the cache at `blocks`, runs the seeks
// `passes` times and compares each find with the model's.
void compare_runs(const std::string& path, const Bytes& file, const NdxIndexSpec* specs, const KeyDef* defs[22],
                  const std::vector<Seek>& seeks, char mode, int blocks, int passes, int* mismatches) {
    SCOPED_TRACE(std::string("mode ") + mode + ", cache " + std::to_string(blocks));
    ASSERT_EQ(ndx_set_cache_size(blocks), NDX_OK);
    NdxFile h{};
    ASSERT_EQ(ndx_open(&h, path.c_str(), mode, 2, specs), NDX_OK);
    Model model(file, defs);
    for (int pass = 0; pass < passes; ++pass) {
        for (std::size_t i = 0; i < seeks.size() && *mismatches < 5; ++i) {
            const Landing want = model.find(kIndex, seeks[i].key.data(), seeks[i].locator);
            const Landing got = engine_find(h, seeks[i], want);
            if (!same(got, want)) {
                ++*mismatches;
                ADD_FAILURE() << "pass " << pass << " find " << i << " locator " << seeks[i].locator
                              << "\n  engine: " << describe(got) << "\n  model:  " << describe(want);
            }
        }
    }
    EXPECT_EQ(ndx_close(&h), NDX_OK);
}

// compare_runs on exclusive and shared handles, with no cache, a small one
// (10 blocks: nodes come and go), and a large one searched twice; then the file as it was (closing
// counts a change in the first word, nothing else moves). The statuses the
// model gave on the first run come back in *statuses when asked for.
void compare_everywhere(const std::string& path, const Bytes& file, const NdxIndexSpec* specs,
                        const KeyDef* defs[22], const std::vector<Seek>& seeks, int* mismatches,
                        std::vector<int>* statuses = nullptr) {
    if (statuses != nullptr) {
        Model model(file, defs);
        statuses->clear();
        for (const Seek& s : seeks) statuses->push_back(model.find(kIndex, s.key.data(), s.locator).status);
    }
    for (char mode : {'E', 'S'}) {
        compare_runs(path, file, specs, defs, seeks, mode, 0, 1, mismatches);
        compare_runs(path, file, specs, defs, seeks, mode, 10, 1, mismatches);
        compare_runs(path, file, specs, defs, seeks, mode, 4096, 2, mismatches);
    }
    Bytes after = read_file(path);
    ASSERT_EQ(after.size(), file.size());
    std::copy(file.begin(), file.begin() + 4, after.begin());
    EXPECT_TRUE(after == file) << "a find changed the file";
}

template <class T>
Bytes bytes_of(T v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

Bytes text_key(const char* s) { return Bytes(s, s + std::strlen(s) + 1); }

class SearchOrder : public testing::TestWithParam<KeyDef> {
protected:
    void TearDown() override { EXPECT_EQ(ndx_set_cache_size(10), NDX_OK); }
    TempDir dir_;
};

// Random trees of every key type, in both byte orders, with many entries per
// key, locators across the wrap, records of several fragments, deleted
// entries and empty leaves, and now and then neighbours swapped out of order
// (a damaged file: still one answer). Each find agrees with the model, with no
// cache, a small one, and a large one searched twice (the second time in
// the cached images), on exclusive and shared handles. The file is not changed.
TEST_P(SearchOrder, FindsLandWhereTheSearchOfTheFileFormatLands) {
    const KeyDef& def = GetParam();
    const std::vector<NdxSegment>& segs = def.segments;
    const NdxIndexSpec specs[] = {{2, NDX_KEY_STRING, nullptr},
                                  {kIndex, def.type, segs.empty() ? nullptr : segs.data()},
                                  {4, NDX_KEY_STRING, nullptr},
                                  {0, 0, nullptr}};
    const KeyDef* defs[22] = {};
    for (const KeyDef*& d : defs) d = &kText;
    defs[kIndex] = &def;
    std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>{}(def.name)));
    int mismatches = 0;
    for (int tree = 0; tree < 8 && mismatches == 0; ++tree) {
        const int byte_order = tree % 2 == 0 ? 1 : 2;
        SCOPED_TRACE("tree " + std::to_string(tree));
        const std::string path = dir_.file(std::string(def.name) + std::to_string(tree) + ".ndx");
        Bytes file = fresh_file(path, byte_order, specs);
        ASSERT_FALSE(file.empty());
        const FileOrder order{file[ndx::hdr::byte_order] == 1};

        KeyMaker keys(def, rng);
        LocatorMaker locators(rng);
        struct Record {
            Bytes key;
            std::int32_t locator;
            int fragments;
            std::vector<double> rank;
        };
        std::vector<Record> records;
        const int count = std::uniform_int_distribution<int>(1, 2500)(rng);
        for (int r = 0; r < count; ++r) {
            Record rec{keys.stored(), locators.stored(), 1, {}};
            if (std::bernoulli_distribution(0.1)(rng)) rec.fragments = std::uniform_int_distribution<int>(2, 4)(rng);
            rec.rank = keys.rank(rec.key);
            rec.rank.push_back(kEnd);  // a shorter key comes first
            rec.rank.push_back(locators.rank(rec.locator));
            records.push_back(rec);
        }
        std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.rank < b.rank; });
        if (tree % 4 == 3) {  // a damaged file: some neighbours out of order
            for (int s = 0; s < count / 20; ++s) {
                const auto at = std::uniform_int_distribution<std::size_t>(0, records.size() - 1)(rng);
                if (at + 1 < records.size()) std::swap(records[at], records[at + 1]);
            }
        }
        std::vector<LeafEntry> entries;
        auto text_entries = [&](int index) {
            for (int t = std::uniform_int_distribution<int>(0, 30)(rng); t > 0; --t) {
                const std::string k = "k" + std::to_string(entries.size());
                entries.push_back({index, 0x80, t, Bytes(k.c_str(), k.c_str() + k.size() + 1), {}});
            }
        };
        text_entries(2);
        const int long_data = std::uniform_int_distribution<int>(0, 200)(rng);
        for (const Record& rec : records) {
            for (int fr = 0; fr < rec.fragments; ++fr) {
                const unsigned frag = static_cast<unsigned>(fr) | (fr + 1 == rec.fragments ? 0x80u : 0u);
                const std::size_t most = std::min<std::size_t>(static_cast<std::size_t>(long_data / 4 + (fr == 0 ? long_data : 0)),
                                                               ndx::kFragmentRoom - rec.key.size());
                Bytes data(std::uniform_int_distribution<std::size_t>(0, most)(rng));
                for (unsigned char& c : data) c = static_cast<unsigned char>(rng());
                entries.push_back({kIndex, frag, rec.locator, rec.key, data});
            }
        }
        text_entries(4);
        std::vector<bool> deleted(entries.size(), false);
        const double drop = tree % 3 == 2 ? 0.3 : 0.02;
        for (std::size_t e = 0; e < entries.size(); ++e) deleted[e] = std::bernoulli_distribution(drop)(rng);
        TreeWriter writer(order, rng);
        writer.write(file, entries, deleted, tree % 3 == 0 ? 40 : 400);
        write_file(path, file);

        std::vector<Seek> seeks;
        for (int s = 0; s < 400; ++s) {
            const Record& near = records[std::uniform_int_distribution<std::size_t>(0, records.size() - 1)(rng)];
            Bytes key = std::bernoulli_distribution(0.6)(rng) ? near.key : keys.sought();
            seeks.push_back({key, locators.sought(near.locator)});
        }
        compare_everywhere(path, file, specs, defs, seeks, &mismatches);
    }
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, SearchOrder, testing::ValuesIn(key_defs()),
                         [](const testing::TestParamInfo<KeyDef>& p) { return std::string(p.param.name); });

// ---- The cases that showed the fault ---------------------------------------------------

// Index 3 of text keys, or of the type given, with the records in the order
// given, packed into full nodes as appends leave them.
class Known : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(ndx_set_cache_size(10), NDX_OK); }

    // Writes the file; its seeks then agree with the model everywhere, and
    // the model's statuses are returned.
    std::vector<int> run(unsigned char type, const std::vector<LeafEntry>& entries, const std::vector<Seek>& seeks) {
        def_ = KeyDef{"known", type, {}};
        const NdxIndexSpec specs[] = {{kIndex, type, nullptr}, {0, 0, nullptr}};
        const KeyDef* defs[22] = {};
        for (const KeyDef*& d : defs) d = &kText;
        defs[kIndex] = &def_;
        std::vector<int> statuses;
        for (int byte_order : {1, 2}) {
            const std::string path = dir_.file("known" + std::to_string(byte_order) + ".ndx");
            Bytes file = fresh_file(path, byte_order, specs);
            std::mt19937 rng(7);
            TreeWriter(FileOrder{file[ndx::hdr::byte_order] == 1}, rng, true)
                .write(file, entries, std::vector<bool>(entries.size(), false), ndx::kEntryArea);
            write_file(path, file);
            int mismatches = 0;
            compare_everywhere(path, file, specs, defs, seeks, &mismatches, &statuses);
        }
        return statuses;
    }

    TempDir dir_;
    KeyDef def_{"known", 0, {}};
};

// A key with several entries of small positive locators, sought with the
// locator furthest from them either way: every entry of the key comes before
// it, so the find lands on the next key, or on nothing when the key is the
// index's last.
TEST_F(Known, ExtremeLocatorsComeBehindSmallOnes) {
    for (int behind : {0, 1}) {
        SCOPED_TRACE(behind);
        std::vector<LeafEntry> entries;
        for (std::int32_t l = 1; l <= 900; ++l) entries.push_back({kIndex, 0x80, l, text_key("K"), Bytes(20, 'd')});
        if (behind == 1) entries.push_back({kIndex, 0x80, 1, text_key("L"), {}});
        const std::vector<Seek> seeks = {{text_key("K"), std::numeric_limits<std::int32_t>::min()},
                                         {text_key("K"), std::numeric_limits<std::int32_t>::max()}};
        const int want = behind == 1 ? NDX_GREATER_KEY : NDX_NOT_FOUND;
        EXPECT_EQ(run(NDX_KEY_STRING, entries, seeks), (std::vector<int>{want, want}));
    }
}

// 16-bit keys 30001 .. 32767 and on round the wrap -32768 .. -30570, as a
// program that does not refuse such adds leaves them: key 0 with locator 0
// lies behind all of them by the probes the search makes.
TEST_F(Known, SixteenBitKeysRoundTheWrap) {
    std::vector<LeafEntry> entries;
    for (int k = 30001; k <= 32767 + 2199; ++k)
        entries.push_back({kIndex, 0x80, 1, bytes_of(static_cast<std::int16_t>(static_cast<std::uint16_t>(k))), {}});
    const std::vector<Seek> seeks = {{bytes_of(std::int16_t{0}), 0}};
    EXPECT_EQ(run(NDX_KEY_INT16, entries, seeks), (std::vector<int>{NDX_NOT_FOUND}));
}

// Key "K" under 1,300 locators round the 32-bit wrap (2147482998 .. 2147483647,
// then -2147483648 .. -2147482999): the find of locator 0 answers as the
// probes of the search answer, whether the nodes are read or cached.
TEST_F(Known, LocatorsRoundTheWrapAnswerAlikeCachedOrNot) {
    std::vector<LeafEntry> entries;
    for (std::uint32_t l = 2147482998u; l != 2147482998u + 1300u; ++l)
        entries.push_back({kIndex, 0x80, static_cast<std::int32_t>(l), text_key("K"), {}});
    const std::vector<Seek> seeks = {{text_key("K"), 0}, {text_key("K"), 0}};
    EXPECT_EQ(run(NDX_KEY_STRING, entries, seeks), (std::vector<int>{NDX_NOT_FOUND, NDX_NOT_FOUND}));
}

// ---- A split cut short ------------------------------------------------------------------

// Takes the entry at `slot` out of branch node `node` of the file (as if the
// split that made its child had stopped before the parent got it).
void drop_branch_entry(Bytes& file, FileOrder order, std::int32_t node, int slot) {
    unsigned char* p = file.data() + static_cast<std::size_t>(node + 1) * ndx::kNodeSize;
    int at = ndx::nodeoff::entries;
    for (int i = 0; i < slot; ++i) at += p[at] + 1;
    const int size = p[at] + 1;
    std::memmove(p + at, p + at + size, static_cast<std::size_t>(ndx::kNodeSize - at - size));
    std::memset(p + ndx::kNodeSize - size, 0, static_cast<std::size_t>(size));
    order.store16(p + ndx::nodeoff::entry_count, order.load16(p + ndx::nodeoff::entry_count) - 1);
    order.store16(p + ndx::nodeoff::free_bytes, order.load16(p + ndx::nodeoff::free_bytes) + size);
}

// The nodes of `level` along its chain, left to right.
std::vector<std::int32_t> chain_of(const Bytes& file, FileOrder order, int level) {
    auto node = [&](std::int32_t n) { return file.data() + static_cast<std::size_t>(n + 1) * ndx::kNodeSize; };
    std::int32_t n = static_cast<std::int32_t>(order.load32(file.data() + ndx::hdr::root_node));
    while (order.load16(node(n) + ndx::nodeoff::level) > level)
        n = static_cast<std::int32_t>(order.load32(node(n) + ndx::nodeoff::first_child));
    std::vector<std::int32_t> chain;
    for (; n != -1; n = static_cast<std::int32_t>(order.load32(node(n) + ndx::nodeoff::next_node))) chain.push_back(n);
    return chain;
}

// Splits that stopped after both halves were written, before the parent got
// the separator: a leaf, and on taller trees a branch, that only the level's
// chain leads to. Every record is still found where it lies, and a find just
// behind it lands on the record that follows, cached or not.
TEST(CutShortSplit, EveryRecordIsFoundThroughTheChain) {
    TempDir dir;
    const NdxIndexSpec specs[] = {{kIndex, NDX_KEY_STRING, nullptr}, {0, 0, nullptr}};
    std::mt19937 rng(11);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const std::string path = dir.file("cut" + std::to_string(round) + ".ndx");
        Bytes file = fresh_file(path, round % 2 == 0 ? 1 : 2, specs);
        const FileOrder order{file[ndx::hdr::byte_order] == 1};
        std::vector<LeafEntry> entries;
        const int count = round < 3 ? 600 : 9000;
        for (int r = 0; r < count; ++r) {
            entries.push_back({kIndex, 0x80, r % 3, text_key(key_of(r / 3, "k%05d").c_str()), Bytes(round < 3 ? 30 : 60, 'd')});
        }
        TreeWriter(order, rng, true).write(file, entries, std::vector<bool>(entries.size(), false), 300);
        for (int level = 1; level <= 2; ++level) {
            const std::vector<std::int32_t> chain = chain_of(file, order, level);
            if (chain.size() < 2 && level == 2) break;
            ASSERT_FALSE(chain.empty());
            // An entry that is not the node's last: its child then is no other
            // node's first child, and nothing but the chain leads to it.
            for (std::int32_t n : chain) {
                const int entries_in = order.load16(file.data() + static_cast<std::size_t>(n + 1) * ndx::kNodeSize +
                                                    ndx::nodeoff::entry_count);
                if (entries_in >= 3) {
                    drop_branch_entry(file, order, n, entries_in / 2);
                    break;
                }
            }
        }
        write_file(path, file);
        for (char mode : {'E', 'S'}) {
            for (int blocks : {0, 10, 4096}) {
                SCOPED_TRACE(std::string(1, mode) + " cache " + std::to_string(blocks));
                ASSERT_EQ(ndx_set_cache_size(blocks), NDX_OK);
                NdxFile h{};
                ASSERT_EQ(ndx_open(&h, path.c_str(), mode, 2, specs), NDX_OK);
                int wrong = 0;
                for (int pass = 0; pass < (blocks == 4096 ? 2 : 1); ++pass) {
                    for (std::size_t r = 0; r < entries.size() && wrong < 5; ++r) {
                        const LeafEntry& e = entries[r];
                        if (ndx_find(&h, kIndex, e.key.data(), e.locator, nullptr, 0) != NDX_OK ||
                            std::memcmp(h.current_key, e.key.data(), e.key.size()) != 0 || h.op_locator != e.locator) {
                            ++wrong;
                            ADD_FAILURE() << "record " << r << " not found";
                        }
                        const int16_t behind = ndx_find(&h, kIndex, e.key.data(), e.locator + 1, nullptr, 0);
                        if (r + 1 == entries.size() ? behind != NDX_NOT_FOUND
                                                    : (behind < 0 || h.op_locator != entries[r + 1].locator ||
                                                       std::memcmp(h.current_key, entries[r + 1].key.data(),
                                                                   entries[r + 1].key.size()) != 0)) {
                            ++wrong;
                            ADD_FAILURE() << "behind record " << r << ": " << behind;
                        }
                    }
                }
                EXPECT_EQ(ndx_close(&h), NDX_OK);
            }
        }
        ASSERT_EQ(ndx_set_cache_size(10), NDX_OK);
    }
}

}  // namespace
