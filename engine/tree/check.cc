// check.cc - the consistency checker (the invariants it tests are listed in
// check.h).
//
// Contents:
//   reading the file ............. check_file
//   the header block ............. Checker::check_header
//   one node and its entries ..... Checker::read_entries, parse_entry
//   entry order .................. Checker::compare
//   trees from their roots ....... Checker::walk_tree, descend, visit_child
//   level chains and records ..... Checker::walk_level, record
//   free list and node space ..... Checker::check_free_list, check_space
//
// Every walk is bounded: the descent marks each node it enters and goes down
// one level per step (at most 20), a chain stops at the first node it has met
// before, the free list likewise, and an entry list never leaves its 1024-byte
// node. Node numbers are tested against nodes_on_disk and the file's length
// before any byte of the node is read.
#include "tree/check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "key/keys.h"
#include "node/format.h"
#include "io/platform.h"

namespace ndx {
namespace {

using Byte = unsigned char;

// Only check_file applies this bound; check_image takes an image of whatever size it is given. The
// node count follows from the layout: 256 MiB are 262144 blocks of 1024 bytes, and the first of
// them is the header.
constexpr std::size_t kMaxFileBytes = std::size_t{256} << 20;  // 262143 nodes
constexpr std::size_t kReadChunk = std::size_t{1} << 16;
// Caps the problems and the notes separately, so a badly damaged file cannot fill memory with
// messages.
constexpr std::size_t kMaxProblems = 10000;
constexpr int kTrees = 21;
// Kept apart from -1, 0 and 1 on purpose: the callers test for exactly the results they object to,
// so an order that cannot be told passes without a report.
constexpr int kUnknown = 2;  // compare(): order not known (compound key, no segment list)

// Appends a problem, set in place: GCC 12, inlining across files, takes the
// copy of a temporary problem's short text for a read past its buffer.
void add_problem(std::vector<CheckProblem>& list, std::int32_t node, std::string what) {
    CheckProblem& p = list.emplace_back();
    p.node = node;
    p.what = std::move(what);
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    // A longer message is cut to 319 characters and still terminated, because vsnprintf is given
    // the size of the buffer.
    char buf[320];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

bool all_zero(const Byte* p, std::size_t n) {
    return std::all_of(p, p + n, [](Byte b) { return b == 0; });
}

// The six header words of a node, converted to the machine's order.
struct Head {
    // A leaf is expected to hold 0 here and a free node -1. In a branch node it is the child that
    // lies before the first entry.
    std::int32_t first_child;
    std::int32_t next;
    std::int32_t prev;
    // 0 for a leaf, one more for each level above it; check_free_list expects -1 in a free node.
    int level;
    int count;
    int free_bytes;
};

// One entry as found in a node; p points into the file image.
struct Entry {
    // It refers to the image and not to the vector the entry was parsed into, so copies of an
    // Entry (in upper_, Run or walk_level) stay good after that vector is gone, for as long as the
    // image is.
    const Byte* p = nullptr;  // the length byte
    std::int32_t node = -1;
    int slot = 0;
    int index = 0;
    int key_len = 0;
    int data_len = 0;         // leaf entries
    std::int32_t locator = 0;
    // The low seven bits number the fragment within its record, from 0; bit 7 marks the last one.
    // A record in three fragments carries 0x00, 0x01 and 0x82.
    unsigned fragment = 0;
    bool has_child = false;   // branch entries long enough to hold one
    std::int32_t child = -1;
    // When false the entry is left out of every comparison, but has_child may still be true, and
    // its child is then walked all the same.
    bool usable = false;      // index, key and length sound: the entry may be compared

    const Byte* key() const { return p + entryoff::key; }
};

// A node starts as none and is given one role at most: the tree walks run before the free list,
// and whatever is still none at the end belongs to nothing.
enum class Role : std::uint8_t { none, tree, free };

// The record kept for each node of the file. tree and level mean something only with Role::tree;
// on_chain is set by walk_level, apart from the role, so that a node known to its parent but
// missing from its chain can be told.
struct Slot {
    Role role = Role::none;
    std::int8_t tree = -1;
    std::int8_t level = -1;
    bool on_chain = false;
};

// The state of the record walk along one leaf chain: the entry seen last.
struct Run {
    // False before the first record and after an unusable entry, when there is nothing that the
    // next entry could be said to continue.
    bool open = false;
    Entry last;
};

// Runs the whole check over an image it does not own; the image must outlive it. Problems are
// collected and the walk goes on wherever the damage leaves something that can still be read
// within bounds.
class Checker {
public:
    Checker(const Byte* data, std::size_t size, const NdxSegment* const* segments)
        : data_(data), size_(size) {
        // A non-null segments must point to at least 22 elements, for all of them are copied; a
        // null element means that the segment list of that index is not known.
        if (segments != nullptr)
            for (int i = 0; i < 22; ++i) file_.segments[i] = segments[i];
        // -1 stands for "no node reached on this level yet"; 0 would not do, being a valid node
        // number.
        for (auto& row : leftmost_) std::fill(std::begin(row), std::end(row), -1);
    }

    // The order matters. The header gives the byte order and the limits that every later access
    // relies on, the trees claim their nodes before the free list is compared with them, and
    // check_space can call a node lost only after both. The report is moved out at the end, so an
    // object runs once.
    CheckReport run() {
        if (check_header()) {
            // One element for each node below limit_. A node number for which bad_ref returned
            // nothing is below both counts that limit_ is the smaller of, so it is also a valid
            // subscript here and in upper_.
            slots_.assign(static_cast<std::size_t>(limit_), Slot{});
            upper_.assign(static_cast<std::size_t>(limit_), Entry{});
            for (int t = 0; t < kTrees; ++t) walk_tree(t);
            check_free_list();
            check_space();
        }
        return std::move(report_);
    }

private:
    const Byte* data_;
    std::size_t size_;
    unsigned char mark_[4] = {1, 0, 0, 0};
    // Not an open file: only key_types and segments are filled in, and the rest stays zero.
    NdxFile file_{};  // key types and segment lists for the key functions
    CheckReport report_;

    std::int32_t nodes_on_disk_ = 0;
    std::int32_t nodes_used_ = 0;
    std::int32_t nodes_in_file_ = 0;
    std::int32_t limit_ = 0;  // nodes that exist both by the header and in the file
    std::int32_t free_list_ = -1;
    std::int32_t roots_[kTrees] = {};
    std::int32_t heights_[kTrees] = {};

    std::vector<Slot> slots_;
    // Per node in a tree: the upper bound its parent gives it (p null: none).
    std::vector<Entry> upper_;
    // The walk along an integer index's keys: its first key, the last one met,
    // and the distance covered, step by ascending step.
    struct KeySpan {
        bool begun = false;
        bool reported = false;
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        // 64 bits wide so that the sum cannot wrap: steps go on being added after the limit is
        // passed, and each may be nearly 2^31.
        std::uint64_t covered = 0;
    };
    KeySpan spans_[NDX_MAX_INDEX + 1];
    // Filled by descend and compared with the chains by walk_level, which reports those nodes that
    // no chain led to.
    std::vector<std::int32_t> reached_[kTrees][kMaxLevels];  // from the level above
    std::int32_t leftmost_[kTrees][kMaxLevels];

    // ---- Reporting and raw access -------------------------------------------

    void note(std::int32_t node, std::string what) {
        if (report_.notes.size() < kMaxProblems) add_problem(report_.notes, node, std::move(what));
    }

    // Lists up to 10000 problems. The next one is replaced by a closing line, which makes the size
    // 10001, and after that neither branch applies and the rest are dropped.
    void problem(std::int32_t node, std::string what) {
        auto& list = report_.problems;
        if (list.size() < kMaxProblems)
            add_problem(list, node, std::move(what));
        else if (list.size() == kMaxProblems)
            add_problem(list, -1, "more problems, not listed");
    }

    // Depends on mark_, so check_header copies the mark out of the file before its first call.
    std::int32_t word(int offset) const { return load_file32(data_ + offset, mark_); }

    // Node 0 begins at byte 1024, behind the header block, and node 3 at 4096. The product is
    // formed in size_t, since a large node number times 1024 does not fit 32 bits. The caller must
    // have had an empty answer from bad_ref for n.
    const Byte* block(std::int32_t n) const {
        return data_ + static_cast<std::size_t>(kBlockSize) * (static_cast<std::size_t>(n) + 1);
    }

    // Empty when node n may be read, else why not ("<n> lies ...").
    std::string bad_ref(std::int32_t n) const {
        if (nodes_on_disk_ <= 0)  // counted down only once it is known to be positive
            return format("%d lies outside the file's nodes (nodes_on_disk %d)", n, nodes_on_disk_);
        if (n < 0 || n >= nodes_on_disk_)
            return format("%d lies outside 0..%d", n, nodes_on_disk_ - 1);
        // The header may promise more nodes than the file holds. With nodes_on_disk 10 in a file
        // cut to 6 nodes, node 7 passes the test above and is caught here.
        if (n >= nodes_in_file_) return format("%d lies beyond the end of the file", n);
        return {};
    }

    // Reads without any test of its own: n must have passed bad_ref.
    Head head(std::int32_t n) const {
        const Byte* p = block(n);
        return {load_file32(p + nodeoff::first_child, mark_), load_file32(p + nodeoff::next_node, mark_),
                load_file32(p + nodeoff::prev_node, mark_), load_file16(p + nodeoff::level, mark_),
                load_file16(p + nodeoff::entry_count, mark_), load_file16(p + nodeoff::free_bytes, mark_)};
    }

    // Tree 0 counts as present whatever its root is, so that a bad root gets reported by
    // walk_tree. For the others a zero in either field means no tree; a pair that disagrees is
    // reported by check_header.
    bool has_root(int t) const { return t == 0 || (roots_[t] != 0 && heights_[t] != 0); }

    // ---- Header block ----------------------------------------------------------

    // false when the nodes cannot be walked at all.
    bool check_header() {
        if (size_ < static_cast<std::size_t>(kBlockSize)) {
            problem(-1, format("the file is %zu bytes long, shorter than its 1024-byte header block",
                               size_));
            return false;
        }
        // Copied before it is judged, because every word read below is converted by it. A mark
        // that fits neither order is reported, and the signature words then decide whether going
        // on makes sense.
        std::memcpy(mark_, data_ + hdr::byte_order, 4);
        static const Byte little[4] = {1, 0, 0, 0};
        static const Byte big[4] = {0, 0, 0, 1};
        if (std::memcmp(mark_, little, 4) != 0 && std::memcmp(mark_, big, 4) != 0)
            problem(-1, format("the byte-order mark %02x %02x %02x %02x is the value 1 in neither "
                               "byte order",
                               mark_[0], mark_[1], mark_[2], mark_[3]));
        int wrong = 0;
        for (int i = 0; i < 8; ++i) {
            const std::int32_t v = word(hdr::signature_offsets[i]);
            if (v == hdr::signature_letters[i]) continue;
            ++wrong;
            problem(-1, format("signature word at offset %d holds %d, not %d ('%c')",
                               hdr::signature_offsets[i], v, hdr::signature_letters[i],
                               hdr::signature_letters[i]));
        }
        // One to seven wrong letters are taken as damage to an index file, and the check goes on;
        // with none right, the remaining fields would only yield meaningless problems.
        if (wrong == 8) {
            problem(-1, "not an index file: no signature word holds its letter");
            return false;
        }
        if (word(hdr::change_count) == 0) problem(-1, "the change counter is 0");

        nodes_on_disk_ = word(hdr::nodes_on_disk);
        nodes_used_ = word(hdr::nodes_used);
        free_list_ = word(hdr::free_list);
        // Widened before the addition, as nodes_on_disk comes from the file and may be the largest
        // 32-bit value. Ten nodes make 1024 * 11 = 11264 bytes.
        const long long wanted = 1024LL * (static_cast<long long>(nodes_on_disk_) + 1);
        if (nodes_on_disk_ < 0)
            problem(-1, format("nodes_on_disk is %d, negative", nodes_on_disk_));
        else if (static_cast<long long>(size_) != wanted)
            problem(-1, format("the file is %zu bytes long, but nodes_on_disk %d makes it %lld",
                               size_, nodes_on_disk_, wanted));
        if (nodes_used_ < 0 || nodes_used_ > nodes_on_disk_)
            problem(-1, format("nodes_used %d lies outside 0..nodes_on_disk (%d)", nodes_used_,
                               nodes_on_disk_));
        // Only whole blocks count: a file of 5000 bytes has 3976 behind its header, which makes 3
        // nodes, and the rest is never read as a node.
        nodes_in_file_ = static_cast<std::int32_t>((size_ - kBlockSize) / kBlockSize);
        // A negative nodes_on_disk becomes 0 here, so the vectors sized by limit_ are then empty
        // and bad_ref turns every node away.
        limit_ = std::min(std::max(nodes_on_disk_, 0), nodes_in_file_);

        roots_[0] = word(hdr::root_node);
        heights_[0] = word(hdr::height);
        if (heights_[0] < 1 || heights_[0] > kMaxLevels)
            problem(-1, format("tree 0 has height %d, outside 1..20", heights_[0]));
        for (int t = 1; t < kTrees; ++t) {
            // Trees 1 to 20 keep their heights as single bytes and their roots as words, both
            // counted from tree 1; tree 0 has fields of its own, read above.
            heights_[t] = data_[hdr::tree_heights + t - 1];
            roots_[t] = word(hdr::tree_roots + 4 * (t - 1));
            if (heights_[t] > kMaxLevels)
                problem(-1, format("tree %d has height %d, above 20", t, heights_[t]));
            if ((roots_[t] == 0) != (heights_[t] == 0))
                problem(-1, format("tree %d has root %d and height %d: a root of 0 and a height "
                                   "of 0 go together",
                                   t, roots_[t], heights_[t]));
        }
        for (int i = 1; i <= NDX_MAX_INDEX; ++i) {
            const int t = data_[hdr::index_tree + i - 1];
            // This test must stay first: t is a byte from the file, up to 255, and has_root uses
            // it as a subscript of arrays with 21 elements.
            if (t >= kTrees)
                problem(-1, format("index %d names tree %d, beyond 20", i, t));
            else if (!has_root(t))
                problem(-1, format("index %d names tree %d, which has no root", i, t));
            // The key types are found by the index number itself, whereas the tree numbers above
            // start with index 1 at position 0.
            const unsigned type = data_[hdr::key_types + i];
            if (type > NDX_KEY_COUNTED_20)
                problem(-1, format("index %d has key type %u, above 20", i, type));
            else if (i == NDX_MAX_INDEX && type != NDX_KEY_COUNTED)
                problem(-1, format("index 20 (the record locks) has key type %u, not 2", type));
        }
        const std::int32_t area = word(hdr::user_area_len);
        if (area < 0 || area > NDX_USER_AREA_MAX)
            problem(-1, format("the user-area length is %d, outside 0..100", area));
        check_mark(kUpdateMarkOffset, "update-in-progress mark", "an update did not finish", false);
        check_mark(kReopenMarkOffset, "reopen mark",
                   "a commit by reopening did not finish; the next opener clears it", true);

        // Must be done before any node is parsed, since parse_entry and the comparisons take their
        // key types from file_. Types reported as wrong above are copied too.
        std::memcpy(file_.key_types, data_ + hdr::key_types, sizeof file_.key_types);
        return true;
    }

    // A set mark is a problem, or a note when the engine recovers from it.
    void check_mark(int offset, const char* name, const char* meaning, bool set_is_note) {
        // Read as little-endian in every file, whatever mark_ says, unlike the words of the
        // header.
        const unsigned v = load_le16(data_ + offset);
        if (v == kMarkValue && set_is_note)
            note(-1, format("the %s (offset %d) is set: %s", name, offset, meaning));
        else if (v == kMarkValue)
            problem(-1, format("the %s (offset %d) is set: %s", name, offset, meaning));
        else if (v != 0)
            problem(-1, format("the %s (offset %d) holds %u, neither 0 nor %u", name, offset, v,
                               unsigned{kMarkValue}));
    }

    // ---- One node ----------------------------------------------------------------

    // The entries of node n up to its end marker. With report, also tests the
    // node on its own: entry_count, free_bytes, the bytes behind the entries,
    // every entry, their order, and a leaf's first_child.
    std::vector<Entry> read_entries(std::int32_t n, const Head& h, bool report) {
        const Byte* p = block(n);
        const bool leaf = h.level == 0;
        std::vector<Entry> out;
        int pos = nodeoff::entries;
        bool clean = true;
        while (pos < kNodeSize && p[pos] != 0) {
            // The length byte does not count itself: an entry with length 11 takes 12 bytes, and
            // the next one begins 12 further on.
            const int size = p[pos] + 1;
            const int slot = static_cast<int>(out.size());
            // Tested before the entry is parsed, so that parse_entry, which trusts the length,
            // stays inside the node.
            if (pos + size > kNodeSize) {
                if (report)
                    problem(n, format("entry %d at offset %d (length %d) runs past the end of the "
                                      "node",
                                      slot, pos, size - 1));
                // pos is now not the end of the entries, so the tests of free_bytes and of the
                // bytes behind them would mean nothing and are skipped.
                clean = false;
                break;
            }
            out.push_back(parse_entry(n, p + pos, slot, leaf, report));
            pos += size;
        }
        // walk_level reads the nodes a second time this way, without repeating the problems that
        // descend has already had reported.
        if (!report) return out;

        const int found = static_cast<int>(out.size());
        if (h.count < 0 || h.count > kMaxEntries)
            problem(n, format("entry_count %d lies outside 0..143", h.count));
        // Looks at what was really found, not at the header's claim. The limit of 143 is tested on
        // the found number only when the two agree, since otherwise the mismatch is already
        // reported.
        if (h.count != found)
            problem(n, format("entry_count is %d, but the node holds %d entries", h.count, found));
        else if (found > kMaxEntries)
            problem(n, format("the node holds %d entries, more than 143", found));
        if (clean) {
            const int left = kEntryArea - (pos - nodeoff::entries);
            if (h.free_bytes != left)
                problem(n, format("free_bytes is %d, but the entries leave %d", h.free_bytes, left));
            // One problem for each node is enough: the loop stops at the first byte that is not
            // zero.
            for (int i = pos; i < kNodeSize; ++i) {
                if (p[i] == 0) continue;
                problem(n, format("non-zero byte 0x%02x at offset %d, behind the last entry", p[i], i));
                break;
            }
        }
        if (leaf && h.first_child != 0)
            problem(n, format("a leaf, but its first_child is %d, not 0", h.first_child));
        check_order(n, out);
        return out;
    }

    Entry parse_entry(std::int32_t n, const Byte* q, int slot, bool leaf, bool report) {
        Entry e;
        e.p = q;
        e.node = n;
        e.slot = slot;
        const int length = q[entryoff::length];
        // Gives back the entry as far as it was filled in, with usable still false. The problem is
        // reported only on a reporting pass, but the outcome is the same on both.
        auto fail = [&](const std::string& what) {
            if (report) problem(n, format("entry %d: ", slot) + what);
            return e;
        };
        if (length < kLeafOverhead) return fail(format("length %d is too short for an entry", length));
        e.index = q[entryoff::index];
        e.fragment = q[entryoff::fragment];
        e.locator = load_file32(q + entryoff::locator, mark_);
        // Taken before the index and the key are tested, so that an entry with a broken key still
        // leads to its child and the subtree below is not reported as lost.
        if (!leaf && length >= kBranchOverhead) {
            e.has_child = true;
            // Counted from the length byte at q[0], the last byte of the entry is q[length]; with
            // length 15 the child occupies bytes 12 to 15.
            e.child = load_file32(q + length - 3, mark_);  // the entry's last four bytes
        }
        // Has to come before the next lines, which use the index as a subscript of key_types.
        if (e.index < 1 || e.index > NDX_MAX_INDEX)
            return fail(format("index number %d lies outside 1..20", e.index));
        const unsigned type = file_.key_types[e.index];
        if (leaf) {
            // What the fixed fields leave for key and data together. The key's own type tells
            // where it ends and the rest is data: with room 12 and a 4-byte key, data_len is 8.
            const int room = length - kLeafOverhead;
            const int k = key_length(type, e.key(), static_cast<std::size_t>(room));
            if (k < 0) return fail(format("the key (index %d) does not end inside the entry", e.index));
            e.key_len = k;
            e.data_len = room - k;
            e.usable = true;
            if (report) check_leaf_data(n, e);
        } else {
            if (length < kBranchOverhead)
                return fail(format("length %d is too short for a branch entry", length));
            const int room = length - kBranchOverhead;
            const int k = key_length(type, e.key(), static_cast<std::size_t>(room));
            if (k < 0)
                return fail(format("the key (index %d) does not end before the child number",
                                   e.index));
            // A branch entry has no data, so its key must fill the room exactly; anything left
            // over would lie unexplained between key and child.
            if (k != room)
                return fail(format("length %d, but a branch entry with a %d-byte key has length %d",
                                   length, k, k + kBranchOverhead));
            e.key_len = k;
            e.usable = true;
        }
        // Lock entries (index 20) carry the locked key behind two bytes of their
        // own, one byte more than any other key.
        const int max_key = e.index == 20 ? NDX_MAX_KEY + 1 : NDX_MAX_KEY;
        if (report && e.key_len > max_key)
            problem(n, format("entry %d: a key of %d bytes, longer than %d", slot, e.key_len, max_key));
        return e;
    }

    // Fragment lengths and lock entries.
    void check_leaf_data(std::int32_t n, const Entry& e) {
        // Key and data share one allowance, so a longer key leaves less for data. Every fragment
        // but the last has to be filled to that limit; the last may be shorter.
        const int room = kFragmentRoom - e.key_len;
        const unsigned number = e.fragment & 0x7Fu;
        if (e.data_len > room)
            problem(n, format("entry %d: fragment %u carries %d bytes of data, more than %d", e.slot,
                              number, e.data_len, room));
        else if ((e.fragment & kLastFragment) == 0 && e.data_len != room)
            problem(n, format("entry %d: fragment %u is not the last but carries %d bytes of data, "
                              "not %d",
                              e.slot, number, e.data_len, room));
        if (e.index != NDX_MAX_INDEX) return;
        // The two bytes are the owner read below, so with another length the function returns
        // before touching them.
        if (e.data_len != 2) {
            problem(n, format("entry %d: a lock entry with %d bytes of data, not 2", e.slot,
                              e.data_len));
            return;
        }
        const int owner = load_file16(e.key() + e.key_len, mark_);
        if (owner < 0 || owner >= NDX_USER_SLOTS)
            problem(n, format("entry %d: a lock entry whose owner slot %d lies outside 0..209",
                              e.slot, owner));
    }

    // ---- Entry order -------------------------------------------------------------

    // Sign of (a's key - b's key), both of one index; kUnknown when it cannot be told.
    int compare_key(const Entry& a, const Entry& b) {
        // The mask leaves the basic type without its upper bits. Compound keys cannot be ordered
        // without their segment list, but equal bytes still show equal keys, which is enough for
        // same_record to follow the fragments of one record.
        const unsigned type = file_.key_types[a.index];
        if ((type & 0x1Fu) == NDX_KEY_COMPOUND && file_.segments[a.index] == nullptr) {
            const bool same = a.key_len == b.key_len &&
                              std::memcmp(a.key(), b.key(), static_cast<std::size_t>(a.key_len)) == 0;
            return same ? 0 : kUnknown;
        }
        const int r = compare_keys(&file_, a.index, type, a.key(), static_cast<std::size_t>(a.key_len),
                                   b.key(), static_cast<std::size_t>(b.key_len));
        // Reduced to the sign so that a result of 2 from compare_keys is not mistaken for
        // kUnknown.
        return (r > 0) - (r < 0);
    }

    // -1, 0 or +1: a comes before, equals or comes after b in entry order; kUnknown.
    int compare(const Entry& a, const Entry& b) {
        if (a.index != b.index) return a.index < b.index ? -1 : 1;
        const int k = compare_key(a, b);
        // Also returns kUnknown, as it must: the locators decide only between keys that are known
        // to be equal.
        if (k != 0) return k;
        const int l = compare_locators(a.locator, b.locator);
        return l != 0 ? l : compare_fragments(a.fragment, b.fragment);
    }

    // Leaves out the fragment number, so all fragments of one record match. Keys whose order is
    // unknown count as different.
    bool same_record(const Entry& a, const Entry& b) {
        return a.index == b.index && a.locator == b.locator && compare_key(a, b) == 0;
    }

    void check_order(std::int32_t n, const std::vector<Entry>& entries) {
        const Entry* before = nullptr;
        for (const Entry& e : entries) {
            if (!e.usable) continue;
            if (before != nullptr) {
                const int c = compare(*before, e);
                if (c == 0)
                    problem(n, format("entries %d and %d are the same entry (index, key, locator "
                                      "and fragment)",
                                      before->slot, e.slot));
                else if (c == 1)
                    problem(n, format("entries %d and %d are out of order", before->slot, e.slot));
            }
            // Moves on even after a problem, so one misplaced entry does not make all that follow
            // it wrong: keys 5, 9, 7, 8 give a single report, for 9 and 7.
            before = &e;
        }
    }

    // Every usable entry of node n lies after lo and at or before hi.
    void check_bounds(std::int32_t n, const std::vector<Entry>& entries, const Entry* lo,
                      const Entry* hi) {
        // A missing bound counts as already dealt with. Each bound is reported once at most for a
        // node, since a node hung in the wrong place would otherwise yield a problem for each of
        // its entries.
        bool low_done = lo == nullptr, high_done = hi == nullptr;
        for (const Entry& e : entries) {
            if (!e.usable) continue;
            if (!low_done) {
                const int c = compare(e, *lo);
                // An entry equal to lo is wrong, while one equal to hi is allowed below. The
                // results are named one by one so that kUnknown is not reported.
                if (c == -1 || c == 0) {
                    problem(n, format("entry %d does not come after the separator before this node "
                                      "(entry %d of node %d)",
                                      e.slot, lo->slot, lo->node));
                    low_done = true;
                }
            }
            if (!high_done && compare(e, *hi) == 1) {
                problem(n, format("entry %d comes after the separator that bounds this node (entry "
                                  "%d of node %d)",
                                  e.slot, hi->slot, hi->node));
                high_done = true;
            }
        }
    }

    // ---- Trees -------------------------------------------------------------------

    void walk_tree(int t) {
        if (!has_root(t)) return;
        const std::int32_t r = roots_[t];
        // Must precede the use of r as a subscript and the reading of its head, for the root comes
        // straight from the header.
        if (std::string why = bad_ref(r); !why.empty()) {
            problem(-1, format("the root of tree %d, node ", t) + why);
            return;
        }
        const Slot& s = slots_[static_cast<std::size_t>(r)];
        if (s.role != Role::none) {
            problem(r, format("the root of tree %d, but already reached in tree %d", t, s.tree));
            return;
        }
        const Head h = head(r);
        // The height comes from the file: bounded before it is counted down.
        const bool height_ok = heights_[t] >= 1 && heights_[t] <= kMaxLevels;
        const int level = h.level;
        // A tree of height 3 has its root on level 2. A mismatch is only reported: the walk then
        // goes by the level in the node, so a damaged height does not hide the tree's other
        // faults.
        if (!height_ok || h.level != heights_[t] - 1) {
            if (height_ok)
                problem(r, format("the root of tree %d has level %d, but the tree's height %d makes it %d",
                                  t, h.level, heights_[t], heights_[t] - 1));
            else
                problem(r, format("the root of tree %d has level %d, and the tree's height %d is out of range",
                                  t, h.level, heights_[t]));
        }
        // The level is a subscript of reached_ and leftmost_, and the number of steps that descend
        // goes down.
        if (level < 0 || level >= kMaxLevels) return;  // no tree level: nothing to walk
        descend(t, r, h, level, nullptr, nullptr);
        // From the top down, because a chain can turn up a node that no parent names. Its subtree
        // is taken in then, and its nodes have to be marked before the chains of the lower levels
        // are walked.
        for (int l = level; l >= 0; --l) walk_level(t, l, level);
    }

    void take(int t, std::int32_t n, int level) {
        Slot& s = slots_[static_cast<std::size_t>(n)];
        // Set before any child is visited, so that a link to a node already entered, an ancestor
        // included, is seen as a second visit.
        s.role = Role::tree;
        s.tree = static_cast<std::int8_t>(t);
        s.level = static_cast<std::int8_t>(level);
        if (n >= nodes_used_)
            problem(n, format("in tree %d, but at or above nodes_used %d", t, nodes_used_));
    }

    // Node n, of the given level, entered from the level above with bounds
    // (lo, hi]; a null bound is open.
    void descend(int t, std::int32_t n, const Head& h, int level, const Entry* lo, const Entry* hi) {
        take(t, n, level);
        // Copied by value: hi points into the parent's local vector, which is gone by the time
        // walk_level looks at this bound.
        upper_[static_cast<std::size_t>(n)] = hi != nullptr ? *hi : Entry{};
        reached_[t][level].push_back(n);
        // The first node entered on a level is its leftmost, as first_child is visited before the
        // children of the entries.
        if (leftmost_[t][level] < 0) leftmost_[t][level] = n;
        const std::vector<Entry> entries = read_entries(n, h, true);
        check_bounds(n, entries, lo, hi);
        if (level == 0) return;

        // The child of the last entry may be the right neighbour's first_child,
        // left behind by a split of this node: it is the neighbour's to visit.
        bool skip_last = false;
        if (!entries.empty() && entries.back().has_child && h.next != -1 && bad_ref(h.next).empty()) {
            const Head m = head(h.next);
            // Without this the shared child would be entered from here and then reported as
            // reached twice when the neighbour visits it.
            skip_last = m.level == level && m.first_child == entries.back().child;
        }
        const int count = static_cast<int>(entries.size());
        // An unusable entry gives an open bound instead of one that cannot be compared. The
        // pointers stay good through the recursion because entries is not changed after this.
        auto bound = [&](int i) { return entries[static_cast<std::size_t>(i)].usable
                                             ? &entries[static_cast<std::size_t>(i)]
                                             : nullptr; };
        // With entries A and B, first_child holds (lo, A], the child of A holds (A, B] and the
        // child of B what comes after B. If there is a right neighbour, the last child is not held
        // to hi: B may itself equal hi, and what lies below it then comes after hi.
        visit_child(t, n, "first_child", h.first_child, level - 1, lo,
                    count > 0 ? bound(0) : (h.next == -1 ? hi : nullptr));
        for (int i = 0; i < count; ++i) {
            const Entry& e = entries[static_cast<std::size_t>(i)];
            if (!e.has_child || (i == count - 1 && skip_last)) continue;
            const Entry* upper = i + 1 < count ? bound(i + 1) : (h.next == -1 ? hi : nullptr);
            visit_child(t, n, format("entry %d", i), e.child, level - 1, bound(i), upper);
        }
    }

    void visit_child(int t, std::int32_t parent, const std::string& label, std::int32_t c, int level,
                     const Entry* lo, const Entry* hi) {
        if (std::string why = bad_ref(c); !why.empty()) {
            problem(parent, label + ": child " + why);
            return;
        }
        const Head h = head(c);
        // Insisting on exactly one level less at each step is what ends the recursion at level 0,
        // whatever the child numbers in the file are.
        if (h.level != level) {
            problem(parent, format("%s: child %d has level %d, not %d", label.c_str(), c, h.level,
                                   level));
            return;
        }
        const Slot& s = slots_[static_cast<std::size_t>(c)];
        if (s.role != Role::none) {
            problem(parent, format("%s: child %d is reached twice (it is already in tree %d)",
                                   label.c_str(), c, s.tree));
            return;
        }
        // The caller's bounds are handed on unchanged; by now c is known to be readable, on the
        // right level and not yet taken, which descend relies on.
        descend(t, c, h, level, lo, hi);
    }

    // ---- Level chains and records ----------------------------------------------

    void walk_level(int t, int level, int root_level) {
        // Follows next_node from the leftmost node and compares the chain with what the parents
        // gave. Problems with a link are reported at the node that holds it, which is why before
        // is kept.
        std::int32_t n = leftmost_[t][level];
        if (n < 0) return;
        std::int32_t before = -1;
        Entry last;  // the last usable entry met on the chain
        bool have_last = false;
        Run run;
        while (n != -1) {
            if (std::string why = bad_ref(n); !why.empty()) {
                problem(before, "next_node " + why);
                break;
            }
            Slot& s = slots_[static_cast<std::size_t>(n)];
            // on_chain alone would not prove a cycle: a node already on another tree's chain falls
            // through to the test of the tree below.
            if (s.on_chain && s.tree == t && s.level == level) {
                problem(before, format("next_node %d leads back into the chain of level %d: a cycle",
                                       n, level));
                break;
            }
            const Head h = head(n);
            if (h.level != level) {
                problem(before, format("next_node %d is a node of level %d, not %d", n, h.level, level));
                break;
            }
            if (s.role != Role::none && (s.tree != t || s.level != level)) {
                problem(before, format("next_node %d leads into tree %d", n, s.tree));
                break;
            }
            s.on_chain = true;
            // Only reported: the walk goes by next_node alone, so a wrong prev_node does not stop
            // it.
            if (h.prev != before)
                problem(n, format("prev_node is %d, but the node before it on level %d is %d", h.prev,
                                  level, before));
            if (s.role == Role::none) {
                // A split cut short: searches reach the node from its left
                // neighbour, so its entries must lie inside that neighbour's bound.
                if (level == root_level)
                    note(n, format("on the chain of the root of tree %d, beside the root: a split of "
                                   "the root stopped before the new root was made",
                                   t));
                else
                    note(n, format("on the chain of level %d, but not referenced from level %d yet: "
                                   "a split stopped before its parent received the separator",
                                   level, level + 1));
                // Its subtree is taken in from here, so that only its top is
                // reported as unreferenced.
                const Entry* bound = before >= 0 ? &upper_[static_cast<std::size_t>(before)] : nullptr;
                // The neighbour's bound is the only one known. It points into upper_, which keeps
                // its size, and descend writes other elements of it. The node gets the same bound
                // as its own, so a further unreferenced node behind it inherits it; the lower side
                // is covered by the comparison with last.
                descend(t, n, h, level, nullptr, bound != nullptr && bound->p != nullptr ? bound : nullptr);
            }
            const std::vector<Entry> entries = read_entries(n, h, false);
            auto first = std::find_if(entries.begin(), entries.end(),
                                      [](const Entry& e) { return e.usable; });
            // Tests the order across the border between two nodes, which check_order cannot see. A
            // node without usable entries leaves last as it is, so the comparison reaches over it.
            if (first != entries.end() && have_last) {
                const int c = compare(last, *first);
                if (c == 0 || c == 1)
                    problem(n, format("entry %d does not come after the last entry of node %d, "
                                      "before it on level %d",
                                      first->slot, last.node, level));
            }
            for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
                if (!it->usable) continue;
                last = *it;
                have_last = true;
                break;
            }
            if (level == 0) {
                if (entries.empty()) ++report_.empty_leaves;
                // Unusable entries are passed on too, because they count and interrupt a record.
                // The run lives outside the loop over nodes, so the fragments of one record may be
                // spread over several leaves.
                for (const Entry& e : entries) record(run, e);
            }
            before = n;
            n = h.next;
        }
        if (level == 0) finish(run);
        // Done after the chain has ended, and also when it broke off: every node behind the break
        // that a parent names is then reported here.
        for (std::int32_t m : reached_[t][level])
            if (!slots_[static_cast<std::size_t>(m)].on_chain)
                problem(m, format("referenced from level %d, but not on the chain of level %d",
                                  level + 1, level));
    }

    void missing_last(const Entry& e) {
        problem(e.node, format("entry %d: fragment %u (index %d) lacks bit 7, but its record ends "
                               "there: the last fragment is missing",
                               e.slot, e.fragment & 0x7Fu, e.index));
    }

    // Takes the leaf entries in chain order and joins them into records: fragments 0, 1 and 2 with
    // bit 7 on the last are one record. A new record is begun by the first entry whose index, key
    // or locator differs.
    void record(Run& run, const Entry& e) {
        ++report_.entries;
        if (!e.usable) {
            // No missing last fragment is reported for the record before it, since the unreadable
            // entry may have been just that. The next usable entry counts as the start of a
            // record.
            run.open = false;
            return;
        }
        if (e.index >= 1 && e.index <= NDX_MAX_INDEX) follow_span(e);
        const unsigned number = e.fragment & 0x7Fu;
        if (run.open && same_record(run.last, e)) {
            const unsigned before = run.last.fragment & 0x7Fu;
            if ((run.last.fragment & kLastFragment) != 0)
                problem(e.node, format("entry %d: fragment %u follows the last fragment of its "
                                       "record (entry %d of node %d)",
                                       e.slot, number, run.last.slot, run.last.node));
            else if (number != before + 1)
                problem(e.node, format("entry %d: fragment %u follows fragment %u of its record",
                                       e.slot, number, before));
        } else {
            // The change of record shows that the one before is over, so its final entry must have
            // had bit 7 set. The last record of a chain has no successor and is tested by finish.
            if (run.open && (run.last.fragment & kLastFragment) == 0) missing_last(run.last);
            if (number != 0)
                problem(e.node, format("entry %d: a record begins with fragment %u, not 0", e.slot,
                                       number));
            ++report_.records;
        }
        run.open = true;
        run.last = e;
    }

    void finish(Run& run) {
        if (run.open && (run.last.fragment & kLastFragment) == 0) missing_last(run.last);
        run.open = false;
    }

    // ---- Key spans of the integer indexes -------------------------------------------

    // Invariant 14a, along the leaf chain: each ascending step from one key to
    // the next adds its distance; once the distance from the index's first key
    // passes half the range, the keys are too far apart. (A step that does not
    // ascend is an order problem of its own, reported where the order is
    // checked, and adds nothing here.)
    void follow_span(const Entry& e) {
        const unsigned type = file_.key_types[e.index];
        const bool wide = (type & 0x1Fu) == 5;
        // Leaves out types whose order does not wrap, and keys with fewer bytes than the value to
        // be read from them.
        if (!key_wraps(type) || e.key_len < (wide ? 4 : 2)) return;
        const std::uint32_t mask = wide ? 0xFFFFFFFFu : 0xFFFFu;
        const std::uint32_t v = wrapping_value(type, e.key());
        KeySpan& s = spans_[e.index];
        if (!s.begun) {
            s.begun = true;
            s.first = s.last = v;
            return;
        }
        // The distance going upward, modulo the range: in 16 bits, from 65530 to 4 is a step of
        // 10.
        const std::uint32_t step = (v - s.last) & mask;
        if (step > (mask >> 1)) return;
        s.covered += step;
        s.last = v;
        // Each step can be in order while the whole is not. The 16-bit keys 0, 20000 and 40000
        // rise by 20000 twice, but 40000 exceeds the limit of 32767, and it is reported with the
        // last key shown as -25536. Once for each index is enough.
        if (s.covered > (mask >> 1) && !s.reported) {
            s.reported = true;
            const long long a = wide ? static_cast<std::int32_t>(s.first) : static_cast<std::int16_t>(s.first);
            const long long b = wide ? static_cast<std::int32_t>(v) : static_cast<std::int16_t>(v);
            problem(e.node, format("entry %d: index %d: its keys %lld and %lld lie more than half the "
                                   "range of key type %u apart, so they have no consistent order",
                                   e.slot, e.index, a, b, type));
        }
    }

    // ---- Free list and node space ------------------------------------------------

    void check_free_list() {
        std::int32_t before = -1;  // -1: the header's free_list
        std::int32_t n = free_list_;
        while (n != -1) {
            if (std::string why = bad_ref(n); !why.empty()) {
                problem(before, (before < 0 ? "free_list " : "next free node ") + why);
                break;
            }
            Slot& s = slots_[static_cast<std::size_t>(n)];
            // Marked nodes end the walk: each pass either stops or turns one more node to
            // Role::free, so it cannot go round more than limit_ times.
            if (s.role == Role::free) {
                problem(before, format("the free list runs into a cycle: the next free node %d is "
                                       "already on it",
                                       n));
                break;
            }
            if (s.role == Role::tree) {
                problem(n, format("on the free list, but also in tree %d", s.tree));
                // The next_node of a tree node belongs to its level chain, so following it would
                // lead the walk through the tree.
                break;
            }
            s.role = Role::free;
            ++report_.free_nodes;
            const Head h = head(n);
            if (n >= nodes_used_)
                problem(n, format("on the free list, but at or above nodes_used %d", nodes_used_));
            if (h.level != -1) problem(n, format("a free node of level %d, not -1", h.level));
            if (h.first_child != -1)
                problem(n, format("a free node whose first_child is %d, not -1", h.first_child));
            if (h.prev != -1)
                problem(n, format("a free node whose prev_node is %d, not -1", h.prev));
            before = n;
            n = h.next;
        }
    }

    void check_space() {
        // Goes only up to limit_, so blocks past either count are not examined. Below nodes_used_
        // each node must have an owner; from there on a node without one must be all zero.
        for (std::int32_t n = 0; n < limit_; ++n) {
            if (slots_[static_cast<std::size_t>(n)].role != Role::none) continue;
            if (n < nodes_used_)
                problem(n, "lost: below nodes_used, but in no tree and not on the free list");
            else if (!all_zero(block(n), kNodeSize))
                problem(n, format("at or above nodes_used %d, but not a zero block", nodes_used_));
        }
    }
};

}  // namespace

CheckReport check_image(const unsigned char* data, std::size_t size,
                        const NdxSegment* const* segments) {
    // With size 0 the header check reports the file as too short and returns before data is read.
    if (data == nullptr) size = 0;
    return Checker(data, size, segments).run();
}

// Unlike read_image, it takes no update lock and does not consult the journal: the bytes are
// checked as they stand in the file when they are read.
CheckReport check_file(const char* path, const NdxSegment* const* segments) {
    Platform& os = platform();
    const int handle = path != nullptr ? os.open(path, false, Share::deny_none) : -1;
    if (handle < 0) {
        CheckReport report;
        add_problem(report.problems, -1, "the file cannot be opened");
        return report;
    }
    std::vector<unsigned char> bytes;
    bool failed = false, too_long = false;
    for (;;) {
        const std::size_t had = bytes.size();
        bytes.resize(had + kReadChunk);
        const IoResult r =
            os.read(handle, bytes.data() + had, kReadChunk, static_cast<std::int64_t>(had));
        const std::size_t got =
            r.error == IoError::none && r.bytes > 0 ? static_cast<std::size_t>(r.bytes) : 0;
        // Cuts the vector back to what arrived. A short read is not taken for the end; only a read
        // of nothing is, so the loop goes on from the new size.
        bytes.resize(had + std::min(got, kReadChunk));
        if (r.error != IoError::none) failed = true;
        if (failed || got == 0) break;
        // Tested after a chunk has been added, so a file of exactly 256 MiB passes, and at most
        // one chunk more than the limit is held in memory.
        if (bytes.size() > kMaxFileBytes) {
            too_long = true;
            break;
        }
    }
    (void)os.close(handle);
    // What has been read so far is thrown away unchecked, because an incomplete image would show
    // problems that the file does not have.
    if (failed || too_long) {
        CheckReport report;
        add_problem(report.problems, -1,
                    failed ? "the file cannot be read"
                           : format("the file is longer than %zu bytes, too long to check", kMaxFileBytes));
        return report;
    }
    return check_image(bytes.data(), bytes.size(), segments);
}

}  // namespace ndx
