// salvage.cc - ndx salvage DAMAGED NEWFILE and ndx rebuild FILE.
//
// Salvage never writes to DAMAGED: the engine's salvage scan reads it whole,
// read-only, and the records it recovers go into a new file built beside
// NEWFILE (Builder). Rebuild salvages FILE into a new file beside it, checks
// that file, and only when it is sound and nobody has FILE open swaps it in,
// keeping the old file as FILE.bak.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "tool.h"

namespace ndxtool {

namespace {

// Caps only the dropped records listed one by one; the counts go on past it. With 1500 drops the
// list holds 1000 and drops still says 1500.
constexpr std::size_t kListedDrops = 1000;

// The state that scan hands to the engine as the callbacks' context. on_keep and on_drop fill it
// while the scan runs, and report reads it afterwards. It owns its segments, reasons and dropped
// list but only borrows options, builder, report and progress, so those must outlive their use
// here.
struct Salvaged {
    const Options* options = nullptr;
    Segments segments;
    Builder* builder = nullptr;
    const NdxSalvageReport* report = nullptr;
    std::string why;
    // Sticky: once it is not NDX_OK, begin keeps answering false and scan returns this status. It
    // holds a failed start of the new file as well as a later write failure seen in on_keep.
    int begin_status = NDX_OK;
    bool stopped = false;
    // Counts the records handed to the builder, the refused ones it steps over included, since it
    // drives the progress display. The recovered numbers in the report are worked out from the
    // engine's counts instead.
    std::int64_t records = 0;
    std::map<std::string, std::int64_t> reasons[21];  // per index
    std::int64_t refused[21] = {};                    // records the new file refused
    json dropped = json::array();                     // the first kListedDrops
    std::int64_t drops = 0;
    Progress* progress = nullptr;
};

// Carries the file-wide settings over from the scan's report to the new file. Any byte order mark
// other than 1 is taken as 2, so the builder gets one of just two values.
FileSettings settings_of(const NdxSalvageReport& r) {
    FileSettings s;
    s.byte_order = r.byte_order[0] == 1 ? 1 : 2;
    std::memcpy(s.key_types, r.key_types, 22);
    std::memcpy(s.index_tree, r.index_tree, 22);
    s.serial = r.serial;
    s.user_value = r.user_value;
    // Copied by length and not as a C string, so zero bytes inside the user area survive.
    s.user_area.assign(r.user_area, r.user_area + r.user_area_len);
    return s;
}

// Starts the new file on first need, because its settings come from the report that the scan is
// filling. Later calls only repeat the first outcome: a start that failed is not tried again, and
// s.why keeps its message.
bool begin(Salvaged& s) {
    if (s.builder->begun() || s.begin_status != NDX_OK) return s.begin_status == NDX_OK;
    s.begin_status = s.builder->begin(settings_of(*s.report), s.segments, s.why);
    return s.begin_status == NDX_OK;
}

// Both kinds of loss end here: records the scan drops (on_drop) and records the new file refuses
// (on_keep). The reason text is the key of the per-index count, so the same wording has to be used
// for the same cause.
void note_drop(Salvaged& s, int index, const unsigned char* key, int key_len, std::int32_t locator,
               std::int32_t node, const char* why) {
    ++s.reasons[index][why];
    ++s.drops;
    // The counts above are raised before this return, so they stay complete when the list is full.
    if (s.dropped.size() >= kListedDrops) return;
    std::string k;
    const int type = s.report->key_types[index];
    // The segment table is consulted for indexes up to 15 only; a higher index passes null and its
    // key is written by type alone.
    append_key_json(k, type, index <= 15 ? s.segments.table[index] : nullptr, key, key_len);
    // Parsing with exceptions turned off matters because this runs inside an engine callback: a
    // key text that is not valid JSON becomes a discarded value instead of throwing through the
    // engine.
    json x = {{"index", index}, {"key", json::parse(k, nullptr, false)}, {"locator", locator},
              {"node", node}, {"why", why}};
    s.dropped.push_back(x);
}

// Called for a record the scan recovered. Returning 0 goes with setting stopped, which scan looks
// at once the engine is back; returning 1 goes on, also after a refusal that concerns this record
// alone.
int on_keep(void* ctx, const NdxSalvageRecord* rec) {
    auto& s = *static_cast<Salvaged*>(ctx);
    if (!begin(s)) {
        s.stopped = true;
        return 0;
    }
    const int r = s.builder->add(rec->index, rec->key, rec->locator, rec->data, rec->data_len);
    if (r != NDX_OK) {
        ++s.refused[rec->index];
        note_drop(s, rec->index, rec->key, rec->key_len, rec->locator, rec->node,
                  r == NDX_NOT_FOUND ? "the new file holds an equal record already"
                                     : "the new file refused it");
        // These three statuses speak of one record: an equal one is there already, or its index or
        // key type does not fit. Other failures concern the new file itself, so going on would
        // build an incomplete file; the status is kept and the scan stopped.
        if (r != NDX_NOT_FOUND && r != NDX_BAD_INDEX && r != NDX_KEY_TYPE_MISMATCH) {
            s.begin_status = r;
            s.why = "cannot write the new file";
            s.stopped = true;
            return 0;
        }
    }
    ++s.records;
    if (s.progress != nullptr) s.progress->set(s.records);
    return 1;
}

void on_drop(void* ctx, const NdxSalvageDrop* d) {
    auto& s = *static_cast<Salvaged*>(ctx);
    note_drop(s, d->index, d->key, d->key_len, d->locator, d->node, d->why);
}

// The report of a salvage; true when something was lost or looked damaged.
bool report(const std::string& cmd, const std::string& from, const std::string& to, const Salvaged& s,
            const NdxSalvageReport& r, bool as_json, json* extra) {
    // Decides the exit code of both commands. Unproved entries count although they were kept,
    // because they may be records the file no longer held. Stale, duplicate and conflicting
    // entries and left-out locks are reported but do not make the result lossy by themselves.
    bool lossy = !r.header_readable || r.damaged_leaves > 0 || r.partial_bytes > 0 || r.missing_leaves > 0 ||
                 s.drops > 0 || r.damaged_trees != 0 || r.recovered_trees != 0 || r.unproved_entries > 0;
    // Turns a bit set into tree numbers, bit t standing for tree t: the value 33 (bits 0 and 5)
    // gives [0, 5].
    auto trees_of = [](std::uint32_t bits) {
        json list = json::array();
        for (int t = 0; t <= 20; ++t)
            if ((bits >> t) & 1u) list.push_back(t);
        return list;
    };
    json j;
    j["from"] = from;
    j["to"] = to;
    j["header_readable"] = r.header_readable != 0;
    j["byte_order"] = r.byte_order[0] == 1 ? "little" : "big";
    j["blocks"] = r.blocks;
    j["partial_bytes"] = r.partial_bytes;
    j["sound_leaves"] = r.sound_leaves;
    j["empty_leaves"] = r.empty_leaves;
    j["damaged_leaves"] = r.damaged_leaves;
    j["zero_blocks"] = r.zero_blocks;
    j["other_blocks"] = r.other_blocks;
    j["missing_leaves"] = r.missing_leaves;
    j["duplicate_entries"] = r.duplicate_entries;
    j["conflicting_entries"] = r.conflicting_entries;
    j["lock_entries"] = r.lock_entries;
    j["damaged_trees"] = trees_of(r.damaged_trees);
    j["recovered_trees"] = trees_of(r.recovered_trees);
    j["stale_entries"] = r.stale_entries;
    j["unproved_entries"] = r.unproved_entries;
    json indexes = json::array();
    for (int i = 1; i <= NDX_MAX_INDEX; ++i) {
        const NdxSalvageIndex& x = r.indexes[i];
        // Tests the engine's counts before refusals are moved over, so an index whose records were
        // all refused is still listed.
        if (x.records == 0 && x.dropped_records == 0) continue;
        json why = json::object();
        for (const auto& [reason, n] : s.reasons[i]) why[reason] = n;
        // The engine counts a refused record as recovered, so refusals move from one column to the
        // other. With 100 records, 2 drops by the scan and 3 refusals, this reports 97 recovered
        // and 5 dropped.
        indexes.push_back({{"index", i}, {"recovered", x.records - s.refused[i]}, {"entries", x.entries},
                           {"dropped", x.dropped_records + s.refused[i]}, {"dropped_entries", x.dropped_entries},
                           {"why", why}});
    }
    j["indexes"] = indexes;
    j["dropped"] = s.dropped;
    if (extra != nullptr)
        for (auto it = extra->begin(); it != extra->end(); ++it) j[it.key()] = it.value();
    // The JSON object is the whole of standard output in this mode, so nothing may be printed
    // before this point. The text below takes its tree and index figures from the same JSON
    // values, which keeps the two forms in step.
    if (as_json) {
        std::printf("%s\n", j.dump(2).c_str());
        return lossy;
    }
    std::printf("%s %s -> %s\n", cmd.c_str(), from.c_str(), to.c_str());
    if (r.header_readable)
        std::printf("header: readable, %s-endian\n", r.byte_order[0] == 1 ? "little" : "big");
    else
        std::printf("header: unreadable; %s-endian by the leaves, key types text, serial, user value and "
                    "user area 0\n",
                    r.byte_order[0] == 1 ? "little" : "big");
    std::printf("blocks: %lld read", static_cast<long long>(r.blocks));
    if (r.partial_bytes > 0) std::printf(" and %lld bytes of a cut-off block", static_cast<long long>(r.partial_bytes));
    std::printf("; %lld sound leaves (%lld empty), %lld damaged leaves, %lld zero blocks, %lld others\n",
                static_cast<long long>(r.sound_leaves), static_cast<long long>(r.empty_leaves),
                static_cast<long long>(r.damaged_leaves), static_cast<long long>(r.zero_blocks),
                static_cast<long long>(r.other_blocks));
    if (r.missing_leaves > 0)
        std::printf("leaves the trees refer to but that are no sound leaf: %lld (their records are lost)\n",
                    static_cast<long long>(r.missing_leaves));
    if (r.duplicate_entries > 0)
        std::printf("entries held by two leaves: %lld, kept once (%lld with different copies)\n",
                    static_cast<long long>(r.duplicate_entries), static_cast<long long>(r.conflicting_entries));
    if (r.lock_entries > 0)
        std::printf("record locks left out: %lld\n", static_cast<long long>(r.lock_entries));
    for (const auto& t : j["recovered_trees"])
        std::printf("tree %d: its root is unusable; its nodes were found along the level chain under it\n",
                    t.get<int>());
    for (const auto& t : j["damaged_trees"])
        std::printf("tree %d: damaged (some of its nodes may be unknown)\n", t.get<int>());
    if (r.stale_entries > 0)
        std::printf("entries in leaves outside their index's tree, which is whole: %lld, left out (the file "
                    "no longer holds them)\n",
                    static_cast<long long>(r.stale_entries));
    if (r.unproved_entries > 0)
        std::printf("entries whose place no tree proves (their index's tree is damaged): %lld, kept; they may "
                    "include records the file no longer held\n",
                    static_cast<long long>(r.unproved_entries));
    for (const auto& x : indexes) {
        std::printf("index %d: %lld records recovered", x["index"].get<int>(), x["recovered"].get<long long>());
        if (x["dropped"].get<long long>() > 0) {
            std::printf(", %lld dropped:", x["dropped"].get<long long>());
            const char* sep = " ";
            for (const auto& [reason, n] : x["why"].items()) {
                std::printf("%s%lld %s", sep, n.get<long long>(), reason.c_str());
                sep = "; ";
            }
        }
        std::printf("\n");
    }
    // Twenty drops are printed and the rest summed up from the full count: 1500 drops give 20
    // lines and then "1480 more", though the list itself stops at 1000. Exactly 20 drops give no
    // such line.
    std::size_t shown = 0;
    for (const auto& d : s.dropped) {
        if (++shown > 20) {
            std::printf("  ... %lld more dropped records (--json lists up to %zu)\n",
                        static_cast<long long>(s.drops - 20), kListedDrops);
            break;
        }
        std::printf("  dropped: index %d, key %s, locator %d (node %d): %s\n", d["index"].get<int>(),
                    d["key"].dump().c_str(), d["locator"].get<int>(), d["node"].get<int>(),
                    d["why"].get<std::string>().c_str());
    }
    return lossy;
}

// Runs the scan of `from` into builder. 0, or the status that stopped it
// (the message is printed).
int scan(const std::string& cmd, const std::string& from, Builder& builder, const Options& o, Salvaged& s,
         NdxSalvageReport& r) {
    s.options = &o;
    s.segments = o.segments;
    // The table is rebuilt for this copy of the segments before begin, note_drop or the engine
    // makes use of it.
    s.segments.rebuild_table();
    s.builder = &builder;
    s.report = &r;
    Progress progress(cmd.c_str(), 0);
    s.progress = &progress;
    // The total serves only the progress display, so the extra pass over the file is made only
    // when standard error is a terminal. If that pass fails, as it may on a damaged file, the
    // total stays 0 and the salvage goes on.
    if (isatty(2) == 1) {
        NdxFileStats stats;
        if (ndx_file_stats(from.c_str(), &stats) == NDX_OK) {
            std::int64_t total = 0;
            for (int i = 1; i <= NDX_MAX_INDEX; ++i) total += stats.indexes[i].records;
            progress.set_total(total);
        }
    }
    // Cleared so that an errno reported with NDX_NOT_FOUND comes from this call and not from an
    // earlier one, such as the statistics pass.
    errno = 0;
    int status = ndx_salvage_file(from.c_str(), s.segments.pointers(), on_keep, on_drop, &s, &r);
    // The Progress object is local to this function while s lives on in the caller, so the pointer
    // must not outlast it.
    s.progress = nullptr;
    if (status != NDX_OK) {
        fail(cmd, "cannot read " + from, status, status == NDX_NOT_FOUND ? errno : 0);
        return status;
    }
    // Without a header and without one leaf there is nothing to salvage: the
    // file is some other file, and a new index file in its place would hide that.
    if (!r.header_readable && r.sound_leaves == 0) {
        fail(cmd, from + " is not an index file (no readable header and no sound leaf)");
        return NDX_BAD_HEADER;
    }
    // If no record was kept, on_keep never started the new file; begin does it here, and a
    // readable but empty index file yields an empty new one. A stop asked for by on_keep is caught
    // here too, whatever status the engine returned.
    if (!begin(s) || s.stopped) {
        fail(cmd, s.why, s.begin_status, builder.system_error());
        // A stop must not reach the caller as NDX_OK, or it would go on and commit an incomplete
        // file.
        return s.begin_status != NDX_OK ? s.begin_status : NDX_IO_ERROR;
    }
    return NDX_OK;
}

// lstat does not follow links, so a symbolic link whose target is gone still counts as existing
// and its name is not taken.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

int run_salvage(const std::string& damaged, const std::string& target, const Options& o) {
    if (exists(target)) return fail("salvage", target + " exists; salvage never writes over a file");
    if (!exists(damaged)) return fail("salvage", "cannot read " + damaged, 0, ENOENT);
    remove_dead_builds(target, "salvage");
    Builder builder(target);
    Salvaged s;
    NdxSalvageReport r;
    if (scan("salvage", damaged, builder, o, s, r) != NDX_OK) return kNoStart;
    std::string why;
    // Only now does the build become the target; the returns above leave before this step, so a
    // failed scan gives no NEWFILE.
    const int c = builder.commit(why);
    if (c != NDX_OK) return fail("salvage", why, c, builder.system_error());
    return report("salvage", damaged, target, s, r, o.json, nullptr) ? kProblems : kDone;
}

// The order is the point: cheap refusals first, then the long scan and check without a claim, and
// last a short claim for the comparison and the swap. Until the rename, path names the old file,
// so the failures before it leave that in place.
int run_rebuild(const std::string& path, const Options& o) {
    const std::string bak = path + ".bak";
    if (!exists(path)) return fail("rebuild", "cannot read " + path, 0, ENOENT);
    if (exists(bak)) return fail("rebuild", bak + " exists; move it away first");
    // A file that cannot be opened at all is named with the system's reason
    // (a damaged header is no reason not to rebuild).
    NdxHeaderInfo probe{};
    errno = 0;
    if (ndx_read_header_info(path.c_str(), &probe) == NDX_NOT_FOUND)
        return fail("rebuild", "cannot read " + path, NDX_NOT_FOUND, errno);
    NdxUsers users;
    int u = ndx_file_users(path.c_str(), &users);
    // An early refusal that saves a long scan for nothing. Someone may still open the file later,
    // so the claim further down is what decides.
    if (u == NDX_OK && (users.slots_held > 0 || users.update_lock_held)) u = NDX_FILE_IN_USE;
    if (u != NDX_OK) return fail("rebuild", path + " cannot be replaced now", u);

    // What the file looked like before the scan; under the claim it must look
    // the same, or someone changed it meanwhile and the new file misses that.
    struct stat seen {};
    // Taken before the scan starts, so a change made at any moment during it shows up in the
    // comparison under the claim.
    NdxHeaderInfo seen_header{};
    if (stat(path.c_str(), &seen) != 0) return fail("rebuild", "cannot read " + path, 0, errno);
    (void)ndx_read_header_info(path.c_str(), &seen_header);

    remove_dead_builds(path, "rebuild");
    Builder builder(path);
    Salvaged s;
    NdxSalvageReport r;
    if (scan("rebuild", path, builder, o, s, r) != NDX_OK) return kNoStart;
    std::string why;
    // Finishes the build but leaves it under its temporary name, where it can be checked before it
    // replaces anything.
    int c = builder.close_only(why);
    if (c != NDX_OK) return fail("rebuild", why, c, builder.system_error());

    NdxCheckCounts counts{};
    // No callbacks are passed because only the number of problems matters here. The same segment
    // lists as in the build are used, so compound keys are compared by the order they were stored
    // in.
    c = ndx_check_file(builder.temp_path().c_str(), s.segments.pointers(), nullptr, nullptr, &counts);
    if (c != NDX_OK || counts.problems != 0) {
        return fail("rebuild", "the new file is not sound (" + std::to_string(counts.problems) + " problems); " +
                                   path + " is left as it was");
    }
    // The header is read before the claim (the claim keeps every opener out,
    // this program too); a change after it moves the file's time.
    NdxHeaderInfo now_header{};
    (void)ndx_read_header_info(path.c_str(), &now_header);
    int claim = -1;
    c = ndx_claim_file(path.c_str(), &claim);
    if (c != NDX_OK) return fail("rebuild", path + " cannot be replaced now; it is left as it was", c);
    // The new file takes the old one's permission bits. Under the claim
    // nobody can open the old file: give it the backup name and the new file
    // its name.
    struct stat now {};
    // A different inode means the name now leads to another file; size, time to the nanosecond and
    // change count tell of writes to the same one. One difference is enough to give up, since the
    // new file would lack that change.
    if (stat(path.c_str(), &now) != 0 || now.st_ino != seen.st_ino || now.st_size != seen.st_size ||
        now.st_mtim.tv_sec != seen.st_mtim.tv_sec || now.st_mtim.tv_nsec != seen.st_mtim.tv_nsec ||
        now_header.change_count != seen_header.change_count) {
        (void)ndx_release_claim(claim);
        return fail("rebuild", path + " changed while it was rebuilt; it is left as it was (run rebuild again)");
    }
    // Keeps the errno of the step that failed, as the unlink and the release of the claim may
    // overwrite it before the message is printed.
    int e = 0;
    (void)chmod(builder.temp_path().c_str(), now.st_mode & 07777);
    // A hard link rather than a rename, so path is never without a file, and link fails instead of
    // replacing a FILE.bak that appeared since the first test. The rename then puts the new file
    // in place in one step; if it fails, the backup name is taken away again.
    if (link(path.c_str(), bak.c_str()) != 0) e = errno;
    if (e == 0 && std::rename(builder.temp_path().c_str(), path.c_str()) != 0) {
        e = errno;
        (void)unlink(bak.c_str());
    }
    // After the rename the temporary name is gone and the file is the live index, so the builder
    // must give it up.
    if (e == 0) builder.disown();
    (void)ndx_release_claim(claim);
    if (e != 0) return fail("rebuild", "cannot swap the new file in; " + path + " is left as it was", 0, e);
    json extra = {{"replaced", true}, {"backup", bak}};
    // The swap is done by now: kProblems here means that something was lost or looked damaged, not
    // that the file was left alone.
    return report("rebuild", path, path, s, r, o.json, &extra) ? kProblems : kDone;
}

}  // namespace ndxtool
