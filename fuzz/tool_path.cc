// tool_path.cc - the ndx tool's readers of outside input: --segments texts,
// dumps through the loader, damaged files through salvage (harness.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "support.h"
#include "tool.h"
#include "tree/check.h"

// Where a sanitizer writes its report; present only in a sanitizer build.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace ndx_fuzz {
namespace {

// /dev/null, opened once, before descriptors are counted.
int null_descriptor() {
    static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

// Sanitizer reports go to a copy of standard error made once, so that they
// are seen while Quiet has standard error on /dev/null.
void keep_reports_visible() {
    // The copy made here is never closed, so it is made once per process; a copy for each input
    // would use up descriptors.
    static bool done = false;
    if (done) return;
    done = true;
    // The symbol is weak: without a sanitizer linked in, its address is null and calling it would
    // crash.
    if (__sanitizer_set_report_fd == nullptr) return;
    // The lower bound of 3 keeps the copy off descriptors 0 to 2, even when one of them is closed.
    const int fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    // The sanitizer interface takes the descriptor number itself, dressed as a pointer, not a
    // pointer to it.
    if (fd >= 0) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
}

// Standard output and error on /dev/null for the life of the object.
class Quiet {
public:
    Quiet() {
        // Text still buffered from before belongs to the real streams; it has to go out before the
        // descriptors are switched.
        std::fflush(stdout);
        std::fflush(stderr);
        out_ = fcntl(1, F_DUPFD_CLOEXEC, 3);
        err_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
        // If /dev/null could not be opened, output just stays where it was; the destructor works
        // the same either way.
        if (null_descriptor() >= 0) {
            (void)dup2(null_descriptor(), 1);
            (void)dup2(null_descriptor(), 2);
        }
    }
    ~Quiet() {
        // What the tool left in the buffers must drain into /dev/null before the real descriptors
        // come back, or it would show up afterwards.
        std::fflush(stdout);
        std::fflush(stderr);
        if (out_ >= 0) {
            (void)dup2(out_, 1);
            // Without this close each run would leave a copy behind, and the descriptor count in
            // run_tool_path would differ.
            close(out_);
        }
        if (err_ >= 0) {
            (void)dup2(err_, 2);
            close(err_);
        }
    }
    // A copied object would restore the streams and close the same saved descriptors a second
    // time.
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    int out_ = -1;
    int err_ = -1;
};

// The folder the new files are built in (beside the scratch file), made on
// first use, and the new file's path in it.
const std::string& out_dir() {
    static std::string dir;
    if (dir.empty()) {
        std::string s = scratch_path();
        // A scratch path of /dev/shm/x gives /dev/shm/tool. The result of mkdir is ignored because
        // the folder may remain from an earlier process.
        dir = s.substr(0, s.rfind('/')) + "/tool";
        (void)mkdir(dir.c_str(), 0700);
    }
    return dir;
}

// check_outcome looks for this file name literally, so the two must change together.
std::string target_path() { return out_dir() + "/new.ndx"; }

// Names in the output folder.
std::vector<std::string> out_names() {
    // The names are gathered before anything acts on them, so clear_out_dir does not unlink
    // entries while the folder is being read. A folder that cannot be opened looks the same as an
    // empty one.
    std::vector<std::string> names;
    DIR* d = opendir(out_dir().c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    closedir(d);
    return names;
}

// Runs before an input, so that leftovers of an earlier one are not blamed on it, and again after
// it.
void clear_out_dir() {
    for (const std::string& n : out_names()) (void)unlink((out_dir() + "/" + n).c_str());
}

bool known_exit(int code) {
    return code == ndxtool::kDone || code == ndxtool::kProblems || code == ndxtool::kNoStart;
}

// The exit code, the new file there exactly when `made`, and nothing beside it.
void check_outcome(const char* cmd, int code, bool made, Problems& p) {
    if (!known_exit(code)) p.add(std::string(cmd) + " returned exit code " + std::to_string(code));
    bool found = false;
    for (const std::string& n : out_names()) {
        if (n == "new.ndx")
            found = true;
        else
            p.add(std::string(cmd) + " left " + n + " behind");
    }
    // Both directions count: a promised file that is missing, and a file present although the exit
    // code says none was made.
    if (found != made)
        p.add(std::string(cmd) + " exit code " + std::to_string(code) +
              (made ? " but no new file" : " and yet a new file"));
}

// The checker on the new file: it must be sound. Returns its record count.
std::int64_t check_new_file(const char* cmd, Problems& p) {
    const ndx::CheckReport r = ndx::check_file(target_path().c_str());
    if (!r.ok())
        p.add(std::string(cmd) + " built a file that is not sound: node " + std::to_string(r.problems[0].node) +
              ": " + r.problems[0].what);
    return r.records;
}

// ---- 0: --segments texts ---------------------------------------------------------

bool same_list(const std::vector<NdxSegment>& a, const std::vector<NdxSegment>& b) {
    if (a.size() != b.size()) return false;
    // Only type and direction are compared; differences in the other members of a segment go
    // unnoticed.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].type != b[i].type || a[i].descending != b[i].descending) return false;
    return true;
}

// A list is its segments and one end mark, last.
bool well_formed(const std::vector<NdxSegment>& list) {
    // The shortest list is one segment and the end mark, hence two entries. The loop below stops
    // short of the last entry, so an end mark found there is a premature one.
    if (list.size() < 2 || list.back().type != NDX_SEGMENT_END) return false;
    for (std::size_t i = 0; i + 1 < list.size(); ++i)
        if (list[i].type == NDX_SEGMENT_END || list[i].type > 20 || list[i].type == NDX_KEY_COMPOUND) return false;
    return true;
}

void segments_path(const std::uint8_t* data, std::size_t size, Problems& p) {
    // One object takes all the lines, so each text is parsed on top of the lists that earlier
    // texts left.
    ndxtool::Segments s;
    std::size_t at = 0;
    // With <= an empty input still gives one empty text, and so does the end after a final
    // newline: for "a\n" the texts are "a" (at becomes 2) and "" (at becomes 3, which ends the
    // loop).
    while (at <= size) {
        const std::uint8_t* nl = static_cast<const std::uint8_t*>(std::memchr(data + at, '\n', size - at));
        const std::size_t end = nl == nullptr ? size : static_cast<std::size_t>(nl - data);
        const std::string text(reinterpret_cast<const char*>(data + at), end - at);
        at = end + 1;
        // A full copy of the lists, taken before each text, is what shows that a refused text
        // changed nothing.
        std::vector<NdxSegment> before[22];
        for (int i = 0; i < 22; ++i) before[i] = s.lists[i];
        std::string why;
        if (!s.add(text, why)) {
            if (why.empty()) p.add("a refused segment text without a reason");
            for (int i = 0; i < 22; ++i)
                if (!same_list(before[i], s.lists[i])) p.add("a refused segment text changed index " + std::to_string(i));
        }
    }
    const NdxSegment* const* table = s.pointers();
    if ((table == nullptr) != !s.any) p.add("pointers() does not say whether a list was given");
    for (int i = 0; i < 22; ++i) {
        const std::vector<NdxSegment>& list = s.lists[i];
        if (list.empty()) {
            if (table != nullptr && table[i] != nullptr) p.add("index " + std::to_string(i) + ": a list without segments");
            continue;
        }
        // There are 22 slots, but only indexes 1 to 15 may have a segment list; a text that fills
        // another slot should have been refused.
        if (i < 1 || i > 15) p.add("a segment list for index " + std::to_string(i));
        if (!well_formed(list)) p.add("index " + std::to_string(i) + ": a list not ended by one end mark");
        // The table must point into the list's own storage, so it is fetched only after the last
        // add, which could move that storage.
        if (table == nullptr || table[i] != list.data()) p.add("index " + std::to_string(i) + ": pointers() misses its list");
        const std::string spelled = s.spelled(i);
        // A fresh object keeps the lists already in s from influencing how the spelled text
        // parses.
        ndxtool::Segments again;
        std::string why;
        if (!again.add(std::to_string(i) + "=" + spelled, why))
            p.add("index " + std::to_string(i) + ": its spelled list '" + spelled + "' is refused: " + why);
        else if (!same_list(again.lists[i], list))
            p.add("index " + std::to_string(i) + ": '" + spelled + "' parses to another list");
    }
}

// ---- 1: dumps ----------------------------------------------------------------------

// Record lines as the loader reads them: lines apart by '\n', the first the
// head, empty ones skipped, and those of index 20 (record locks, which the
// loader leaves out).
std::int64_t record_lines(const std::uint8_t* data, std::size_t size) {
    std::int64_t n = 0;
    bool head = true;
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t* nl = static_cast<const std::uint8_t*>(std::memchr(data + at, '\n', size - at));
        const std::size_t end = nl == nullptr ? size : static_cast<std::size_t>(nl - data);
        // The first line is the head even when it is empty. For a head, a record, an empty line
        // and a record the result is 2.
        if (!head && end > at) {
            // Parsing without exceptions turns a malformed line into a discarded value, which is
            // no object and so counts as a record line.
            const ndxtool::json j = ndxtool::json::parse(data + at, data + end, nullptr, false);
            // The order of the tests matters: indexing a constant JSON object by a key it lacks is
            // undefined.
            const bool lock = j.is_object() && j.contains("index") && j["index"] == ndxtool::json(NDX_MAX_INDEX);
            if (!lock) ++n;
        }
        head = false;
        at = end + 1;
    }
    return n;
}

void load_path(const std::uint8_t* data, std::size_t size, Problems& p) {
    // The input is a dump here, so no byte may be altered as if it were a reopen mark;
    // record_lines later counts from the unaltered data.
    if (!write_scratch(data, size, true)) {
        p.add("cannot write the scratch file");
        return;
    }
    int code;
    {
        Quiet quiet;
        code = ndxtool::run_load(scratch_path(), target_path(), ndxtool::Options{});
    }
    // Exit 1 is a load done with problems (a new file, as salvage's).
    check_outcome("load", code, code != ndxtool::kNoStart, p);
    // A load that ended with problems may have left records out, so its file is checked for
    // presence only, not for soundness or record count.
    if (code != ndxtool::kDone) return;
    const std::int64_t records = check_new_file("load", p);
    const std::int64_t lines = record_lines(data, size);
    if (records != lines)
        p.add("load built a file of " + std::to_string(records) + " records from " + std::to_string(lines) +
              " record lines");
}

// ---- 2: salvage ----------------------------------------------------------------------

struct Counted {
    // 21 slots let an index number from 1 to 20 be used directly; slot 0 stays unused.
    std::int64_t kept[21] = {};
    std::int64_t dropped[21] = {};
    std::string odd;
};

int count_kept(void* ctx, const NdxSalvageRecord* r) {
    auto& c = *static_cast<Counted*>(ctx);
    // The index is tested before it is used as a subscript below. Data may be null only when its
    // length is 0, and its length is limited to 244 bytes a fragment.
    if (r->index < 1 || r->index >= NDX_MAX_INDEX || r->key == nullptr || r->key_len < 0 || r->data_len < 0 ||
        r->data_len > NDX_MAX_FRAGMENTS * 244 || (r->data_len > 0 && r->data == nullptr) || r->fragments < 1) {
        // Only the first odd record is described. It is not counted either, and the scan is
        // answered with 1 as for a good one.
        if (c.odd.empty()) c.odd = "a recovered record of index " + std::to_string(r->index) + " out of its bounds";
        return 1;
    }
    ++c.kept[r->index];
    return 1;
}

void count_dropped(void* ctx, const NdxSalvageDrop* d) {
    auto& c = *static_cast<Counted*>(ctx);
    if (d->index < 1 || d->index >= NDX_MAX_INDEX || d->why == nullptr) {
        if (c.odd.empty()) c.odd = "a dropped record of index " + std::to_string(d->index) + " out of its bounds";
        return;
    }
    ++c.dropped[d->index];
}

void salvage_path(const std::uint8_t* data, std::size_t size, Problems& p) {
    if (!write_scratch(data, size, true)) {
        p.add("cannot write the scratch file");
        return;
    }
    int code;
    {
        Quiet quiet;
        code = ndxtool::run_salvage(scratch_path(), target_path(), ndxtool::Options{});
    }
    check_outcome("salvage", code, code != ndxtool::kNoStart, p);
    // Unlike a load, a salvage that ended with problems must still have built a sound file.
    const std::int64_t records = code != ndxtool::kNoStart ? check_new_file("salvage", p) : 0;

    Counted c;
    NdxSalvageReport report{};
    // This second scan reads the same scratch file that run_salvage was given, so its counts can
    // be held against the new file.
    const int s = ndx_salvage_file(scratch_path(), nullptr, count_kept, count_dropped, &c, &report);
    p.note("ndx_salvage_file", s);
    if (s != NDX_OK) {
        if (code != ndxtool::kNoStart) p.add("salvage made a file of an input the salvage scan refuses");
        return;
    }
    if (!c.odd.empty()) p.add(c.odd);
    std::int64_t kept = 0;
    // The loop includes the last index although the callbacks refuse it: its counts stay 0, so a
    // report that claims records there is a problem.
    for (int i = 1; i <= NDX_MAX_INDEX; ++i) {
        kept += c.kept[i];
        if (c.kept[i] != report.indexes[i].records || c.dropped[i] != report.indexes[i].dropped_records)
            p.add("salvage scan: index " + std::to_string(i) + ": the report counts other records than it yields");
    }
    // When something was lost the totals may differ, so they are compared only after a clean exit
    // code.
    if (code == ndxtool::kDone && records != kept)
        p.add("salvage found nothing lost, but the new file holds " + std::to_string(records) + " of " +
              std::to_string(kept) + " records");
}

}  // namespace

std::string run_tool_path(const std::uint8_t* data, std::size_t size) {
    Problems p;
    if (size == 0) return p.text;
    (void)null_descriptor();
    // This and the /dev/null descriptor stay open for the life of the process, so both must exist
    // before the count below, or the first input would seem to leak them.
    keep_reports_visible();
    clear_out_dir();
    const int descriptors = open_descriptors();
    // Byte 0 only picks the kind and is not passed on: a value of 7 gives 1, a dump, that starts
    // at byte 1.
    switch (data[0] % 3) {
        case 0: segments_path(data + 1, size - 1, p); break;
        case 1: load_path(data + 1, size - 1, p); break;
        default: salvage_path(data + 1, size - 1, p); break;
    }
    clear_out_dir();
    if (open_descriptors() != descriptors) p.add("descriptors left open");
    return p.text;
}

}  // namespace ndx_fuzz
