// journal.cc - the rollback journal of journal.h: transactions, undo, and the
// hot-journal check (the reading and rollback of a found journal: recover.cc).
//
// Each journaled handle has a Journal in a table keyed by the handle's address
// (the handle lives in the caller's memory and never moves while open). The
// originals of the first kMemoryImages blocks of a transaction are also kept
// in memory, so that an undo in-process needs no read of the journal; later
// ones are read back from it.
#include "journal/journal.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "journal/segment.h"
#include "io/platform.h"
#include "io/io.h"

using namespace ndx;

namespace {

using namespace ndx::seg;

constexpr std::size_t kMemoryImages = 4096;  // 4 MiB of originals per handle at most
constexpr std::int64_t kChainLimit = std::int64_t{4} << 20;  // the chain of segments
constexpr const char* kSuffix = "-journal";

std::uint64_t new_salt() {
    static std::mt19937_64 gen([] {
        std::random_device rd;
        std::uint64_t seed = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        return seed ^ static_cast<std::uint64_t>(
                          std::chrono::steady_clock::now().time_since_epoch().count());
    }());
    return gen();
}

struct Journal {
    std::string path;             // "<file>-journal"
    int fd = -1;                  // platform handle of the journal, -1 closed
    const Platform* opener = nullptr;  // the platform that opened fd
    bool active = false;          // the transaction has written its journal header
    bool unsynced = false;        // journal writes since its last sync
    bool needs_recovery = false;  // an undo failed: the journal on disk is hot
    std::int64_t base = 0;        // where the transaction's segment starts
    bool end_here = false;        // the next bracket end commits (flush, close)
    bool remove = false;          // ... and deletes the journal file (close)
    Header head;
    std::int64_t records = 0;
    std::unordered_map<std::int64_t, std::int64_t> index;  // block -> record number
    std::vector<std::int64_t> blocks;                      // record number -> block
    std::vector<unsigned char> images;                     // originals of the first records
    // The segment's bytes from journal offset seg_at on (seg_at is base while
    // the whole segment is held), of which the first `written` are in the
    // journal. A transaction's header and records go out in one write, just
    // before the index file is first written (or synced); a segment held whole
    // is closed by one write of it all.
    std::vector<unsigned char> seg;
    std::int64_t seg_at = 0;
    std::size_t written = 0;
    // The journal's length from the hot-journal check of this bracket's
    // begin, which left the descriptor as it judged right (look_valid): the
    // transaction's start then needs no second look at the name.
    bool looked = false;
    bool look_valid = false;
    std::int64_t look_len = -1;
    unsigned long fail_mark = 0;                           // g_io_failures at bracket begin
    bool set_aside = false;       // a journal of another file was found beside this one
    int identified = -1;          // the index file's descriptor that device and inode are of
    std::uint64_t device = 0, inode = 0;
    // The sampled blocks' checksum, kept from one transaction to the next
    // while the file's length and change counter say that nothing changed
    // them: of descriptor samples_fd, for a file of samples_len bytes whose
    // counter was samples_counter.
    int samples_fd = -1;
    std::int64_t samples_len = -1;
    std::uint32_t samples_counter = 0, samples_crc = 0, samples_n = 0;
    // Work area of ndx_journal_before_write: the blocks one write covers,
    // kept from one write to the next.
    std::vector<std::int64_t> range;
};

std::unordered_map<const NdxFile*, Journal>& journals() {
    static std::unordered_map<const NdxFile*, Journal> table;
    return table;
}

// The journal found last: every bracket asks for it, mostly for the same
// handle. Elements of the table keep their place until erased (forget()).
const NdxFile* g_last_file = nullptr;
Journal* g_last_journal = nullptr;

Journal* find(const NdxFile* f) {
    if (f == g_last_file && g_last_journal != nullptr) return g_last_journal;
    auto& t = journals();
    auto it = t.find(f);
    if (it == t.end()) return nullptr;
    g_last_file = f;
    g_last_journal = &it->second;
    return g_last_journal;
}

void forget(const NdxFile* f) {
    if (g_last_file == f) {
        g_last_file = nullptr;
        g_last_journal = nullptr;
    }
    journals().erase(f);
}

bool syncing(const NdxFile* f) { return f->write_mode >= 1 && f->write_mode <= 4; }

int failed(int status) {
    note_io_failure(status);
    return status;
}

// failed() for a step that failed because a call of the platform did, right
// after it: the system's reason goes to the handle's system_error (0 when the
// system reported none, as for a write that came short).
int system_failed(NdxFile* f, int status) {
    f->system_error = errno;
    return failed(status);
}

void reset(Journal& j) {
    j.active = false;
    j.unsynced = false;
    j.records = 0;
    j.index.clear();
    j.blocks.clear();
    j.images.clear();
    j.seg.clear();
    j.seg_at = 0;
    j.written = 0;
}

// Segment bytes held beyond which they are written at once and let go of.
constexpr std::size_t kHold = 64 * kRecordBytes;

// Writes the held segment bytes not yet in the journal. 0 or the failure.
int flush(NdxFile* f, Journal& j) {
    if (j.written == j.seg.size()) return NDX_OK;
    int r = write_all(j.fd, j.seg.data() + j.written, static_cast<std::int64_t>(j.seg.size() - j.written),
                      j.seg_at + static_cast<std::int64_t>(j.written));
    if (r != 0) return system_failed(f, r);
    j.written = j.seg.size();
    j.unsynced = true;
    if (j.seg.size() > kHold) {  // a large transaction: its bytes are let go of
        j.seg_at += static_cast<std::int64_t>(j.seg.size());
        j.seg.clear();
        j.written = 0;
    }
    return NDX_OK;
}

// Room for one more record at the end of the held bytes (written out first
// when the held bytes are many).
int hold_record(NdxFile* f, Journal& j, unsigned char** at) {
    if (j.seg.size() - j.written >= kHold) {
        int r = flush(f, j);
        if (r != 0) return r;
    }
    j.seg.resize(j.seg.size() + kRecordBytes);
    *at = j.seg.data() + j.seg.size() - kRecordBytes;
    return NDX_OK;
}

// Opens the journal, creating it when missing. A journal that cannot be made
// (a folder this user may not write) refuses the change: the system's reason
// goes to the handle's system_error.
int open_journal(NdxFile* f, Journal& j) {
    if (j.fd >= 0) return NDX_OK;
    bool created = false;
    errno = 0;
    j.fd = platform().open_side(j.path.c_str(), true, &created);
    j.opener = &platform();
    if (j.fd < 0) return system_failed(f, NDX_IO_ERROR);
    if (created && syncing(f) && !platform().sync_folder(j.path.c_str())) return system_failed(f, NDX_IO_ERROR);
    return NDX_OK;
}

void close_journal(Journal& j) {
    if (j.fd >= 0) (void)platform().close(j.fd);
    j.fd = -1;
}

// A shared handle keeps its journal open from one transaction to the next, but
// in between another process may have removed the journal (a writer's close,
// a recovery) and another may have made a new one under its name: under the
// update lock, the descriptor is kept only while it is still the file of that
// name (`same`, from a look at the name), and while the platform that opened
// it is the one in use.
void drop_unless_kept(NdxFile* f, Journal& j, bool same) {
    if (j.fd >= 0 && !ndx_is_exclusive(f) && (!same || j.opener != &platform())) close_journal(j);
}

// drop_unless_kept after a look at the name; the journal's length from that
// look while the descriptor stays, else -1.
std::int64_t check_kept(NdxFile* f, Journal& j) {
    if (j.fd < 0 || ndx_is_exclusive(f)) return -1;
    bool same = false;
    const std::int64_t len = platform().path_size_of(j.path.c_str(), j.fd, &same);
    drop_unless_kept(f, j, same);
    return j.fd >= 0 ? len : -1;
}

// In a forked child the platform has closed the parent's descriptors: no
// journal may name them any more (a later open may be given the number).
void forget_descriptors() {
    for (auto& entry : journals()) entry.second.fd = -1;
}

// Writes the journal header and the first block's original (invariant 2).
int start(NdxFile* f, Journal& j) {
    if (j.active) return NDX_OK;
    std::int64_t jlen = j.look_valid ? j.look_len : check_kept(f, j);
    j.look_valid = false;
    int r = open_journal(f, j);
    if (r != 0) return r;
    const std::int64_t len = platform().size(f->dos_handle);
    if (len < 0) return system_failed(f, NDX_IO_ERROR);
    unsigned char block0[kPage];
    r = read_block(f->dos_handle, 0, block0);
    if (r != 0) return system_failed(f, r);
    reset(j);
    // Behind the closed segments (an open one was rolled back before any
    // bracket could start).
    if (jlen < 0) jlen = platform().size(j.fd);
    if (jlen < 0) return system_failed(f, NDX_IO_ERROR);
    j.base = align512(jlen);
    j.head = Header{};
    j.head.start_count = counter_of(block0);
    j.head.high_count = f->change_count;
    j.head.start_len = len;
    j.head.salt = new_salt();
    // What names the file (segment.h, heat_of): its device and inode, looked
    // up once a descriptor, and its sampled blocks.
    if (j.identified != f->dos_handle) {
        identity_of(f->dos_handle, &j.device, &j.inode);
        j.identified = f->dos_handle;
    }
    j.head.device = j.device;
    j.head.inode = j.inode;
    if (j.samples_fd != f->dos_handle || j.samples_len != len || j.samples_counter != j.head.start_count) {
        samples_crc_of(f->dos_handle, len, &j.samples_crc, &j.samples_n);
        j.samples_fd = f->dos_handle;
        j.samples_len = len;
        j.samples_counter = j.head.start_count;
    }
    j.head.samples_crc = j.samples_crc;
    j.head.samples = j.samples_n;
    // Held until the index file is first written (flush).
    j.seg.resize(len > 0 ? kHeaderBytes + kRecordBytes : kHeaderBytes);
    j.seg_at = j.base;
    j.written = 0;
    encode_header(j.head, j.seg.data());
    if (len > 0) {
        encode_record(j.head.salt, 0, block0, j.seg.data() + kHeaderBytes);
        j.index.emplace(0, 0);
        j.blocks.push_back(0);
        j.images.assign(block0, block0 + kPage);
        j.records = 1;
    }
    j.active = true;
    return NDX_OK;
}

// Puts into the journal the originals of those of blocks[0 .. n) that lie in
// the file as the transaction found it and have none there yet (n distinct
// blocks), in that order: held with the segment's other bytes until flush.
int note_blocks(NdxFile* f, Journal& j, const std::int64_t* blocks, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t b = blocks[i];
        if (b * kPage >= j.head.start_len || j.index.count(b) != 0) continue;
        unsigned char image[kPage];
        int r = read_block(f->dos_handle, b, image);
        if (r != 0) return system_failed(f, r);
        unsigned char* rec = nullptr;
        r = hold_record(f, j, &rec);
        if (r != 0) return r;
        encode_record(j.head.salt, b, image, rec);
        j.index.emplace(b, j.records);
        j.blocks.push_back(b);
        if (j.images.size() < kMemoryImages * kPage) j.images.insert(j.images.end(), image, image + kPage);
        ++j.records;
    }
    return NDX_OK;
}

int sync_journal(NdxFile* f, Journal& j) {
    if (!syncing(f)) return NDX_OK;
    int r = flush(f, j);
    if (r != 0) return r;
    if (!j.unsynced) return NDX_OK;
    if (!platform().sync(j.fd)) return system_failed(f, NDX_IO_ERROR);
    j.unsynced = false;
    return NDX_OK;
}

// Closes the transaction's segment: its magic is rewritten and one byte is
// put at the next 512-byte boundary behind its records, so that the journal's
// length says "nothing open" (length % 512 == 1) to a single stat, and the
// next segment goes behind it. A close lost in a power loss leaves this
// segment whole, since nothing is written over it: the next segment's journal
// sync makes the close durable. Past kChainLimit the journal is cut and
// synced instead, and the chain starts again at 0. A segment held whole is
// written once more, closed, in one transfer that ends with that byte (the
// same bytes as the two small writes, one system call fewer).
int invalidate(NdxFile* f, Journal& j) {
    if (j.fd < 0) return NDX_OK;
    const std::int64_t end = align512(j.base + kHeaderBytes + j.records * kRecordBytes);
    if (end > kChainLimit) {
        if (!platform().truncate(j.fd, 0) || (syncing(f) && !platform().sync(j.fd)))
            return system_failed(f, NDX_IO_ERROR);
        return NDX_OK;
    }
    if (j.seg_at == j.base && !j.seg.empty()) {
        j.seg.resize(static_cast<std::size_t>(end + 1 - j.base), 0);  // zeros up to the byte, and it
        std::memcpy(j.seg.data() + jo::magic, kDoneMagic, sizeof kDoneMagic);
        if (write_all(j.fd, j.seg.data(), static_cast<std::int64_t>(j.seg.size()), j.base) != 0)
            return system_failed(f, NDX_IO_ERROR);
        j.written = j.seg.size();
    } else {
        if (flush(f, j) != 0) return NDX_IO_ERROR;
        unsigned char buf[kHeaderBytes];
        encode_header(j.head, buf, true);
        const unsigned char tail = 0;
        if (write_all(j.fd, buf, kHeaderUsed, j.base) != 0 || write_all(j.fd, &tail, 1, end) != 0)
            return system_failed(f, NDX_IO_ERROR);
    }
    // In write mode 4 a change that returned survives a power loss: its close
    // is on disk before the call returns.
    if (f->write_mode == NDX_WRITE_MARKED && !platform().sync(j.fd)) return system_failed(f, NDX_IO_ERROR);
    return NDX_OK;
}

// The original image of record i (memory, else the held bytes, else the
// journal). A record that cannot be read back whole leaves the reason in
// the handle's system_error (0 for a short one or a checksum that does not
// match).
int original(NdxFile* f, Journal& j, std::int64_t i, unsigned char* out, std::int64_t* block) {
    if (static_cast<std::size_t>(i + 1) * kPage <= j.images.size()) {
        std::memcpy(out, j.images.data() + i * kPage, kPage);
        *block = j.blocks[static_cast<std::size_t>(i)];
        return NDX_OK;
    }
    const std::int64_t at = j.base + kHeaderBytes + i * kRecordBytes;
    if (at >= j.seg_at && at + kRecordBytes <= j.seg_at + static_cast<std::int64_t>(j.seg.size())) {
        const unsigned char* rec = j.seg.data() + (at - j.seg_at);
        *block = get32(rec);
        std::memcpy(out, rec + 4, kPage);
        return NDX_OK;
    }
    unsigned char rec[kRecordBytes];
    std::int64_t got = 0;
    if (!read_all(j.fd, rec, kRecordBytes, at, &got)) {
        f->system_error = errno;
        return NDX_READ_ERROR;
    }
    if (got != kRecordBytes || get32(rec + 4 + kPage) != record_crc(j.head.salt, rec)) {
        f->system_error = 0;
        return NDX_READ_ERROR;
    }
    *block = get32(rec);
    std::memcpy(out, rec + 4, kPage);
    return NDX_OK;
}

// Deletes an empty journal file. The empty length is made durable first: a
// journal whose cut was lost would come back hot after a power loss.
void remove_idle(NdxFile* f, Journal& j) {
    (void)check_kept(f, j);
    if (j.fd < 0) {
        if (platform().path_size(j.path.c_str()) < 0) return;
        bool created = false;
        j.fd = platform().open_side(j.path.c_str(), false, &created);
        j.opener = &platform();
        if (j.fd < 0) return;
    }
    // Closed segments only (an exclusive handle's chain): cut them first.
    if ((platform().size(j.fd) == 0 || platform().truncate(j.fd, 0)) && (!syncing(f) || platform().sync(j.fd)))
        (void)platform().remove(j.path.c_str());
    close_journal(j);
}

}  // namespace

// ---- Handle life ----------------------------------------------------------------

void ndx_journal_attach(NdxFile* f) {
    // A path with no room for the journal's name is opened without a journal,
    // as before journals existed.
    if (std::strlen(f->path) + std::strlen(kSuffix) >= NDX_PATH_MAX) {
        forget(f);
        return;
    }
    ndx_forget_in_child(forget_descriptors);
    Journal& j = journals()[f];
    close_journal(j);
    reset(j);
    j.needs_recovery = false;
    j.set_aside = false;
    j.identified = -1;
    j.samples_fd = -1;
    j.path = ndx_journal_path(f->path);
}

void ndx_journal_detach(NdxFile* f, bool remove) {
    Journal* j = find(f);
    if (j == nullptr) return;
    if (remove && !j->active && !j->needs_recovery) remove_idle(f, *j);
    close_journal(*j);
    forget(f);
}

std::string ndx_journal_path(const char* path) { return std::string(path) + kSuffix; }

void ndx_journal_remove_leftover(const char* path) {
    const std::string journal = ndx_journal_path(path);
    if (platform().path_size(journal.c_str()) >= 0) (void)platform().remove(journal.c_str());
}

bool ndx_journal_attached(const NdxFile* f) { return find(f) != nullptr; }

int ndx_journal_ready(NdxFile* f) {
    Journal* j = find(f);
    if (j == nullptr || j->fd >= 0) return NDX_OK;
    const int r = open_journal(f, *j);
    if (r != 0) return r;
    // Not one of the changes yet: a failure noted by the open does not count.
    return NDX_OK;
}

// ---- Brackets -------------------------------------------------------------------

void ndx_journal_bracket_begin(NdxFile* f, bool looked_now) {
    Journal* j = find(f);
    if (j == nullptr) return;
    j->look_valid = looked_now && j->looked;
    j->looked = false;
    j->fail_mark = g_io_failures;
    g_io_first_failure = 0;
}

int ndx_journal_bracket_failure(const NdxFile* f) {
    const Journal* j = find(f);
    if (j == nullptr || j->fail_mark == g_io_failures) return NDX_OK;
    return g_io_first_failure != 0 ? g_io_first_failure : NDX_IO_ERROR;
}

void ndx_journal_end_at_bracket(NdxFile* f, bool remove) {
    Journal* j = find(f);
    if (j == nullptr) return;
    j->end_here = true;
    j->remove = remove;
}

bool ndx_journal_ends_here(const NdxFile* f) {
    const Journal* j = find(f);
    return j != nullptr && j->end_here;
}

bool ndx_journal_defers(const NdxFile* f) { return f->write_depth > 0 && find(f) != nullptr; }

// ---- Transactions ---------------------------------------------------------------

int ndx_journal_before_write(NdxFile* f, std::int64_t offset, std::int64_t n) {
    Journal* j = find(f);
    if (j == nullptr || n <= 0) return NDX_OK;
    if (j->needs_recovery) return failed(NDX_IO_ERROR);
    int r = start(f, *j);
    if (r != 0) return r;
    const std::int64_t first = offset / kPage;
    const std::int64_t last = (offset + n - 1) / kPage;
    std::vector<std::int64_t>& range = j->range;
    range.clear();
    for (std::int64_t b = first; b <= last; ++b) range.push_back(b);
    r = note_blocks(f, *j, range.data(), range.size());
    if (r != 0) return r;
    const std::uint32_t span = j->head.high_count - j->head.start_count;
    if (first == 0 && f->change_count - j->head.start_count > span) {
        // The first block may carry a newer counter: the header names it first.
        j->head.high_count = f->change_count;
        if (j->seg_at == j->base) encode_header(j->head, j->seg.data());
        if (j->seg_at != j->base || j->written > 0) {  // the header is in the journal already
            unsigned char buf[kHeaderBytes];
            encode_header(j->head, buf);
            r = write_all(j->fd, buf, kHeaderUsed, j->base);
            if (r != 0) return system_failed(f, r);
            j->unsynced = true;
        }
    }
    // What the journal holds goes out before the index file is written.
    r = flush(f, *j);
    return r != 0 ? r : sync_journal(f, *j);
}

int ndx_journal_note_blocks(NdxFile* f, const std::int64_t* blocks, std::size_t n) {
    Journal* j = find(f);
    if (j == nullptr || n == 0) return NDX_OK;
    if (j->needs_recovery) return failed(NDX_IO_ERROR);
    int r = start(f, *j);
    return r != 0 ? r : note_blocks(f, *j, blocks, n);
}

int ndx_journal_sync(NdxFile* f) {
    Journal* j = find(f);
    if (j == nullptr || !j->active) return NDX_OK;
    return sync_journal(f, *j);
}

void ndx_journal_abandon(NdxFile* f) {
    Journal* j = find(f);
    if (j == nullptr) return;
    j->end_here = j->remove = false;
    reset(*j);
    close_journal(*j);
}

int ndx_journal_commit(NdxFile* f) {
    Journal* j = find(f);
    if (j == nullptr) return NDX_OK;
    const bool remove = j->end_here && j->remove;
    int r = j->active ? invalidate(f, *j) : NDX_OK;
    if (r != 0) return r;  // still active: the caller undoes the transaction
    if (j->active) {
        // The sampled blocks stay as they were unless the transaction wrote
        // one of them (it has an original of each block it wrote); the file
        // now carries this handle's counter. Another length or counter at the
        // next start means another look.
        std::int64_t blocks[kMaxSamples];
        const int n = sample_blocks(j->head.start_len, blocks);
        bool touched = false;
        for (int i = 0; i < n; ++i) touched = touched || j->index.count(blocks[i]) != 0;
        if (touched) j->samples_fd = -1;
        else j->samples_counter = f->change_count;
    }
    j->end_here = j->remove = false;
    reset(*j);
    if (remove && !j->needs_recovery) remove_idle(f, *j);
    return NDX_OK;  // the journal stays open: check_kept judges it next time
}

int ndx_journal_rollback(NdxFile* f) {
    Journal* j = find(f);
    if (j == nullptr) return NDX_OK;
    j->end_here = j->remove = false;
    if (!j->active) return NDX_OK;
    j->samples_fd = -1;
    int r = 0;
    unsigned char image[kPage];
    for (std::int64_t i = 0; i < j->records && r == 0; ++i) {
        std::int64_t block = -1;
        r = original(f, *j, i, image, &block);
        if (r == 0 && block * kPage < j->head.start_len) {
            const std::int64_t n = std::min<std::int64_t>(kPage, j->head.start_len - block * kPage);
            r = write_all(f->dos_handle, image, n, block * kPage);
            if (r != 0) f->system_error = errno;
        }
    }
    if (r == 0 && platform().size(f->dos_handle) != j->head.start_len &&
        !platform().truncate(f->dos_handle, j->head.start_len)) {
        f->system_error = errno;
        r = NDX_IO_ERROR;
    }
    if (r == 0 && syncing(f) && !platform().sync(f->dos_handle)) {
        f->system_error = errno;
        r = NDX_IO_ERROR;
    }
    if (r == 0) r = invalidate(f, *j);
    if (r != 0) {
        j->needs_recovery = true;
        j->active = false;
        return failed(NDX_IO_ERROR);
    }
    reset(*j);
    return NDX_OK;
}

bool ndx_journal_set_aside(const NdxFile* f) {
    const Journal* j = find(f);
    return j != nullptr && j->set_aside;
}

bool ndx_journal_owes_recovery(const NdxFile* f) {
    const Journal* j = find(f);
    return j != nullptr && j->needs_recovery;
}

bool ndx_journal_may_be_hot(NdxFile* f) {
    const Journal* j = find(f);
    if (j == nullptr || j->active) return false;
    if (j->needs_recovery) return true;
    const std::int64_t jlen = platform().path_size(j->path.c_str());
    const bool running = jlen >= 0 && !closed_length(jlen);
    // A reader's view of the file before a dead writer's change ends once a
    // writer has rolled the change back: the journal no longer runs.
    if (!running && f->access != 2) ndx_overlay_clear(f);
    return running;
}

int ndx_journal_recover(NdxFile* f, int how, bool* recovered) {
    *recovered = false;
    Journal* j = find(f);
    if (j == nullptr || j->active) return NDX_OK;
    j->looked = false;
    if (ndx_is_exclusive(f) && (how & NDX_RECOVER_ALWAYS) == 0 && !j->needs_recovery) return NDX_OK;
    // A reader's view of the file before a dead writer's change is judged
    // anew with the journal.
    if (f->access != 2) ndx_overlay_clear(f);
    bool same = false;
    const std::int64_t jlen = platform().path_size_of(j->path.c_str(), j->fd, &same);
    drop_unless_kept(f, *j, same);
    if (jlen < 0 || closed_length(jlen)) {  // none, closed, or its name cannot be used
        j->needs_recovery = false;
        // A shared handle's transaction in this bracket starts from this look.
        j->looked = !ndx_is_exclusive(f) && jlen >= -1;
        j->look_len = j->fd >= 0 ? jlen : -1;
        return NDX_OK;
    }
    const bool writer = f->access == 2;
    int jh = j->fd;
    bool own_jh = false;
    if (jh < 0) {
        bool created = false;
        jh = platform().open_side(j->path.c_str(), false, &created);
        if (jh < 0) return NDX_UPDATE_PENDING;
        own_jh = true;
    }
    auto done = [&](int status) {
        if (own_jh) (void)platform().close(jh);
        return status;
    };
    Header head;
    std::int64_t base = 0;
    bool closed = false;
    const bool valid = last_segment(jh, platform().size(jh), &head, &base, &closed) && !closed;
    // A reader's own descriptor refuses writes: the rollback goes through one
    // of its own, when this user may write the file.
    int h = f->dos_handle;
    bool own_h = false;
    auto close_h = [&]() {
        if (own_h) (void)platform().close(h);
    };
    const Heat heat =
        valid ? heat_of(h, jh, base, head, (how & NDX_RECOVER_PAST_REOPEN_MARK) != 0) : Heat::stale;
    if (heat == Heat::busy) return done(NDX_OK);
    if (heat == Heat::foreign) {
        // Written for another file: never applied, and not destroyed either.
        // It is kept under "<journal>-unapplied" (replacing an older one),
        // where it no longer stands in the way of this file's journal; when
        // the folder refuses the rename it stays, and is judged the same way
        // by every opener until a new segment goes behind it.
        j->set_aside = true;
        j->needs_recovery = false;
        if (jh == j->fd) close_journal(*j);
        else if (own_jh) {
            (void)platform().close(jh);
            own_jh = false;
        }
        (void)platform().rename(j->path.c_str(), (std::string(f->path) + NDX_UNAPPLIED_JOURNAL_SUFFIX).c_str());
        reset(*j);
        return done(NDX_OK);
    }
    // A reader that may not write the file reads it as it was before the
    // change: the originals, held in memory, lie over the file's bytes.
    auto view_before = [&]() {
        Originals originals;
        if (read_originals(jh, base, head, &originals) != 0) return done(NDX_UPDATE_PENDING);
        ndx_overlay_set(f, head.start_len, std::move(originals));
        return done(NDX_OK);
    };
    if (heat == Heat::hot) {
        if (!writer) {
            bool created = false;
            h = platform().open_side(f->path, false, &created);
            if (h < 0) return view_before();
            own_h = true;
        }
        int r = roll_back(h, jh, base, head);
        const int why = errno;
        close_h();
        if (r != 0 && own_h) return view_before();  // a descriptor that refuses writes
        if (r != 0) {
            f->system_error = why;
            note_io_failure(r);
            return done(r);
        }
        *recovered = true;
    }
    // Hot and rolled back, or stale: the journal goes (when this handle may).
    if (!platform().truncate(jh, 0) || !platform().sync(jh)) {
        // The file is restored and beyond the journal's counters, or the
        // journal is stale: either way it is never applied again.
        j->needs_recovery = false;
        return done(NDX_OK);
    }
    if (jh == j->fd) close_journal(*j);
    else if (own_jh) {
        (void)platform().close(jh);
        own_jh = false;
    }
    (void)platform().remove(j->path.c_str());
    j->needs_recovery = false;
    reset(*j);
    return done(NDX_OK);
}
