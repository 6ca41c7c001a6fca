// The write path against an in-memory model: long random sequences of adds,
// replacements, deletes, searches and steps on seven indexes of one file (five
// sharing tree 0, two with trees of their own), with keys of seven types and
// data from none to the longest a record may carry. After every step the
// status, the entry reached (key, locator, first fragment in current_key) and
// the data delivered are compared with the model, which keeps each index as an
// ordered map and the position of each index's cursor as a small state. The
// file goes through close and open now and then, and every 1500 steps the
// whole of every index is walked both ways and the file is checked.
//
// Each case of the table runs with its own seed; NDX_MODEL_SEED and
// NDX_MODEL_STEPS replace the seed and the number of steps of every case, so a
// failure replays (and a longer run is one variable away). A failure names the
// case, the seed and the step, and prints the last operations.
//
// NDX_MODEL_TRACE=<file> writes <file>.<case>: after every call on the handle
// one line with the step, the call, its status and every field of the handle
// a caller can read (pointers as what they point at, not as addresses), so
// that two builds of the engine can be compared call by call.
#include <gtest/gtest.h>

#include "node/cache.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <ostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "ndx.h"
#include "test_util.h"
#include "tree/check.h"

using namespace ndx::test;

namespace {

using Bytes = std::vector<unsigned char>;

// ---- Indexes of the file ----------------------------------------------------

const NdxSegment kCompound[] = {
    {NDX_KEY_COUNTED, {0, 0, 0}, 0, {0, 0}},
    {NDX_KEY_INT32, {0, 0, 0}, 1, {0, 0}},  // descending
    {NDX_SEGMENT_END, {0, 0, 0}, 0, {0, 0}},
};

// Passed to ndx_create and again to ndx_open; the entry of zeros ends the list, since no count
// goes with it. Each row has to describe the same key type as the row of kIndexes with its number,
// or the model would order keys by another rule than the engine.
const NdxIndexSpec kDefs[] = {
    {1, NDX_KEY_STRING, nullptr},  {2, NDX_KEY_STRING_NOCASE, nullptr}, {3, NDX_KEY_COUNTED, nullptr},
    {4, NDX_KEY_INT32, nullptr},   {5, NDX_KEY_DOUBLE, nullptr},        {6, NDX_KEY_BYTES6, nullptr},
    {7, NDX_KEY_COMPOUND, kCompound}, {0, 0, nullptr},
};

// Index number and key type of the model's indexes, and the tree each starts in.
struct IndexInfo {
    int index;
    // The number that compare_keys and make_key switch on: 0 string, 1 string without case, 2
    // counted, 5 int32, 7 double, 8 compound, 9 six bytes. A new type needs a branch in both,
    // which otherwise throw std::logic_error.
    int type;
    // Anything but 0 makes Runner::run assign the index to that tree right after the file is
    // created.
    int tree;
};
// The order matters as well as the content: checkpoint takes element 5 of the list built from this
// table to be index 6, the one whose tree it drops.
const IndexInfo kIndexes[] = {{1, 0, 0}, {2, 1, 0}, {3, 2, 0}, {4, 5, 4},
                              {5, 7, 0}, {6, 9, 6}, {7, 8, 0}};

// The checker's problems with the file, one a line; empty when it is sound.
std::string check_problems(const std::string& path) {
    // Slots are looked up by index number, so slot 7 belongs to index 7, the one compound index,
    // and the others stay null. The descending second segment of kCompound is part of the key
    // order the checker has to be told.
    const NdxSegment* segments[22] = {};
    segments[7] = kCompound;
    ndx::CheckReport report = ndx::check_file(path.c_str(), segments);
    std::string text;
    if (!report.ok()) {
        for (const auto& p : report.problems) text += "  node " + std::to_string(p.node) + ": " + p.what + "\n";
        // Callers take an empty string to mean a sound file, so a report that fails without naming
        // a problem must still give some text.
        if (text.empty()) text = "  (checker failed without problems)\n";
    }
    return text;
}

// ---- Deterministic random numbers (splitmix64) ------------------------------

class Rng {
public:
    explicit Rng(std::uint64_t seed) : s_(seed) {}
    // Each draw moves the state on by one step, so a seed replays a run only while the code makes
    // the same draws in the same order. One draw added or removed anywhere changes the operations
    // that follow it.
    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. n must be above 0: the remainder by 0 is undefined, which is why
    // random_record may not be called on an empty index.
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    // Both ends are included: range(-3, 12) is below(16) - 3 and can give 16 different values.
    int range(int lo, int hi) { return lo + below(hi - lo + 1); }
    bool chance(int percent) { return below(100) < percent; }

private:
    std::uint64_t s_;
};

// ---- Key order by type ---------------------------------------------------------

int lex(const unsigned char* a, std::size_t na, const unsigned char* b, std::size_t nb) {
    // Unsigned byte order, with a prefix sorting before the longer key: "ab" comes before "abc".
    // An empty side skips memcmp, because an empty vector may hand over a null pointer.
    std::size_t n = std::min(na, nb);
    int r = n == 0 ? 0 : std::memcmp(a, b, n);
    if (r != 0) return sign(r);
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

// Copies the bytes because the number need not be aligned: in a compound key it starts at 2 plus
// the text length, for example at offset 3. The value is in the machine's own byte order, whatever
// byte order the file has.
std::int32_t i32_at(const unsigned char* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Orders two keys as the index of that type should, returning -1, 0 or 1. A result of 0 does not
// mean equal bytes: "aB" and "Ab" are one key for type 1, and -0.0 and 0.0 are one key for type 7.
// The model treats such keys as the same, while verify_delivery still compares the bytes.
int compare_keys(int type, const Bytes& a, const Bytes& b) {
    switch (type) {
        // The closing 0 byte is left out of the comparison; the key must have one, as size() - 1
        // would wrap on an empty vector.
        case 0: return lex(a.data(), a.size() - 1, b.data(), b.size() - 1);
        case 1: {
            auto fold = [](const Bytes& k) {
                Bytes out(k.begin(), k.end() - 1);
                // Folding goes down to small letters, and the direction shows in the order: '_'
                // (0x5F) sorts before 'a' (0x61) but would sort after 'A' (0x41). make_key puts
                // '_' into these keys, so the two directions can be told apart.
                for (auto& c : out)
                    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 0x20);
                return out;
            };
            Bytes fa = fold(a), fb = fold(b);
            return lex(fa.data(), fa.size(), fb.data(), fb.size());
        }
        case 2: return lex(a.data() + 1, a[0], b.data() + 1, b[0]);
        // Widened to 64 bits first, so that the difference of two 32-bit values cannot overflow.
        case 5: return sign(static_cast<long long>(i32_at(a.data())) - i32_at(b.data()));
        case 7: {
            double x, y;
            std::memcpy(&x, a.data(), 8);
            std::memcpy(&y, b.data(), 8);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case 9: return lex(a.data(), 6, b.data(), 6);
        case 8: {
            // Byte 0 is the length of what follows, byte 1 the length m of the text, then come m
            // text bytes and a 4-byte number. The text decides first; byte 0 takes no part in the
            // order.
            int r = lex(a.data() + 2, a[1], b.data() + 2, b[1]);
            if (r != 0) return r;
            // Negated because the second segment is descending: with equal text, 3 against -2
            // gives sign(5) = 1, hence -1, and the key with 3 comes first.
            return -sign(static_cast<long long>(i32_at(a.data() + 2 + a[1])) - i32_at(b.data() + 2 + b[1]));
        }
        default: throw std::logic_error("no such key type in the model");
    }
}

std::string hex(const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    // Prints at most 24 bytes, so a long key stays readable in a failure message; a key of 30
    // bytes gives 48 digits and then "..(30)".
    for (std::size_t i = 0; i < n && i < 24; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    if (n > 24) s += "..(" + std::to_string(n) + ")";
    return s;
}
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// ---- The model --------------------------------------------------------------

struct MKey {
    // The whole key as the engine is given it, with its closing 0 or its length bytes, so its size
    // is also what the key takes up in an entry.
    Bytes key;
    std::int32_t loc;
};

// Orders records by key and then by locator, so records with equal keys lie next to each other in
// locator order. The type travels inside the comparator, which is why ModelIndex has to hand
// Less{type} to its map instead of letting it be default-built.
struct Less {
    int type;
    bool operator()(const MKey& a, const MKey& b) const {
        int c = compare_keys(type, a.key, b.key);
        if (c != 0) return c < 0;
        return a.loc < b.loc;  // locators stay within a small range
    }
};

using Records = std::map<MKey, Bytes, Less>;

// Where an index's cursor stands, as the engine's navigation defines it.
enum class Pos {
    none,     // never positioned: next gives the first record
    on,       // on the record `at`
    before,   // before the first record
    behind,   // behind the last record
    gap,      // in the gap left by deleting `at`
};

const char* pos_name(Pos p) {
    switch (p) {
        case Pos::none: return "none";
        case Pos::on: return "on";
        case Pos::before: return "before";
        case Pos::behind: return "behind";
        case Pos::gap: return "gap";
    }
    return "?";
}

// One index as the model sees it. While pos is on, recs holds a record equal to `at`; in a gap,
// `at` is the deleted record and only marks a place. In the other states `at` is left over from
// earlier and means nothing, though the log still prints it beside the state.
struct ModelIndex {
    int index;
    int type;
    int tree;
    Records recs;
    Pos pos = Pos::none;
    MKey at;
    explicit ModelIndex(const IndexInfo& i) : index(i.index), type(i.type), tree(i.tree), recs(Less{i.type}) {}
};

// ---- The cases ------------------------------------------------------------------

constexpr int kDefaultCache = -1;  // Case::cache: the engine's default

struct Case {
    const char* name;
    std::uint64_t seed;
    int steps;
    int byte_order;  // 1 little-endian, 2 big-endian
    int write_mode;  // 0..4
    int cache;       // blocks of the node cache, 0: none
    char mode;       // 'E' exclusive, 'S' shared
};

// The rows spread byte order, write mode, cache size and open mode over the cases instead of
// crossing them. Each name becomes the name of a test and the suffix of its trace file, so names
// must differ from one another.
const Case kCases[] = {
    {"lazy_le_cache10_excl", 11, 6000, 1, 0, 10, 'E'},
    {"through_be_nocache_excl", 12, 5000, 2, 3, 0, 'E'},
    {"marked_le_cache1_excl", 13, 5000, 1, 4, 1, 'E'},
    {"leaves_be_cache1_excl", 14, 4000, 2, 2, 1, 'E'},
    {"header_be_bigcache_shared", 15, 5000, 2, 1, 400, 'S'},
    {"lazy_le_cache10_shared", 16, 4000, 1, 0, 10, 'S'},
    // The engine's default cache size (kDefaultCache: the size the machine gives it).
    {"lazy_le_defaultcache_excl", 17, 4000, 1, 0, kDefaultCache, 'E'},
    {"lazy_be_defaultcache_shared", 18, 3000, 2, 0, kDefaultCache, 'S'},
    // 16 MiB: a cache large enough to lie on large pages where the system has them.
    {"lazy_le_largecache_excl", 19, 4000, 1, 0, 16384, 'E'},
};

// GoogleTest finds this by its name and prints the case's name for the parameter; without it the
// raw bytes of the struct would be printed, pointer included.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Thrown when engine and model disagree. It has a type of its own so that the test body catches
// just this and adds the seed and the last operations; other exceptions pass through to
// GoogleTest.
struct Mismatch : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Stops the case with a message built only when the condition fails.
#define REQUIRE(cond, what)                          \
    do {                                             \
        if (!(cond)) throw Mismatch(what);           \
    } while (0)

constexpr int kBigCapacity = 32767;
// Filler for read buffers. Bytes past the delivered data must still hold it after the call, which
// is how a write beyond the data shows.
constexpr unsigned char kCanary = 0xA5;
constexpr int kCheckEvery = 1500;

// Drives the engine and the model side by side. An op_ method picks its input, notes it, makes the
// call and traces the handle, then works out from the model's state before the call which status
// is due, and last moves the model to match. That order has to stay: the note must come first so
// that a failing call is in the log, and the expectation must be read before the model changes. A
// mismatch throws and ends the case.
class Runner {
public:
    Runner(const Case& c, std::uint64_t seed, int steps) : c_(c), rng_(seed), steps_(steps) {
        for (const auto& i : kIndexes) ix_.emplace_back(i);
        path_ = dir_.file("model.ndx");
        // The destructor asks for the handle's state even when run() stops before ndx_create has
        // filled it, so the handle must hold defined bytes from the start.
        std::memset(f_.get(), 0, sizeof(NdxFile));
        const char* trace = std::getenv("NDX_MODEL_TRACE");
        if (trace != nullptr && *trace != 0) {
            const std::string name = std::string(trace) + "." + c.name;
            trace_ = std::fopen(name.c_str(), "w");
            if (trace_ == nullptr) throw std::runtime_error("cannot write the trace " + name);
        }
    }

    // Creates the file, assigns the trees, runs the steps and ends with a checkpoint, a close and
    // one more check. The cache size is set before the file is created and the write mode after
    // it, as that call needs the open handle.
    void run() {
        REQUIRE(ndx_set_cache_size(c_.cache == kDefaultCache ? ndx_cache_default_blocks() : c_.cache) == 0,
                "set cache size");
        int r = ndx_create(f_.get(), path_.c_str(), c_.mode, c_.byte_order, kDefs);
        trace("create", 0, r);
        REQUIRE(r == 0, "create: " + std::to_string(r));
        set_write_mode();
        // Indexes 4 and 6 get trees 4 and 6 while they are still empty. open_again does not repeat
        // this, so the assignment has to come back from the file.
        for (auto& m : ix_) {
            if (m.tree != 0) {
                r = ndx_assign_tree(f_.get(), m.index, m.tree);
                trace("assign_tree", m.index, r);
                REQUIRE(r == 0, "assign tree: " + std::to_string(r));
            }
        }
        // Steps count from 1, so lines of the trace with step 0 belong to the set-up. The counter
        // is a member because note, trace and the failure message read it.
        for (step_ = 1; step_ <= steps_; ++step_) {
            one_step();
            if (step_ % kCheckEvery == 0) checkpoint();
            else if (rng_.below(900) == 0) reopen();
        }
        // Covers the steps since the last multiple of 1500; with 4000 steps those are 3001 to
        // 4000. It runs even when the count is a multiple, and then the two checkpoints follow
        // each other.
        checkpoint();
        r = ndx_close(f_.get());
        trace("close", 0, r);
        REQUIRE(r == 0, "close: " + std::to_string(r));
        // Needed although the checkpoint has just checked the file: since then the file was opened
        // again and tree 6 may have been dropped and assigned anew.
        std::string problems = check_problems(path_);
        REQUIRE(problems.empty(), "checker at the end:\n" + problems);
    }

    // Also runs after a mismatch, when the handle may still be open. The cache size is set without
    // a handle and so would carry over into the next case; it is put back to 10 once the file is
    // closed.
    ~Runner() {
        if (ndx_handle_state(f_.get()) == 'O') (void)ndx_close(f_.get());
        (void)ndx_set_cache_size(10);
        if (trace_ != nullptr) std::fclose(trace_);
    }

    std::string recent() const {
        std::string s;
        for (const auto& l : log_) s += "  " + l + "\n";
        return s;
    }
    int step() const { return step_; }

private:
    const Case& c_;
    Rng rng_;
    int steps_;
    int step_ = 0;
    TempDir dir_;
    std::string path_;
    std::unique_ptr<NdxFile> f_ = std::make_unique<NdxFile>();
    std::vector<ModelIndex> ix_;
    std::deque<std::string> log_;
    std::FILE* trace_ = nullptr;

    // Anything but 'E' counts as shared. The model asks this because a shared handle differs in
    // what it expects: locks before changes to the current record, shorter keys, other statuses,
    // and old key bytes kept on a replacement.
    bool shared() const { return c_.mode != 'E'; }
    NdxFile* f() { return f_.get(); }

    // Must be called before the engine is, so that the last line of the log is the operation that
    // failed. Older lines drop out once there are more than 40.
    void note(const std::string& s) {
        log_.push_back("step " + std::to_string(step_) + ": " + s);
        if (log_.size() > 40) log_.pop_front();
    }
    // What a pointer of the handle points at: null, into current_key, into
    // the memory the call was given, or elsewhere (memory of an earlier call).
    std::string pointee(const void* p, const void* arg, std::size_t arg_len) {
        if (p == nullptr) return "null";
        const auto* b = static_cast<const unsigned char*>(p);
        const unsigned char* ck = f()->current_key;
        // Written as an offset, so the line is the same wherever the handle lies in memory: a
        // pointer to the first data byte behind a 5-byte key gives "current_key+5".
        if (b >= ck && b < ck + sizeof f()->current_key) return "current_key+" + std::to_string(b - ck);
        const auto* a = static_cast<const unsigned char*>(arg);
        // The end itself is included, so a pointer just past the caller's bytes, or to an argument
        // of length 0, still counts as the caller's.
        if (a != nullptr && b >= a && b <= a + arg_len) return "caller+" + std::to_string(b - a);
        return "other";
    }

    // One line of the trace after a call: its name, index and status, then
    // every field of the handle in the order of the record.
    void trace(const char* call, int index, int status, const void* key = nullptr, std::size_t key_len = 0,
               const void* data = nullptr, std::size_t data_len = 0) {
        // Without NDX_MODEL_TRACE this is the whole cost of a call to trace.
        if (trace_ == nullptr) return;
        const NdxFile& h = *f();
        std::string s;
        auto num = [&s](const char* name, long long v) {
            s += ' ';
            s += name;
            s += '=';
            s += std::to_string(v);
        };
        auto chr = [&s](const char* name, char c) {
            s += ' ';
            s += name;
            s += '=';
            if (c >= 0x21 && c < 0x7F) s += c;
            else s += "\\x" + std::to_string(static_cast<unsigned char>(c));
        };
        auto bytes = [&s](const char* name, const unsigned char* p, std::size_t n) {
            static const char* digits = "0123456789abcdef";
            s += ' ';
            s += name;
            s += '=';
            for (std::size_t i = 0; i < n; ++i) {
                s += digits[p[i] >> 4];
                s += digits[p[i] & 15];
            }
        };
        // Up to the last byte that is not 0: what is left past it is zero.
        auto used = [](const unsigned char* p, std::size_t n) {
            while (n > 0 && p[n - 1] == 0) --n;
            return n;
        };
        auto nums = [&s](const char* name, const auto& arr) {
            s += ' ';
            s += name;
            s += '=';
            for (std::size_t i = 0; i < std::size(arr); ++i) {
                if (i != 0) s += ',';
                s += std::to_string(static_cast<long long>(arr[i]));
            }
        };
        s += "step=" + std::to_string(step_) + " call=" + call + " ix=" + std::to_string(index) +
             " status=" + std::to_string(status);
        chr("sig1", h.sig1);
        chr("sig2", h.sig2);
        num("op_index", h.op_index);
        s += " op_key=" + pointee(h.op_key, key, key_len);
        num("op_locator", h.op_locator);
        s += " op_data=" + pointee(h.op_data, data, data_len);
        num("op_data_len", h.op_data_len);
        chr("state", h.state);
        num("op_data_total", h.op_data_total);
        num("last_status", h.last_status);
        num("io_status", h.io_status);
        num("deferred_status", h.deferred_status);
        chr("sig3", h.sig3);
        bytes("byte_order", h.byte_order, 4);
        num("root_node", h.root_node);
        chr("sig4", h.sig4);
        num("height", h.height);
        num("nodes_used", h.nodes_used);
        num("serial", h.serial);
        num("nodes_on_disk", h.nodes_on_disk);
        num("free_list", h.free_list);
        num("reserved_a", h.reserved_a);
        num("user_value", h.user_value);
        bytes("reserved_b", h.reserved_b, 4);
        bytes("reserved_c", h.reserved_c, 4);
        num("user_area_len", h.user_area_len);
        bytes("user_area", h.user_area, used(h.user_area, sizeof h.user_area));
        bytes("key_types", h.key_types, sizeof h.key_types);
        s += " segments=";
        // One character for each slot: 0 for none, C for kCompound, ? for another pointer.
        // Addresses would differ from run to run and spoil a comparison of two traces.
        for (const NdxSegment* seg : h.segments) s += seg == nullptr ? '0' : (seg == kCompound ? 'C' : '?');
        bytes("index_tree", h.index_tree, sizeof h.index_tree);
        bytes("tree_heights", h.tree_heights, sizeof h.tree_heights);
        nums("tree_roots", h.tree_roots);
        chr("sig5", h.sig5);
        // The descriptor's number depends on what the process has open besides.
        s += h.dos_handle < 0 ? " dos_handle=" + std::to_string(h.dos_handle) : std::string(" dos_handle=open");
        num("header_dirty", h.header_dirty);
        num("search_override", h.search_override);
        num("work_tree", h.work_tree);
        chr("sig6", h.sig6);
        num("op_fragment", h.op_fragment);
        bytes("current_key", h.current_key, used(h.current_key, sizeof h.current_key));
        num("descent_index", h.descent_index);
        nums("descent_path", h.descent_path);
        nums("descent_used", h.descent_used);
        num("last_compare", h.last_compare);
        num("last_key_compare", h.last_key_compare);
        // The temporary directory can differ between runs, so the line says just whether the
        // handle holds this file's path. The opener's process number is reduced to yes or no for
        // the same reason.
        num("path_is_file", std::strncmp(h.path, path_.c_str(), sizeof h.path) == 0 ? 1 : 0);
        num("write_mode", h.write_mode);
        num("file_grew", h.file_grew);
        num("change_count", h.change_count);
        num("user_slot", h.user_slot);
        chr("open_mode", h.open_mode);
        num("access", h.access);
        chr("update_lock_state", h.update_lock_state);
        num("read_depth", h.read_depth);
        num("write_depth", h.write_depth);
        num("mark_tried", h.mark_tried);
        num("mark_set", h.mark_set);
        num("hold_locks", h.hold_locks);
        num("drop_fail_node", h.drop_fail_node);
        num("drop_fail_code", h.drop_fail_code);
        num("file_pos", h.file_pos);
        chr("sig7", h.sig7);
        s += " entry_lock_state=";
        for (char c : h.entry_lock_state) s += (c >= 0x21 && c < 0x7F) ? c : '.';
        s += " cursor=";
        for (const NdxCursor* cur : h.cursor) s += cur == nullptr ? '0' : '1';
        chr("sig8", h.sig8);
        num("opener_is_self", h.opener == static_cast<std::int32_t>(getpid()) ? 1 : 0);
        num("system_error", h.system_error);
        s += '\n';
        std::fputs(s.c_str(), trace_);
    }
    // Hands over the key's own memory as well as its length, so that pointee can recognise op_key
    // as pointing into it.
    void trace(const char* call, int index, int status, const Bytes& key, const void* data = nullptr,
               std::size_t data_len = 0) {
        trace(call, index, status, key.data(), key.size(), data, data_len);
    }

    // A template so that a plain literal can be passed as `what` and becomes a string only when
    // the statuses differ; the success path builds nothing.
    template <class What>
    void expect_status(int got, int want, const What& what) {
        if (got != want)
            throw Mismatch(std::string(what) + ": status " + std::to_string(got) + ", model says " +
                           std::to_string(want));
    }

    // Called after the create and after each open, because the mode is set on an open handle and
    // belongs to the case, not to the calls that open the file.
    void set_write_mode() {
        int r = ndx_set_write_mode(f(), c_.write_mode);
        trace("set_write_mode", 0, r);
        REQUIRE(r == 0, "set write mode");
    }

    // ---- generators ----

    int key_length(const Bytes& k) const { return static_cast<int>(k.size()); }
    // The longest data a record may carry. Key and data share 244 bytes in each fragment, so a
    // longer key leaves less room: with a 4-byte key a fragment takes 240 bytes of data, with a
    // 200-byte key 44.
    static int data_limit(int key_len) { return NDX_MAX_FRAGMENTS * (244 - key_len); }

    // len counts the characters without the closing 0, so the key is len + 1 bytes long.
    Bytes text_key(const char* alphabet, int len) {
        Bytes k;
        const int n = static_cast<int>(std::strlen(alphabet));
        for (int i = 0; i < len; ++i) k.push_back(static_cast<unsigned char>(alphabet[rng_.below(n)]));
        k.push_back(0);
        return k;
    }

    // Draws from small pools and mostly short lengths on purpose: equal keys, equal keys with
    // other locators and close neighbours then come up often, and those are the cases where order
    // and position can go wrong.
    Bytes make_key(int type) {
        // A shared handle locks records by a key one byte longer than theirs,
        // so its keys stay a byte below the longest an entry may carry.
        const int longest = shared() ? NDX_MAX_KEY - 2 : NDX_MAX_KEY - 1;
        switch (type) {
            // About 3 keys in 100 are long, from 150 characters up to the longest allowed, which
            // leaves little room for data beside them. The rest have 0 to 4 characters, the empty
            // string included.
            case 0: return text_key("abcAB", rng_.chance(3) ? rng_.range(150, longest) : rng_.range(0, 4));
            case 1: return text_key("aAbB_", rng_.range(0, 4));
            case 2: {
                // Zero bytes inside a key and bytes from 0x80 up are in the pool because a counted
                // key may hold both: a comparison that stops at 0 or takes bytes as signed would
                // give another order.
                static const unsigned char pool[] = {0x00, 0x01, 'a', 0x7F, 0x80, 0xFF};
                int n = rng_.chance(3) ? rng_.range(100, longest) : rng_.range(0, 4);
                Bytes k{static_cast<unsigned char>(n)};
                for (int i = 0; i < n; ++i) k.push_back(pool[rng_.below(6)]);
                return k;
            }
            case 5: {
                std::int32_t v = rng_.range(-60, 60);
                Bytes k(4);
                std::memcpy(k.data(), &v, 4);
                return k;
            }
            case 7: {
                // Multiples of 0.25 from -10 to 10 are exact in binary, so equal draws are equal
                // keys. The extra -0.0 gives a key that equals 0.0 in order but not in its bytes.
                double v = rng_.chance(5) ? -0.0 : rng_.range(-40, 40) * 0.25;
                Bytes k(8);
                std::memcpy(k.data(), &v, 8);
                return k;
            }
            case 9: {
                static const unsigned char pool[] = {0x00, 0x01, 0x80, 0xFF};
                Bytes k(6, 0);
                // Bytes 1 and 2 stay 0 and three bytes take one of 4 values, which makes 64 keys;
                // byte 0 as 0 or 0xFF doubles that to 128.
                for (int i = 3; i < 6; ++i) k[i] = pool[rng_.below(4)];
                if (rng_.chance(10)) k[0] = 0xFF;
                return k;
            }
            case 8: {
                int m = rng_.range(0, 2);
                std::int32_t v = rng_.range(-4, 4);
                // Sized once: GCC 12 at -O3 reports a false overflow for a
                // vector grown by push_back and resize here.
                Bytes k(static_cast<std::size_t>(2 + m + 4), 0);
                // Counts the bytes after itself: the text's length byte, m text bytes and 4 for
                // the number. With m = 2 it holds 7 and the key is 8 bytes long.
                k[0] = static_cast<unsigned char>(1 + m + 4);
                k[1] = static_cast<unsigned char>(m);
                for (int i = 0; i < m; ++i) k[static_cast<std::size_t>(2 + i)] = rng_.chance(50) ? 'a' : 'b';
                std::memcpy(k.data() + 2 + m, &v, 4);
                return k;
            }
            default: throw std::logic_error("no such key type in the model");
        }
    }

    // A key one byte too long for an entry (243 bytes), for the types that can have one.
    static Bytes overlong_key(int type) {
        if (type == 0 || type == 1) {
            Bytes k(242, 'q');
            k.push_back(0);
            return k;
        }
        // Braces make a vector of one byte with the value 242, the length byte; parentheses would
        // make 242 bytes. With the 242 characters added next the key is 243 bytes long.
        Bytes k{242};
        k.resize(243, 'q');
        return k;
    }

    // Sixteen values, few enough for the same key and locator to be drawn again. Negative ones are
    // included because op_add_unique searches from locator 0 and passes over them.
    std::int32_t make_locator() { return rng_.range(-3, 12); }

    // Picks a length that tends to fall on the edges of fragments: 35 % up to 20 bytes, 25 %
    // within one fragment, 20 % from just under one to just over three, 16 % up to ten, 2.5 % at
    // the limit or up to 2 below it, and 1.5 % one byte over it.
    Bytes make_data(int key_len) {
        const int chunk = 244 - key_len;
        const int limit = data_limit(key_len);
        int n;
        int pick = rng_.below(1000);
        if (pick < 350) n = rng_.range(0, 20);
        else if (pick < 600) n = rng_.range(0, chunk);
        else if (pick < 800) n = rng_.range(chunk - 2, 3 * chunk + 2);
        else if (pick < 960) n = rng_.range(0, 10 * chunk);
        else if (pick < 985) n = limit - rng_.range(0, 2);
        else n = limit + 1;  // refused
        // chunk - 2 could fall below 0 for a very long key, and the cast to an unsigned size would
        // turn that into a huge length.
        if (n < 0) n = 0;
        Bytes d(static_cast<std::size_t>(n));
        for (auto& b : d) b = static_cast<unsigned char>(rng_.next());
        return d;
    }

    // The index must not be empty. Walks to the record one by one, so the cost grows with the size
    // of the index.
    Records::iterator random_record(ModelIndex& m) {
        auto it = m.recs.begin();
        std::advance(it, rng_.below(static_cast<int>(m.recs.size())));
        return it;
    }

    // A key and locator to name: mostly an existing record, else a fresh pair.
    MKey pick_target(ModelIndex& m, int existing_percent) {
        // The emptiness test comes first and keeps random_record from being called on an empty
        // index. One time in ten the locator is drawn again, which mostly names a key that exists
        // with a locator that may not.
        if (!m.recs.empty() && rng_.chance(existing_percent)) {
            MKey k = random_record(m)->first;
            if (rng_.chance(10)) k.loc = make_locator();
            return k;
        }
        // Values in braces are evaluated from left to right, so the key is drawn before the
        // locator with any compiler; as arguments of a function call the order would be open and a
        // seed might not replay.
        return MKey{make_key(m.type), make_locator()};
    }

    // ---- reading and checking what was delivered ----

    struct Read {
        // Holds 16 bytes more than the capacity told to the engine, so even a read of capacity 0
        // has bytes in which an overrun would show.
        Bytes buf;
        int capacity = 0;
        bool null_buffer = false;
        void* ptr() { return null_buffer ? nullptr : buf.data(); }
    };

    // Of ten reads about three get the big buffer, two a null pointer, one a real pointer with
    // capacity 0, and four 1 to 600 bytes, which often cuts the data short.
    Read make_read() {
        Read rd;
        int pick = rng_.below(10);
        if (pick < 3) rd.capacity = kBigCapacity;
        else if (pick < 5) rd.null_buffer = true;
        else if (pick < 6) rd.capacity = 0;
        else rd.capacity = rng_.range(1, 600);
        rd.buf.assign(static_cast<std::size_t>(rd.capacity) + 16, kCanary);
        return rd;
    }

    // The handle's current entry and the delivered data against record it.
    void verify_delivery(Records::const_iterator it, const Read& rd, const std::string& what) {
        const Bytes& key = it->first.key;
        const Bytes& data = it->second;
        const int k = key_length(key);
        const int len = static_cast<int>(data.size());
        // What fits beside the key in the first fragment: 300 bytes of data under a 4-byte key put
        // 240 there, 10 bytes of data put all 10.
        const int first_len = std::min(len, 244 - k);
        REQUIRE(f()->op_locator == it->first.loc,
                what + ": locator " + std::to_string(f()->op_locator) + ", model " + std::to_string(it->first.loc));
        // Compares bytes, not order, so it also shows which of two equal spellings the engine has
        // kept. That is what store's new_key has to get right.
        REQUIRE(std::memcmp(f()->current_key, key.data(), static_cast<std::size_t>(k)) == 0,
                what + ": current key " + hex(f()->current_key, static_cast<std::size_t>(k)) + ", model " + hex(key));
        REQUIRE(first_len == 0 ||
                    std::memcmp(f()->current_key + k, data.data(), static_cast<std::size_t>(first_len)) == 0,
                what + ": first fragment in current_key differs");
        // With nowhere to put the data, op_data_len speaks of the first fragment in current_key
        // and op_data_total must be 0.
        if (rd.null_buffer || rd.capacity == 0) {
            REQUIRE(f()->op_data_total == 0, what + ": op_data_total without a buffer");
            REQUIRE(f()->op_data_len == first_len,
                    what + ": op_data_len without a buffer " + std::to_string(f()->op_data_len) +
                        ", first fragment " + std::to_string(first_len));
        } else {
            // With a buffer, op_data_total is the record's full length even when the data is cut:
            // 500 bytes read into 100 give a total of 500 and an op_data_len of 100.
            const int delivered = std::min(len, rd.capacity);
            REQUIRE(f()->op_data_total == len,
                    what + ": op_data_total " + std::to_string(f()->op_data_total) + ", model " + std::to_string(len));
            REQUIRE(f()->op_data_len == delivered,
                    what + ": op_data_len " + std::to_string(f()->op_data_len) + ", model " + std::to_string(delivered));
            REQUIRE(delivered == 0 || std::memcmp(rd.buf.data(), data.data(), static_cast<std::size_t>(delivered)) == 0,
                    what + ": delivered data differs");
            // Starts at the first undelivered byte and runs through the 16 spare ones, so it finds
            // writes within the capacity as well as beyond it.
            for (std::size_t i = static_cast<std::size_t>(delivered); i < rd.buf.size(); ++i)
                REQUIRE(rd.buf[i] == kCanary, what + ": wrote past the data");
        }
    }

    void verify_empty_current(const std::string& what) {
        REQUIRE(f()->current_key[0] == 0, what + ": current key not emptied");
        REQUIRE(f()->op_data_len == 0, what + ": op_data_len not 0");
    }

    // Copies the key and locator instead of keeping the iterator, so the position still has a
    // meaning after the record is erased.
    void land_on(ModelIndex& m, Records::const_iterator it) {
        m.pos = Pos::on;
        m.at = it->first;
    }

    // Where a search for (key, locator, fragment 0) leaves the position: on
    // the first record not below it, or behind the index. Refused changes
    // leave it there too.
    void land_at(ModelIndex& m, const MKey& k) {
        auto it = m.recs.lower_bound(k);
        if (it == m.recs.end()) m.pos = Pos::behind;
        else land_on(m, it);
    }

    // ---- one step ----

    void one_step() {
        ModelIndex& m = ix_[static_cast<std::size_t>(rng_.below(static_cast<int>(ix_.size())))];
        // Phases of growth and of shrinking, so that leaves fill up and empty out.
        const bool shrinking = (step_ / 1200) % 3 == 2;
        // The thresholds below are running totals in percent: 22 for add, 5 for add_unique, 7 for
        // write, and so on. In a shrinking phase, such as steps 2400 to 3599, draws 0 to 34 become
        // 40 to 74: an add drawn as 10 becomes 50, a delete, which doubles the share of op_delete
        // to 26.
        int pick = rng_.below(100);
        if (shrinking && pick < 35) pick += 40;  // moves adds to deletes and reads
        if (pick < 22) op_add(m);
        else if (pick < 27) op_add_unique(m);
        else if (pick < 34) op_write(m);
        else if (pick < 40) op_update(m);
        else if (pick < 53) op_delete(m);
        else if (pick < 58) op_rewrite(m);
        else if (pick < 64) op_delete_current(m);
        else if (pick < 75) op_find(m);
        else if (pick < 78) op_first(m);
        else if (pick < 81) op_last(m);
        else if (pick < 91) op_next(m);
        else if (pick < 97) op_prev(m);
        else op_current(m);
    }

    // Must be built before the model moves, as the state in brackets is the one the operation
    // starts from. For reads `len` is the capacity of the buffer.
    std::string describe(const char* op, const ModelIndex& m, const MKey& k, int len) const {
        return std::string(op) + " ix" + std::to_string(m.index) + " key=" + hex(k.key) + " loc=" +
               std::to_string(k.loc) + " len=" + std::to_string(len) + " [" + pos_name(m.pos) + "]";
    }

    bool over_limits(const Bytes& key, const Bytes& data) const {
        return key_length(key) > NDX_MAX_KEY || static_cast<int>(data.size()) > data_limit(key_length(key));
    }

    // Puts a record into the model (or replaces it, with the new key bytes when
    // `new_key` is set) and stands the index's cursor on it.
    void store(ModelIndex& m, const MKey& k, const Bytes& data, bool new_key) {
        auto it = m.recs.find(k);
        if (it != m.recs.end() && !new_key) {
            it->second = data;
        } else {
            // The key inside a map cannot be changed, so taking over new key bytes means erasing
            // the record and putting it in again.
            if (it != m.recs.end()) m.recs.erase(it);
            it = m.recs.emplace(k, data).first;
        }
        // Has to come last: op_rewrite passes m.at itself as `k`, and this call assigns to m.at.
        land_on(m, it);
    }

    void op_add(ModelIndex& m) {
        MKey k = pick_target(m, 15);
        // The draw is made for each index whatever its type; types above 2 just ignore it. Their
        // keys have a fixed or small size and cannot be too long.
        if (rng_.below(200) == 0 && (m.type <= 2)) k.key = overlong_key(m.type);
        Bytes data = make_data(std::min(key_length(k.key), NDX_MAX_KEY));
        note(describe("add", m, k, static_cast<int>(data.size())));
        int r = ndx_add(f(), m.index, k.key.data(), k.loc, data.data(), static_cast<int>(data.size()));
        trace("add", m.index, r, k.key, data.data(), data.size());
        // The limits are checked first: a call over them is refused before it searches, so the
        // model leaves the position alone, while a record already there leaves the cursor on it.
        if (over_limits(k.key, data)) {
            expect_status(r, NDX_BAD_INDEX, "add over the limits");
        } else if (m.recs.count(k) != 0) {
            expect_status(r, NDX_NOT_FOUND, "add of a present record");
            land_at(m, k);
        } else {
            expect_status(r, NDX_OK, "add");
            store(m, k, data, false);
        }
    }

    void op_add_unique(ModelIndex& m) {
        MKey k = pick_target(m, 30);
        Bytes data = make_data(key_length(k.key));
        note(describe("add_unique", m, k, static_cast<int>(data.size())));
        int r = ndx_add_unique(f(), m.index, k.key.data(), k.loc, data.data(), static_cast<int>(data.size()));
        trace("add_unique", m.index, r, k.key, data.data(), data.size());
        // The engine looks for the key from locator 0 on, so a record with a negative locator is
        // not noticed. If (x, -2) is the one record of x, adding (x, 5) works; adding (x, -2)
        // again is refused later as the same record. A key found here wins over the limits,
        // whichever of them the input breaks.
        auto first = m.recs.lower_bound(MKey{k.key, 0});
        if (first != m.recs.end() && compare_keys(m.type, first->first.key, k.key) == 0) {
            expect_status(r, NDX_NOT_FOUND, "add_unique of a present key");
            land_on(m, first);  // where its search stopped
        } else if (over_limits(k.key, data)) {
            expect_status(r, NDX_BAD_INDEX, "add_unique over the limits");
            land_at(m, MKey{k.key, 0});
        } else if (m.recs.count(k) != 0) {
            expect_status(r, NDX_NOT_FOUND, "add_unique of a present record with a negative locator");
            land_at(m, k);
        } else {
            expect_status(r, NDX_OK, "add_unique");
            store(m, k, data, false);
        }
    }

    // Stores the record whether or not it was there, so NDX_NOT_FOUND is not a possible answer.
    // Over the limits an exclusive handle refuses before searching and keeps its position.
    void op_write(ModelIndex& m) {
        MKey k = pick_target(m, 50);
        Bytes data = make_data(key_length(k.key));
        note(describe("write", m, k, static_cast<int>(data.size())));
        int r = ndx_write(f(), m.index, k.key.data(), k.loc, data.data(), static_cast<int>(data.size()));
        trace("write", m.index, r, k.key, data.data(), data.size());
        if (over_limits(k.key, data)) {
            expect_status(r, NDX_BAD_INDEX, "write over the limits");
            if (shared()) land_at(m, k);  // its search moved the position
        } else {
            expect_status(r, NDX_OK, "write");
            // An exclusive handle puts the caller's key in; a shared one rewrites
            // the record found, keeping its key bytes.
            store(m, k, data, !shared());
        }
    }

    void op_update(ModelIndex& m) {
        MKey k = pick_target(m, 75);
        Bytes data = make_data(key_length(k.key));
        note(describe("update", m, k, static_cast<int>(data.size())));
        int r = ndx_update(f(), m.index, k.key.data(), k.loc, data.data(), static_cast<int>(data.size()));
        trace("update", m.index, r, k.key, data.data(), data.size());
        // The order of the tests below follows the handle: exclusive checks the limits before it
        // searches, shared searches first. Data that is too long for a missing record therefore
        // gives NDX_BAD_INDEX on the one and NDX_NOT_FOUND on the other.
        const bool present = m.recs.count(k) != 0;
        if (!shared() && over_limits(k.key, data)) {
            expect_status(r, NDX_BAD_INDEX, "update over the limits");
        } else if (!present) {
            expect_status(r, NDX_NOT_FOUND, "update of a missing record");
            land_at(m, k);
        } else if (over_limits(k.key, data)) {
            expect_status(r, NDX_BAD_INDEX, "update over the limits");
            land_at(m, k);
        } else {
            expect_status(r, NDX_OK, "update");
            store(m, k, data, !shared());
        }
    }

    void op_rewrite(ModelIndex& m) {
        // The rewrite uses the current record's key, so the data is sized by that key. Without a
        // current record the length does not decide the result, and 4 merely stands in for a key
        // length.
        Bytes data = make_data(m.pos == Pos::on ? key_length(m.at.key) : 4);
        note(describe("rewrite", m, m.at, static_cast<int>(data.size())));
        if (shared()) {
            int l = ndx_lock_current(f(), m.index);
            trace("lock_current", m.index, l);
            expect_status(l, m.pos == Pos::on ? NDX_OK : NDX_NO_CURRENT, "lock before rewrite");
        }
        int r = ndx_rewrite(f(), m.index, data.data(), static_cast<int>(data.size()));
        trace("rewrite", m.index, r, nullptr, 0, data.data(), data.size());
        if (m.pos != Pos::on) {
            // A shared handle without the lock gets -107 where the cursor still
            // names the index: in a gap, and before or behind an empty index
            // whose tree holds nothing else (a step off the tree's end moves
            // the cursor's index number by one only).
            if (shared() && m.pos == Pos::gap)
                expect_status(r, NDX_NOT_LOCKED_BY_ME, "rewrite in a gap");
            else if (!(shared() && m.recs.empty() && m.pos != Pos::none && r == NDX_NOT_LOCKED_BY_ME))
                expect_status(r, NDX_NOT_FOUND, "rewrite without a current record");
        } else if (over_limits(m.at.key, data)) {
            expect_status(r, NDX_BAD_INDEX, "rewrite over the limits");
        } else {
            expect_status(r, NDX_OK, "rewrite");
            store(m, m.at, data, false);
        }
        // In the other half of the cases the lock stays held, so later calls on this index also
        // run with a lock in place.
        if (shared() && m.pos == Pos::on && rng_.chance(50)) {
            int u = ndx_unlock_current(f(), m.index);
            trace("unlock_current", m.index, u);
            expect_status(u, NDX_OK, "unlock after rewrite");
        }
    }

    void op_delete(ModelIndex& m) {
        MKey k = pick_target(m, 70);
        note(describe("delete", m, k, 0));
        int r = ndx_delete(f(), m.index, k.key.data(), k.loc);
        trace("delete", m.index, r, k.key);
        auto it = m.recs.find(k);
        if (it == m.recs.end()) {
            expect_status(r, NDX_NOT_FOUND, "delete of a missing record");
            land_at(m, k);
        } else {
            expect_status(r, NDX_OK, "delete");
            // Copied before the erase, which ends the iterator. From here on `at` marks the gap
            // from which op_next and op_prev find the neighbours.
            m.at = it->first;
            m.pos = Pos::gap;
            m.recs.erase(it);
        }
    }

    // Unlike op_delete it needs a current record; on a shared handle that record must be locked
    // first, and the lock is refused in any other position. `at` stays as it is and becomes the
    // mark of the gap.
    void op_delete_current(ModelIndex& m) {
        note(describe("delete_current", m, m.at, 0));
        if (shared()) {
            int l = ndx_lock_current(f(), m.index);
            trace("lock_current", m.index, l);
            expect_status(l, m.pos == Pos::on ? NDX_OK : NDX_NO_CURRENT, "lock before delete_current");
        }
        int r = ndx_delete_current(f(), m.index);
        trace("delete_current", m.index, r);
        if (m.pos != Pos::on) {
            expect_status(r, shared() ? NDX_NOT_LOCKED_BY_ME : NDX_NOT_FOUND, "delete_current without a current record");
        } else {
            expect_status(r, NDX_OK, "delete_current");
            m.recs.erase(m.at);
            m.pos = Pos::gap;
        }
    }

    void op_find(ModelIndex& m) {
        MKey k = pick_target(m, 50);
        Read rd = make_read();
        note(describe("find", m, k, rd.capacity));
        int r = ndx_find(f(), m.index, k.key.data(), k.loc, rd.ptr(), rd.capacity);
        trace("find", m.index, r, k.key, rd.ptr(), rd.buf.size());
        auto it = m.recs.lower_bound(k);
        if (it == m.recs.end()) {
            expect_status(r, NDX_NOT_FOUND, "find behind the last record");
            verify_empty_current("find");
            m.pos = Pos::behind;
            return;
        }
        // The status tells how close the record found is. With records (5,1), (5,4) and (9,0), a
        // search for (5,4) gives 0, one for (5,2) reaches (5,4) and gives 1, and one for (6,0)
        // reaches (9,0) and gives 2.
        int want = 2;
        if (compare_keys(m.type, it->first.key, k.key) == 0) want = it->first.loc == k.loc ? 0 : 1;
        expect_status(r, want, "find");
        verify_delivery(it, rd, "find");
        land_on(m, it);
    }

    void op_first(ModelIndex& m) {
        Read rd = make_read();
        note(describe("first", m, m.at, rd.capacity));
        int r = ndx_first(f(), m.index, rd.ptr(), rd.capacity);
        trace("first", m.index, r, nullptr, 0, rd.ptr(), rd.buf.size());
        if (m.recs.empty()) {
            expect_status(r, NDX_NOT_FOUND, "first of an empty index");
            // An empty index still moves the position: first leaves it behind the index and last
            // leaves it before, so a following next or prev starts from different ends.
            m.pos = Pos::behind;
            return;
        }
        expect_status(r, NDX_OK, "first");
        verify_delivery(m.recs.begin(), rd, "first");
        land_on(m, m.recs.begin());
    }

    void op_last(ModelIndex& m) {
        Read rd = make_read();
        note(describe("last", m, m.at, rd.capacity));
        int r = ndx_last(f(), m.index, rd.ptr(), rd.capacity);
        trace("last", m.index, r, nullptr, 0, rd.ptr(), rd.buf.size());
        if (m.recs.empty()) {
            expect_status(r, NDX_NOT_FOUND, "last of an empty index");
            m.pos = Pos::before;
            return;
        }
        expect_status(r, NDX_OK, "last");
        auto it = std::prev(m.recs.end());
        verify_delivery(it, rd, "last");
        land_on(m, it);
    }

    void op_next(ModelIndex& m) {
        Read rd = make_read();
        note(describe("next", m, m.at, rd.capacity));
        int r = ndx_next(f(), m.index, rd.ptr(), rd.capacity);
        trace("next", m.index, r, nullptr, 0, rd.ptr(), rd.buf.size());
        Records::iterator it;
        switch (m.pos) {
            case Pos::none: case Pos::before: it = m.recs.begin(); break;
            // Looks for the first record above `at`, which is right whether or not `at` is still
            // there: on a record it gives the following one, in a gap the one after the gap.
            case Pos::on: case Pos::gap: it = m.recs.upper_bound(m.at); break;
            case Pos::behind: it = m.recs.end(); break;
        }
        if (it == m.recs.end()) {
            expect_status(r, NDX_NOT_FOUND, std::string("next from ") + pos_name(m.pos));
            verify_empty_current("next");
            m.pos = Pos::behind;
            return;
        }
        expect_status(r, NDX_OK, std::string("next from ") + pos_name(m.pos));
        verify_delivery(it, rd, "next");
        land_on(m, it);
    }

    void op_prev(ModelIndex& m) {
        Read rd = make_read();
        note(describe("prev", m, m.at, rd.capacity));
        int r = ndx_prev(f(), m.index, rd.ptr(), rd.capacity);
        trace("prev", m.index, r, nullptr, 0, rd.ptr(), rd.buf.size());
        Records::iterator it = m.recs.end();  // end: nothing before
        switch (m.pos) {
            case Pos::none: case Pos::before: break;
            case Pos::on: case Pos::gap: {
                // On a record this finds the record itself, in a gap the first one after it; one
                // step back is the previous record in both cases. With locators 1 and 3 left after
                // deleting 2, it finds 3 and steps back to 1. If it is the first record, nothing
                // lies before.
                auto lb = m.recs.lower_bound(m.at);
                if (lb != m.recs.begin()) it = std::prev(lb);
                break;
            }
            case Pos::behind:
                if (!m.recs.empty()) it = std::prev(m.recs.end());
                break;
        }
        if (it == m.recs.end()) {
            expect_status(r, NDX_NOT_FOUND, std::string("prev from ") + pos_name(m.pos));
            verify_empty_current("prev");
            // A cursor that was never positioned stays so when prev fails; op_rewrite keeps this
            // state apart from standing before the first record.
            if (m.pos != Pos::none) m.pos = Pos::before;
            return;
        }
        expect_status(r, NDX_OK, std::string("prev from ") + pos_name(m.pos));
        verify_delivery(it, rd, "prev");
        land_on(m, it);
    }

    // Reads without moving: the model's position is the same afterwards. In a gap there is no
    // current record, so the deleted one must not come back.
    void op_current(ModelIndex& m) {
        Read rd = make_read();
        note(describe("current", m, m.at, rd.capacity));
        int r = ndx_current(f(), m.index, rd.ptr(), rd.capacity);
        trace("current", m.index, r, nullptr, 0, rd.ptr(), rd.buf.size());
        if (m.pos != Pos::on) {
            expect_status(r, NDX_NOT_FOUND, std::string("current ") + pos_name(m.pos));
            verify_empty_current("current");
            return;
        }
        expect_status(r, NDX_OK, "current");
        verify_delivery(m.recs.find(m.at), rd, "current");
    }

    // ---- whole-file checks ----

    // Walks every index both ways and compares it with the model; the cursor
    // then stands before the first record.
    void walk_all() {
        for (auto& m : ix_) {
            Read rd;
            rd.capacity = kBigCapacity;
            rd.buf.assign(static_cast<std::size_t>(kBigCapacity) + 16, kCanary);
            int r = ndx_first(f(), m.index, rd.ptr(), rd.capacity);
            trace("walk_first", m.index, r, nullptr, 0, rd.ptr(), rd.buf.size());
            int n = 0;
            for (auto it = m.recs.begin(); it != m.recs.end(); ++it, ++n) {
                const std::string where = "walk forward of ix" + std::to_string(m.index) + ", record " +
                                          std::to_string(n) + " (" + hex(it->first.key) + " loc " +
                                          std::to_string(it->first.loc) + ")";
                // Checks the call made before this round. If the engine has fewer records than the
                // model it fails here; if it has more, the check after the loop fails, where the
                // end was due.
                expect_status(r, NDX_OK, where);
                verify_delivery(it, rd, where);
                // The next record may be shorter; without fresh filler, bytes of this one would
                // look like a write past its data.
                std::fill(rd.buf.begin(), rd.buf.end(), kCanary);
                r = ndx_next(f(), m.index, rd.ptr(), rd.capacity);
                trace("walk_next", m.index, r, nullptr, 0, rd.ptr(), rd.buf.size());
            }
            expect_status(r, NDX_NOT_FOUND, "end of the walk forward of ix" + std::to_string(m.index));
            // The way back passes no buffer and compares locators alone, since keys and data were
            // compared on the way forward.
            r = ndx_last(f(), m.index, nullptr, 0);
            trace("walk_last", m.index, r);
            for (auto it = m.recs.rbegin(); it != m.recs.rend(); ++it) {
                expect_status(r, NDX_OK, "walk back of ix" + std::to_string(m.index));
                REQUIRE(f()->op_locator == it->first.loc, "walk back: locator");
                r = ndx_prev(f(), m.index, nullptr, 0);
                trace("walk_prev", m.index, r);
            }
            expect_status(r, NDX_NOT_FOUND, "end of the walk back of ix" + std::to_string(m.index));
            // Holds for an empty index too: there ndx_last itself fails and leaves the position
            // before the first record, otherwise the last ndx_prev steps off the front.
            m.pos = Pos::before;
        }
    }

    void reopen() {
        note("close and open");
        int r = ndx_close(f());
        trace("close", 0, r);
        REQUIRE(r == 0, "close: " + std::to_string(r));
        open_again();
    }

    void open_again() {
        int r = ndx_open(f(), path_.c_str(), c_.mode, 2, kDefs);
        trace("open", 0, r);
        REQUIRE(r == 0, "open: " + std::to_string(r));
        set_write_mode();
        // Positions belong to the handle and are lost with it, while the records must be found
        // again in the file. The next op_next therefore has to give the first record.
        for (auto& m : ix_) m.pos = Pos::none;
    }

    // Close, check the file, open again; now and then drop the tree of index 6
    // and give it a fresh one (its nodes go to the free list and come back).
    void checkpoint() {
        note("checkpoint");
        // Comes before the close, to compare what the open handle delivers; the checker then reads
        // the closed file on its own.
        walk_all();
        int r = ndx_close(f());
        trace("close", 0, r);
        REQUIRE(r == 0, "close: " + std::to_string(r));
        std::string problems = check_problems(path_);
        REQUIRE(problems.empty(), "checker:\n" + problems);
        open_again();
        if (rng_.chance(50)) {
            ModelIndex& m = ix_[5];  // index 6, tree 6 of its own
            note("drop tree 6 and assign it again");
            r = ndx_drop_tree(f(), 6);
            trace("drop_tree", 6, r);
            REQUIRE(r == 0, "drop tree: " + std::to_string(r));
            r = ndx_first(f(), 6, nullptr, 0);
            trace("first", 6, r);
            expect_status(r, NDX_NOT_FOUND, "index 6 after its tree was dropped");
            // Gives index 6 a tree to grow in again, as later steps go on adding to it. The model
            // is emptied to match, and its position starts over as never set.
            r = ndx_assign_tree(f(), 6, 6);
            trace("assign_tree", 6, r);
            REQUIRE(r == 0, "assign tree: " + std::to_string(r));
            m.recs.clear();
            m.pos = Pos::none;
        }
    }
};

// An unset or empty variable gives the fallback. Text without leading digits reads as 0; for the
// number of steps that means a run with just the set-up, one checkpoint and the close.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == 0) return fallback;
    return std::strtoull(v, nullptr, 10);
}

class ModelTest : public ::testing::TestWithParam<Case> {};

TEST_P(ModelTest, AgreesWithTheModel) {
    const Case& c = GetParam();
    const std::uint64_t seed = env_number("NDX_MODEL_SEED", c.seed);
    const int steps = static_cast<int>(env_number("NDX_MODEL_STEPS", static_cast<std::uint64_t>(c.steps)));
    // Built outside the try block so that the handler can still ask it for the step and the last
    // operations; its destructor closes the file after the message is made.
    Runner runner(c, seed, steps);
    try {
        runner.run();
    } catch (const Mismatch& e) {
        FAIL() << c.name << " seed " << seed << " (NDX_MODEL_SEED=" << seed << " NDX_MODEL_STEPS=" << steps
               << "), step " << runner.step() << ": " << e.what() << "\nlast operations:\n"
               << runner.recent();
    }
}

// GoogleTest accepts letters, digits and underscores in these names and needs them to be unique,
// which binds the names in kCases.
INSTANTIATE_TEST_SUITE_P(Cases, ModelTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
