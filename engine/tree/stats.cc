// stats.cc - statistics from a file image (contract in stats.h).
//
// Each tree is walked level by level: the leftmost node of a level is the
// first_child of the leftmost node above it (the root for the top level), and
// the level is its next_node chain. Nodes met on a chain are marked, so a
// chain that runs into a node met before (a cycle, or another tree) stops.
#include "tree/stats.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "key/keys.h"
#include "node/format.h"

namespace ndx {
namespace {

// Gathers counts on trees, indexes and nodes in one pass over an index file held in memory. run()
// settles the byte order first, since later word reads depend on it, then walks the trees and
// after them the free list. Both walks share seen_, so what neither has marked among the used
// nodes is unreachable. Leaf entries also feed the per-index counts, with a Run carrying an
// unfinished record from one leaf to the next.
constexpr int kTrees = 21;

class Stats {
public:
    Stats(const unsigned char* data, std::size_t size, NdxFileStats* out)
        : data_(data), size_(size), out_(out) {}

    int run() {
        // Cleared before the first test, so a refused image leaves all counts zero.
        std::memset(out_, 0, sizeof *out_);
        if (size_ < static_cast<std::size_t>(kBlockSize)) return NDX_BAD_HEADER;
        std::memcpy(mark_, data_ + hdr::byte_order, 4);
        static const unsigned char little[4] = {1, 0, 0, 0};
        static const unsigned char big[4] = {0, 0, 0, 1};
        if (std::memcmp(mark_, little, 4) != 0 && std::memcmp(mark_, big, 4) != 0)
            return NDX_BAD_HEADER;
        // One matching word of the eight is enough, so a partly damaged header is still read.
        int right = 0;
        for (int i = 0; i < 8; ++i)
            right += word(hdr::signature_offsets[i]) == hdr::signature_letters[i];
        if (right == 0) return NDX_BAD_HEADER;

        std::memcpy(file_.key_types, data_ + hdr::key_types, sizeof file_.key_types);
        out_->nodes_on_disk = word(hdr::nodes_on_disk);
        out_->nodes_used = word(hdr::nodes_used);
        // The header block is not counted and a partial last block is dropped: an image of three
        // and a half blocks gives 2.
        blocks_ = static_cast<std::int64_t>((size_ - kBlockSize) / kBlockSize);
        out_->blocks_in_file = blocks_;
        seen_.assign(static_cast<std::size_t>(blocks_), 0);
        for (int i = 1; i <= NDX_MAX_INDEX; ++i) {
            // key_types has a slot for index 0, index_tree starts at index 1; hence the different
            // offsets.
            out_->indexes[i].key_type = data_[hdr::key_types + i];
            out_->indexes[i].tree = data_[hdr::index_tree + i - 1];
        }
        // Trees go before the free list: a node in both keeps its tree mark and ends the free list
        // walk.
        for (int t = 0; t < kTrees; ++t) walk_tree(t);
        free_list();
        // The header's count may be negative or exceed the image; clamping it keeps n within
        // seen_.
        const std::int64_t used = std::min<std::int64_t>(std::max(out_->nodes_used, 0), blocks_);
        for (std::int64_t n = 0; n < used; ++n)
            if (seen_[static_cast<std::size_t>(n)] == 0) ++out_->unreachable;
        return NDX_OK;
    }

private:
    const unsigned char* data_;
    std::size_t size_;
    NdxFileStats* out_;
    unsigned char mark_[4] = {1, 0, 0, 0};
    NdxFile file_{};
    std::int64_t blocks_ = 0;
    std::vector<unsigned char> seen_;  // 1 in a tree chain, 2 on the free list

    // Does no bounds check; it relies on run() having refused images shorter than the header
    // block.
    std::int32_t word(int offset) const { return load_file32(data_ + offset, mark_); }
    bool readable(std::int32_t n) const { return n >= 0 && n < blocks_; }
    // n must be readable(). Node 0 follows the header block, so node 2 starts at 3 * kBlockSize;
    // widening n first avoids 32-bit overflow.
    const unsigned char* block(std::int32_t n) const {
        return data_ + static_cast<std::size_t>(kBlockSize) * (static_cast<std::size_t>(n) + 1);
    }

    void walk_tree(int t) {
        NdxTreeStats& ts = out_->trees[t];
        std::int32_t root;
        int height;
        if (t == 0) {
            root = word(hdr::root_node);
            height = word(hdr::height);
        } else {
            root = word(hdr::tree_roots + 4 * (t - 1));
            height = data_[hdr::tree_heights + t - 1];
            // For trees 1 to 20 a zero root or height means no tree; -1 tells that apart from node
            // 0, which tree 0 may have as root.
            if (root == 0 || height == 0) {
                ts.root = -1;
                return;
            }
        }
        ts.root = root;
        ts.height = static_cast<std::int16_t>(height);
        if (!readable(root) || seen_[static_cast<std::size_t>(root)] != 0) return;
        // The walk trusts the level stored in the root node, so a wrong height in the header is
        // reported but does not steer it.
        int level = load_file16(block(root) + nodeoff::level, mark_);
        std::int32_t leftmost = root;
        Run run;
        // level indexes the per-level counts, so it must be in range before walk_level uses it.
        while (level >= 0 && level < kMaxLevels && readable(leftmost) &&
               seen_[static_cast<std::size_t>(leftmost)] == 0) {
            ++ts.levels_walked;
            walk_level(ts, level, leftmost, run);
            if (level == 0) break;
            const std::int32_t down = load_file32(block(leftmost) + nodeoff::first_child, mark_);
            leftmost = down;
            --level;
        }
        finish(run);
    }

    // The record being followed through the leaf entries: its index and the fragment byte last
    // seen.
    struct Run {
        bool open = false;
        int index = 0;
        unsigned fragment = 0;
    };

    // A record that ends without its last fragment is counted in fragments[0].
    void finish(Run& run) {
        if (run.open && (run.fragment & kLastFragment) == 0) ++out_->indexes[run.index].fragments[0];
        run.open = false;
    }

    void walk_level(NdxTreeStats& ts, int level, std::int32_t n, Run& run) {
        while (readable(n) && seen_[static_cast<std::size_t>(n)] == 0) {
            const unsigned char* p = block(n);
            // A node of another level is left unmarked, so a later walk can still count it.
            if (load_file16(p + nodeoff::level, mark_) != level) break;
            seen_[static_cast<std::size_t>(n)] = 1;
            ++ts.nodes[level];
            int pos = nodeoff::entries, count = 0;
            // The length byte does not count itself: length 9 takes 10 bytes. A zero length ends
            // the entries.
            while (pos < kNodeSize && p[pos] != 0 && pos + p[pos] + 1 <= kNodeSize) {
                if (level == 0) entry(p + pos, run);
                ++count;
                pos += p[pos] + 1;
            }
            ts.entries[level] += count;
            ts.bytes[level] += pos - nodeoff::entries;
            if (level == 0 && count == 0) ++ts.empty_leaves;
            n = load_file32(p + nodeoff::next_node, mark_);
        }
    }

    void entry(const unsigned char* q, Run& run) {
        const int length = q[entryoff::length];
        const int index = q[entryoff::index];
        // Entries refused here or for their key still count in the tree's totals, which can
        // therefore exceed the indexes' sums.
        if (length < kLeafOverhead || index < 1 || index > NDX_MAX_INDEX) return;
        const int k = key_length(file_.key_types[index], q + entryoff::key,
                                 static_cast<std::size_t>(length - kLeafOverhead));
        if (k < 0) return;
        NdxIndexStats& is = out_->indexes[index];
        const unsigned fragment = q[entryoff::fragment];
        ++is.entries;
        is.data_bytes += length - kLeafOverhead - k;
        if ((fragment & 0x7Fu) == 0) {
            // Must come before run.fragment is overwritten, as finish judges the previous record
            // by it.
            finish(run);
            ++is.records;
            run.open = true;
            run.index = index;
        }
        run.fragment = fragment;
        if (run.open && run.index == index && (fragment & kLastFragment) != 0) {
            // Fragment numbers start at 0: a last fragment numbered 2 makes a record of three,
            // counted in fragments[3]. Sizes above NDX_MAX_FRAGMENTS go to slot 0.
            ++is.fragments[(fragment & 0x7Fu) + 1 <= NDX_MAX_FRAGMENTS ? (fragment & 0x7Fu) + 1 : 0];
            run.open = false;
        }
    }

    void free_list() {
        std::int32_t n = word(hdr::free_list);
        while (readable(n) && seen_[static_cast<std::size_t>(n)] == 0) {
            seen_[static_cast<std::size_t>(n)] = 2;
            ++out_->free_list;
            n = load_file32(block(n) + nodeoff::next_node, mark_);
        }
    }
};

}  // namespace

int image_stats(const unsigned char* data, std::size_t size, NdxFileStats* stats) {
    return Stats(data, size, stats).run();
}

}  // namespace ndx
