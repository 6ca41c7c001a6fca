// check.cc - ndx check FILE: the engine's checker; exit 0 sound, 1 problems,
// 2 the file could not be read.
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

// A negative node stands for the header in the text output; JSON keeps the number as it is.
int on_problem(void* ctx, int32_t node, const char* what) {
    auto* f = static_cast<Found*>(ctx);
    if (f->as_json)
        f->list.push_back({{"node", node}, {"problem", what}});
    else if (node < 0)
        std::printf("header: %s\n", what);
    else
        std::printf("node %d: %s\n", node, what);
    return 1;
}

}  // namespace

int run_check(const std::string& path, const Options& o) {
    Found found{o.json};
    NdxCheckCounts counts{};
    // Cleared so that the message for NDX_NOT_FOUND cannot carry an errno left by an earlier call.
    errno = 0;
    const int r = ndx_check_file(path.c_str(), o.segments.pointers(), on_problem, &found, &counts);
    if (r != NDX_OK) return fail("check", "cannot check " + path, r, r == NDX_NOT_FOUND ? errno : 0);
    if (o.json) {
        json j = {{"file", path},
                  {"sound", counts.problems == 0},
                  {"problems", found.list},
                  {"records", counts.records},
                  {"entries", counts.entries},
                  {"free_nodes", counts.free_nodes},
                  {"empty_leaves", counts.empty_leaves}};
        std::printf("%s\n", j.dump(2).c_str());
    } else if (counts.problems == 0) {
        std::printf("%s: sound: %lld records, %lld entries, %lld free nodes, %lld empty leaves\n", path.c_str(),
                    static_cast<long long>(counts.records), static_cast<long long>(counts.entries),
                    static_cast<long long>(counts.free_nodes), static_cast<long long>(counts.empty_leaves));
    } else {
        std::printf("%s: %lld problem%s\n", path.c_str(), static_cast<long long>(counts.problems),
                    counts.problems == 1 ? "" : "s");
    }
    return counts.problems == 0 ? kDone : kProblems;
}

}  // namespace ndxtool
