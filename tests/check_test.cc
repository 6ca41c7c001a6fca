// The consistency checker: every shipped fixture and files this engine writes
// are consistent; copies damaged at one known place are reported at the node
// of the damage, with the broken invariant named; hostile bytes never crash it.
#include "tree/check.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ndx.h"
#include "node/format.h"
#include "test_util.h"

using namespace ndx::test;

namespace {

std::string describe(const ndx::CheckReport& r) {
    std::string s;
    for (const auto& p : r.problems) s += "  node " + std::to_string(p.node) + ": " + p.what + "\n";
    return s;
}

bool reports(const ndx::CheckReport& r, std::int32_t node, const std::string& word) {
    for (const auto& p : r.problems)
        if (p.node == node && p.what.find(word) != std::string::npos) return true;
    return false;
}

// A file image with the raw access that damage needs: node n at 1024 * (n + 1),
// words in the file's byte order.
class Image {
public:
    explicit Image(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}

    std::vector<unsigned char>& bytes() { return bytes_; }
    const unsigned char* mark() const { return bytes_.data() + ndx::hdr::byte_order; }

    std::int32_t header(int offset) const { return ndx::load_file32(&bytes_[offset], mark()); }
    void set_header(int offset, std::int32_t v) { ndx::store_file32(&bytes_[offset], v, mark()); }

    unsigned char* node(std::int32_t n) {
        return bytes_.data() + static_cast<std::size_t>(ndx::kBlockSize) * (n + 1);
    }
    std::int32_t word(std::int32_t n, int offset) { return ndx::load_file32(node(n) + offset, mark()); }
    void set_word(std::int32_t n, int offset, std::int32_t v) {
        ndx::store_file32(node(n) + offset, v, mark());
    }
    int half(std::int32_t n, int offset) { return ndx::load_file16(node(n) + offset, mark()); }
    void set_half(std::int32_t n, int offset, int v) {
        ndx::store_file16(node(n) + offset, static_cast<std::int16_t>(v), mark());
    }

    // Offsets inside node n of its entries.
    std::vector<int> entries(std::int32_t n) {
        std::vector<int> out;
        for (int pos = ndx::nodeoff::entries; pos < ndx::kNodeSize && node(n)[pos] != 0;
             pos += node(n)[pos] + 1)
            out.push_back(pos);
        return out;
    }
    int child_offset(std::int32_t n, int i) {
        const int at = entries(n).at(static_cast<std::size_t>(i));
        return at + node(n)[at] - 3;  // a branch entry's last four bytes
    }
    std::int32_t child(std::int32_t n, int i) { return word(n, child_offset(n, i)); }
    void set_child(std::int32_t n, int i, std::int32_t c) { set_word(n, child_offset(n, i), c); }

    // The nodes of one level of tree 0, left to right.
    std::vector<std::int32_t> level(int lvl) {
        std::int32_t n = header(ndx::hdr::root_node);
        while (half(n, ndx::nodeoff::level) > lvl) n = word(n, ndx::nodeoff::first_child);
        std::vector<std::int32_t> out;
        for (; n != -1 && out.size() < bytes_.size() / ndx::kBlockSize;
             n = word(n, ndx::nodeoff::next_node))
            out.push_back(n);
        return out;
    }

    // Swaps entries i and i + 1 of node n.
    void swap_entries(std::int32_t n, int i) {
        const auto at = entries(n);
        unsigned char* a = node(n) + at.at(static_cast<std::size_t>(i));
        const int sa = a[0] + 1, sb = a[sa] + 1;
        std::vector<unsigned char> both(a, a + sa + sb);
        std::memcpy(a, both.data() + sa, static_cast<std::size_t>(sb));
        std::memcpy(a + sb, both.data(), static_cast<std::size_t>(sa));
    }

    // Takes entry i out of node n the way a delete does.
    void remove_entry(std::int32_t n, int i) {
        const auto at = entries(n);
        unsigned char* img = node(n);
        const int from = at.at(static_cast<std::size_t>(i)), size = img[from] + 1;
        std::memmove(img + from, img + from + size, static_cast<std::size_t>(ndx::kNodeSize - from - size));
        std::memset(img + ndx::kNodeSize - size, 0, static_cast<std::size_t>(size));
        set_half(n, ndx::nodeoff::entry_count, half(n, ndx::nodeoff::entry_count) - 1);
        set_half(n, ndx::nodeoff::free_bytes, half(n, ndx::nodeoff::free_bytes) + size);
    }

    // Makes node n a free node whose link is next.
    void make_free(std::int32_t n, std::int32_t next) {
        std::memset(node(n), 0, ndx::kNodeSize);
        set_word(n, ndx::nodeoff::first_child, -1);
        set_word(n, ndx::nodeoff::next_node, next);
        set_word(n, ndx::nodeoff::prev_node, -1);
        set_half(n, ndx::nodeoff::level, -1);
        set_half(n, ndx::nodeoff::free_bytes, ndx::kEntryArea);
    }

private:
    std::vector<unsigned char> bytes_;
};

Image fixture_image(const std::string& name) { return Image(read_file(fixture_dir(name) + "/index.ndx")); }

std::size_t lines_of(const std::string& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) ++n;
    return n;
}

// ---- Consistent files ------------------------------------------------------------

TEST(CheckFixtures, EveryShippedFixtureIsConsistent) {
    for (const std::string& name : fixture_names()) {
        SCOPED_TRACE(name);
        const ndx::CheckReport r = ndx::check_file((fixture_dir(name) + "/index.ndx").c_str());
        EXPECT_TRUE(r.ok()) << describe(r);
        // dump.jsonl holds one line per record.
        EXPECT_EQ(r.records, static_cast<std::int64_t>(lines_of(fixture_dir(name) + "/dump.jsonl")));
        EXPECT_EQ(r.free_nodes, 0);
    }
}

TEST(CheckFixtures, CountsEmptyLeavesAndFragments) {
    const auto empty = ndx::check_file((fixture_dir("s07_empty_leaves") + "/index.ndx").c_str());
    EXPECT_EQ(empty.empty_leaves, 11);  // the first, the last and nine between
    const auto fresh = ndx::check_file((fixture_dir("s01_new_file") + "/index.ndx").c_str());
    EXPECT_EQ(fresh.empty_leaves, 1);   // the root leaf
    const auto longer = ndx::check_file((fixture_dir("s06_long_records") + "/index.ndx").c_str());
    EXPECT_GT(longer.entries, longer.records);
}

TEST(CheckFixtures, AFreeListInOrderIsConsistent) {
    TempDir dir;
    Image img = fixture_image("s03_two_level");  // nodes 13..15 are spare zero blocks
    img.set_header(ndx::hdr::nodes_used, 15);
    img.make_free(13, 14);
    img.make_free(14, -1);
    img.set_header(ndx::hdr::free_list, 13);
    write_file(dir.file("f.ndx"), img.bytes());
    const ndx::CheckReport r = ndx::check_file(dir.file("f.ndx").c_str());
    EXPECT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(r.free_nodes, 2);
}

// Random records in indexes 1..4 (text keys of 1..60 bytes, data of up to six
// fragments), a third of them deleted again, and a tree of its own for index 6
// filled and dropped late on, so that some of the freed nodes are handed out
// again and the rest stay on the free list.
struct Built {
    std::int64_t records = 0;
    std::int64_t entries = 0;
};

void build_with_engine(const std::string& path, int byte_order, unsigned seed, Built& out) {
    struct Live {
        int index;
        std::string key;
        std::int32_t locator;
        int data_len;
    };
    NdxFile f{};
    ASSERT_EQ(ndx_create(&f, path.c_str(), 'E', byte_order, nullptr), 0);
    ASSERT_EQ(ndx_set_write_mode(&f, NDX_WRITE_LAZY), 0);
    std::mt19937 rng(seed);
    std::vector<unsigned char> data(1400);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    std::vector<Live> live;
    auto random_key = [&] {
        std::string k(1 + rng() % 60, 'a');
        for (char& c : k) c = static_cast<char>('a' + rng() % 26);
        return k;
    };
    const int ops = 8000;
    for (int i = 0; i < ops; ++i) {
        if (i == ops - ops / 8) {
            ASSERT_EQ(ndx_assign_tree(&f, 6, 2), 0);
            for (int j = 0; j < 300; ++j)
                ASSERT_EQ(ndx_add(&f, 6, random_key().c_str(), j, data.data(), 500), 0);
            ASSERT_EQ(ndx_drop_tree(&f, 2), 0);
        }
        if (!live.empty() && rng() % 3 == 0) {
            const std::size_t k = rng() % live.size();
            ASSERT_EQ(ndx_delete(&f, live[k].index, live[k].key.c_str(), live[k].locator), 0);
            live[k] = live.back();
            live.pop_back();
            continue;
        }
        // Locators stay within 2^31 of each other, so that their order is total.
        Live r{1 + static_cast<int>(rng() % 4), random_key(), static_cast<std::int32_t>(rng() % 1000000),
               rng() % 4 == 0 ? static_cast<int>(rng() % data.size()) : static_cast<int>(rng() % 60)};
        const int s = ndx_add(&f, r.index, r.key.c_str(), r.locator, data.data(), r.data_len);
        if (s == NDX_NOT_FOUND) continue;  // the same key and locator drawn twice
        ASSERT_EQ(s, 0);
        live.push_back(r);
    }
    ASSERT_EQ(ndx_close(&f), 0);
    for (const Live& r : live) {
        const int room = ndx::kFragmentRoom - static_cast<int>(r.key.size() + 1);
        out.records += 1;
        out.entries += r.data_len == 0 ? 1 : (r.data_len + room - 1) / room;
    }
}

class CheckEngineFile : public testing::TestWithParam<int> {};

TEST_P(CheckEngineFile, IsConsistentAndHoldsWhatWasAdded) {
    TempDir dir;
    const std::string path = dir.file("built.ndx");
    Built want;
    build_with_engine(path, GetParam(), 7, want);
    if (HasFatalFailure()) return;
    const ndx::CheckReport r = ndx::check_file(path.c_str());
    EXPECT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(r.records, want.records);
    EXPECT_EQ(r.entries, want.entries);
    EXPECT_GT(r.free_nodes, 0);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, CheckEngineFile, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& p) {
                             return p.param == 1 ? std::string("little") : std::string("big");
                         });

// Compound keys (a counted text ascending, a 32-bit value descending) are
// ordered by the segment list; without one they are tested for equality only.
TEST(CheckCompound, OrdersBySegmentListWhenGiven) {
    static const NdxSegment segs[] = {{NDX_KEY_COUNTED, {}, 0, {}},
                                      {NDX_KEY_INT32, {}, 1, {}},
                                      {NDX_SEGMENT_END, {}, 0, {}}};
    const NdxIndexSpec defs[] = {{2, NDX_KEY_COMPOUND, segs}, {0, 0, nullptr}};
    const NdxSegment* lists[22] = {};
    lists[2] = segs;
    TempDir dir;
    const std::string path = dir.file("compound.ndx");
    NdxFile f{};
    ASSERT_EQ(ndx_create(&f, path.c_str(), 'E', 1, defs), 0);
    for (int i = 0; i < 200; ++i) {
        unsigned char key[16];
        const std::int32_t v = i * 7919 % 1000;
        key[0] = 1 + 3 + 4;
        key[1] = 3;
        std::memcpy(key + 2, i % 2 ? "abc" : "abd", 3);
        std::memcpy(key + 5, &v, 4);
        ASSERT_EQ(ndx_add(&f, 2, key, i, nullptr, 0), 0);
    }
    ASSERT_EQ(ndx_close(&f), 0);

    ndx::CheckReport r = ndx::check_file(path.c_str(), lists);
    EXPECT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(r.records, 200);

    Image img(read_file(path));
    const std::int32_t leaf = img.level(0).at(0);
    img.swap_entries(leaf, 1);
    write_file(path, img.bytes());
    r = ndx::check_file(path.c_str(), lists);
    EXPECT_TRUE(reports(r, leaf, "out of order")) << describe(r);
    r = ndx::check_file(path.c_str());
    EXPECT_TRUE(r.ok()) << describe(r);
}

// ---- Leftovers of writers that died: notes, not problems ----------------------------

// Splits leaf n of tree 0 by hand, as a split leaves it that stopped after
// writing the new node, the split node and the right neighbour's prev_node,
// before the parent received the separator: the second half of n's entries
// move into a new node (the first spare block) linked in right of n. With
// from_right the new node takes the first three entries of n's right
// neighbour instead, which lie outside n's bound. Returns the new node.
std::int32_t split_cut_short(Image& m, std::int32_t n, bool from_right) {
    using namespace ndx::nodeoff;
    const std::int32_t u = m.header(ndx::hdr::nodes_used);
    m.set_header(ndx::hdr::nodes_used, u + 1);
    const std::int32_t r = m.word(n, next_node);
    const std::int32_t src = from_right ? r : n;
    const auto at = m.entries(src);
    const std::size_t first = from_right ? 0 : at.size() / 2, end = from_right ? 3 : at.size();
    std::memset(m.node(u), 0, ndx::kNodeSize);
    int pos = ndx::nodeoff::entries;
    for (std::size_t i = first; i < end; ++i) {
        const int size = m.node(src)[at[i]] + 1;
        std::memcpy(m.node(u) + pos, m.node(src) + at[i], static_cast<std::size_t>(size));
        pos += size;
    }
    for (std::size_t i = end; i > first; --i) m.remove_entry(src, static_cast<int>(i - 1));
    m.set_half(u, entry_count, static_cast<int>(end - first));
    m.set_half(u, free_bytes, ndx::kEntryArea - (pos - ndx::nodeoff::entries));
    m.set_word(u, prev_node, n);
    m.set_word(u, next_node, r);
    m.set_word(n, next_node, u);
    m.set_word(r, prev_node, u);
    return u;
}

bool notes(const ndx::CheckReport& r, std::int32_t node, const std::string& word) {
    for (const auto& p : r.notes)
        if (p.node == node && p.what.find(word) != std::string::npos) return true;
    return false;
}

// A split cut short and a dead committer's reopen mark: the engine reads such
// a file correctly (every record found by a walk and by a search), so the
// checker notes them and calls the file sound. The same unreferenced node with
// entries outside its left neighbour's bound is damage: a search misses them.
TEST(CheckLeftovers, ASplitCutShortAndAReopenMarkAreNotes) {
    for (const std::string fixture : {"s03_two_level", "s05_three_level_big_endian"}) {
        SCOPED_TRACE(fixture);
        TempDir dir;
        const std::string path = dir.file("f.ndx");
        const auto before = ndx::check_file((fixture_dir(fixture) + "/index.ndx").c_str());
        Image img = fixture_image(fixture);
        const std::int32_t u = split_cut_short(img, img.level(0).at(3), false);
        ndx::store_le16(img.bytes().data() + ndx::kReopenMarkOffset, ndx::kMarkValue);
        write_file(path, img.bytes());
        const ndx::CheckReport r = ndx::check_file(path.c_str());
        EXPECT_TRUE(r.ok()) << describe(r);
        EXPECT_EQ(r.notes.size(), 2u);
        EXPECT_TRUE(notes(r, u, "not referenced from level 1 yet")) << u;
        EXPECT_TRUE(notes(r, -1, "reopen mark (offset 1020) is set"));
        EXPECT_EQ(r.records, before.records);
        // Through the path calls: ndx_check_file reports problems alone,
        // ndx_check_findings the notes too, with their severity.
        int calls = 0;
        NdxCheckCounts counts{};
        auto count = [](void* c, int32_t, const char*) { return ++*static_cast<int*>(c), 1; };
        ASSERT_EQ(ndx_check_file(path.c_str(), nullptr, count, &calls, &counts), NDX_OK);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(counts.problems, 0);
        std::int64_t note_count = 0;
        auto note_only = [](void* c, int32_t, int severity, const char*) {
            return severity == NDX_FINDING_NOTE ? (++*static_cast<int*>(c), 1) : 0;
        };
        ASSERT_EQ(ndx_check_findings(path.c_str(), nullptr, note_only, &calls, &counts, &note_count), NDX_OK);
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(note_count, 2);
        EXPECT_EQ(counts.problems, 0);

        NdxFile h;
        ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 1, nullptr), NDX_OK);
        std::int64_t walked = 0;
        for (int i = 1; i < 20; ++i)
            for (int s = ndx_first(&h, i, nullptr, 0); s == NDX_OK; s = ndx_next(&h, i, nullptr, 0)) ++walked;
        EXPECT_EQ(walked, before.records);
        for (const int at : img.entries(u)) {
            const unsigned char* e = img.node(u) + at;
            const std::int32_t locator = ndx::load_file32(e + ndx::entryoff::locator, img.mark());
            EXPECT_EQ(ndx_find(&h, e[ndx::entryoff::index], e + ndx::entryoff::key, locator, nullptr, 0), NDX_OK);
        }
        ASSERT_EQ(ndx_close(&h), NDX_OK);

        Image bad = fixture_image(fixture);
        const std::int32_t v = split_cut_short(bad, bad.level(0).at(3), true);
        write_file(path, bad.bytes());
        const ndx::CheckReport d = ndx::check_file(path.c_str());
        EXPECT_TRUE(notes(d, v, "not referenced"));
        EXPECT_TRUE(reports(d, v, "comes after the separator that bounds this node")) << describe(d);
    }
}

// ---- Damaged copies ------------------------------------------------------------

struct DamageCase {
    const char* name;
    const char* fixture;
    // Damages the image and returns the node where the checker must report.
    std::function<std::int32_t(Image&)> damage;
    const char* word;  // a word of the expected problem
};

using ndx::nodeoff::entry_count;
using ndx::nodeoff::free_bytes;
using ndx::nodeoff::next_node;
using ndx::nodeoff::prev_node;

const DamageCase kDamage[] = {
    {"entry_count_flipped", "s03_two_level",
     [](Image& m) {
         const auto n = m.level(0).at(2);
         m.set_half(n, entry_count, m.half(n, entry_count) ^ 1);
         return n;
     },
     "entry_count"},
    {"entry_count_big_endian", "s05_three_level_big_endian",
     [](Image& m) {
         const auto n = m.level(0).at(7);
         m.set_half(n, entry_count, m.half(n, entry_count) ^ 2);
         return n;
     },
     "entry_count"},
    {"free_bytes_wrong", "s03_two_level",
     [](Image& m) {
         const auto n = m.level(0).at(3);
         m.set_half(n, free_bytes, m.half(n, free_bytes) + 4);
         return n;
     },
     "free_bytes"},
    {"entries_swapped", "s03_two_level",
     [](Image& m) {
         const auto n = m.level(0).at(1);
         m.swap_entries(n, 2);
         return n;
     },
     "out of order"},
    {"prev_link_broken", "s03_two_level",
     [](Image& m) {
         const auto leaves = m.level(0);
         m.set_word(leaves.at(4), prev_node, leaves.at(6));
         return leaves.at(4);
     },
     "prev_node"},
    {"leaf_chain_cycle", "s03_two_level",
     [](Image& m) {
         const auto leaves = m.level(0);
         m.set_word(leaves.back(), next_node, leaves.at(0));
         return leaves.back();
     },
     "cycle"},
    {"child_of_wrong_level", "s04_three_level",
     [](Image& m) {
         const std::int32_t root = m.header(ndx::hdr::root_node);
         m.set_child(root, 0, m.level(0).at(5));
         return root;
     },
     "level 0, not 1"},
    {"child_referenced_twice", "s03_two_level",
     [](Image& m) {
         const std::int32_t root = m.header(ndx::hdr::root_node);
         m.set_child(root, 2, m.child(root, 1));
         return root;
     },
     "twice"},
    {"separator_below_its_subtree", "s03_two_level",
     [](Image& m) {
         // Separator 3 is a copy of the last entry under separator 2; a lower
         // locator puts that entry above its bound.
         const std::int32_t root = m.header(ndx::hdr::root_node);
         const int at = m.entries(root).at(3) + ndx::entryoff::locator;
         m.set_word(root, at, m.word(root, at) - 1);
         return m.child(root, 2);
     },
     "separator"},
    {"free_list_cycle", "s03_two_level",
     [](Image& m) {
         m.set_header(ndx::hdr::nodes_used, 15);
         m.make_free(13, 14);
         m.make_free(14, 13);
         m.set_header(ndx::hdr::free_list, 13);
         return 14;
     },
     "cycle"},
    {"file_truncated", "s03_two_level",
     [](Image& m) {
         m.bytes().resize(m.bytes().size() - ndx::kBlockSize);
         return -1;
     },
     "nodes_on_disk"},
    {"update_mark_set", "s03_two_level",
     [](Image& m) {
         ndx::store_le16(m.bytes().data() + ndx::kUpdateMarkOffset, ndx::kMarkValue);
         return -1;
     },
     "update-in-progress"},
    {"last_fragment_missing", "s06_long_records",
     [](Image& m) {
         // The first leaf entry that ends a record after an earlier fragment in
         // the same leaf.
         for (const std::int32_t n : m.level(0)) {
             const auto at = m.entries(n);
             for (std::size_t i = 1; i < at.size(); ++i) {
                 const unsigned f = m.node(n)[at[i] + ndx::entryoff::fragment];
                 if ((f & ndx::kLastFragment) != 0 && (f & 0x7F) > 0) {
                     m.remove_entry(n, static_cast<int>(i));
                     return n;
                 }
             }
         }
         return -2;
     },
     "last fragment is missing"},
    {"byte_behind_last_entry", "s03_two_level",
     [](Image& m) {
         const auto n = m.level(0).at(5);
         m.node(n)[ndx::kNodeSize - 1] = 0x5A;
         return n;
     },
     "non-zero byte"},
    {"node_lost", "s03_two_level",
     [](Image& m) {
         m.set_header(ndx::hdr::nodes_used, 14);  // node 13 in use, but in nothing
         return 13;
     },
     "lost"},
    // Header words at the edge of their range, counted from before they are bounded.
    {"nodes_on_disk_most_negative", "s02_one_leaf",
     [](Image& m) {
         m.set_header(ndx::hdr::nodes_on_disk, INT32_MIN);
         return -1;
     },
     "outside the file's nodes (nodes_on_disk -2147483648)"},
    {"height_most_negative", "s03_two_level",
     [](Image& m) {
         m.set_header(ndx::hdr::height, INT32_MIN);
         return m.header(ndx::hdr::root_node);
     },
     "height -2147483648 is out of range"},
    {"root_free_and_height_zero", "s02_one_leaf",
     [](Image& m) {
         m.set_header(ndx::hdr::height, 0);
         m.set_half(m.header(ndx::hdr::root_node), ndx::nodeoff::level, -1);
         return -1;
     },
     "height 0"},
    {"root_level_beyond_any_height", "s02_one_leaf",
     [](Image& m) {
         m.set_header(ndx::hdr::height, 256);
         m.set_half(m.header(ndx::hdr::root_node), ndx::nodeoff::level, -2);
         return m.header(ndx::hdr::root_node);
     },
     "height 256 is out of range"},
    {"spare_block_not_zero", "s03_two_level",
     [](Image& m) {
         m.node(14)[100] = 1;
         return 14;
     },
     "zero block"},
};

class CheckDamage : public testing::TestWithParam<DamageCase> {};

TEST_P(CheckDamage, NamesTheNodeAndTheProblem) {
    const DamageCase& c = GetParam();
    TempDir dir;
    Image img = fixture_image(c.fixture);
    const std::int32_t node = c.damage(img);
    ASSERT_NE(node, -2) << "the fixture has no place for this damage";
    write_file(dir.file("damaged.ndx"), img.bytes());
    const ndx::CheckReport r = ndx::check_file(dir.file("damaged.ndx").c_str());
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(reports(r, node, c.word)) << "expected at node " << node << ": " << c.word << "\n"
                                          << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CheckDamage, testing::ValuesIn(kDamage),
                         [](const testing::TestParamInfo<DamageCase>& p) { return std::string(p.param.name); });

// ---- Files that are no index files -------------------------------------------------

TEST(CheckHostile, MissingShortAndForeignFilesAreRefused) {
    TempDir dir;
    const ndx::CheckReport absent = ndx::check_file(dir.file("absent.ndx").c_str());
    EXPECT_EQ(absent.problems.size(), 1u);
    EXPECT_TRUE(reports(absent, -1, "cannot be opened"));
    write_file(dir.file("short.ndx"), std::vector<unsigned char>(100, 0x41));
    const ndx::CheckReport cut = ndx::check_file(dir.file("short.ndx").c_str());
    EXPECT_EQ(cut.problems.size(), 1u);
    EXPECT_TRUE(reports(cut, -1, "shorter"));
    write_file(dir.file("text.ndx"), std::vector<unsigned char>(4096, 'x'));
    EXPECT_TRUE(reports(ndx::check_file(dir.file("text.ndx").c_str()), -1, "not an index file"));
}

// A hostile file may break an invariant in every one of millions of nodes: the
// report stops at 10,000 problems and says that more were not listed.
TEST(CheckHostile, AReportOfManyProblemsStopsAtTenThousand) {
    Image img = fixture_image("s07_empty_leaves");
    const auto blocks = static_cast<std::int32_t>(img.bytes().size() / ndx::kBlockSize);
    const std::int32_t extra = 12000;
    // Nodes of a level no tree has, counted in the header, reached by nothing.
    img.bytes().resize(img.bytes().size() + static_cast<std::size_t>(extra) * ndx::kBlockSize);
    for (std::int32_t n = blocks - 1; n < blocks - 1 + extra; ++n) img.set_half(n, ndx::nodeoff::level, 77);
    img.set_header(ndx::hdr::nodes_used, blocks - 1 + extra);
    img.set_header(ndx::hdr::nodes_on_disk, blocks - 1 + extra);
    const ndx::CheckReport r = ndx::check_image(img.bytes().data(), img.bytes().size());
    ASSERT_EQ(r.problems.size(), 10001u) << describe(r).substr(0, 2000);
    EXPECT_EQ(r.problems.back().node, -1);
    EXPECT_EQ(r.problems.back().what, "more problems, not listed");
    EXPECT_NE(r.problems[9999].what, "more problems, not listed");
}

// Random bytes written over a multi-level file, and random cuts of its length:
// the checker must end every time, reading only inside the image (the
// sanitizer build watches that), and name only nodes that exist.
TEST(CheckHostile, RandomDamageNeverCrashes) {
    const std::vector<unsigned char> good = read_file(fixture_dir("s07_empty_leaves") + "/index.ndx");
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        std::vector<unsigned char> bytes = good;
        const int flips = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < flips; ++i) {
            // Mostly node headers and the first entries, where the pointers are.
            const std::size_t block = rng() % (bytes.size() / ndx::kBlockSize);
            const std::size_t at = block * ndx::kBlockSize + (rng() % 2 ? rng() % 64 : rng() % ndx::kBlockSize);
            bytes[at] = static_cast<unsigned char>(rng());
        }
        if (round % 5 == 0) bytes.resize(rng() % bytes.size());
        const ndx::CheckReport r = ndx::check_image(bytes.data(), bytes.size());
        const auto blocks = static_cast<std::int32_t>(bytes.size() / ndx::kBlockSize);
        for (const auto& p : r.problems)
            EXPECT_TRUE(p.node == -1 || (p.node >= 0 && p.node < blocks - 1)) << p.node << ": " << p.what;
    }
}

}  // namespace
