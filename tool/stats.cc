// stats.cc - ndx stats FILE: per tree and index.
#include <cerrno>

#include "tool.h"

namespace ndxtool {

namespace {

// The share of node space in use, as a fraction, counting 1006 bytes a node: 1509 bytes in 2 nodes
// give 1509 / 2012 = 0.75. Without nodes it is 0, as for the branches of a tree that is a single
// leaf. JSON shows the fraction, the text 100 times it.
double fill(std::int64_t bytes, std::int64_t nodes) {
    return nodes > 0 ? static_cast<double>(bytes) / (static_cast<double>(nodes) * 1006.0) : 0.0;
}

}  // namespace

// Gathers everything into one JSON object first; the text form is then printed largely from its
// trees and indexes. Both forms return the same exit code.
int run_stats(const std::string& path, const Options& o) {
    NdxFileStats s;
    // Cleared so that the reason given for NDX_NOT_FOUND is not left over from an earlier call.
    errno = 0;
    const int r = ndx_file_stats(path.c_str(), &s);
    if (r != NDX_OK) return fail_reading("stats", "cannot read", path, r, r == NDX_NOT_FOUND ? errno : 0);
    json j;
    j["file"] = path;
    j["nodes_on_disk"] = s.nodes_on_disk;
    j["nodes_used"] = s.nodes_used;
    j["blocks_in_file"] = s.blocks_in_file;
    j["free_list_length"] = s.free_list;
    j["unreachable_nodes"] = s.unreachable;
    json trees = json::array();
    for (int t = 0; t <= 20; ++t) {
        const NdxTreeStats& ts = s.trees[t];
        // A negative root marks a tree that is not there, while root 0 is still reported.
        if (ts.root < 0) continue;
        json levels = json::array();
        // Level 0 holds the leaves and the levels above are summed as branches. The branch fill is
        // thus weighted by nodes: 9 nodes with 9054 bytes and a top node with 503 give 9557 /
        // 10060 = 0.95, not the mean of 1.0 and 0.5.
        std::int64_t leaf_bytes = 0, leaves = 0, branch_bytes = 0, branches = 0;
        for (int l = 0; l < 20; ++l) {
            if (ts.nodes[l] == 0) continue;
            levels.push_back({{"level", l}, {"nodes", ts.nodes[l]}, {"entries", ts.entries[l]},
                              {"fill", fill(ts.bytes[l], ts.nodes[l])}});
            (l == 0 ? leaf_bytes : branch_bytes) += ts.bytes[l];
            (l == 0 ? leaves : branches) += ts.nodes[l];
        }
        trees.push_back({{"tree", t}, {"root", ts.root}, {"height", ts.height},
                         {"levels_walked", ts.levels_walked}, {"levels", levels},
                         {"leaf_fill", fill(leaf_bytes, leaves)}, {"branch_fill", fill(branch_bytes, branches)},
                         {"empty_leaves", ts.empty_leaves}});
    }
    j["trees"] = trees;
    json indexes = json::array();
    for (int i = 1; i <= NDX_MAX_INDEX; ++i) {
        const NdxIndexStats& is = s.indexes[i];
        if (is.entries == 0) continue;
        // Maps a fragment count to the number of records that have it, leaving out counts nobody
        // has. Slot 0 is no such count: it holds the records without a last fragment and goes out
        // under its own name.
        json hist = json::object();
        for (int n = 1; n <= NDX_MAX_FRAGMENTS; ++n)
            if (is.fragments[n] != 0) hist[std::to_string(n)] = is.fragments[n];
        indexes.push_back({{"index", i}, {"key_type", is.key_type}, {"tree", is.tree}, {"entries", is.entries},
                           {"records", is.records}, {"data_bytes", is.data_bytes},
                           {"fragments_per_record", hist}, {"records_without_last_fragment", is.fragments[0]}});
    }
    j["indexes"] = indexes;
    NdxHeaderInfo h;
    // Compares the file's length from the header info with the nodes it should hold. An empty text
    // means that no problem was found, and the problems list, the exit code and the last printed
    // line all follow from it.
    const std::string cut =
        ndx_read_header_info(path.c_str(), &h) == NDX_OK ? length_problem(h.file_bytes, s.nodes_on_disk) : "";
    j["problems"] = cut.empty() ? json::array() : json::array({cut});
    // Only the length problem changes the exit code; unreachable nodes or records without a last
    // fragment are just shown as figures.
    const int code = cut.empty() ? kDone : kProblems;
    if (o.json) {
        std::printf("%s\n", j.dump(2).c_str());
        return code;
    }
    std::printf("%s: %d nodes used, %d on disk, %lld blocks in the file\n", path.c_str(), s.nodes_used,
                s.nodes_on_disk, static_cast<long long>(s.blocks_in_file));
    std::printf("free list %lld nodes, %lld nodes reachable from nothing\n", static_cast<long long>(s.free_list),
                static_cast<long long>(s.unreachable));
    for (const auto& t : trees) {
        std::printf("tree %d: root %d, height %d, leaf fill %.1f%%, branch fill %.1f%%, %lld empty leaves\n",
                    t["tree"].get<int>(), t["root"].get<int>(), t["height"].get<int>(),
                    100 * t["leaf_fill"].get<double>(), 100 * t["branch_fill"].get<double>(),
                    t["empty_leaves"].get<long long>());
        for (const auto& l : t["levels"])
            std::printf("  level %d: %lld nodes, %lld entries, fill %.1f%%\n", l["level"].get<int>(),
                        l["nodes"].get<long long>(), l["entries"].get<long long>(), 100 * l["fill"].get<double>());
    }
    // Reads the JSON entries built above, so indexes without entries are left out here as well.
    for (const auto& x : indexes) {
        std::printf("index %d: %lld records, %lld entries, %lld data bytes; fragments per record:",
                    x["index"].get<int>(), x["records"].get<long long>(), x["entries"].get<long long>(),
                    x["data_bytes"].get<long long>());
        for (const auto& [n, c] : x["fragments_per_record"].items())
            std::printf(" %s:%lld", n.c_str(), c.get<long long>());
        if (x["records_without_last_fragment"].get<long long>() > 0)
            std::printf(" (%lld without a last fragment)", x["records_without_last_fragment"].get<long long>());
        std::printf("\n");
    }
    if (!cut.empty()) std::printf("problem: %s\n", cut.c_str());
    return code;
}

}  // namespace ndxtool
