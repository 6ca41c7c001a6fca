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

struct Found {
    LeafEntry e;
    // Number of the block the entry was read from, counted from 0 after the header block.
    std::int32_t node;
    bool reached;   // the leaf is reached from a root of the header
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
        // The counters below are only ever incremented, so they must start from zero. The report
        // pointer is used unchecked and must not be null.
        std::memset(out_, 0, sizeof *out_);
        // The first block is the header and isn't counted. An image of 3 * kBlockSize + 10 bytes
        // gives 2 blocks and 10 partial bytes; one shorter than a block gives 0 blocks, and its
        // whole size counts as partial.
        blocks_ = size_ >= static_cast<std::size_t>(kBlockSize)
                      ? static_cast<std::int64_t>((size_ - kBlockSize) / kBlockSize)
                      : 0;
        out_->blocks = blocks_;
        out_->partial_bytes = size_ >= static_cast<std::size_t>(kBlockSize)
                                  ? static_cast<std::int64_t>((size_ - kBlockSize) % kBlockSize)
                                  : static_cast<std::int64_t>(size_);
        settings();
        reached_.assign(static_cast<std::size_t>(blocks_), 0);
        // Without a readable header there are no roots to descend from, so reached_ stays all zero
        // and leaf_refs_ empty. Differing copies then always conflict, and missing_leaves stays 0.
        if (out_->header_readable) mark_reached();
        collect();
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
    // Key types and segment lists that sound_leaf() and compare_entries() work from; settings()
    // must fill in the types before either is called.
    NdxFile file_{};
    // Byte-order mark passed to every load; little-endian until settings() copies the header's
    // mark or guesses the other one.
    unsigned char mark_[4] = {1, 0, 0, 0};
    std::int64_t blocks_ = 0;
    std::vector<unsigned char> reached_;
    // In block order after collect(); in key order, with one copy of each entry, after
    // order_and_dedupe().
    std::vector<Found> found_;
    std::vector<std::int32_t> leaf_refs_;    // children of level-1 branches the trees reach
    std::vector<unsigned char> sound_;       // per block: a sound leaf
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

    // Leaves that a descent from the header's roots reaches, each node once.
    void mark_reached() {
        std::vector<unsigned char> entered(static_cast<std::size_t>(blocks_), 0);
        std::vector<std::pair<std::int32_t, int>> stack;  // node, the level its parent gives it (-1: a root)
        // Tree 0 has its own root field; trees 1 to 20 use arrays that start at tree 1, hence t -
        // 1. For those, a zero root or zero height means the tree is skipped.
        for (int t = 0; t < kTrees; ++t) {
            std::int32_t root;
            if (t == 0) {
                root = load_file32(data_ + hdr::root_node, mark_);
            } else {
                root = load_file32(data_ + hdr::tree_roots + 4 * (t - 1), mark_);
                if (root == 0 || data_[hdr::tree_heights + t - 1] == 0) continue;
            }
            stack.push_back({root, -1});
        }
        while (!stack.empty()) {
            const auto [n, wanted] = stack.back();
            stack.pop_back();
            // Noted before the range and visited checks, so that a reference to a block outside
            // the file still reaches the missing-leaf count in collect(). Repeats are removed
            // there.
            if (wanted == 0) leaf_refs_.push_back(n);
            if (n < 0 || n >= blocks_ || entered[static_cast<std::size_t>(n)]) continue;
            // Marking nodes on entry ends the walk even when child pointers form a cycle.
            entered[static_cast<std::size_t>(n)] = 1;
            const unsigned char* p = block(n);
            const int level = load_file16(p + nodeoff::level, mark_);
            if (wanted >= 0 && level != wanted) continue;
            if (level == 0) {
                reached_[static_cast<std::size_t>(n)] = 1;
                continue;
            }
            if (level < 0 || level >= kMaxLevels) continue;
            stack.push_back({load_file32(p + nodeoff::first_child, mark_), level - 1});
            // A branch entry is a length byte followed by that many bytes, the last four being the
            // child's number. With length 10 the entry covers pos to pos + 10, the child is at pos
            // + 7, and the next entry starts at pos + 11. A zero length ends the list.
            for (int pos = nodeoff::entries; pos < kNodeSize && p[pos] != 0;) {
                const int length = p[pos];
                // An entry that would run past the node ends the walk of this branch; children
                // already pushed are still followed.
                if (pos + length + 1 > kNodeSize) break;
                if (length >= kBranchOverhead)
                    stack.push_back({load_file32(p + pos + length - 3, mark_), level - 1});
                pos += length + 1;
            }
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
                const bool reached = reached_[static_cast<std::size_t>(b)] != 0;
                for (const LeafEntry& e : entries)
                    found_.push_back({e, static_cast<std::int32_t>(b), reached, false});
            } else if (std::all_of(p, p + kNodeSize, [](unsigned char c) { return c == 0; })) {
                ++out_->zero_blocks;
            } else if (load_file16(p + nodeoff::level, mark_) == 0) {
                ++out_->damaged_leaves;
            } else {
                ++out_->other_blocks;
            }
        }
        std::sort(leaf_refs_.begin(), leaf_refs_.end());
        leaf_refs_.erase(std::unique(leaf_refs_.begin(), leaf_refs_.end()), leaf_refs_.end());
        // Each distinct leaf number counts once, whether it lies outside the file or names a block
        // that isn't a sound leaf.
        for (const std::int32_t n : leaf_refs_)
            if (n < 0 || n >= blocks_ || sound_[static_cast<std::size_t>(n)] == 0) ++out_->missing_leaves;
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
            // Entries i to j - 1 are copies of one entry. Being stable, the sort leaves them in
            // block order, so the default pick comes from the lowest block.
            std::size_t j = i + 1;
            while (j < found_.size() && compare_entries(&file_, found_[i].e, found_[j].e) == 0) ++j;
            Found pick = found_[i];
            bool differ = false;
            for (std::size_t k = i + 1; k < j; ++k) differ = differ || !same_data(found_[i].e, found_[k].e);
            if (differ) {
                // The copies the trees reach decide, when they agree.
                const Found* first_reached = nullptr;
                // Say blocks 4, 9 and 12 hold copies, and only 9 and 12 are reached. If those two
                // agree but 4 differs, the copy from 9 is kept without a conflict mark;
                // conflicting_entries grows by 1 and duplicate_entries by 2.
                bool reached_agree = true;
                for (std::size_t k = i; k < j; ++k) {
                    if (!found_[k].reached) continue;
                    if (first_reached == nullptr) first_reached = &found_[k];
                    else if (!same_data(first_reached->e, found_[k].e)) reached_agree = false;
                }
                if (first_reached != nullptr && reached_agree) {
                    pick = *first_reached;
                } else {
                    // The entry is kept but marked, so that verdict() drops the whole record
                    // instead of choosing between the copies.
                    pick.conflict = true;
                }
                ++out_->conflicting_entries;
            }
            out_->duplicate_entries += static_cast<std::int64_t>(j - i - 1);
            kept.push_back(pick);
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
