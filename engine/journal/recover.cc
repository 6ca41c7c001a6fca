// recover.cc - reading a journal found beside a file, and rolling its last
// segment back (journal.h, invariant 4).
#include <unordered_set>

#include "journal/segment.h"

namespace ndx::seg {

namespace {

// Counts the valid records of the segment at `base` (header `head`).
std::int64_t count_records(int jh, std::int64_t base, const Header& head) {
    unsigned char rec[kRecordBytes];
    std::int64_t n = 0;
    for (;; ++n) {
        std::int64_t got = 0;
        if (!read_all(jh, rec, kRecordBytes, base + kHeaderBytes + n * kRecordBytes, &got) || got != kRecordBytes ||
            get32(rec + 4 + kPage) != record_crc(head.salt, rec))
            return n;
    }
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
        std::int64_t got = 0;
        if (!read_all(jh, rec, kRecordBytes, base + kHeaderBytes + i * kRecordBytes, &got))
            return NDX_READ_ERROR;
        if (got != kRecordBytes || get32(rec + 4 + kPage) != record_crc(head.salt, rec)) break;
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

Heat heat_of(int h, const Header& head, bool past_reopen_mark) {
    unsigned char block0[kPage];
    if (read_block(h, 0, block0) != 0) return Heat::stale;
    if (!past_reopen_mark && block0[kReopenMarkAt] == 0xBD && block0[kReopenMarkAt + 1] == 0x33)
        return Heat::busy;
    const std::int64_t len = platform().size(h);
    if (len < head.start_len || head.start_len < kPage) return Heat::stale;
    const std::uint32_t now = counter_of(block0);
    return now - head.start_count <= head.high_count - head.start_count ? Heat::hot : Heat::stale;
}


}  // namespace ndx::seg
