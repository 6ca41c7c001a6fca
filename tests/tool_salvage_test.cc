// ndx salvage and ndx rebuild, run as the built program on damaged copies of
// the shipped files: every record whose entries all lie in undamaged leaves
// comes back, with its data; nothing is joined wrongly; the damaged file is
// never written; rebuild swaps a sound file in only when nobody has the old
// one open.
#ifdef NDX_TOOL

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ndx.h"
#include "test_util.h"
#include "tool_run.h"

using namespace ndx::test;
using nlohmann::json;

namespace {

using Bytes = std::vector<unsigned char>;
constexpr std::size_t kBlock = 1024;

// Words of the file in its byte order.
struct Order {
    bool big;
    std::uint32_t u32(const Bytes& b, std::size_t at) const {
        return big ? (b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3])
                   : (b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24);
    }
    int s16(const Bytes& b, std::size_t at) const {
        return static_cast<std::int16_t>(big ? (b[at] << 8 | b[at + 1]) : (b[at] | b[at + 1] << 8));
    }
    void put32(Bytes& b, std::size_t at, std::uint32_t v) const {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(big ? v >> (24 - 8 * i) : v >> (8 * i));
    }
};

std::size_t blocks_of(const Bytes& f) { return f.size() / kBlock - 1; }
std::size_t at_block(std::size_t n) { return kBlock * (n + 1); }
bool is_leaf(const Bytes& f, const Order& o, std::size_t n) { return o.s16(f, at_block(n) + 12) == 0; }
bool is_branch(const Bytes& f, const Order& o, std::size_t n) { return o.s16(f, at_block(n) + 12) > 0; }

// The blocks that hold each record's entries (the shipped files have text
// keys only), read independently of the engine.
std::map<RecordKey, std::set<std::size_t>> record_blocks(const Bytes& f, const Order& o) {
    std::map<RecordKey, std::set<std::size_t>> where;
    for (std::size_t n = 0; n < blocks_of(f); ++n) {
        if (!is_leaf(f, o, n)) continue;
        std::size_t pos = at_block(n) + 18;
        const std::size_t end = at_block(n) + kBlock;
        while (pos < end && f[pos] != 0) {
            const std::size_t len = f[pos];
            const int index = f[pos + 1];
            const long long locator = static_cast<std::int32_t>(o.u32(f, pos + 3));
            std::string key;
            for (std::size_t k = pos + 7; k < pos + 1 + len && f[k] != 0; ++k) key += static_cast<char>(f[k]);
            where[{index, json(key).dump(), locator}].insert(n);
            pos += len + 1;
        }
    }
    return where;
}

// One kind of damage: what it does to an image, and whether it only moves or
// relinks leaves (then every record must come back).
struct Damage {
    std::string name;
    std::function<void(Bytes&, const Order&, std::mt19937&)> apply;
    bool keeps_every_leaf;
};

std::vector<std::size_t> pick(const Bytes& f, const Order& o, std::mt19937& rng, std::size_t count,
                              bool (*kind)(const Bytes&, const Order&, std::size_t)) {
    std::vector<std::size_t> all;
    for (std::size_t n = 0; n < blocks_of(f); ++n)
        if (kind(f, o, n)) all.push_back(n);
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(std::min(all.size(), count));
    return all;
}

std::size_t first_leaf_with_entries(const Bytes& f, const Order& o) {
    for (std::size_t n = 0; n < blocks_of(f); ++n)
        if (is_leaf(f, o, n) && f[at_block(n) + 18] != 0) return n;
    return 0;
}

const std::vector<Damage>& damages() {
    static const std::vector<Damage> list = {
        {"flipped_bytes",
         [](Bytes& f, const Order& o, std::mt19937& rng) {
             for (std::size_t n : pick(f, o, rng, 3, is_leaf)) f[at_block(n) + 18 + rng() % 1006] ^= 0x5A;
         },
         false},
        {"truncated", [](Bytes& f, const Order&, std::mt19937&) { f.resize(at_block(blocks_of(f) * 2 / 3) + 500); },
         false},
        {"zeroed_leaves",
         [](Bytes& f, const Order& o, std::mt19937& rng) {
             for (std::size_t n : pick(f, o, rng, 3, is_leaf)) std::fill_n(f.begin() + at_block(n), kBlock, 0);
         },
         false},
        {"zeroed_branches",
         [](Bytes& f, const Order& o, std::mt19937& rng) {
             for (std::size_t n : pick(f, o, rng, 2, is_branch)) std::fill_n(f.begin() + at_block(n), kBlock, 0);
         },
         true},
        {"lost_links",
         [](Bytes& f, const Order& o, std::mt19937&) {
             for (std::size_t n = 0; n < blocks_of(f); ++n) {
                 if (is_leaf(f, o, n)) {
                     o.put32(f, at_block(n) + 4, 0xFFFFFFFF);
                     o.put32(f, at_block(n) + 8, 0xFFFFFFFF);
                 } else if (is_branch(f, o, n)) {
                     o.put32(f, at_block(n), 0x7FFFFFF0);
                 }
             }
         },
         true},
        {"swapped_nodes",
         [](Bytes& f, const Order& o, std::mt19937& rng) {
             for (auto kind : {is_leaf, is_branch}) {
                 const auto two = pick(f, o, rng, 2, kind);
                 if (two.size() == 2)
                     std::swap_ranges(f.begin() + at_block(two[0]), f.begin() + at_block(two[0]) + kBlock,
                                      f.begin() + at_block(two[1]));
             }
         },
         true},
        {"cycles",
         [](Bytes& f, const Order& o, std::mt19937& rng) {
             for (std::size_t n : pick(f, o, rng, 3, is_leaf))
                 o.put32(f, at_block(n) + 4, static_cast<std::uint32_t>(first_leaf_with_entries(f, o)));
             const std::uint32_t root = o.u32(f, 12);
             for (std::size_t n : pick(f, o, rng, 1, is_branch)) o.put32(f, at_block(n), root);
             o.put32(f, 60, root);  // the free list runs into the root
         },
         true},
        {"dead_writer_mark", [](Bytes& f, const Order&, std::mt19937&) { f[1010] = 0xBD, f[1011] = 0x33; }, true},
        {"header_destroyed",
         [](Bytes& f, const Order&, std::mt19937&) { std::fill_n(f.begin(), kBlock, 0xEE); }, true},
        {"split_cut_short",  // a second copy of a leaf, as a split stopped half way leaves it
         [](Bytes& f, const Order& o, std::mt19937&) {
             const std::size_t n = first_leaf_with_entries(f, o);
             f.insert(f.end(), f.begin() + at_block(n), f.begin() + at_block(n) + kBlock);
         },
         true},
        {"stale_copy",  // a copy no tree reaches, with other data: the reached copy wins
         [](Bytes& f, const Order& o, std::mt19937&) {
             const std::size_t n = first_leaf_with_entries(f, o);
             Bytes copy(f.begin() + at_block(n), f.begin() + at_block(n) + kBlock);
             const std::size_t len = copy[18];
             copy[18 + len] ^= 0x01;  // the last byte of the first entry: a data byte when it has data
             f.insert(f.end(), copy.begin(), copy.end());
         },
         true},
    };
    return list;
}

struct Case {
    std::string fixture;
    std::size_t damage;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.fixture << " " << damages()[c.damage].name; }

class SalvageDamaged : public testing::TestWithParam<Case> {};

TEST_P(SalvageDamaged, RecoversEveryRecordOfTheUndamagedLeaves) {
    const Case c = GetParam();
    const Damage& d = damages()[c.damage];
    TempDir dir;
    const Bytes original = read_file(fixture_dir(c.fixture) + "/index.ndx");
    const Order order{original[8] != 1};
    const ToolRun dump0 = run_ndx({"dump", fixture_dir(c.fixture) + "/index.ndx"});
    ASSERT_EQ(dump0.exit_code, 0);
    const auto want = records_of_dump(dump0.out);
    const auto where = record_blocks(original, order);

    Bytes damaged = original;
    std::mt19937 rng(static_cast<unsigned>(c.damage * 7919 + c.fixture.size()));
    d.apply(damaged, order, rng);
    write_file(dir.file("damaged.ndx"), damaged);

    // The blocks whose bytes changed or are gone.
    std::set<std::size_t> hit;
    for (std::size_t n = 0; n < blocks_of(original); ++n)
        if (damaged.size() < at_block(n) + kBlock ||
            !std::equal(original.begin() + at_block(n), original.begin() + at_block(n) + kBlock,
                        damaged.begin() + at_block(n)))
            hit.insert(n);
    std::map<RecordKey, std::string> expected;
    for (const auto& [key, data] : want) {
        const auto& blocks = where.at(key);
        const bool intact = std::none_of(blocks.begin(), blocks.end(), [&](std::size_t n) { return hit.count(n); });
        if (intact || d.keeps_every_leaf) expected[key] = data;
    }

    const ToolRun r = run_ndx({"salvage", "--json", dir.file("damaged.ndx"), dir.file("new.ndx")});
    ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.err;
    EXPECT_EQ(read_file(dir.file("damaged.ndx")), damaged) << "salvage wrote to the damaged file";
    const json report = json::parse(r.out);
    const ToolRun check = run_ndx({"check", dir.file("new.ndx")});
    EXPECT_EQ(check.exit_code, 0) << check.out;
    const ToolRun dump1 = run_ndx({"dump", dir.file("new.ndx")});
    ASSERT_EQ(dump1.exit_code, 0) << dump1.err;
    const auto got = records_of_dump(dump1.out);

    std::size_t missing = 0, wrong = 0;
    for (const auto& [key, data] : expected) {
        auto it = got.find(key);
        if (it == got.end()) ++missing;
        else if (it->second != data) ++wrong;
    }
    EXPECT_EQ(missing, 0u) << d.name;
    EXPECT_EQ(wrong, 0u) << d.name;
    std::size_t foreign = 0;  // recovered records that are not the original's
    for (const auto& [key, data] : got) {
        auto it = want.find(key);
        if (it == want.end() || it->second != data) ++foreign;
    }
    if (d.name == "flipped_bytes") {
        EXPECT_LE(foreign, 3u);  // one flipped byte changes one entry at most
    } else {
        EXPECT_EQ(foreign, 0u) << d.name;
        EXPECT_EQ(got.size(), expected.size()) << d.name;
    }
    if (d.keeps_every_leaf) {
        EXPECT_EQ(got.size(), want.size()) << d.name;
    }
    EXPECT_EQ(report["header_readable"], d.name != "header_destroyed");
    EXPECT_EQ(report["byte_order"], order.big ? "big" : "little");
    if (d.name == "split_cut_short" || d.name == "stale_copy") {
        const std::size_t n = first_leaf_with_entries(original, order);
        EXPECT_EQ(report["duplicate_entries"], order.s16(original, at_block(n) + 14)) << d.name;
    }
    if (d.name == "truncated") {
        EXPECT_EQ(report["partial_bytes"], 500);
    }
    if (d.name == "zeroed_leaves" || d.name == "truncated") {
        EXPECT_GE(report["missing_leaves"].get<int>(), 1) << "the lost leaves are told";
        EXPECT_EQ(r.exit_code, 1);
    }
    if (d.name == "split_cut_short" || d.name == "dead_writer_mark") {
        EXPECT_EQ(report["missing_leaves"], 0);
    }
}

std::vector<Case> cases() {
    std::vector<Case> list;
    for (const char* f : {"s03_two_level", "s04_three_level", "s05_three_level_big_endian", "s06_long_records",
                          "s07_empty_leaves", "s08_own_tree"})
        for (std::size_t d = 0; d < damages().size(); ++d) list.push_back({f, d});
    return list;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SalvageDamaged, testing::ValuesIn(cases()), [](const auto& info) {
    return info.param.fixture.substr(0, 3) + "_" + damages()[info.param.damage].name;
});

// A record that spans leaves loses a middle fragment: it is dropped and
// reported with the reason, never joined from the fragments that are left.
TEST(Salvage, RecordMissingAFragmentIsDroppedAndReported) {
    TempDir dir;
    Bytes f = read_file(fixture_dir("s06_long_records") + "/index.ndx");
    const Order o{false};
    // A leaf whose first entry is a middle fragment (number > 0, not the last).
    std::size_t victim = 0;
    for (std::size_t n = 0; n < blocks_of(f); ++n) {
        const unsigned frag = f[at_block(n) + 18 + 2];
        if (is_leaf(f, o, n) && f[at_block(n) + 18] != 0 && (frag & 0x7F) > 0 && (frag & 0x80) == 0 &&
            f[at_block(n) + 18 + f[at_block(n) + 18] + 1] != 0) {
            victim = n;
            break;
        }
    }
    ASSERT_NE(victim, 0u);
    std::fill_n(f.begin() + at_block(victim), kBlock, 0);
    write_file(dir.file("damaged.ndx"), f);
    const ToolRun r = run_ndx({"salvage", "--json", dir.file("damaged.ndx"), dir.file("new.ndx")});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const json j = json::parse(r.out);
    long dropped = 0;
    bool missing_reason = false;
    for (const json& x : j["indexes"]) {
        dropped += x["dropped"].get<long>();
        missing_reason = missing_reason || x["why"].contains("a fragment is missing");
    }
    EXPECT_GE(dropped, 1);
    EXPECT_TRUE(missing_reason) << r.out;
    ASSERT_GE(j["dropped"].size(), 1u);
    EXPECT_EQ(j["dropped"][0]["why"].get<std::string>().empty(), false);
    // The text report names it too.
    const ToolRun text = run_ndx({"salvage", dir.file("damaged.ndx"), dir.file("new2.ndx")});
    EXPECT_NE(text.out.find("dropped: index "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("a fragment is missing"), std::string::npos) << text.out;
}

// Record locks are entries of index 20 naming users of the old file: they are
// counted and left out, not reported as lost records.
TEST(Salvage, LeavesRecordLocksOut) {
    TempDir dir;
    const std::string file = dir.file("index.ndx");
    copy_fixture("s02_one_leaf", file);
    NdxFile h{};
    ASSERT_EQ(ndx_open(&h, file.c_str(), 'S', 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_first(&h, 3, nullptr, 0), NDX_OK);
    ASSERT_EQ(ndx_lock_current(&h, 3), NDX_OK);
    write_file(dir.file("locked.ndx"), read_file(file));  // as a crash would leave it
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    const ToolRun r = run_ndx({"salvage", "--json", dir.file("locked.ndx"), dir.file("new.ndx")});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["lock_entries"], 1);
    EXPECT_EQ(j["dropped"], json::array());
    const ToolRun locks = run_ndx({"dump", "--index", "20", dir.file("new.ndx")});
    EXPECT_EQ(lines_of(locks.out).size(), 1u);
    EXPECT_EQ(records_of_dump(run_ndx({"dump", dir.file("new.ndx")}).out),
              records_of_dump(run_ndx({"dump", fixture_dir("s02_one_leaf") + "/index.ndx"}).out));
}

// The README's session: a dead writer's mark and a leaf overwritten with
// zeros; the exact report, the exit code, and a sound new file.
TEST(Salvage, ExactReport) {
    TempDir dir;
    const std::string file = dir.file("damaged.ndx");
    copy_fixture("s03_two_level", file);
    patch_file(file, 1010, {0xBD, 0x33});
    patch_file(file, 6 * 1024, Bytes(1024, 0));  // node 5
    const ToolRun r = run_ndx({"salvage", file, dir.file("saved.ndx")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "salvage " + file + " -> " + dir.file("saved.ndx") +
                         "\n"
                         "header: readable, little-endian\n"
                         "blocks: 16 read; 11 sound leaves (0 empty), 0 damaged leaves, 4 zero blocks, 1 others\n"
                         "leaves the trees refer to but that are no sound leaf: 1 (their records are lost)\n"
                         "tree 0: damaged (some of its nodes may be unknown)\n"
                         "index 3: 381 records recovered\n");
    const ToolRun c = run_ndx({"check", dir.file("saved.ndx")});
    EXPECT_EQ(c.exit_code, 0);
    EXPECT_EQ(c.out, dir.file("saved.ndx") + ": sound: 381 records, 381 entries, 0 free nodes, 0 empty leaves\n");
}

// Two copies of a leaf that differ, and no tree reaches either (the root
// word is lost): the record with the differing entry is dropped with the
// reason, every other record comes back once.
TEST(Salvage, DifferingCopiesNoTreeDecidesAreDropped) {
    TempDir dir;
    Bytes f = read_file(fixture_dir("s02_one_leaf") + "/index.ndx");
    const Order o{false};
    Bytes copy(f.begin() + at_block(0), f.begin() + at_block(0) + kBlock);
    const std::size_t len = copy[18];
    copy[18 + len] ^= 0x01;  // the last data byte of the first entry ("juniper.4722", 1 byte of data)
    f.insert(f.end(), copy.begin(), copy.end());
    o.put32(f, 12, 9999);  // the root of tree 0
    write_file(dir.file("damaged.ndx"), f);
    const ToolRun r = run_ndx({"salvage", "--json", dir.file("damaged.ndx"), dir.file("new.ndx")});
    EXPECT_EQ(r.exit_code, 1);
    const json j = json::parse(r.out);
    EXPECT_EQ(j["conflicting_entries"], 1);
    EXPECT_EQ(j["duplicate_entries"], 31);
    ASSERT_EQ(j["dropped"].size(), 1u);
    EXPECT_EQ(j["dropped"][0],
              json::parse(R"({"index":1,"key":"juniper.4722","locator":47398,"node":0,)"
                          R"("why":"two leaves hold different copies of a fragment"})"));
    auto want = records_of_dump(run_ndx({"dump", fixture_dir("s02_one_leaf") + "/index.ndx"}).out);
    want.erase({1, "\"juniper.4722\"", 47398});
    EXPECT_EQ(records_of_dump(run_ndx({"dump", dir.file("new.ndx")}).out), want);
}

// ---- Where an entry stands -------------------------------------------------------

// The root of every tree of height 2 or more zeroed, every other block
// intact: the tree is found again along the level chain under its root, and
// exactly the records the file held come back (exit 1: the file was damaged).
TEST(Salvage, AZeroedRootGivesBackExactlyTheRecordsHeld) {
    for (const char* fixture : {"s03_two_level", "s04_three_level", "s05_three_level_big_endian",
                                "s06_long_records", "s07_empty_leaves", "s08_own_tree"}) {
        const Bytes original = read_file(fixture_dir(fixture) + "/index.ndx");
        const Order o{original[8] != 1};
        const auto want = records_of_dump(run_ndx({"dump", fixture_dir(fixture) + "/index.ndx"}).out);
        for (int t = 0; t <= 20; ++t) {
            const std::uint32_t root = t == 0 ? o.u32(original, 12) : o.u32(original, 256 + 4 * t);
            const int height = t == 0 ? static_cast<int>(o.u32(original, 28)) : original[239 + t];
            if (height < 2 || (t > 0 && root == 0)) continue;
            SCOPED_TRACE(std::string(fixture) + " tree " + std::to_string(t));
            TempDir dir;
            Bytes damaged = original;
            std::fill_n(damaged.begin() + at_block(root), kBlock, 0);
            write_file(dir.file("damaged.ndx"), damaged);
            const ToolRun r = run_ndx({"salvage", "--json", dir.file("damaged.ndx"), dir.file("new.ndx")});
            EXPECT_EQ(r.exit_code, 1) << r.err;
            const json j = json::parse(r.out);
            EXPECT_EQ(j["recovered_trees"], json::array({t}));
            EXPECT_EQ(j["damaged_trees"], json::array());
            EXPECT_EQ(j["unproved_entries"], 0);
            EXPECT_EQ(records_of_dump(run_ndx({"dump", dir.file("new.ndx")}).out), want);
        }
    }
}

// A split cut short before the parent received the separator: the new leaf
// (the first spare block) is on the leaf chain, linked both ways, but no
// branch refers to it. Its entries belong to tree 0 all the same: every
// record comes back, and the file counts as undamaged (exit 0).
TEST(Salvage, ALeafOnlyTheChainReachesBelongsToItsTree) {
    TempDir dir;
    Bytes f = read_file(fixture_dir("s03_two_level") + "/index.ndx");
    const Order o{false};
    const auto want = records_of_dump(run_ndx({"dump", fixture_dir("s03_two_level") + "/index.ndx"}).out);
    const std::uint32_t u = o.u32(f, 36);  // nodes_used: a spare zero block
    ASSERT_LT(at_block(u) + kBlock, f.size() + 1);
    o.put32(f, 36, u + 1);
    const std::size_t p = first_leaf_with_entries(f, o);
    const std::uint32_t r = o.u32(f, at_block(p) + 4);
    ASSERT_LT(r, blocks_of(f)) << "the leaf has a right neighbour";
    // The second half of p's entries move to u.
    std::vector<std::size_t> at;
    for (std::size_t pos = 18; pos < kBlock && f[at_block(p) + pos] != 0; pos += f[at_block(p) + pos] + 1u)
        at.push_back(pos);
    const std::size_t from = at[at.size() / 2];
    std::size_t end = from;
    while (end < kBlock && f[at_block(p) + end] != 0) end += f[at_block(p) + end] + 1u;
    std::copy(f.begin() + at_block(p) + from, f.begin() + at_block(p) + end, f.begin() + at_block(u) + 18);
    std::fill(f.begin() + at_block(p) + from, f.begin() + at_block(p) + kBlock, 0);
    put_le16(f, at_block(p) + 14, static_cast<std::uint16_t>(at.size() / 2));
    put_le16(f, at_block(p) + 16, static_cast<std::uint16_t>(1006 - (from - 18)));
    put_le16(f, at_block(u) + 14, static_cast<std::uint16_t>(at.size() - at.size() / 2));
    put_le16(f, at_block(u) + 16, static_cast<std::uint16_t>(1006 - (end - from)));
    o.put32(f, at_block(u) + 4, r);
    o.put32(f, at_block(u) + 8, static_cast<std::uint32_t>(p));
    o.put32(f, at_block(p) + 4, u);
    o.put32(f, at_block(r) + 8, u);
    write_file(dir.file("split.ndx"), f);
    const ToolRun check = run_ndx({"check", dir.file("split.ndx")});
    EXPECT_EQ(check.exit_code, 0) << check.out;
    EXPECT_NE(check.out.find("note: node " + std::to_string(u) + ": on the chain of level 0"), std::string::npos)
        << check.out;
    const ToolRun r2 = run_ndx({"salvage", "--json", dir.file("split.ndx"), dir.file("new.ndx")});
    EXPECT_EQ(r2.exit_code, 0) << r2.out;
    const json j = json::parse(r2.out);
    EXPECT_EQ(j["damaged_trees"], json::array());
    EXPECT_EQ(j["unproved_entries"], 0);
    EXPECT_EQ(records_of_dump(run_ndx({"dump", dir.file("new.ndx")}).out), want);
}

// Index 3 moved to a tree of its own after 120 records: those entries stay in
// tree 0's leaves, where no search of index 3 looks. They are not records of
// the file, so salvage leaves them out, with a sound file, with tree 0's root
// zeroed, and when tree 0 cannot be found again (then the entries of its own
// indexes are kept, told as unproved, and exit 1).
TEST(Salvage, EntriesLeftBehindByAMoveToAnotherTreeStayOut) {
    TempDir dir;
    const std::string file = dir.file("moved.ndx");
    NdxFile h{};
    ASSERT_EQ(ndx_create(&h, file.c_str(), 'E', 1, nullptr), NDX_OK);
    ASSERT_EQ(ndx_set_write_mode(&h, NDX_WRITE_LAZY), NDX_OK);
    for (int i = 0; i < 300; ++i) {
        const std::string key = "one" + std::to_string(i * 7 % 300);
        ASSERT_EQ(ndx_add(&h, 1, key.c_str(), i, "data of one", 11), NDX_OK);
        if (i < 120) {
            const std::string old = "three" + std::to_string(i);
            ASSERT_EQ(ndx_add(&h, 3, old.c_str(), i, "old", 3), NDX_OK);
        }
    }
    ASSERT_EQ(ndx_assign_tree(&h, 3, 4), NDX_OK);
    for (int i = 110; i < 150; ++i) {  // ten of them with the key and locator of an old one
        const std::string key = "three" + std::to_string(i);
        ASSERT_EQ(ndx_add(&h, 3, key.c_str(), i, "new", 3), NDX_OK);
    }
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    const Bytes original = read_file(file);
    const auto want = records_of_dump(run_ndx({"dump", file}).out);
    ASSERT_EQ(want.size(), 340u);
    const Order o{false};
    const std::uint32_t root = o.u32(original, 12);
    ASSERT_GE(o.u32(original, 28), 2u);  // tree 0's root is a branch

    auto salvage = [&](const Bytes& bytes, const std::string& name) {
        write_file(dir.file(name), bytes);
        const ToolRun r = run_ndx({"salvage", "--json", dir.file(name), dir.file(name + ".new")});
        const ToolRun text = run_ndx({"salvage", dir.file(name), dir.file(name + ".txt")});
        EXPECT_EQ(text.exit_code, r.exit_code);
        return std::make_tuple(r.exit_code, json::parse(r.out), text.out,
                               records_of_dump(run_ndx({"dump", dir.file(name + ".new")}).out));
    };
    const std::string left_out =
        "entries in leaves outside their index's tree, which is whole: 110, left out (the file no longer holds "
        "them)\n";
    {
        const auto [code, j, text, got] = salvage(original, "sound.ndx");
        EXPECT_EQ(code, 0) << text;
        EXPECT_EQ(j["stale_entries"], 110);
        EXPECT_EQ(j["duplicate_entries"], 10);
        EXPECT_EQ(got, want);
        EXPECT_NE(text.find(left_out), std::string::npos) << text;
    }
    Bytes no_root = original;
    std::fill_n(no_root.begin() + at_block(root), kBlock, 0);
    {
        const auto [code, j, text, got] = salvage(no_root, "no_root.ndx");
        EXPECT_EQ(code, 1);
        EXPECT_EQ(j["recovered_trees"], json::array({0}));
        EXPECT_EQ(j["stale_entries"], 110);
        EXPECT_EQ(got, want);  // before: 120 records of index 3 more
        EXPECT_NE(text.find("tree 0: its root is unusable; its nodes were found along the level chain under it\n"),
                  std::string::npos) << text;
    }
    // A leaf of tree 0 whose prev_node is lost as well: no complete chain is
    // left to find tree 0 by.
    Bytes lost = no_root;
    for (std::size_t n = 0; n < blocks_of(lost); ++n)
        if (is_leaf(lost, o, n) && o.u32(lost, at_block(n) + 8) != 0xFFFFFFFF && lost[at_block(n) + 19] == 1) {
            o.put32(lost, at_block(n) + 8, 0x7FFFFFF0);
            break;
        }
    {
        const auto [code, j, text, got] = salvage(lost, "lost.ndx");
        EXPECT_EQ(code, 1);
        EXPECT_EQ(j["recovered_trees"], json::array());
        EXPECT_EQ(j["damaged_trees"], json::array({0}));
        EXPECT_EQ(j["stale_entries"], 110);  // tree 4 is whole: still left out
        EXPECT_EQ(j["unproved_entries"], 300);
        EXPECT_EQ(got, want);
        EXPECT_NE(text.find("entries whose place no tree proves (their index's tree is damaged): 300, kept"),
                  std::string::npos) << text;
    }
}

// Header words at the edge of their range (the fuzz findings of the read
// path): salvage ends with an exit code, never a crash.
TEST(Salvage, HostileHeaderWordsEndWithAnExitCode) {
    for (const auto& e : std::filesystem::directory_iterator(fixture_dir("fuzz_regressions/read"))) {
        TempDir dir;
        Bytes f = read_file(e.path().string());
        if (f.size() >= 32) f[28] = f[29] = f[30] = 0, f[31] = 0x80;  // tree 0's height, INT32_MIN
        write_file(dir.file("hostile.ndx"), f);
        const ToolRun r = run_ndx({"salvage", dir.file("hostile.ndx"), dir.file("new.ndx")});
        EXPECT_TRUE(r.exit_code >= 0 && r.exit_code <= 2) << e.path() << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << e.path() << r.err;  // a sanitizer's exit 1
    }
}

// A file without a readable header and without one sound leaf is no index
// file: salvage and rebuild refuse it (exit 2), write nothing and move nothing.
TEST(Salvage, RefusesWhatIsNotAnIndexFile) {
    std::mt19937 rng(26);
    Bytes random(8192);
    for (auto& b : random) b = static_cast<unsigned char>(rng());
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"random", random}, {"empty", {}}, {"text", Bytes(3000, 'x')}};
    for (const auto& [name, bytes] : files) {
        TempDir dir;
        const std::string file = dir.file(name + ".ndx");
        write_file(file, bytes);
        ToolRun r = run_ndx({"salvage", file, dir.file("out.ndx")});
        EXPECT_EQ(r.exit_code, 2) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err, "ndx salvage: " + file + " is not an index file (no readable header and no sound leaf)\n");
        r = run_ndx({"rebuild", file});
        EXPECT_EQ(r.exit_code, 2) << name;
        EXPECT_NE(r.err.find("is not an index file"), std::string::npos) << r.err;
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{name + ".ndx"}) << name;
        EXPECT_EQ(read_file(file), bytes) << name;
    }
}

TEST(Salvage, NeverOverAnExistingFile) {
    TempDir dir;
    copy_fixture("s02_one_leaf", dir.file("a.ndx"));
    write_file(dir.file("b.ndx"), {'x'});
    const ToolRun r = run_ndx({"salvage", dir.file("a.ndx"), dir.file("b.ndx")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("exists; salvage never writes over a file"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("b.ndx")), Bytes{'x'});
    const ToolRun same = run_ndx({"salvage", dir.file("a.ndx"), dir.file("a.ndx")});
    EXPECT_EQ(same.exit_code, 2);
    EXPECT_EQ(read_file(dir.file("a.ndx")), read_file(fixture_dir("s02_one_leaf") + "/index.ndx"));
}

// The disk fills while the new file is built (a real write failure: the file
// size limit of the process): salvage and rebuild leave nothing behind, and
// the old file as it was.
TEST(Salvage, DiskFullInTheMiddleLeavesNothing) {
    TempDir dir;
    const std::string file = dir.file("index.ndx");
    copy_fixture("s04_three_level", file);
    patch_file(file, 1010, {0xBD, 0x33});
    const Bytes before = read_file(file);
    const long limit = 64 * 1024;  // the new file needs about 230 KiB
    ToolRun r = run_ndx({"salvage", file, dir.file("new.ndx")}, limit);
    EXPECT_EQ(r.exit_code, 2);
    // The system's reason is kept, once.
    EXPECT_EQ(r.err, "ndx salvage: cannot write " + dir.file("new.ndx") + ": " + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"index.ndx"});
    r = run_ndx({"rebuild", file}, limit);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "ndx rebuild: cannot write " + file + ": " + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"index.ndx"});
    EXPECT_EQ(read_file(file), before);
}

// ---- rebuild --------------------------------------------------------------------

// A file left with a dead writer's mark is refused by the engine (-40); rebuild
// brings it back into use and keeps the old one as FILE.bak.
TEST(Rebuild, BringsAMarkedFileBack) {
    TempDir dir;
    const std::string file = dir.file("index.ndx");
    copy_fixture("s08_own_tree", file);
    patch_file(file, 1010, {0xBD, 0x33});
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    const Bytes marked = read_file(file);
    ToolRun r = run_ndx({"dump", file});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("an update was left unfinished"), std::string::npos) << r.err;

    r = run_ndx({"rebuild", file});
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_EQ(read_file(file + ".bak"), marked);
    EXPECT_EQ(run_ndx({"check", file}).exit_code, 0);
    const ToolRun before = run_ndx({"dump", fixture_dir("s08_own_tree") + "/index.ndx"});
    const ToolRun after = run_ndx({"dump", file});
    EXPECT_EQ(after.exit_code, 0);
    EXPECT_EQ(after.out, before.out);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"index.ndx", "index.ndx.bak"}));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    NdxFile h{};
    EXPECT_EQ(ndx_open(&h, file.c_str(), 'S', 2, nullptr), NDX_OK);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
}

// While someone has the file open, or a backup is in the way, rebuild leaves
// everything as it was.
TEST(Rebuild, LeavesAFileInUseAlone) {
    TempDir dir;
    const std::string file = dir.file("index.ndx");
    copy_fixture("s03_two_level", file);
    NdxFile h{};
    ASSERT_EQ(ndx_open(&h, file.c_str(), 'S', 1, nullptr), NDX_OK);
    const Bytes held = read_file(file);
    ToolRun r = run_ndx({"rebuild", file});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("cannot be replaced now"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(file), held);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"index.ndx"});
    ASSERT_EQ(ndx_close(&h), NDX_OK);

    NdxFile x{};
    ASSERT_EQ(ndx_open(&x, file.c_str(), 'E', 2, nullptr), NDX_OK);
    r = run_ndx({"rebuild", file});
    EXPECT_EQ(r.exit_code, 2) << r.out;
    ASSERT_EQ(ndx_close(&x), NDX_OK);

    write_file(file + ".bak", {'o', 'l', 'd'});
    const Bytes now = read_file(file);
    r = run_ndx({"rebuild", file});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(".bak exists"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(file), now);
    EXPECT_EQ(read_file(file + ".bak"), (Bytes{'o', 'l', 'd'}));
}

// The claim that rebuild holds while it swaps the files keeps every engine
// open out, and is refused while anyone has the file open.
TEST(Rebuild, ClaimKeepsOpenersOut) {
    TempDir dir;
    const std::string file = dir.file("index.ndx");
    copy_fixture("s02_one_leaf", file);
    int claim = -1;
    ASSERT_EQ(ndx_claim_file(file.c_str(), &claim), NDX_OK);
    Child other([&](Child&) {
        NdxFile h{};
        const int s = ndx_open(&h, file.c_str(), 'S', 1, nullptr);
        return s == NDX_OK ? 0 : 1;
    });
    EXPECT_EQ(other.wait(), 1);
    EXPECT_EQ(ndx_release_claim(claim), NDX_OK);
    EXPECT_EQ(ndx_release_claim(claim), NDX_NOT_FOUND);

    NdxFile h{};
    ASSERT_EQ(ndx_open(&h, file.c_str(), 'S', 1, nullptr), NDX_OK);
    Child claimer([&](Child&) {
        int c = -1;
        return ndx_claim_file(file.c_str(), &c) == NDX_FILE_IN_USE ? 0 : 1;
    });
    EXPECT_EQ(claimer.wait(), 0);
    NdxUsers users;
    Child looker([&](Child&) {
        NdxUsers u;
        return ndx_file_users(file.c_str(), &u) == NDX_OK && u.slots_held == 1 && u.slot[0] == 1 ? 0 : 1;
    });
    EXPECT_EQ(looker.wait(), 0);
    EXPECT_EQ(ndx_file_users(file.c_str(), &users), NDX_OK);
    EXPECT_EQ(users.slots_held, 1);
    ASSERT_EQ(ndx_close(&h), NDX_OK);
}

}  // namespace

#endif  // NDX_TOOL
