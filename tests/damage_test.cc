// Damaged index files. Every fixture is copied and broken in many ways: bytes
// flipped in the header, in node headers and inside entries; truncation; two
// nodes swapped; cycles in the leaf chain, in child pointers and in the free
// list; node numbers out of range; impossible levels, counts and free bytes;
// nonsense in the header's tree tables. Each copy is opened both ways and
// walked over every index, and the lister is run on it. Any status is fine;
// a crash, a sanitizer report, a walk longer than the file could hold, or a
// hang is not. Every copy is checked in a forked child under alarm(), so a
// failure shows as that copy's failure and never takes the suite down.
//
// NDX_DAMAGE_SEED and NDX_DAMAGE_COUNT (copies per fixture) run other or
// longer series; a failure names the seed, the copy and what was broken.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ndx.h"
#include "test_util.h"

using namespace ndx::test;

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kBlock = 1024;
constexpr int kMaxEntries = 143;
constexpr unsigned kChildSeconds = 10;

// Exit codes of a checking child besides 0; anything else (a signal, the
// sanitizers' exit code) is a crash.
enum ChildFailure {
    kEndlessWalk = 40,   // more records than the file could hold
    kBadDelivery = 41,   // op_data_len outside 0..capacity after success
    kCloseState = 42,    // ndx_close's status disagrees with the handle's state
    kOpenState = 43,     // a failed open left the handle open
    kListerCode = 44,    // the lister ended with a code other than 0 or 1
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == 0) return fallback;
    return std::strtoull(v, nullptr, 0);
}

std::uint64_t series_seed() { return env_number("NDX_DAMAGE_SEED", 0x5EED0D15CULL); }
int copies_per_fixture() { return static_cast<int>(env_number("NDX_DAMAGE_COUNT", 48)); }

// ---- The file's layout, as far as the damage needs it -------------------------

// A view of an index file's bytes that reads and writes words in the file's
// byte order (the mark at offset 8: first byte 1 means little-endian).
struct Image {
    Bytes b;

    bool little() const { return b.size() > 8 && b[8] == 1; }
    bool has(std::size_t off, std::size_t n) const { return off + n <= b.size(); }
    std::int32_t get32(std::size_t off) const {
        if (!has(off, 4)) return 0;
        std::uint32_t v = little() ? (b[off] | b[off + 1] << 8 | b[off + 2] << 16 | std::uint32_t{b[off + 3]} << 24)
                                   : (std::uint32_t{b[off]} << 24 | b[off + 1] << 16 | b[off + 2] << 8 | b[off + 3]);
        return static_cast<std::int32_t>(v);
    }
    int get16(std::size_t off) const {
        if (!has(off, 2)) return 0;
        std::uint16_t v = little() ? static_cast<std::uint16_t>(b[off] | b[off + 1] << 8)
                                   : static_cast<std::uint16_t>(b[off] << 8 | b[off + 1]);
        return static_cast<std::int16_t>(v);
    }
    void put32(std::size_t off, std::int32_t value) {
        if (!has(off, 4)) return;
        auto v = static_cast<std::uint32_t>(value);
        for (int i = 0; i < 4; ++i) {
            int shift = little() ? 8 * i : 8 * (3 - i);
            b[off + i] = static_cast<unsigned char>(v >> shift);
        }
    }
    void put16(std::size_t off, int value) {
        if (!has(off, 2)) return;
        auto v = static_cast<std::uint16_t>(value);
        b[off] = static_cast<unsigned char>(little() ? v : v >> 8);
        b[off + 1] = static_cast<unsigned char>(little() ? v >> 8 : v);
    }

    int nodes() const { return b.size() > kBlock ? static_cast<int>(b.size() / kBlock) - 1 : 0; }
    static std::size_t at(int node) { return static_cast<std::size_t>(node + 1) * kBlock; }
    int level(int n) const { return get16(at(n) + 12); }
    int count(int n) const { return get16(at(n) + 14); }

    // Offsets of a node's entries, as far as they stay inside the node.
    std::vector<std::size_t> entries(int n) const {
        std::vector<std::size_t> out;
        std::size_t p = at(n) + 18;
        const std::size_t end = std::min(at(n) + kBlock, b.size());
        for (int i = 0; i < count(n) && i < kMaxEntries && p < end && b[p] != 0; ++i) {
            if (p + b[p] + 1 > end) break;
            out.push_back(p);
            p += b[p] + 1;
        }
        return out;
    }
    std::vector<int> nodes_where(bool (*pred)(int level)) const {
        std::vector<int> out;
        for (int n = 0; n < nodes(); ++n) {
            if (pred(level(n))) out.push_back(n);
        }
        return out;
    }
    std::vector<int> leaves() const { return nodes_where([](int l) { return l == 0; }); }
    std::vector<int> branches() const { return nodes_where([](int l) { return l > 0 && l < 20; }); }
    std::vector<int> tree_nodes() const { return nodes_where([](int l) { return l >= 0 && l < 20; }); }

    // The leaves in chain order, starting from every leaf without a left
    // neighbour (one chain per tree).
    std::vector<std::vector<int>> chains() const {
        std::vector<std::vector<int>> out;
        for (int start : leaves()) {
            if (get32(at(start) + 8) != -1) continue;
            std::vector<int> chain;
            for (int n = start, hops = 0; n >= 0 && n < nodes() && hops <= nodes(); ++hops) {
                chain.push_back(n);
                n = get32(at(n) + 4);
            }
            out.push_back(chain);
        }
        return out;
    }
};

// ---- Damage ----------------------------------------------------------------------

// Header fields worth hitting: the words and byte tables that steer the trees.
constexpr int kHeaderWords[] = {0, 12, 28, 36, 52, 60, 72};

class Damager {
public:
    Damager(Image& img, std::uint64_t seed) : img_(img), rng_(seed) {}

    // Applies one kind of damage (sometimes several) and says what it did.
    std::string apply() {
        if (pick(8) == 0) {
            std::string what;
            for (int i = 0, n = 2 + pick(3); i < n; ++i) what += (i ? " + " : "") + one();
            return what;
        }
        return one();
    }

private:
    int pick(int n) { return n <= 1 ? 0 : static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
    template <typename T>
    T pick_of(const std::vector<T>& v) { return v[static_cast<std::size_t>(pick(static_cast<int>(v.size())))]; }
    unsigned char byte() { return static_cast<unsigned char>(1 + pick(255)); }
    static std::string num(long long v) { return std::to_string(v); }

    std::int32_t bad_node_number() {
        const std::int32_t n = img_.nodes();
        const std::vector<std::int32_t> values = {INT_MAX, INT_MIN, -2, -1, n, n + 1, 0x10000, 0x01000000};
        return pick_of(values);
    }
    int some_node() { return pick(std::max(1, img_.nodes())); }
    int some_tree_node() {
        std::vector<int> t = img_.tree_nodes();
        return t.empty() ? some_node() : pick_of(t);
    }

    std::string flip(std::size_t off) {
        if (!img_.has(off, 1)) return "nothing at " + num(static_cast<long long>(off));
        img_.b[off] ^= byte();
        return "flip@" + num(static_cast<long long>(off));
    }

    std::string one() {
        switch (pick(18)) {
            case 0: return flip_anywhere();
            case 1: return flip_header();
            case 2: return flip_node_header();
            case 3: case 4: return hit_entry();
            case 5: return truncate();
            case 6: return swap_nodes();
            case 7: return leaf_cycle();
            case 8: return child_to_ancestor();
            case 9: return free_list_cycle();
            case 10: return out_of_range();
            case 11: return bad_level();
            case 12: return bad_count();
            case 13: return bad_free_bytes();
            case 14: return level_cycle();
            case 15: case 16: return sound_looking();
            default: return bad_tree_tables();
        }
    }

    std::string flip_anywhere() {
        std::string what;
        for (int i = 0, n = 1 + pick(8); i < n; ++i)
            what += (i ? "," : "") + flip(static_cast<std::size_t>(pick(static_cast<int>(img_.b.size()))));
        return what;
    }

    std::string flip_header() {
        if (pick(2) == 0) return "header " + flip(static_cast<std::size_t>(pick(348)));
        const int word = kHeaderWords[pick(static_cast<int>(std::size(kHeaderWords)))];
        return "header " + flip(static_cast<std::size_t>(word + pick(4)));
    }

    std::string flip_node_header() {
        const int n = some_node();
        return "node " + num(n) + " header " + flip(Image::at(n) + static_cast<std::size_t>(pick(18)));
    }

    // One field of one entry: length, index, fragment, locator, key, data or child.
    std::string hit_entry() {
        const int n = some_tree_node();
        std::vector<std::size_t> es = img_.entries(n);
        if (es.empty()) return flip_node_header();
        const std::size_t e = pick_of(es);
        const int len = img_.b[e];
        const bool branch = img_.level(n) > 0;
        std::string what = "node " + num(n) + " entry@" + num(static_cast<long long>(e)) + " ";
        switch (pick(7)) {
            case 0: {
                const std::vector<int> lengths = {0, 1, 6, 7, 255, len + 1, len - 1, byte()};
                img_.b[e] = static_cast<unsigned char>(pick_of(lengths));
                return what + "length " + num(img_.b[e]);
            }
            case 1: {
                const std::vector<int> indexes = {0, 21, 255, 20, 3, 1 + pick(20)};
                img_.b[e + 1] = static_cast<unsigned char>(pick_of(indexes));
                return what + "index " + num(img_.b[e + 1]);
            }
            case 2: {
                const std::vector<int> frags = {0x80, 0x7F, 0xFF, 0, 1, byte()};
                img_.b[e + 2] = static_cast<unsigned char>(pick_of(frags));
                return what + "fragment " + num(img_.b[e + 2]);
            }
            case 3: return what + "locator " + flip(e + 3 + static_cast<std::size_t>(pick(4)));
            case 4: return what + "key " + flip(e + 7 + static_cast<std::size_t>(pick(std::max(1, len - 6))));
            case 5:
                if (branch && len >= 4) {
                    img_.put32(e + static_cast<std::size_t>(len) + 1 - 4, bad_node_number());
                    return what + "child " + num(img_.get32(e + static_cast<std::size_t>(len) + 1 - 4));
                }
                return what + "tail " + flip(e + static_cast<std::size_t>(len));
            default: return what + flip(e + static_cast<std::size_t>(pick(len + 1)));
        }
    }

    std::string truncate() {
        std::size_t len;
        switch (pick(4)) {
            case 0: len = static_cast<std::size_t>(pick(1024)); break;            // inside the header block
            case 1: len = static_cast<std::size_t>(pick(img_.nodes() + 1)) * kBlock; break;  // on a node boundary
            default: len = static_cast<std::size_t>(pick(static_cast<int>(img_.b.size())));
        }
        img_.b.resize(len);
        return "truncate to " + num(static_cast<long long>(len));
    }

    std::string swap_nodes() {
        if (img_.nodes() < 2) return flip_node_header();
        const int a = pick(img_.nodes());
        int c = pick(img_.nodes() - 1);
        if (c >= a) ++c;
        std::swap_ranges(img_.b.begin() + static_cast<long>(Image::at(a)),
                         img_.b.begin() + static_cast<long>(Image::at(a) + kBlock),
                         img_.b.begin() + static_cast<long>(Image::at(c)));
        return "swap nodes " + num(a) + "," + num(c);
    }

    // A leaf's next_node set to itself or an earlier leaf of its chain; half of
    // the time the back link agrees, so that the links look sound.
    std::string leaf_cycle() {
        std::vector<std::vector<int>> chains = img_.chains();
        if (chains.empty()) return flip_node_header();
        const std::vector<int> chain = pick_of(chains);
        const int j = pick(static_cast<int>(chain.size()));
        const int i = pick(j + 1);
        const int from = chain[static_cast<std::size_t>(j)], to = chain[static_cast<std::size_t>(i)];
        img_.put32(Image::at(from) + 4, to);
        std::string what = "leaf " + num(from) + " next -> " + num(to);
        if (pick(2) == 0) {
            img_.put32(Image::at(to) + 8, from);
            what += " (and back)";
        }
        if (pick(3) == 0) {  // the same backwards
            img_.put32(Image::at(to) + 8, from);
            img_.put32(Image::at(chain.front()) + 8, chain.back());
            what += ", first prev -> " + num(chain.back());
        }
        if (pick(3) == 0) {  // empty leaves all round the cycle
            for (int k = i; k <= j; ++k) empty_leaf(chain[static_cast<std::size_t>(k)]);
            what += ", leaves emptied";
        }
        return what + huge_node_count();
    }

    // Half the time, a node count in the header that no walk bound can use.
    std::string huge_node_count() {
        if (pick(2) != 0) return "";
        img_.put32(52, INT_MAX);
        return ", nodes_on_disk " + num(INT_MAX);
    }

    void empty_leaf(int n) {
        img_.put16(Image::at(n) + 14, 0);
        img_.put16(Image::at(n) + 16, 1006);
        std::fill(img_.b.begin() + static_cast<long>(Image::at(n) + 18),
                  img_.b.begin() + static_cast<long>(Image::at(n) + kBlock), 0);
    }

    // Damage that every check of a single node lets pass: the entries of a
    // node in another order, an entry one byte shorter or longer (the node's
    // free bytes following), or one node's block copied over another's.
    std::string sound_looking() {
        const int n = some_tree_node();
        std::vector<std::size_t> es = img_.entries(n);
        if (es.size() < 2) return swap_nodes();
        const std::size_t begin = es.front();
        const std::size_t end = es.back() + img_.b[es.back()] + 1;
        switch (pick(3)) {
            case 0: {
                std::vector<Bytes> parts;
                for (std::size_t e : es) parts.emplace_back(img_.b.begin() + static_cast<long>(e),
                                                            img_.b.begin() + static_cast<long>(e + img_.b[e] + 1));
                std::shuffle(parts.begin(), parts.end(), rng_);
                std::size_t p = begin;
                for (const Bytes& part : parts) {
                    std::copy(part.begin(), part.end(), img_.b.begin() + static_cast<long>(p));
                    p += part.size();
                }
                return "node " + num(n) + " entries shuffled";
            }
            case 1: {
                const std::size_t e = pick_of(es);
                const int grow = pick(2) == 0 ? -1 : 1;
                if (grow < 0 && img_.b[e] <= 1) return "nothing";
                if (grow > 0 && (img_.b[e] == 255 || end >= Image::at(n) + kBlock)) return "nothing";
                const auto from = img_.b.begin() + static_cast<long>(e + img_.b[e] + 1);
                if (grow < 0) {
                    std::copy(from, img_.b.begin() + static_cast<long>(end), from - 1);
                    img_.b[end - 1] = 0;
                } else {
                    std::copy_backward(from, img_.b.begin() + static_cast<long>(end),
                                       img_.b.begin() + static_cast<long>(end + 1));
                    *from = byte();
                }
                img_.b[e] = static_cast<unsigned char>(img_.b[e] + grow);
                img_.put16(Image::at(n) + 16, img_.get16(Image::at(n) + 16) - grow);
                return "node " + num(n) + " entry@" + num(static_cast<long long>(e)) + (grow < 0 ? " shorter" : " longer");
            }
            default: {
                const int m = some_node();
                std::copy_n(img_.b.begin() + static_cast<long>(Image::at(n)), kBlock,
                            img_.b.begin() + static_cast<long>(Image::at(m)));
                return "node " + num(n) + " copied over node " + num(m);
            }
        }
    }

    // A branch's right neighbour set to itself or an earlier node of its level.
    std::string level_cycle() {
        std::vector<int> br = img_.branches();
        if (br.empty()) return leaf_cycle();
        const int n = pick_of(br);
        std::vector<int> same;
        for (int m : br) {
            if (img_.level(m) == img_.level(n)) same.push_back(m);
        }
        const int to = pick_of(same);
        img_.put32(Image::at(n) + 4, to);
        return "branch " + num(n) + " next -> " + num(to) + huge_node_count();
    }

    // A child pointer of a branch set to the branch itself or to a node above it.
    std::string child_to_ancestor() {
        std::vector<int> br = img_.branches();
        if (br.empty()) return leaf_cycle();
        const int n = pick_of(br);
        std::vector<int> above = {n, img_.get32(12)};
        for (int m : br) {
            if (img_.level(m) > img_.level(n)) above.push_back(m);
        }
        const int target = pick_of(above);
        std::vector<std::size_t> es = img_.entries(n);
        if (es.empty() || pick(3) == 0) {
            img_.put32(Image::at(n), target);
            return "branch " + num(n) + " first_child -> " + num(target);
        }
        const std::size_t e = pick_of(es);
        img_.put32(e + img_.b[e] + 1 - 4, target);
        return "branch " + num(n) + " child@" + num(static_cast<long long>(e)) + " -> " + num(target);
    }

    std::string free_list_cycle() {
        const int a = some_node();
        const int c = some_node();
        img_.put16(Image::at(a) + 12, -1);
        img_.put32(Image::at(a) + 4, c);
        std::string what = "free list " + num(a) + " -> " + num(c);
        if (c != a) {
            img_.put16(Image::at(c) + 12, -1);
            img_.put32(Image::at(c) + 4, a);
            what += " -> " + num(a);
        }
        img_.put32(60, a);
        return what;
    }

    std::string out_of_range() {
        const std::int32_t v = bad_node_number();
        const int n = some_tree_node();
        switch (pick(6)) {
            case 0: img_.put32(Image::at(n) + 0, v); return "node " + num(n) + " first_child " + num(v);
            case 1: img_.put32(Image::at(n) + 4, v); return "node " + num(n) + " next " + num(v);
            case 2: img_.put32(Image::at(n) + 8, v); return "node " + num(n) + " prev " + num(v);
            case 3: {
                std::vector<std::size_t> es = img_.entries(n);
                if (img_.level(n) <= 0 || es.empty()) break;
                const std::size_t e = pick_of(es);
                img_.put32(e + img_.b[e] + 1 - 4, v);
                return "node " + num(n) + " child@" + num(static_cast<long long>(e)) + " " + num(v);
            }
            case 4: {
                const int word = pick_of(std::vector<int>{12, 36, 52, 60});
                img_.put32(static_cast<std::size_t>(word), v);
                return "header word " + num(word) + " " + num(v);
            }
            default: break;
        }
        const int t = 1 + pick(20);
        img_.put32(static_cast<std::size_t>(256 + 4 * t), v);
        return "root of tree " + num(t) + " " + num(v);
    }

    std::string bad_level() {
        const int n = some_node();
        const int v = pick_of(std::vector<int>{20, -2, 255, -1, 19, 0, 1, 2, 0x7FFF, -32768});
        img_.put16(Image::at(n) + 12, v);
        return "node " + num(n) + " level " + num(v);
    }

    std::string bad_count() {
        const int n = some_tree_node();
        const int c = img_.count(n);
        const int v = pick_of(std::vector<int>{144, -1, 143, 0, 0x7FFF, -32768, c + 1, c - 1});
        img_.put16(Image::at(n) + 14, v);
        return "node " + num(n) + " entry_count " + num(v);
    }

    std::string bad_free_bytes() {
        const int n = some_tree_node();
        const int f = img_.get16(Image::at(n) + 16);
        const int v = pick_of(std::vector<int>{1007, -1, 0, 1006, f + 1, f - 1, -32768, 0x7FFF});
        img_.put16(Image::at(n) + 16, v);
        return "node " + num(n) + " free_bytes " + num(v);
    }

    std::string bad_tree_tables() {
        switch (pick(5)) {
            case 0: {
                const int v = pick_of(std::vector<int>{0, 21, 255, 20, -1, 2, 3});
                img_.put32(28, v);
                return "height of tree 0 " + num(v);
            }
            case 1: {
                const int t = 1 + pick(20);
                img_.b[static_cast<std::size_t>(239 + t)] = static_cast<unsigned char>(pick_of(std::vector<int>{0, 1, 21, 255, 3}));
                return "height of tree " + num(t) + " " + num(img_.b[static_cast<std::size_t>(239 + t)]);
            }
            case 2: {
                const int i = 1 + pick(22);
                img_.b[static_cast<std::size_t>(217 + i)] = static_cast<unsigned char>(pick_of(std::vector<int>{21, 255, pick(21)}));
                return "tree of index " + num(i) + " " + num(img_.b[static_cast<std::size_t>(217 + i)]);
            }
            case 3: {
                const int i = pick(22);
                img_.b[static_cast<std::size_t>(192 + i)] = static_cast<unsigned char>(pick_of(std::vector<int>{8, 255, 21, 11, pick(21)}));
                return "key type of index " + num(i) + " " + num(img_.b[static_cast<std::size_t>(192 + i)]);
            }
            default: {
                const int t = 1 + pick(20);
                const int n = some_tree_node();
                img_.put32(static_cast<std::size_t>(256 + 4 * t), n);
                img_.b[static_cast<std::size_t>(239 + t)] = static_cast<unsigned char>(1 + pick(3));
                img_.b[static_cast<std::size_t>(217 + 1 + pick(20))] = static_cast<unsigned char>(t);
                return "tree " + num(t) + " rooted at node " + num(n);
            }
        }
    }

    Image& img_;
    std::mt19937_64 rng_;
};

// ---- What a child does with one damaged copy -----------------------------------

// A heap buffer of exactly `n` bytes, so that the sanitizer sees any write past it.
struct Buffer {
    explicit Buffer(int n) : n(n), p(new unsigned char[static_cast<std::size_t>(n)]) {}
    ~Buffer() { delete[] p; }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    int n;
    unsigned char* p;
};

std::int64_t g_scan_calls = 0;
std::int64_t g_scan_bound = 0;

int16_t count_scan(NdxFile*, int16_t, void*, int16_t) {
    return ++g_scan_calls <= g_scan_bound ? 1 : 0;
}

// Walks index `index` forward, then backward; each record must be one the
// file could hold. Returns 0 or a ChildFailure.
int walk_index(NdxFile& h, int index, Buffer* forward, Buffer* backward, std::int64_t bound) {
    unsigned char* fp = forward ? forward->p : nullptr;
    const int fn = forward ? forward->n : 0;
    std::int64_t records = 0;
    for (int16_t s = ndx_first(&h, index, fp, fn); s == 0; s = ndx_next(&h, index, fp, fn)) {
        if (fp != nullptr && (h.op_data_len < 0 || h.op_data_len > fn)) return kBadDelivery;
        if (++records > bound) return kEndlessWalk;
    }
    unsigned char* bp = backward ? backward->p : nullptr;
    const int bn = backward ? backward->n : 0;
    records = 0;
    for (int16_t s = ndx_last(&h, index, bp, bn); s == 0; s = ndx_prev(&h, index, bp, bn)) {
        if (bp != nullptr && (h.op_data_len < 0 || h.op_data_len > bn)) return kBadDelivery;
        if (++records > bound) return kEndlessWalk;
    }
    return 0;
}

int probe_copy(const std::string& path, std::int64_t bound) {
    Buffer big(3000), small(7);
    Buffer key(256);
    for (char mode : {'E', 'S'}) {
        NdxFile h{};
        if (ndx_open(&h, path.c_str(), mode, 2, nullptr) != 0) {
            if (ndx_handle_state(&h) == 'O') return kOpenState;
            continue;
        }
        for (int index = 1; index <= 20; ++index) {
            // Both ways, with a large buffer, a small one and none.
            const bool odd = (index & 1) != 0;
            if (int r = walk_index(h, index, odd ? &big : nullptr, odd ? nullptr : &small, bound)) return r;
            // Lookups: the empty key, a middling and a very large one, and the
            // lister's own way of asking (a key inside current_key).
            for (int fill : {0x00, int{'M'}, 0xFF}) {
                std::memset(key.p, fill, 255);
                key.p[255] = 0;
                if (fill == 'M') key.p[4] = 0;
                (void)ndx_find(&h, index, key.p, 0, odd ? small.p : nullptr, odd ? small.n : 0);
            }
            if (ndx_first(&h, index, nullptr, 0) == 0) {
                h.current_key[4] = 0xFF;
                (void)ndx_find(&h, index, h.current_key, 0, nullptr, 0);
                (void)ndx_current(&h, index, big.p, big.n);
                g_scan_calls = 0;
                g_scan_bound = bound;
                (void)ndx_scan(&h, index, odd ? big.p : nullptr, odd ? big.n : 0, count_scan);
                if (g_scan_calls > bound) return kEndlessWalk;
            }
        }
        if (mode == 'E') {
            // Records that need new nodes, some from the free list, then the
            // walk once more over what the adds made of the tree.
            std::memset(big.p, 'd', static_cast<std::size_t>(big.n));
            for (int i = 0; i < 12; ++i) {
                std::snprintf(reinterpret_cast<char*>(key.p), 256, "%c%cZZ%03d", 'A' + i % 7, 'A' + i / 7, i);
                (void)ndx_add(&h, 3, key.p, i, big.p, 300 + 97 * i);
            }
            if (int r = walk_index(h, 3, &big, &small, bound + 12)) return r;
        }
        const int16_t c = ndx_close(&h);
        if ((c == 0) != (ndx_handle_state(&h) == 'C')) return kCloseState;
        if (c != 0) (void)ndx_close(&h);  // close may be called again
    }
    return 0;
}

// The sanitizers' exit code in the lister; 1 is one of its own.
constexpr int kSanitizerCode = 86;

void append_option(const char* name, const char* option) {
    const char* old = std::getenv(name);
    std::string v = old != nullptr && *old != 0 ? std::string(old) + ":" + option : option;
    setenv(name, v.c_str(), 1);
}

// Runs the lister on the copy in a process of its own, under an alarm that
// survives the exec, and ends as it ended.
int run_lister(const std::string& path, const std::string& out) {
    alarm(kChildSeconds + 5);  // the lister's alarm comes first
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        const std::string code = "exitcode=" + std::to_string(kSanitizerCode);
        append_option("ASAN_OPTIONS", code.c_str());
        append_option("UBSAN_OPTIONS", ("halt_on_error=1:" + code).c_str());
        alarm(kChildSeconds);
        exec_built_program(NDX_LISTER, {path, out});
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return kListerCode;
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));  // report the lister's end as ours
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return code == 0 || code == 1 ? 0 : code == kSanitizerCode ? kSanitizerCode : kListerCode;
}

// ---- Running the children ---------------------------------------------------------

struct Copy {
    int number;
    std::string path;
    std::string damage;
    std::int64_t bound;
};

std::string describe_end(int status) {
    if (WIFEXITED(status)) {
        switch (WEXITSTATUS(status)) {
            case kEndlessWalk: return "a walk returned more records than the file can hold";
            case kBadDelivery: return "op_data_len outside the buffer after a successful step";
            case kCloseState: return "ndx_close's status disagrees with the handle's state";
            case kOpenState: return "a failed ndx_open left the handle open";
            case kListerCode: return "the lister ended with an exit code other than 0 or 1";
            case kSanitizerCode: return "sanitizer report in the lister";
            default: return "exit code " + std::to_string(WEXITSTATUS(status)) + " (sanitizer report?)";
        }
    }
    if (WIFSIGNALED(status)) {
        if (WTERMSIG(status) == SIGALRM) return "no end within " + std::to_string(kChildSeconds) + " s (hang)";
        return std::string("killed by signal ") + strsignal(WTERMSIG(status));
    }
    return "ended oddly";
}

// Runs `check` on every copy in forked children, a few at a time, each under
// alarm(). Returns one line per failed copy.
std::vector<std::string> run_all(const std::vector<Copy>& copies, int (*check)(const Copy&)) {
    const int width = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    std::map<pid_t, const Copy*> running;
    std::vector<std::string> failures;
    auto reap_one = [&]() {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            failures.push_back("lost " + std::to_string(running.size()) + " children");
            running.clear();
            return;
        }
        auto it = running.find(pid);
        if (it == running.end()) return;
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            failures.push_back("copy " + std::to_string(it->second->number) + " [" + it->second->damage +
                               "]: " + describe_end(status));
        running.erase(it);
    };
    for (const Copy& c : copies) {
        while (static_cast<int>(running.size()) >= width) reap_one();
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) {
            failures.push_back("fork failed");
            break;
        }
        if (pid == 0) {
            alarm(kChildSeconds);
            _exit(check(c));
        }
        running[pid] = &c;
    }
    while (!running.empty()) reap_one();
    return failures;
}

// Damaged copies of one fixture, written into `dir`; the same seed gives the
// same copies.
std::vector<Copy> make_copies(const std::string& fixture, int fixture_no, const TempDir& dir) {
    const Bytes original = read_file(fixture_dir(fixture) + "/index.ndx");
    std::vector<Copy> copies;
    const int count = copies_per_fixture();
    for (int i = 0; i < count; ++i) {
        Image img{original};
        Damager d(img, series_seed() ^ (static_cast<std::uint64_t>(fixture_no) << 40) ^ static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ULL);
        Copy c;
        c.number = i;
        c.damage = d.apply();
        c.path = dir.file("copy" + std::to_string(i) + ".ndx");
        // A walk cannot return more records than the blocks present hold entries.
        c.bound = (static_cast<std::int64_t>(img.b.size() / kBlock) + 1) * kMaxEntries;
        write_file(c.path, img.b);
        copies.push_back(c);
    }
    return copies;
}

class Damage : public ::testing::TestWithParam<std::string> {
protected:
    int fixture_no() const {
        const std::vector<std::string> names = fixture_names();
        return static_cast<int>(std::find(names.begin(), names.end(), GetParam()) - names.begin());
    }
    void report(const std::vector<std::string>& failures) {
        for (const std::string& f : failures) ADD_FAILURE() << GetParam() << " seed " << series_seed() << " " << f;
    }
};

TEST_P(Damage, OpenWalkFindAndCloseEndWithAStatus) {
    TempDir dir;
    report(run_all(make_copies(GetParam(), fixture_no(), dir),
                   [](const Copy& c) { return probe_copy(c.path, c.bound); }));
}

TEST_P(Damage, ListerEndsWithZeroOrOne) {
    struct stat st {};
    if (stat(NDX_LISTER, &st) != 0) GTEST_SKIP() << "no lister at " << NDX_LISTER;
    TempDir dir;
    report(run_all(make_copies(GetParam(), fixture_no(), dir),
                   [](const Copy& c) { return run_lister(c.path, c.path + ".out"); }));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Damage, ::testing::ValuesIn(fixture_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
