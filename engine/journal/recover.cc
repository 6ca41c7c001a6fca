// recover.cc - reading a journal found beside a file, and rolling its last
// segment back (journal.h, invariant 4).
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "journal/segment.h"

namespace ndx::seg {

namespace {

// Counts the valid records of the segment at `base` (header `head`).
std::int64_t count_records(int jh, std::int64_t base, const Header& head) {
    unsigned char rec[kRecordBytes];
    std::int64_t n = 0;
    while (read_record(jh, base, head, n, rec) > 0) ++n;
    return n;
}

}  // namespace

// The last segment of the journal: its header, offset and whether it was
// closed. Segments follow each other (the next one at the 512-byte boundary
// behind the last valid record); anything else is stepped over 512 bytes at a
// time. false when the journal holds no segment.
bool last_segment(int jh, std::int64_t jlen, Header* head, std::int64_t* base, bool* done) {
    bool found = false;
    unsigned char buf[kHeaderUsed];
    for (std::int64_t off = 0; off + kHeaderUsed <= jlen;) {
        std::int64_t got = 0;
        Header h;
        bool d = false;
        if (!read_all(jh, buf, kHeaderUsed, off, &got) || got != kHeaderUsed) break;
        if (!decode_header(buf, &h, &d)) {
            off += 512;
            continue;
        }
        found = true;
        *head = h;
        *base = off;
        *done = d;
        off = align512(off + kHeaderBytes + count_records(jh, off, h) * kRecordBytes);
    }
    return found;
}

// Rolls the hot segment at `base` of the journal `jh` back into the file
// through handle `h`. It may be cut short at any write (a power loss) and run
// again: until its last step the segment stays hot, since every write before
// that puts back an original (the first block's with the update-in-progress
// mark cleared: the one header write that clears the mark is covered by the
// journal) or cuts the file to its old length, neither of which moves the
// change counter out of the segment's range. Only when all of that is synced
// does a 4-byte write, within one sector, set the counter beyond the segment's
// highest: other processes drop their caches, and the segment is stale from
// then on.
int roll_back(int h, int jh, std::int64_t base, const Header& head) {
    unsigned char rec[kRecordBytes];
    std::unordered_set<std::int64_t> done;
    for (std::int64_t i = 0;; ++i) {
        const int got = read_record(jh, base, head, i, rec);
        if (got < 0) return NDX_READ_ERROR;
        if (got == 0) break;
        const std::int64_t block = get32(rec);
        if (block * kPage >= head.start_len) continue;
        if (!done.insert(block).second) continue;  // the first original of a block is the one
        if (block == 0) {
            rec[4 + kUpdateMarkAt] = 0;
            rec[4 + kUpdateMarkAt + 1] = 0;
        }
        const std::int64_t n = std::min<std::int64_t>(kPage, head.start_len - block * kPage);
        int r = write_all(h, rec + 4, n, block * kPage);
        if (r != 0) return r;
    }
    if (platform().size(h) != head.start_len && !platform().truncate(h, head.start_len))
        return NDX_IO_ERROR;
    if (!platform().sync(h)) return NDX_IO_ERROR;
    unsigned char block0[kPage];
    int r = read_block(h, 0, block0);
    if (r != 0) return r;
    std::uint32_t next = head.high_count + 1;
    if (next == 0) next = 1;
    set_counter(block0, next);
    r = write_all(h, block0, 4, 0);
    if (r != 0) return r;
    return platform().sync(h) ? NDX_OK : NDX_IO_ERROR;
}

void samples_crc_of(int h, std::int64_t len, std::uint32_t* crc, std::uint32_t* samples) {
    *crc = 0;
    *samples = 0;
    std::int64_t blocks[kMaxSamples];
    const int n = sample_blocks(len, blocks);
    std::uint32_t c = 0;
    for (int i = 0; i < n; ++i) {
        const unsigned char* p = mapped_bytes(h, blocks[i] * kPage, kPage);
        if (p == nullptr) return;
        c = samples_crc_step(c, blocks[i], p);
    }
    *crc = c;
    *samples = static_cast<std::uint32_t>(n);
}

void identity_of(int h, std::uint64_t* device, std::uint64_t* inode) {
    const Platform::Facts facts = platform().facts(h);
    *device = facts.device;
    *inode = facts.inode;
}

namespace {

// Whether the sampled blocks of the file on h hold what they held when the
// segment's transaction began: a block that the segment has an original of
// is taken from the journal (the transaction may have overwritten it, or
// half of it), any other one from the file (the transaction did not touch
// it: a block's original is in the journal before the block is first
// overwritten). *evidence: how many of them came from the file and are not
// all zeros (a spare block of any file is).
bool samples_hold(int h, int jh, std::int64_t base, const Header& head, int* evidence) {
    *evidence = 0;
    std::int64_t blocks[kMaxSamples];
    const int n = sample_blocks(head.start_len, blocks);
    if (head.samples == 0) return true;  // the writer sampled nothing
    if (static_cast<std::uint32_t>(n) != head.samples) return false;
    std::vector<unsigned char> images(static_cast<std::size_t>(n) * kPage);
    std::vector<bool> from_journal(static_cast<std::size_t>(n), false);
    unsigned char rec[kRecordBytes];
    for (std::int64_t i = 0; read_record(jh, base, head, i, rec) > 0; ++i) {
        const std::int64_t block = get32(rec);
        for (int k = 0; k < n; ++k) {
            if (blocks[k] != block || from_journal[static_cast<std::size_t>(k)]) continue;
            from_journal[static_cast<std::size_t>(k)] = true;
            std::memcpy(images.data() + static_cast<std::size_t>(k) * kPage, rec + 4, kPage);
        }
    }
    std::uint32_t c = 0;
    for (int k = 0; k < n; ++k) {
        unsigned char* image = images.data() + static_cast<std::size_t>(k) * kPage;
        if (!from_journal[static_cast<std::size_t>(k)]) {
            if (read_block(h, blocks[k], image) != 0) return false;
            if (std::any_of(image, image + kPage, [](unsigned char b) { return b != 0; })) ++*evidence;
        }
        c = samples_crc_step(c, blocks[k], image);
    }
    return c == head.samples_crc;
}

}  // namespace

Heat heat_of(int h, int jh, std::int64_t base, const Header& head, bool past_reopen_mark) {
    unsigned char block0[kPage];
    if (read_block(h, 0, block0) != 0) return Heat::stale;
    if (!past_reopen_mark && block0[kReopenMarkAt] == 0xBD && block0[kReopenMarkAt + 1] == 0x33)
        return Heat::busy;
    const std::int64_t len = platform().size(h);
    if (head.version >= 2) {
        std::uint64_t device = 0, inode = 0;
        identity_of(h, &device, &inode);
        int evidence = 0;
        if (len < head.start_len || !samples_hold(h, jh, base, head, &evidence)) return Heat::foreign;
        // Another inode: the file was moved onto the name (or restored from a
        // copy together with its journal). Only blocks the change did not
        // touch can then say that it is the journal's file.
        if (inode != 0 && head.inode != 0 && inode != head.inode && evidence == 0) return Heat::foreign;
    }
    if (len < head.start_len || head.start_len < kPage) return Heat::stale;
    const std::uint32_t now = counter_of(block0);
    return now - head.start_count <= head.high_count - head.start_count ? Heat::hot : Heat::stale;
}

}  // namespace ndx::seg
