// leaf_set.h - the leaves a walk along a leaf chain has stood on.
//
// A sound leaf chain never leads back to a leaf it has left; a damaged one may
// run in a circle. A walk keeps the leaves it met here and ends at the first
// one it meets again, before it hands out any record a second time. The set
// is a bitmap by node number, grown only for node numbers of leaves actually
// read (so never beyond the file, whatever count the header claims), and
// cleared word by word through the list of words in use: a walk of k leaves
// costs O(k) to forget.
#pragma once

#include <cstdint>
#include <new>
#include <vector>

class NdxLeafSet {
public:
    // false when n was already in the set. A negative n, or no memory left to
    // note n, counts as a first visit.
    bool first_visit(std::int32_t n) {
        if (n < 0) return true;
        const auto word = static_cast<std::size_t>(n) / 64;
        const std::uint64_t bit = std::uint64_t{1} << (static_cast<unsigned>(n) % 64);
        try {
            if (word >= bits_.size()) bits_.resize(word + 1, 0);
            if (bits_[word] & bit) return false;
            if (bits_[word] == 0) used_.push_back(static_cast<std::uint32_t>(word));
        } catch (const std::bad_alloc&) {
            return true;
        }
        bits_[word] |= bit;
        return true;
    }
    void clear() {
        for (std::uint32_t w : used_) bits_[w] = 0;
        used_.clear();
    }

private:
    std::vector<std::uint64_t> bits_;
    std::vector<std::uint32_t> used_;  // words of bits_ that are not 0
};
