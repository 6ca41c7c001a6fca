// info.cc - ndx info FILE: what the header says, who has the file open, and
// the record count of every index.
#include <sys/stat.h>

#include <cerrno>

#include "tool.h"

namespace ndxtool {

namespace {

// Gathers what can be learned about an index file from its header, statistics, users and journal,
// and prints it as JSON or as text. run_info builds one JSON object first, whichever form is
// wanted; the text form reads the journal, tree and index parts back from it, so both forms list
// the same entries. An unreadable header or a busy lock during the statistics ends the command,
// while other failed queries just leave their part out or marked as unknown. The exit code depends
// on the length check of the file and is the same for both forms.
std::string mark_text(std::uint16_t v) {
    if (v == 0) return "clear";
    if (v == 13245) return "set";
    // Another value is shown as it stands: 7 gives "holds 7".
    return "holds " + std::to_string(v);
}

}  // namespace

int run_info(const std::string& path, const Options& o) {
    NdxHeaderInfo h;
    // Cleared so that the errno used for NDX_NOT_FOUND below belongs to this call.
    errno = 0;
    int r = ndx_read_header_info(path.c_str(), &h);
    if (r != NDX_OK) return fail_reading("info", "cannot read", path, r, r == NDX_NOT_FOUND ? errno : 0);
    NdxFileStats stats;
    // A busy lock is an error here, but with another failure the report goes on without record
    // counts and free nodes. Code that uses stats must therefore check stats_status first.
    const int stats_status = ndx_file_stats(path.c_str(), &stats);
    if (stats_status == NDX_LOCK_BUSY) return fail("info", "cannot read " + path, stats_status);
    NdxUsers users;
    const int users_status = ndx_file_users(path.c_str(), &users);

    // The length from the header is used as a size only when it lies in 0..NDX_USER_AREA_MAX. The
    // report still shows the raw number: a length of -5 appears as user_area_len -5 with an empty
    // text and hex.
    const int area = h.user_area_len >= 0 && h.user_area_len <= NDX_USER_AREA_MAX ? h.user_area_len : 0;
    json j;
    j["file"] = path;
    j["byte_order"] = h.big_endian ? "big" : "little";
    j["file_bytes"] = h.file_bytes;
    j["nodes_used"] = h.nodes_used;
    j["nodes_on_disk"] = h.nodes_on_disk;
    j["free_list"] = h.free_list;
    if (stats_status == NDX_OK) j["free_nodes"] = stats.free_list;
    j["serial"] = h.serial;
    j["user_value"] = h.user_value;
    j["user_area_len"] = h.user_area_len;
    // The text form is for reading and escapes bytes that are not printable; the hex form gives
    // the same bytes exactly.
    j["user_area_text"] = escape_text(h.user_area, static_cast<std::size_t>(area));
    j["user_area_hex"] = hex(h.user_area, static_cast<std::size_t>(area));
    j["change_count"] = h.change_count;
    j["update_mark"] = mark_text(h.update_mark);
    j["reopen_mark"] = mark_text(h.reopen_mark);
    // A journal that an opener found to be another file's and kept aside.
    const std::string unapplied = path + NDX_UNAPPLIED_JOURNAL_SUFFIX;
    struct stat st {};
    const bool has_unapplied = ::stat(unapplied.c_str(), &st) == 0;
    // null when there is no such file, so the member is present in both cases.
    j["unapplied_journal"] = has_unapplied ? json(unapplied) : json(nullptr);
    NdxJournalInfo journal;
    // Without journal information the member "journal" is left out altogether, which is why the
    // text form asks j.contains first.
    if (ndx_journal_info(path.c_str(), &journal) == NDX_OK) {
        static const char* const states[] = {"none", "idle", "hot", "unreadable"};
        // The names stand in the order of the state numbers; the mask keeps the subscript within
        // the four entries.
        json jj = {{"state", states[journal.state & 3]}, {"bytes", journal.journal_bytes}};
        // The block count and the two lengths are given for a hot journal alone, so readers of
        // this object must look at "state" before they use them.
        if (journal.state == NDX_JOURNAL_HOT) {
            jj["blocks"] = journal.blocks;
            jj["file_bytes_before"] = journal.length_before;
            jj["file_bytes_now"] = journal.length_now;
            jj["writer_open"] = "rolls back";
        }
        j["journal"] = jj;
    }
    if (users_status == NDX_OK) {
        json held = json::array();
        // Lists the numbers of the held slots, not their count: slots 0 and 4 in use give [0,4].
        for (int n = 0; n < NDX_USER_SLOTS; ++n)
            if (users.slot[n]) held.push_back(n);
        j["user_slots_held"] = held;
        j["update_lock_held"] = users.update_lock_held != 0;
    } else {
        // null says that the users are not known, unlike an empty list, which says that no slot is
        // held.
        j["user_slots_held"] = nullptr;
        j["users_unknown"] = ndx_status_text(static_cast<int16_t>(users_status));
    }
    json trees = json::array();
    for (int t = 0; t <= 20; ++t) {
        // Tree 0 has its own fields in the header, while trees 1..20 sit in arrays counted from 0:
        // tree 1 is tree_roots[0] and tree_heights[0].
        const std::int32_t root = t == 0 ? h.root_node : h.tree_roots[t - 1];
        const int height = t == 0 ? h.height : h.tree_heights[t - 1];
        // Tree 0 is listed even when empty. Another tree is skipped only if root and height are
        // both 0, so one with a height but no root still shows.
        if (t > 0 && root == 0 && height == 0) continue;
        trees.push_back({{"tree", t}, {"root", root}, {"height", height}});
    }
    j["trees"] = trees;
    json indexes = json::array();
    for (int i = 1; i <= NDX_MAX_INDEX; ++i) {
        const int type = h.key_types[i];
        const int tree = h.index_tree[i - 1];
        // -1 stands for an unknown count and keeps "records" out of the entry below, so that
        // unknown is not mistaken for 0.
        const std::int64_t records = stats_status == NDX_OK ? stats.indexes[i].records : -1;
        // An index is skipped when nothing points to its use. Type 0 and tree 0 with 3 records is
        // still listed, and so is the last index in any case.
        if (type == 0 && tree == 0 && records <= 0 && i != NDX_MAX_INDEX) continue;
        json x = {{"index", i}, {"key_type", type}, {"key_type_name", key_type_name(type)}, {"tree", tree}};
        if (records >= 0) x["records"] = records;
        indexes.push_back(x);
    }
    j["indexes"] = indexes;
    // An empty text means that no problem was found; otherwise it becomes the one entry of
    // "problems" and turns the exit code into kProblems.
    const std::string cut = length_problem(h.file_bytes, h.nodes_on_disk);
    j["problems"] = cut.empty() ? json::array() : json::array({cut});
    const int code = cut.empty() ? kDone : kProblems;

    if (o.json) {
        std::printf("%s\n", j.dump(2).c_str());
        return code;
    }
    std::printf("file            %s (%lld bytes)\n", path.c_str(), static_cast<long long>(h.file_bytes));
    std::printf("byte order      %s-endian\n", h.big_endian ? "big" : "little");
    std::printf("nodes           %d used, %d on disk", h.nodes_used, h.nodes_on_disk);
    if (stats_status == NDX_OK) std::printf(", %lld free", static_cast<long long>(stats.free_list));
    std::printf(" (free list %d)\n", h.free_list);
    std::printf("serial          %d\n", h.serial);
    std::printf("user value      %d\n", h.user_value);
    std::printf("user area       %d bytes", h.user_area_len);
    // Takes the clamped length, so a bad user_area_len prints its number and no contents.
    if (area > 0)
        std::printf(": \"%s\" (hex %s)", escape_text(h.user_area, static_cast<std::size_t>(area)).c_str(),
                    hex(h.user_area, static_cast<std::size_t>(area)).c_str());
    std::printf("\n");
    std::printf("change counter  %u\n", h.change_count);
    std::printf("update mark     %s\n", mark_text(h.update_mark).c_str());
    std::printf("reopen mark     %s\n", mark_text(h.reopen_mark).c_str());
    if (has_unapplied)
        std::printf("unapplied       %s: a journal of another file that was under this name, not applied\n",
                    unapplied.c_str());
    if (j.contains("journal")) {
        const json& jj = j["journal"];
        const std::string state = jj["state"].get<std::string>();
        // State "none" matches no branch and prints no line.
        if (state == "hot") {
            std::printf("journal         hot: a writer died in the middle of a change; the next open for writing\n"
                        "                rolls it back (%lld blocks restored, the file cut from %lld to %lld bytes);\n"
                        "                until then readers see the file as before the change, as shown here\n",
                        jj["blocks"].get<long long>(), jj["file_bytes_now"].get<long long>(),
                        jj["file_bytes_before"].get<long long>());
        } else if (state == "idle") {
            std::printf("journal         %lld bytes, no change in progress\n", jj["bytes"].get<long long>());
        } else if (state == "unreadable") {
            std::printf("journal         there, but cannot be read: the file may hold a change left unfinished\n");
        }
    }
    if (users_status == NDX_OK) {
        std::printf("users now       %d", users.slots_held);
        if (users.slots_held > 0) {
            std::printf(" (slots");
            for (int n = 0; n < NDX_USER_SLOTS; ++n)
                if (users.slot[n]) std::printf(" %d", n);
            std::printf(")");
        }
        std::printf("%s\n", users.update_lock_held ? ", update lock held" : "");
    } else {
        std::printf("users now       unknown: %s\n", ndx_status_text(static_cast<int16_t>(users_status)));
    }
    std::printf("trees\n");
    // Walks the JSON list built above, so the entries skipped there are missing here too.
    for (const auto& t : trees)
        std::printf("  tree %-2d       root %d, height %d\n", t["tree"].get<int>(), t["root"].get<int>(),
                    t["height"].get<int>());
    std::printf("indexes\n");
    for (const auto& x : indexes) {
        std::printf("  index %-2d      %s (type %d), tree %d", x["index"].get<int>(),
                    x["key_type_name"].get<std::string>().c_str(), x["key_type"].get<int>(), x["tree"].get<int>());
        // Absent when the statistics failed, so the line then ends after the tree number.
        if (x.contains("records")) std::printf(", %lld records", x["records"].get<long long>());
        std::printf("\n");
    }
    if (!cut.empty()) std::printf("problem: %s\n", cut.c_str());
    return code;
}

}  // namespace ndxtool
