// check_api.cc - the consistency checker behind the C interface.
#include <new>

#include "ndx.h"
#include "tree/check.h"

// Runs the checker on a file by path, without a handle, and turns its C++ result into callbacks,
// counts and a status: zero or more is the number of problems found.
extern "C" int32_t ndx_check_file(const char* path, const NdxSegment* const* segments,
                                  NdxCheckReportFn report, void* context, NdxCheckCounts* counts) {
    // Cleared first, so a missing path or an exception leaves zeros, not stale numbers.
    if (counts != nullptr) *counts = NdxCheckCounts{};
    if (path == nullptr) return NDX_NOT_FOUND;
    // No exception may cross into a C caller.
    try {
        const ndx::CheckReport r = ndx::check_file(path, segments);
        if (report != nullptr)
            for (const ndx::CheckProblem& p : r.problems) report(context, p.node, p.what.c_str());
        if (counts != nullptr) {
            counts->records = r.records;
            counts->entries = r.entries;
            counts->free_nodes = r.free_nodes;
            counts->empty_leaves = r.empty_leaves;
        }
        return static_cast<int32_t>(r.problems.size());
    } catch (...) {  // std::bad_alloc, std::length_error: out of memory
        return NDX_NO_MEMORY;
    }
}
