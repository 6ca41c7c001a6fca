// leaf_set.h - the leaves a walk along a leaf chain has stood on.
//
// A sound leaf chain never leads back to a leaf it has left; a damaged one may
// run in a circle. A walk keeps the leaves it met here and ends at the first
// one it meets again, before it hands out any record a second time. The set
// grows with the leaves actually read, never with a count the file claims.
#pragma once

#include <cstdint>
#include <unordered_set>

class NdxLeafSet {
public:
    // false when n was already in the set (or no memory was left to note it,
    // which a caller takes as "not met").
    bool first_visit(std::int32_t n) {
        try {
            return leaves_.insert(n).second;
        } catch (...) {
            return true;
        }
    }
    void clear() {
        if (!leaves_.empty()) leaves_.clear();
    }

private:
    std::unordered_set<std::int32_t> leaves_;
};
