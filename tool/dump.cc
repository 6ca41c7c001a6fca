// dump.cc - ndx dump FILE [--index N]... [--segments ...]: JSON lines.
//
// Line 1 describes the file:
//   {"format":"ndx-dump","version":1,"byte_order":"little"|"big","serial":N,
//    "user_value":N,"user_area":"<base64>","key_types":[index 1..20],
//    "trees":[tree of index 1..20],"segments":{"15":"2,5d,0"},"indexes":[...]}
// then one line per record, index by index in entry order:
//   {"index":3,"key":<typed key>,"locator":N,"data":"<base64>"}
// Index 20 (the record locks of the users of the moment) is dumped only when
// asked for with --index 20.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tool.h"

namespace ndxtool {

namespace {

// Writes the contents of an index file as JSON lines, to standard output or to a file put in place
// at the end. run_dump reads the header, opens the file, puts the head line in the buffer and
// walks the wanted indexes. ndx_first delivers the first record of an index and ndx_scan hands the
// following ones to on_record; both ways lead to emit, which appends a line and lets flush write
// once enough has gathered. on_record finds its state through g_state, so that must be set before
// a scan starts and the DumpState must outlive the scan.
constexpr int kDataCapacity = NDX_MAX_FRAGMENTS * 244;

struct DumpState {
    std::string out;
    // Key type of the index being walked. run_dump sets this and segments before the first emit of
    // an index, since emit needs both to spell a key.
    int type = 0;
    // Borrowed from the options; null for indexes above 15 and where no list was given.
    const NdxSegment* segments = nullptr;
    std::int64_t records = 0;
    std::int64_t cut = 0;  // records whose data did not fit the buffer (damage)
    Progress* progress = nullptr;
    // Stays set once a write fails: flush then drops output, on_record asks the scan to stop, and
    // run_dump returns before the commit.
    bool write_failed = false;
    // Saved at the moment of failure, as later calls may change errno before the message is made.
    int write_errno = 0;
    int fd = -1;  // the output file (-o), or -1: standard output
};

DumpState* g_state = nullptr;  // ndx_scan's function has no context argument

void flush(DumpState& s, bool force) {
    // Below 1 MiB (1 << 20 = 1048576 bytes) the lines stay in memory unless force is set, so the
    // last part needs a forced call.
    if (s.out.size() < (1u << 20) && !force) return;
    if (s.write_failed) {
        s.out.clear();
        return;
    }
    if (s.fd < 0) {
        if (std::fwrite(s.out.data(), 1, s.out.size(), stdout) != s.out.size()) {
            s.write_failed = true;
            s.write_errno = errno;
        }
    } else {
        std::size_t done = 0;
        // write may take less than it is given: with 1000 bytes waiting and 600 taken, done is 600
        // and the next round offers the other 400. EINTR means a signal came before a byte was
        // taken, so the call is repeated.
        while (done < s.out.size()) {
            const ssize_t n = write(s.fd, s.out.data() + done, s.out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                s.write_failed = true;
                // A return of 0 sets no errno, so EIO is recorded to give the message a cause.
                s.write_errno = n < 0 ? errno : EIO;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    s.out.clear();
}

void emit(DumpState& s, NdxFile* f, int index, const unsigned char* data, int len) {
    // The key and locator are read from f, so emit must run before another call moves f. A
    // negative length becomes 0 and does not reach the size conversions in append_key_json.
    const int key_len = ndx_key_length(s.type, f->current_key, sizeof f->current_key);
    s.out += "{\"index\":";
    s.out += std::to_string(index);
    s.out += ",\"key\":";
    append_key_json(s.out, s.type, s.segments, f->current_key, key_len < 0 ? 0 : key_len);
    s.out += ",\"locator\":";
    s.out += std::to_string(f->op_locator);
    s.out += ",\"data\":\"";
    s.out += base64(data, static_cast<std::size_t>(len > 0 ? len : 0));
    s.out += "\"}\n";
    // len is what reached the buffer, op_data_total what the record holds: 500 against 400 counts
    // one cut record, whose line is still written with the 400 bytes.
    if (f->op_data_total > len) ++s.cut;
    ++s.records;
    if (s.progress != nullptr) s.progress->set(s.records);
    flush(s, false);
}

extern "C" int16_t on_record(NdxFile* f, int16_t index, void* data, int16_t len) {
    emit(*g_state, f, index, static_cast<const unsigned char*>(data), len);
    // 0 asks the scan to stop, 1 to go on.
    return g_state->write_failed ? 0 : 1;
}

}  // namespace

int run_dump(const std::string& path, const Options& o) {
    NdxHeaderInfo info;
    // Cleared first, so that the errno passed on for NDX_NOT_FOUND is not left over from an
    // earlier call.
    errno = 0;
    int r = ndx_read_header_info(path.c_str(), &info);
    if (r != NDX_OK) return fail_reading("dump", "cannot read", path, r, r == NDX_NOT_FOUND ? errno : 0);
    std::vector<NdxIndexSpec> defs;
    for (int i = 1; i <= 15; ++i)
        if (o.segments.table[i] != nullptr && info.key_types[i] == NDX_KEY_COMPOUND)
            defs.push_back({static_cast<unsigned char>(i), NDX_KEY_COMPOUND, o.segments.table[i]});
    // An entry of zeros closes the list, as ndx_open is given no count.
    defs.push_back({0, 0, nullptr});
    // -o: the dump goes to a temporary file beside FILE, renamed over it only
    // when the dump is complete; never over the index file itself.
    OutputFile output;
    if (!o.output.empty()) {
        // Device and inode are compared, not names, so a hard link or symbolic link to the index
        // file is caught too. An output that does not exist yet makes stat fail and passes.
        struct stat in {}, out {};
        if (stat(path.c_str(), &in) == 0 && stat(o.output.c_str(), &out) == 0 && in.st_dev == out.st_dev &&
            in.st_ino == out.st_ino)
            return fail("dump", o.output + " is the index file itself");
        remove_dead_builds(o.output, "dump");
        const int e = output.create(o.output);
        if (e != 0) return fail("dump", "cannot write " + o.output, 0, e);
    }
    NdxFile f{};
    errno = 0;
    r = ndx_open(&f, path.c_str(), 'S', 1, defs.data());
    if (r == NDX_UPDATE_PENDING)
        return fail("dump", "cannot open " + path + " (ndx salvage or ndx rebuild gets its records out)", r);
    if (r != NDX_OK) return fail_reading("dump", "cannot open", path, r, r == NDX_NOT_FOUND ? ndx_system_error(&f) : 0);

    std::vector<int> wanted = o.indexes;
    if (wanted.empty())
        for (int i = 1; i < NDX_MAX_INDEX; ++i) wanted.push_back(i);

    json head;
    head["format"] = "ndx-dump";
    head["version"] = 1;
    head["byte_order"] = info.big_endian ? "big" : "little";
    head["serial"] = info.serial;
    head["user_value"] = info.user_value;
    // A length outside 0..NDX_USER_AREA_MAX counts as 0; otherwise a negative one would turn into
    // a huge size and a large one would read past the area.
    const int area = info.user_area_len >= 0 && info.user_area_len <= NDX_USER_AREA_MAX ? info.user_area_len : 0;
    head["user_area"] = base64(info.user_area, static_cast<std::size_t>(area));
    json types = json::array(), trees = json::array();
    for (int i = 1; i <= NDX_MAX_INDEX; ++i) {
        // key_types is counted from 1 and index_tree from 0: index 3 takes key_types[3] and
        // index_tree[2], and both land at position 2 of their lists.
        types.push_back(info.key_types[i]);
        trees.push_back(info.index_tree[i - 1]);
    }
    head["key_types"] = types;
    head["trees"] = trees;
    json segs = json::object();
    for (int i = 1; i <= 15; ++i)
        if (o.segments.table[i] != nullptr) segs[std::to_string(i)] = o.segments.spelled(i);
    head["segments"] = segs;
    head["indexes"] = wanted;

    DumpState s;
    s.fd = output.fd();
    s.out = head.dump() + "\n";
    std::int64_t total = 0;
    NdxFileStats stats;
    // The total serves the progress display alone, so it is asked for only when standard error is
    // a terminal; it stays 0 if the statistics cannot be had.
    if (isatty(2) == 1 && ndx_file_stats(path.c_str(), &stats) == NDX_OK)
        for (int i : wanted) total += stats.indexes[i].records;
    Progress progress("dump", total);
    s.progress = &progress;
    g_state = &s;

    std::vector<unsigned char> buf(kDataCapacity);
    int code = kDone;
    for (int index : wanted) {
        s.type = info.key_types[index];
        s.segments = index <= 15 ? o.segments.table[index] : nullptr;
        r = ndx_first(&f, index, buf.data(), kDataCapacity);
        if (r >= 0 && s.type == NDX_KEY_COMPOUND && s.segments == nullptr) {
            // The engine cannot step through compound keys without their order.
            std::fprintf(stderr,
                         "ndx dump: index %d has compound keys; give its segment list with --segments "
                         "%d=TYPE,... to dump it\n",
                         index, index);
            code = kProblems;
            continue;
        }
        // The first record is written here because the scan reports those after it; without this
        // call it would be missing from the dump.
        if (r >= 0) {
            emit(s, &f, index, buf.data(), f.op_data_len);
            r = ndx_scan(&f, index, buf.data(), kDataCapacity, on_record);
        }
        if (s.write_failed) break;
        if (r == NDX_LOCK_BUSY) {
            flush(s, true);
            g_state = nullptr;
            return fail("dump", "cannot read " + path, r);  // the descriptor goes with the program
        }
        if (r != NDX_OK && r != NDX_NOT_FOUND) {
            std::fprintf(stderr, "ndx dump: index %d: the walk stopped: %s\n", index,
                         ndx_status_text(static_cast<int16_t>(r)));
            code = kProblems;
        }
    }
    flush(s, true);
    g_state = nullptr;
    const int closed = ndx_close(&f);
    // fwrite may succeed while the bytes still wait in the stdio buffer, so a full disk can show
    // up only at this flush.
    if (!s.write_failed && s.fd < 0 && std::fflush(stdout) != 0) {
        s.write_failed = true;
        s.write_errno = errno;
    }
    if (s.write_failed)
        return fail("dump", "cannot write " + (o.output.empty() ? std::string("the dump") : o.output), 0,
                    s.write_errno);
    // The commit comes after the last flush and the check of write_failed, so an incomplete dump
    // does not replace an older one.
    if (s.fd >= 0) {
        const int e = output.commit(true);
        if (e != 0) return fail("dump", "cannot write " + o.output, 0, e);
    }
    if (s.cut > 0) {
        std::fprintf(stderr, "ndx dump: %lld records with more data than a record can hold were cut\n",
                     static_cast<long long>(s.cut));
        code = kProblems;
    }
    if (closed != NDX_OK) {
        std::fprintf(stderr, "ndx dump: closing %s: %s\n", path.c_str(), ndx_status_text(static_cast<int16_t>(closed)));
        code = kProblems;
    }
    return code;
}

}  // namespace ndxtool
