// check.cc - ndx check FILE: the engine's checker; exit 0 sound, 1 problems,
// 2 the file could not be read or is no index file (its problems are listed
// all the same).
#include <cerrno>

#include "tool.h"

namespace ndxtool {

namespace {

// Runs the engine's checker over one file and reports what it finds. ndx_check_file calls
// on_problem for the problems, with Found as the context: text mode prints each one at once, while
// JSON mode collects them so that run_check can print a single document. The totals come back in
// counts, and they decide the summary and the exit code.
struct Found {
    bool as_json;
    json list = json::array();
};

int on_finding(void* ctx, int32_t node, int severity, const char* what) {
    auto* f = static_cast<Found*>(ctx);
    const bool is_note = severity == NDX_FINDING_NOTE;
    if (f->as_json) {
        f->list.push_back({{"node", node}, {"problem", what}, {"severity", is_note ? "note" : "problem"}});
        return 1;
    }
    const char* prefix = is_note ? "note: " : "";
    if (node < 0)
        std::printf("%sheader: %s\n", prefix, what);
    else
        std::printf("%snode %d: %s\n", prefix, node, what);
    return 1;
}

std::string counted(std::int64_t n, const char* one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

}  // namespace

// Problems (damage) give exit 1; notes (leftovers the engine reads
// correctly) are listed but leave the file sound.
int run_check(const std::string& path, const Options& o) {
    Found found{o.json};
    NdxCheckCounts counts{};
    std::int64_t notes = 0;
    errno = 0;
    const int r = ndx_check_findings(path.c_str(), o.segments.pointers(), on_finding, &found, &counts, &notes);
    if (r != NDX_OK) return fail_reading("check", "cannot check", path, r, r == NDX_NOT_FOUND ? errno : 0);
    // A header of neither byte order or without one signature word in place,
    // or a file shorter than a header block: no index file at all.
    NdxHeaderInfo header;
    const int h = ndx_read_header_info(path.c_str(), &header);
    const bool index_file = h != NDX_BAD_HEADER && h != NDX_READ_ERROR;
    if (o.json) {
        json j = {{"file", path},
                  {"index_file", index_file},
                  {"sound", counts.problems == 0},
                  {"problems", found.list},
                  {"notes", notes},
                  {"records", counts.records},
                  {"entries", counts.entries},
                  {"free_nodes", counts.free_nodes},
                  {"empty_leaves", counts.empty_leaves}};
        std::printf("%s\n", j.dump(2).c_str());
    } else if (counts.problems == 0) {
        std::printf("%s: sound: %lld records, %lld entries, %lld free nodes, %lld empty leaves%s\n", path.c_str(),
                    static_cast<long long>(counts.records), static_cast<long long>(counts.entries),
                    static_cast<long long>(counts.free_nodes), static_cast<long long>(counts.empty_leaves),
                    notes > 0 ? ("; " + counted(notes, "note")).c_str() : "");
    } else {
        std::printf("%s: %s%s\n", path.c_str(), counted(counts.problems, "problem").c_str(),
                    notes > 0 ? (", " + counted(notes, "note")).c_str() : "");
    }
    if (!index_file) {
        if (o.json) return kNoStart;  // the report says so
        std::fflush(stdout);
        return fail("check", path + " is not an index file");
    }
    return counts.problems == 0 ? kDone : kProblems;
}

}  // namespace ndxtool
