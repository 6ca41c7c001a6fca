// tools_api.cc - the path-based calls for the tools: header block, users,
// claims, checker, statistics and salvage (contracts in ndx.h).
#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "key/keys.h"
#include "node/format.h"
#include "io/lock_wait.h"
#include "io/platform.h"
#include "journal/journal.h"
#include "share/snapshot.h"
#include "tree/check.h"
#include "tree/image.h"
#include "tree/salvage.h"
#include "tree/stats.h"

using namespace ndx;

namespace {

// Handles that ndx_claim_file keeps open and ndx_release_claim may close. The set is built at the
// first call and lives as long as the process.
std::set<int>& claims() {
    static std::set<int> held;
    return held;
}

// Whether someone holds the byte: taken and given back at once when free.
int byte_held(Platform& os, int handle, std::int64_t offset) {
    // A free byte is really locked for a moment, so another process probing at that instant sees
    // it as held. Only an error falls out of the switch, to -2; -1 is kept apart for a file that
    // cannot be locked at all.
    switch (os.lock_byte(handle, offset)) {
        case LockResult::granted: (void)os.unlock_byte(handle, offset); return 0;
        case LockResult::held: return 1;
        case LockResult::unsupported: return -1;
        case LockResult::error: break;
    }
    return -2;
}

// Slots and update lock through handle: 0, -101 held by someone, -1 failure.
int lock_bytes(Platform& os, int handle, NdxUsers* users) {
    // A held byte is a finding here, not a failure: it is recorded in users and the scan goes on.
    // NDX_FILE_IN_USE comes back only when locking is unsupported. The first failure ends the scan
    // with the later slots unfilled. slots_held is added to, never reset, so callers must pass a
    // zeroed struct.
    for (int n = 0; n < NDX_USER_SLOTS; ++n) {
        const int h = byte_held(os, handle, kSlotLockBase + n);
        if (h == -1) return NDX_FILE_IN_USE;
        if (h < 0) return NDX_NOT_FOUND;
        users->slot[n] = static_cast<unsigned char>(h);
        users->slots_held = static_cast<std::int16_t>(users->slots_held + h);
    }
    const int h = byte_held(os, handle, kUpdateLockByte);
    if (h == -1) return NDX_FILE_IN_USE;
    if (h < 0) return NDX_NOT_FOUND;
    users->update_lock_held = static_cast<std::int16_t>(h);
    return NDX_OK;
}

// The callers run this inside their try blocks, so that running out of memory becomes
// NDX_NO_MEMORY and no exception leaves an extern "C" function.
int16_t read_whole(const char* path, std::vector<unsigned char>& bytes) {
    return static_cast<int16_t>(read_image(path, bytes, kMaxImageBytes));
}

}  // namespace

extern "C" void ndx_set_lock_wait(int32_t limit_ms, int32_t notice_ms, NdxWaitFn notice, void* ctx) {
    set_lock_wait(limit_ms, notice_ms, notice, ctx);
}

extern "C" int ndx_key_length(int type, const void* key, int limit) {
    // Must come before the casts: a negative limit would turn into a huge size_t and a negative
    // type into a large unsigned one.
    if (limit < 0 || type < 0 || type > NDX_KEY_COUNTED_20) return 0;
    return key_length(static_cast<unsigned>(type), static_cast<const unsigned char*>(key),
                      static_cast<std::size_t>(limit));
}

extern "C" int16_t ndx_read_header_info(const char* path, NdxHeaderInfo* info) {
    if (info == nullptr) return NDX_NOT_FOUND;
    // Zeroed before anything can fail, so a file that cannot be opened leaves zeros rather than
    // old values.
    std::memset(info, 0, sizeof *info);
    Platform& os = platform();
    const int handle = path != nullptr ? os.open(path, false, Share::deny_none) : -1;
    if (handle < 0) return NDX_NOT_FOUND;
    unsigned char b[kBlockSize];
    // The result is judged only after the size is measured and the handle closed, so file_bytes is
    // filled in even when the header cannot be read.
    const IoResult r = os.read(handle, b, sizeof b, 0);
    std::int64_t size = 0;
    // Finds the size by halving steps: a step is added when the last byte it would cover can be
    // read. For 1536 bytes all steps above 1024 fail, 1024 reads byte 1023 (size 1024), 512 reads
    // byte 1535 (size 1536), and the smaller steps fail. The steps add up to at most 2^41 - 1.
    for (std::int64_t step = std::int64_t{1} << 40; step > 0; step /= 2) {
        unsigned char probe;
        const IoResult q = os.read(handle, &probe, 1, size + step - 1);
        if (q.error == IoError::none && q.bytes == 1) size += step;
    }
    // The header as the next writer's open will leave it when a writer died
    // in the middle of a change (nothing is written).
    NdxHotJournal hot;
    // Asked while the handle is still open, because the journal call takes it, and only when the
    // whole header block was read.
    const bool undone = r.error == IoError::none && r.bytes == kBlockSize &&
                        ndx_journal_hot_originals(path, handle, &hot) == 1;
    (void)os.close(handle);
    info->file_bytes = size;
    if (r.error != IoError::none || r.bytes != kBlockSize) return NDX_READ_ERROR;
    if (undone) {
        // Undoing a change can shorten the file but is not reported as making it longer: 4096
        // bytes now and 3072 before give 3072, while 2048 now stays 2048.
        info->file_bytes = std::min<std::int64_t>(size, hot.length);
        // Without a full-sized original for the first block, the block as read from the file
        // stands.
        if (auto it = hot.originals.find(0); it != hot.originals.end() && it->second.size() == sizeof b)
            std::memcpy(b, it->second.data(), sizeof b);
    }

    // The mark has to be copied first, since word() decodes every 32-bit field below through it.
    std::memcpy(info->byte_order, b + hdr::byte_order, 4);
    const unsigned char* m = info->byte_order;
    static const unsigned char little[4] = {1, 0, 0, 0};
    static const unsigned char big[4] = {0, 0, 0, 1};
    // A mark that is neither of the two does not stop the decoding; it only makes the final result
    // NDX_BAD_HEADER.
    const bool mark_ok = std::memcmp(m, little, 4) == 0 || std::memcmp(m, big, 4) == 0;
    info->big_endian = !mark_little(m);
    auto word = [&](int offset) { return load_file32(b + offset, m); };
    // Counts the matching signature words, so the field ends between 0 and 8.
    for (int i = 0; i < 8; ++i)
        info->signatures_ok = static_cast<std::int16_t>(
            info->signatures_ok + (word(hdr::signature_offsets[i]) == hdr::signature_letters[i]));
    info->change_count = static_cast<std::uint32_t>(word(hdr::change_count));
    info->root_node = word(hdr::root_node);
    info->height = word(hdr::height);
    info->nodes_used = word(hdr::nodes_used);
    info->nodes_on_disk = word(hdr::nodes_on_disk);
    info->free_list = word(hdr::free_list);
    info->serial = word(hdr::serial);
    info->user_value = word(hdr::user_value);
    info->user_area_len = word(hdr::user_area_len);
    std::memcpy(info->user_area, b + hdr::user_area, sizeof info->user_area);
    std::memcpy(info->key_types, b + hdr::key_types, sizeof info->key_types);
    std::memcpy(info->index_tree, b + hdr::index_tree, sizeof info->index_tree);
    std::memcpy(info->tree_heights, b + hdr::tree_heights, sizeof info->tree_heights);
    // Roots are four bytes apart, so tree 3 is read 12 bytes after the first.
    for (int t = 0; t < 20; ++t) info->tree_roots[t] = word(hdr::tree_roots + 4 * t);
    // Both marks are read as little-endian whatever the file's byte order mark says, so they do
    // not go through word().
    info->update_mark = load_le16(b + kUpdateMarkOffset);
    info->reopen_mark = load_le16(b + kReopenMarkOffset);
    // One matching signature is enough. With NDX_BAD_HEADER the fields stay filled in, so a tool
    // can still show what the block holds.
    return mark_ok && info->signatures_ok > 0 ? NDX_OK : NDX_BAD_HEADER;
}

extern "C" int16_t ndx_journal_info(const char* path, NdxJournalInfo* info) {
    if (info == nullptr || path == nullptr) return NDX_NOT_FOUND;
    std::memset(info, 0, sizeof *info);
    // A negative length means that there is no journal, so zero stays free for an empty one.
    info->journal_bytes = -1;
    Platform& os = platform();
    const int handle = os.open(path, false, Share::deny_none);
    if (handle < 0) return NDX_NOT_FOUND;
    info->length_now = os.size(handle);
    int r = NDX_NO_MEMORY;
    // The catch lets control reach the close below, so the handle is not leaked when the journal's
    // blocks do not fit in memory.
    try {
        NdxHotJournal hot;
        r = ndx_journal_hot_originals(path, handle, &hot);
        info->journal_bytes = hot.journal_bytes;
        // Turns the helper's codes into a state: 1 is a journal whose changes would be undone,
        // NDX_UPDATE_PENDING one that cannot be read, 0 nothing to undo. The first two become
        // NDX_OK because the state carries the answer; other codes go to the caller unchanged.
        if (r == 1) {
            info->state = NDX_JOURNAL_HOT;
            info->blocks = static_cast<std::int64_t>(hot.originals.size());
            info->length_before = hot.length;
            r = NDX_OK;
        } else if (r == NDX_UPDATE_PENDING) {
            info->state = NDX_JOURNAL_UNREADABLE;
            r = NDX_OK;
        } else if (r == 0) {
            // With nothing to undo, the journal's length tells a missing journal (negative) from
            // an idle one.
            info->state = hot.journal_bytes < 0 ? NDX_JOURNAL_NONE : NDX_JOURNAL_IDLE;
        }
    } catch (const std::bad_alloc&) {
        r = NDX_NO_MEMORY;
    }
    (void)os.close(handle);
    return static_cast<int16_t>(r);
}

extern "C" int16_t ndx_file_users(const char* path, NdxUsers* users) {
    if (users == nullptr || path == nullptr) return NDX_NOT_FOUND;
    std::memset(users, 0, sizeof *users);
    Platform& os = platform();
    const int handle = os.open(path, true, Share::deny_none);
    if (handle < 0) {
        // Refused while someone has the file exclusively; or no write access.
        const int probe = os.open(path, false, Share::deny_none);
        if (probe >= 0) (void)os.close(probe);
        // The read-only open decides between the two reasons: if it succeeds, only write access
        // was lacking, otherwise the file counts as in use.
        return probe >= 0 ? NDX_NOT_FOUND : NDX_FILE_IN_USE;
    }
    // After an error the struct may be partly filled, so its counts mean something only with
    // NDX_OK.
    const int r = lock_bytes(os, handle, users);
    (void)os.close(handle);
    return static_cast<int16_t>(r);
}

extern "C" int16_t ndx_claim_file(const char* path, int* claim) {
    if (claim == nullptr || path == nullptr) return NDX_NOT_FOUND;
    *claim = -1;
    Platform& os = platform();
    // The open handle is the claim itself: it stays open after this call returns, until
    // ndx_release_claim closes it.
    const int handle = os.open(path, true, Share::deny_read_write);
    if (handle < 0) {
        // A file that still opens for shared reading exists, so the refusal is reported as in use;
        // one that does not is reported as not found.
        const int probe = os.open(path, false, Share::deny_none);
        if (probe < 0) return NDX_NOT_FOUND;
        (void)os.close(probe);
        return NDX_FILE_IN_USE;
    }
    NdxUsers users{};
    int r = NDX_NO_MEMORY;
    try {
        r = lock_bytes(os, handle, &users);
        // The exclusive open alone does not settle it: a single held slot or the update lock also
        // refuses the claim.
        if (r == NDX_OK && (users.slots_held > 0 || users.update_lock_held)) r = NDX_FILE_IN_USE;
        // Recorded inside the try, since the insertion allocates; if it throws, the handle is
        // closed below and the caller's claim stays -1.
        if (r == NDX_OK) claims().insert(handle);
    } catch (const std::bad_alloc&) {
        r = NDX_NO_MEMORY;
    }
    if (r != NDX_OK) {
        (void)os.close(handle);
        return static_cast<int16_t>(r);
    }
    *claim = handle;
    return NDX_OK;
}

extern "C" int16_t ndx_release_claim(int claim) {
    // Only handles given out as claims are closed, so a wrong number or a second release cannot
    // close some other open file.
    auto it = claims().find(claim);
    if (it == claims().end()) return NDX_NOT_FOUND;
    // Forgotten before the close, so the claim is gone even when the close reports failure.
    claims().erase(it);
    return platform().close(claim) ? NDX_OK : NDX_NOT_FOUND;
}

extern "C" int16_t ndx_check_findings(const char* path, const NdxSegment* const* segments,
                                      NdxFindingFn fn, void* ctx, NdxCheckCounts* counts,
                                      int64_t* notes) {
    try {
        std::vector<unsigned char> bytes;
        const int16_t r = read_whole(path, bytes);
        if (r != NDX_OK) return r;
        const CheckReport report = check_image(bytes.data(), bytes.size(), segments);
        // The counts are complete even if the callback stops early, because they are taken from
        // the finished report before any finding is handed out.
        if (counts != nullptr) {
            counts->problems = static_cast<std::int64_t>(report.problems.size());
            counts->records = report.records;
            counts->entries = report.entries;
            counts->free_nodes = report.free_nodes;
            counts->empty_leaves = report.empty_leaves;
        }
        if (notes != nullptr) *notes = static_cast<std::int64_t>(report.notes.size());
        // One flag serves both loops: a callback that returns 0 while problems are listed also
        // suppresses the notes. Findings do not change the return value; a damaged file that could
        // be read gives NDX_OK.
        bool go_on = fn != nullptr;
        for (const CheckProblem& p : report.problems)
            if (go_on) go_on = fn(ctx, p.node, NDX_FINDING_PROBLEM, p.what.c_str()) != 0;
        for (const CheckProblem& p : report.notes)
            if (go_on) go_on = fn(ctx, p.node, NDX_FINDING_NOTE, p.what.c_str()) != 0;
        return NDX_OK;
    } catch (const std::bad_alloc&) {
        return NDX_NO_MEMORY;
    }
}

namespace {
// Carries the caller's callback and context through the single ctx pointer of ndx_check_findings.
// It lives on the stack of ndx_check_file, which is enough because the callbacks are made before
// that call returns.
struct ProblemsOnly {
    NdxProblemFn fn;
    void* ctx;
};
// Adapts the callback without a severity to the one that has it. A note answers 1, which keeps the
// listing going without telling the caller.
int problems_only(void* ctx, int32_t node, int severity, const char* what) {
    const auto* p = static_cast<const ProblemsOnly*>(ctx);
    return severity == NDX_FINDING_NOTE ? 1 : p->fn(p->ctx, node, what);
}
}  // namespace

extern "C" int16_t ndx_check_file(const char* path, const NdxSegment* const* segments,
                                  NdxProblemFn fn, void* ctx, NdxCheckCounts* counts) {
    ProblemsOnly only{fn, ctx};
    // A null fn is passed on as null instead of being wrapped, since problems_only calls fn
    // without testing it.
    return ndx_check_findings(path, segments, fn != nullptr ? problems_only : nullptr, &only, counts,
                              nullptr);
}

extern "C" int16_t ndx_file_stats(const char* path, NdxFileStats* stats) {
    if (stats == nullptr) return NDX_NOT_FOUND;
    try {
        std::vector<unsigned char> bytes;
        const int16_t r = read_whole(path, bytes);
        if (r != NDX_OK) return r;
        return static_cast<int16_t>(image_stats(bytes.data(), bytes.size(), stats));
    } catch (const std::bad_alloc&) {
        return NDX_NO_MEMORY;
    }
}

extern "C" int16_t ndx_salvage_file(const char* path, const NdxSegment* const* segments,
                                    NdxSalvageFn keep, NdxDropFn drop, void* ctx,
                                    NdxSalvageReport* report) {
    NdxSalvageReport scratch;
    // The report is optional for the caller; the stand-by struct means that salvage_image gets a
    // valid pointer either way.
    if (report == nullptr) report = &scratch;
    try {
        std::vector<unsigned char> bytes;
        const int16_t r = read_whole(path, bytes);
        if (r != NDX_OK) return r;
        return static_cast<int16_t>(
            salvage_image(bytes.data(), bytes.size(), segments, keep, drop, ctx, report));
    } catch (const std::bad_alloc&) {
        return NDX_NO_MEMORY;
    }
}
