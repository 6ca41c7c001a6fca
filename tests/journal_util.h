// Helpers of the journal tests: a file's records as a walk sees them, and the
// model they are compared with.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ndx.h"
#include "test_util.h"
#include "tree/check.h"

namespace ndx::test {

// Text keys on index 1; key -> data.
using Records = std::map<std::string, std::vector<unsigned char>>;

// Walks index 1 forward with the data and backward by key. Both directions
// must agree; "" when they do, else what went wrong.
inline std::string walk_records(NdxFile* h, Records* out) {
    out->clear();
    static unsigned char buf[40000];
    int s = ndx_first(h, 1, buf, sizeof buf);
    int guard = 0;
    while (s == NDX_OK && ++guard < 200000) {
        std::string key(reinterpret_cast<const char*>(h->current_key));
        if (h->op_data_len != h->op_data_total) return "record " + key + " cut";
        (*out)[key] = std::vector<unsigned char>(buf, buf + h->op_data_len);
        s = ndx_next(h, 1, buf, sizeof buf);
    }
    if (s != NDX_NOT_FOUND) return "forward walk ended with " + std::to_string(s);
    std::vector<std::string> back;
    s = ndx_last(h, 1, nullptr, 0);
    guard = 0;
    while (s == NDX_OK && ++guard < 200000) {
        back.emplace_back(reinterpret_cast<const char*>(h->current_key));
        s = ndx_prev(h, 1, nullptr, 0);
    }
    if (s != NDX_NOT_FOUND) return "backward walk ended with " + std::to_string(s);
    if (back.size() != out->size()) {
        return "forward walk " + std::to_string(out->size()) + " records, backward " +
               std::to_string(back.size());
    }
    auto it = out->rbegin();
    for (const std::string& k : back) {
        if (k != (it++)->first) return "backward walk out of order at " + k;
    }
    return "";
}

// Opens the file (mode, access 2: a hot journal is recovered), checks it with
// the checker and walks it. "" when all is well.
inline std::string open_check_walk(const std::string& path, char mode, Records* out) {
    NdxFile h;
    int r = ndx_open(&h, path.c_str(), mode, 2, nullptr);
    if (r != NDX_OK) return "open refused with " + std::to_string(r);
    std::string w = walk_records(&h, out);
    r = ndx_close(&h);
    if (!w.empty()) return w;
    if (r != NDX_OK) return "close gave " + std::to_string(r);
    CheckReport report = check_file(path.c_str());
    if (!report.problems.empty()) {
        return "checker: node " + std::to_string(report.problems[0].node) + ": " +
               report.problems[0].what;
    }
    return "";
}

// Data of `n` bytes made from a seed.
inline std::vector<unsigned char> data_of(int n, unsigned seed) {
    std::vector<unsigned char> d(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) d[static_cast<std::size_t>(i)] = static_cast<unsigned char>(seed * 131u + i * 7u);
    return d;
}

}  // namespace ndx::test
