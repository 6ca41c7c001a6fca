// salvage.cc - the salvage scan (what it keeps and drops is in salvage.h).
#include "tree/salvage.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "key/keys.h"
#include "node/format.h"
#include "tree/image.h"

namespace ndx {
namespace {

// Scans an index file image block by block and hands back the records that can be rebuilt whole. A
// Salvage object makes one pass in a fixed order: settle byte order and key types, mark the leaves
// the header's trees reach, collect entries from each sound leaf, sort them and keep one copy of
// each, then join fragments into records. Each stage leaves its result in members that the next
// one reads, so the stages can't be reordered. Whole records go to the keep callback, broken ones
// to the drop callback with a reason, and totals to the report.
constexpr int kTrees = 21;

// Where an entry's leaf stands with respect to the tree of the entry's index.
enum class Place : std::uint8_t {
    proved,    // the leaf is a node of its index's tree
    stale,     // not, and that tree is whole: the file no longer holds the entry
    unproved,  // not, and that tree is damaged: the entry may be one of its lost ones
};

struct Found {
    LeafEntry e;
    std::int32_t node;
    Place place;
    bool conflict;  // another leaf holds this entry with other data
};

// Lengths are compared first, so memcmp only sees two buffers of equal length.
bool same_data(const LeafEntry& a, const LeafEntry& b) {
    return a.data_len == b.data_len &&
           std::memcmp(a.data, b.data, static_cast<std::size_t>(a.data_len)) == 0;
}

class Salvage {
public:
    Salvage(const unsigned char* data, std::size_t size, const NdxSegment* const* segments,
            NdxSalvageFn keep, NdxDropFn drop, void* ctx, NdxSalvageReport* report)
        : data_(data), size_(size), keep_(keep), drop_(drop), ctx_(ctx), out_(report) {
        // A null list leaves every pointer in file_ null; compound-key records are then dropped by
        // verdict().
        if (segments != nullptr)
            for (int i = 0; i < 22; ++i) file_.segments[i] = segments[i];
    }

    int run() {
        std::memset(out_, 0, sizeof *out_);
        blocks_ = size_ >= static_cast<std::size_t>(kBlockSize)
                      ? static_cast<std::int64_t>((size_ - kBlockSize) / kBlockSize)
                      : 0;
        out_->blocks = blocks_;
        out_->partial_bytes = size_ >= static_cast<std::size_t>(kBlockSize)
                                  ? static_cast<std::int64_t>((size_ - kBlockSize) % kBlockSize)
                                  : static_cast<std::int64_t>(size_);
        settings();
        collect();
        if (out_->header_readable) place_trees();
        place_entries();
        order_and_dedupe();
        join();
        return NDX_OK;
    }

private:
    const unsigned char* data_;
    std::size_t size_;
    NdxSalvageFn keep_;
    NdxDropFn drop_;
    void* ctx_;
    NdxSalvageReport* out_;
    NdxFile file_{};
    unsigned char mark_[4] = {1, 0, 0, 0};
    std::int64_t blocks_ = 0;
    std::vector<Found> found_;
    std::vector<std::int32_t> leaf_refs_;    // children of level-1 branches the trees reach
    std::vector<unsigned char> sound_;       // per block: a sound leaf
    std::vector<std::uint32_t> owners_;      // per block: bit t, the block is a node of tree t
    bool broken_[kTrees] = {};               // a reference or link of the tree leads nowhere sound
    bool whole_[kTrees] = {};                // every node of the tree is known
    std::int32_t heads_[kTrees][kMaxLevels] = {};  // nodes of a level with prev_node -1
    std::int32_t tails_[kTrees][kMaxLevels] = {};  // with next_node -1
    bool stopped_ = false;

    // The + 1 skips the header block. The caller must keep n within 0 to blocks_ - 1, as nothing
    // is checked here.
    const unsigned char* block(std::int64_t n) const {
        return data_ + static_cast<std::size_t>(kBlockSize) * (static_cast<std::size_t>(n) + 1);
    }

    // ---- Settings from the header, or guessed -------------------------------

    bool header_readable() const {
        if (size_ < static_cast<std::size_t>(kBlockSize)) return false;
        static const unsigned char little[4] = {1, 0, 0, 0};
        static const unsigned char big[4] = {0, 0, 0, 1};
        const unsigned char* m = data_ + hdr::byte_order;
        if (std::memcmp(m, little, 4) != 0 && std::memcmp(m, big, 4) != 0) return false;
        int right = 0;
        for (int i = 0; i < 8; ++i)
            right += load_file32(data_ + hdr::signature_offsets[i], m) == hdr::signature_letters[i];
        // Up to three of the eight signature values may be wrong, so light damage doesn't cost the
        // whole header.
        if (right < 5) return false;
        for (int i = 1; i <= NDX_MAX_INDEX; ++i) {
            if (data_[hdr::key_types + i] > NDX_KEY_COUNTED_20) return false;
            if (data_[hdr::index_tree + i - 1] >= kTrees) return false;
        }
        return true;
    }

    void settings() {
        out_->header_readable = header_readable() ? 1 : 0;
        if (out_->header_readable) {
            // The mark has to be in place before the loads below, which decode with it.
            std::memcpy(mark_, data_ + hdr::byte_order, 4);
            std::memcpy(out_->key_types, data_ + hdr::key_types, 22);
            std::memcpy(out_->index_tree, data_ + hdr::index_tree, 22);
            out_->serial = load_file32(data_ + hdr::serial, mark_);
            out_->user_value = load_file32(data_ + hdr::user_value, mark_);
            // A length out of range is reported as 0, but the user area's bytes are copied in full
            // either way.
            const std::int32_t len = load_file32(data_ + hdr::user_area_len, mark_);
            out_->user_area_len = static_cast<std::int16_t>(len >= 0 && len <= NDX_USER_AREA_MAX ? len : 0);
            std::memcpy(out_->user_area, data_ + hdr::user_area, NDX_USER_AREA_MAX);
            std::memcpy(file_.key_types, out_->key_types, 22);
        } else {
            // Only the last index gets a type here; the others keep the zero that file_ was
            // initialised with.
            file_.key_types[NDX_MAX_INDEX] = NDX_KEY_COUNTED;
            std::memcpy(out_->key_types, file_.key_types, 22);
            static const unsigned char big[4] = {0, 0, 0, 1};
            // The byte order is guessed by trying both on every block and counting non-empty sound
            // leaves. Big-endian must win outright: 12 against 12 stays little-endian.
            const std::int64_t little_leaves = count_leaves(mark_);
            if (count_leaves(big) > little_leaves) std::memcpy(mark_, big, 4);
        }
        std::memcpy(out_->byte_order, mark_, 4);
    }

    std::int64_t count_leaves(const unsigned char mark[4]) {
        std::vector<LeafEntry> entries;
        std::int64_t n = 0;
        for (std::int64_t b = 0; b < blocks_; ++b)
            if (sound_leaf(block(b), mark, &file_, entries) && !entries.empty()) ++n;
        return n;
    }

    // ---- Which tree each node belongs to ---------------------------------------
    //
    // A node belongs to tree t when a descent from t's root reaches it, or
    // when it is linked both ways (next_node and prev_node) with a node of
    // the same level that belongs to t (a split cut short, a lost parent).
    // A tree is whole when its root is usable, every reference and link of
    // its nodes leads to a node of the right level (a sound leaf at level 0),
    // and each of its levels is one chain. A tree whose root is lost is found
    // again from the nodes no tree owns: its root itself when exactly one
    // such node of the root's level stands alone on its level, or else the
    // level below when exactly one complete chain of that level remains.

    int level_of(std::int32_t n) const { return load_file16(block(n) + nodeoff::level, mark_); }
    std::int32_t link(std::int32_t n, int offset) const { return load_file32(block(n) + offset, mark_); }

    // Node n can stand at level: in the file, of that level, a sound leaf at 0.
    bool fits(std::int32_t n, int level) const {
        if (n < 0 || n >= blocks_ || level < 0 || level >= kMaxLevels || level_of(n) != level) return false;
        return level > 0 || sound_[static_cast<std::size_t>(n)] != 0;
    }

    // Takes every node reached from `start` (a node and its level) into tree t.
    void own(int t, std::int32_t start, int start_level) {
        const std::uint32_t bit = 1u << t;
        std::vector<std::pair<std::int32_t, int>> stack{{start, start_level}};
        while (!stack.empty()) {
            const std::int32_t n = stack.back().first;
            const int level = stack.back().second;
            stack.pop_back();
            if (!fits(n, level)) {
                broken_[t] = true;
                continue;
            }
            std::uint32_t& mine = owners_[static_cast<std::size_t>(n)];
            if ((mine & bit) != 0) continue;
            mine |= bit;
            const std::int32_t next = link(n, nodeoff::next_node), prev = link(n, nodeoff::prev_node);
            if (next == -1) ++tails_[t][level];
            else if (fits(next, level) && link(next, nodeoff::prev_node) == n) stack.push_back({next, level});
            else broken_[t] = true;
            if (prev == -1) ++heads_[t][level];
            else if (fits(prev, level) && link(prev, nodeoff::next_node) == n) stack.push_back({prev, level});
            else broken_[t] = true;
            if (level == 0) continue;
            const unsigned char* p = block(n);
            auto child = [&](std::int32_t c) {
                if (level == 1) leaf_refs_.push_back(c);
                stack.push_back({c, level - 1});
            };
            child(link(n, nodeoff::first_child));
            for (int pos = nodeoff::entries; pos < kNodeSize && p[pos] != 0;) {
                const int length = p[pos];
                if (pos + length + 1 > kNodeSize) break;
                if (length >= kBranchOverhead) child(load_file32(p + pos + length - 3, mark_));
                pos += length + 1;
            }
        }
    }

    // The complete chains of a level among the nodes no tree owns (every
    // link mutual, from prev_node -1 to next_node -1): how many, the head of
    // the first, and whether that one is a single node.
    struct Chains {
        int count = 0;
        std::int32_t head = -1;
        bool single = false;
    };
    Chains orphan_chains(int level) const {
        Chains c;
        std::vector<unsigned char> seen(static_cast<std::size_t>(blocks_), 0);
        for (std::int32_t n = 0; n < blocks_; ++n) {
            if (owners_[static_cast<std::size_t>(n)] != 0 || !fits(n, level) || link(n, nodeoff::prev_node) != -1)
                continue;
            std::int32_t at = n;
            int length = 1;
            bool complete = false;
            for (;;) {
                seen[static_cast<std::size_t>(at)] = 1;
                const std::int32_t next = link(at, nodeoff::next_node);
                if (next == -1) {
                    complete = true;
                    break;
                }
                if (!fits(next, level) || owners_[static_cast<std::size_t>(next)] != 0 ||
                    seen[static_cast<std::size_t>(next)] != 0 || link(next, nodeoff::prev_node) != at)
                    break;
                at = next;
                ++length;
            }
            if (!complete) continue;
            if (++c.count == 1) {
                c.head = n;
                c.single = length == 1;
            }
        }
        return c;
    }

    // The start of a lost root's tree of height h among the nodes no tree
    // owns: {node, level}, or {-1, -1} when none or more than one fits. The
    // root itself when it is the one node alone at its level, else the one
    // complete chain of the level below. memo holds the chains of each level.
    std::pair<std::int32_t, int> orphan_start(int h, Chains* memo, bool* known) const {
        if (h < 1 || h > kMaxLevels) return {-1, -1};
        for (const int level : {h - 1, h - 2}) {
            if (level < 0) break;
            if (!known[level]) {
                memo[level] = orphan_chains(level);
                known[level] = true;
            }
            const Chains& c = memo[level];
            const int count = level == h - 1 ? (c.count == 1 && c.single ? 1 : c.count > 0 ? 2 : 0) : c.count;
            if (count == 1) return {c.head, level};
            if (count > 1) return {-1, -1};
        }
        return {-1, -1};
    }

    void place_trees() {
        owners_.assign(static_cast<std::size_t>(blocks_), 0);
        int heights[kTrees] = {};
        bool lost[kTrees] = {};
        int top[kTrees] = {};  // the highest level whose chain is known
        for (int t = 0; t < kTrees; ++t) {
            std::int32_t root;
            if (t == 0) {
                root = load_file32(data_ + hdr::root_node, mark_);
                // Bounded before it is counted down: a height of 0 or above
                // 20 fits no root.
                heights[t] = static_cast<int>(
                    std::clamp<std::int32_t>(load_file32(data_ + hdr::height, mark_), 0, kMaxLevels + 1));
            } else {
                root = load_file32(data_ + hdr::tree_roots + 4 * (t - 1), mark_);
                heights[t] = std::min<int>(data_[hdr::tree_heights + t - 1], kMaxLevels + 1);
                if (root == 0 || heights[t] == 0) {
                    broken_[t] = true;  // no root: nothing of it can be known
                    continue;
                }
            }
            top[t] = heights[t] - 1;
            if (!fits(root, heights[t] - 1)) {
                lost[t] = broken_[t] = true;
                continue;
            }
            own(t, root, heights[t] - 1);
        }
        // Lost roots, found again one at a time: each found tree takes its
        // nodes out of the ones the next search looks at.
        for (bool progress = true; progress;) {
            progress = false;
            Chains memo[kMaxLevels];
            bool known[kMaxLevels] = {};
            std::pair<std::int32_t, int> pick[kTrees];
            for (int t = 0; t < kTrees; ++t)
                pick[t] = lost[t] ? orphan_start(heights[t], memo, known) : std::make_pair(-1, -1);
            // Higher starts first: a tree found takes its lower levels out of
            // reach of a pick that a later pass makes again.
            int order[kTrees];
            for (int t = 0; t < kTrees; ++t) order[t] = t;
            std::stable_sort(order, order + kTrees, [&](int a, int b) { return pick[a].second > pick[b].second; });
            for (const int t : order) {
                if (pick[t].first < 0 || owners_[static_cast<std::size_t>(pick[t].first)] != 0) continue;
                bool shared = false;
                for (int u = 0; u < kTrees; ++u) shared = shared || (u != t && pick[u].first == pick[t].first);
                if (shared) continue;
                lost[t] = false;
                broken_[t] = false;
                top[t] = pick[t].second;
                own(t, pick[t].first, pick[t].second);
                out_->recovered_trees |= 1u << t;
                progress = true;
            }
        }
        std::sort(leaf_refs_.begin(), leaf_refs_.end());
        leaf_refs_.erase(std::unique(leaf_refs_.begin(), leaf_refs_.end()), leaf_refs_.end());
        for (const std::int32_t n : leaf_refs_)
            if (n < 0 || n >= blocks_ || sound_[static_cast<std::size_t>(n)] == 0) ++out_->missing_leaves;
        for (int t = 0; t < kTrees; ++t) {
            bool whole = !broken_[t] && !lost[t] && top[t] >= 0 && top[t] < kMaxLevels;
            for (int l = 0; whole && l <= top[t]; ++l) whole = heads_[t][l] == 1 && tails_[t][l] == 1;
            whole_[t] = whole;
            if (!whole && (t == 0 || heights[t] != 0)) out_->damaged_trees |= 1u << t;
        }
    }

    // The place of every entry found, by the tree of its index.
    void place_entries() {
        for (Found& f : found_) {
            const int tree = out_->index_tree[f.e.index - 1];
            const std::uint32_t mine = owners_.empty() ? 0 : owners_[static_cast<std::size_t>(f.node)];
            if (tree >= kTrees || !out_->header_readable) f.place = Place::unproved;
            else if ((mine & (1u << tree)) != 0) f.place = Place::proved;
            else f.place = whole_[tree] ? Place::stale : Place::unproved;
        }
    }

    // ---- Collecting, ordering, one copy of each entry -------------------------

    void collect() {
        std::vector<LeafEntry> entries;
        sound_.assign(static_cast<std::size_t>(blocks_), 0);
        for (std::int64_t b = 0; b < blocks_; ++b) {
            const unsigned char* p = block(b);
            if (sound_leaf(p, mark_, &file_, entries)) {
                sound_[static_cast<std::size_t>(b)] = 1;
                ++out_->sound_leaves;
                if (entries.empty()) ++out_->empty_leaves;
                for (const LeafEntry& e : entries)
                    found_.push_back({e, static_cast<std::int32_t>(b), Place::unproved, false});
            } else if (std::all_of(p, p + kNodeSize, [](unsigned char c) { return c == 0; })) {
                ++out_->zero_blocks;
            } else if (load_file16(p + nodeoff::level, mark_) == 0) {
                ++out_->damaged_leaves;
            } else {
                ++out_->other_blocks;
            }
        }
    }

    void order_and_dedupe() {
        // A merge sort: it stays inside the array even if a hostile file's keys
        // (NaN reals) make the order inconsistent.
        std::stable_sort(found_.begin(), found_.end(), [this](const Found& a, const Found& b) {
            return compare_entries(&file_, a.e, b.e) < 0;
        });
        std::vector<Found> kept;
        kept.reserve(found_.size());
        for (std::size_t i = 0; i < found_.size();) {
            std::size_t j = i + 1;
            while (j < found_.size() && compare_entries(&file_, found_[i].e, found_[j].e) == 0) ++j;
            // The copies whose place is proved decide; without one, those
            // whose place is unproved; copies the file no longer holds never.
            const Place best = std::min_element(found_.begin() + static_cast<std::ptrdiff_t>(i),
                                                found_.begin() + static_cast<std::ptrdiff_t>(j),
                                                [](const Found& a, const Found& b) { return a.place < b.place; })
                                   ->place;
            out_->duplicate_entries += static_cast<std::int64_t>(j - i - 1);
            if (best == Place::stale) {
                ++out_->stale_entries;
                i = j;
                continue;
            }
            bool differ = false;
            for (std::size_t k = i + 1; k < j; ++k) differ = differ || !same_data(found_[i].e, found_[k].e);
            const Found* pick = nullptr;
            bool agree = true;
            for (std::size_t k = i; k < j; ++k) {
                if (found_[k].place != best) continue;
                if (pick == nullptr) pick = &found_[k];
                else if (!same_data(pick->e, found_[k].e)) agree = false;
            }
            Found chosen = *pick;
            chosen.conflict = !agree;
            if (differ) ++out_->conflicting_entries;
            if (best == Place::unproved) ++out_->unproved_entries;
            kept.push_back(chosen);
            i = j;
        }
        found_.swap(kept);
    }

    // ---- Joining records ----------------------------------------------------------

    bool same_record(const LeafEntry& a, const LeafEntry& b) {
        if (a.index != b.index || a.locator != b.locator) return false;
        LeafEntry x = a, y = b;
        x.fragment = y.fragment = 0;
        return compare_entries(&file_, x, y) == 0;
    }

    void join() {
        std::vector<unsigned char> data;
        // One buffer serves every record, so the data pointer given to the keep callback is only
        // good during that call.
        data.reserve(static_cast<std::size_t>(NDX_MAX_FRAGMENTS) * kFragmentRoom);
        for (std::size_t i = 0; i < found_.size() && !stopped_;) {
            std::size_t j = i + 1;
            while (j < found_.size() && same_record(found_[i].e, found_[j].e)) ++j;
            record(i, j, data);
            i = j;
        }
    }

    // Returns null for a whole record, otherwise the reason to drop it. Fragment numbers must run
    // 0, 1, 2 and so on, with the last flag on the final one alone: 0, 1, 3 fails at the third
    // entry, where 3 is above the expected 2.
    const char* verdict(std::size_t first, std::size_t end) {
        const LeafEntry& head = found_[first].e;
        const unsigned type = file_.key_types[head.index] & 0x1Fu;
        if (type == NDX_KEY_COMPOUND && file_.segments[head.index] == nullptr)
            return "a compound key, and no segment list was given for its index";
        if (end - first > static_cast<std::size_t>(NDX_MAX_FRAGMENTS)) return "more than 128 fragments";
        for (std::size_t k = first; k < end; ++k) {
            const Found& f = found_[k];
            const unsigned number = f.e.fragment & 0x7Fu;
            if (f.conflict) return "two leaves hold different copies of a fragment";
            if (number != k - first)
                return number > k - first ? "a fragment is missing" : "fragments out of sequence";
            const bool last = (f.e.fragment & kLastFragment) != 0;
            if (last && k + 1 != end) return "fragments follow the last fragment";
            if (!last && k + 1 == end) return "the last fragment is missing";
            // Key and data share kFragmentRoom, so a full fragment carries what the key leaves
            // free. Less than that before the last one means data is lost.
            if (!last && f.e.data_len != kFragmentRoom - f.e.key_len)
                return "a fragment before the last is not full";
        }
        return nullptr;
    }

    void record(std::size_t first, std::size_t end, std::vector<unsigned char>& data) {
        const LeafEntry& head = found_[first].e;
        const auto count = static_cast<std::int64_t>(end - first);
        if (head.index == NDX_MAX_INDEX) {  // the locks of users who are gone with the old file
            out_->lock_entries += count;
            return;
        }
        NdxSalvageIndex& is = out_->indexes[head.index];
        if (const char* why = verdict(first, end)) {
            ++is.dropped_records;
            is.dropped_entries += count;
            if (drop_ != nullptr) {
                NdxSalvageDrop d{};
                d.index = static_cast<std::int16_t>(head.index);
                d.key = head.key;
                d.key_len = static_cast<std::int16_t>(head.key_len);
                d.locator = head.locator;
                // An over-long run is dropped whatever its size, so its count is clamped to fit 16
                // bits; the index totals keep the true number.
                d.entries = static_cast<std::int16_t>(std::min<std::int64_t>(count, 32767));
                d.node = found_[first].node;
                d.why = why;
                drop_(ctx_, &d);
            }
            return;
        }
        data.clear();
        for (std::size_t k = first; k < end; ++k)
            data.insert(data.end(), found_[k].e.data, found_[k].e.data + found_[k].e.data_len);
        // Counted before the callback runs, so the record on which keep returns 0 is included in
        // the totals.
        ++is.records;
        is.entries += count;
        NdxSalvageRecord r{};
        r.index = static_cast<std::int16_t>(head.index);
        r.key = head.key;
        r.key_len = static_cast<std::int16_t>(head.key_len);
        r.locator = head.locator;
        r.data = data.data();
        r.data_len = static_cast<std::int32_t>(data.size());
        r.fragments = static_cast<std::int16_t>(count);
        r.node = found_[first].node;
        // A zero return ends join() after this record. run() still returns NDX_OK, and the totals
        // made while joining cover only what was handled so far.
        if (keep_ != nullptr && keep_(ctx_, &r) == 0) stopped_ = true;
    }
};

}  // namespace

// Allocation failure anywhere in the scan becomes a return code; the report may then be partly
// filled, and callbacks may already have run.
int salvage_image(const unsigned char* data, std::size_t size, const NdxSegment* const* segments,
                  NdxSalvageFn keep, NdxDropFn drop, void* ctx, NdxSalvageReport* report) {
    try {
        return Salvage(data, size, segments, keep, drop, ctx, report).run();
    } catch (const std::bad_alloc&) {
        return NDX_NO_MEMORY;
    }
}

}  // namespace ndx
