// segment.h - the journal's segments on disk (layout in journal.h): their
// encoding and checks, plain transfers on platform handles, and the reading
// and rolling back of a journal found beside a file. Internal to journal/.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "ndx.h"
#include "io/io.h"
#include "io/platform.h"

namespace ndx::seg {

inline constexpr int kPage = 1024;                // the index file's block size
inline constexpr int kHeaderBytes = 512;          // the journal header's room
inline constexpr int kRecordBytes = 4 + kPage + 4;
inline constexpr unsigned char kMagic[8] = {'n', 'd', 'x', 'j', 'o', 'u', 'r', 'n'};
inline constexpr unsigned char kDoneMagic[8] = {'n', 'd', 'x', 'j', 'd', 'o', 'n', 'e'};
// Version 2 names the file (journal.h); version 1, written by older engines,
// does not: its segments are read, closed and rolled back as before.
inline constexpr std::uint32_t kVersion = 2;

namespace jo {  // journal header offsets
inline constexpr int magic = 0, version = 8, page = 12, start_count = 16, high_count = 20, start_len = 24,
              salt = 32, samples_crc = 40, inode = 44, device = 52, samples = 60, crc = 64;
inline constexpr int crc_v1 = 44;  // version 1: reserved at 40, the CRC of 8..43 at 44
}  // namespace jo
inline constexpr int kHeaderUsed = jo::crc + 4;  // written by this engine
inline constexpr int kHeaderUsedV1 = jo::crc_v1 + 4;
static_assert(kHeaderUsed <= kHeaderBytes);

// CRC-32 (the reflected polynomial 0xEDB88320, as zlib's), eight bytes a
// step: table k gives the CRC of a byte followed by k zero bytes.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_crc_tables() {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::size_t i = 0; i < 256; ++i) t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
    }
    return t;
}
inline constexpr std::array<std::array<std::uint32_t, 256>, 8> kCrcTables = make_crc_tables();

// The CRC of n bytes at p following a run whose CRC is crc (0 for none), by
// the tables, eight bytes a step.
inline std::uint32_t crc32_table(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    const auto& t = kCrcTables;
    crc = ~crc;
    for (; n >= 8; n -= 8, p += 8) {
        // The bytes are taken one by one, so the step is the same on either
        // byte order.
        const std::uint32_t lo = crc ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                        static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; n > 0; --n, ++p) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// crc32_table, for a long run by carry-less multiplication where the
// processor has it (crc.cc); the same value.
std::uint32_t crc32_long(std::uint32_t crc, const unsigned char* p, std::size_t n);

inline std::uint32_t crc32(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    return n >= 64 ? crc32_long(crc, p, n) : crc32_table(crc, p, n);
}

inline void put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline std::uint32_t get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t get64(const unsigned char* p) {
    return static_cast<std::uint64_t>(get32(p)) | static_cast<std::uint64_t>(get32(p + 4)) << 32;
}

// The change counter of a first-block image, in the file's own byte order (the
// byte-order mark at offset 8 starts with 1 in a little-endian file).
inline std::uint32_t counter_of(const unsigned char* block0) {
    std::uint32_t v = get32(block0);
    if (block0[8] == 1) return v;
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
inline void set_counter(unsigned char* block0, std::uint32_t v) {
    if (block0[8] != 1) v = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
    put32(block0, v);
}

inline constexpr int kUpdateMarkAt = 1010;  // the first block's update-in-progress mark
inline constexpr int kReopenMarkAt = 1020;  // and its reopen mark

struct Header {
    std::uint32_t version = kVersion;
    std::uint32_t start_count = 0;
    std::uint32_t high_count = 0;
    std::int64_t start_len = 0;
    std::uint64_t salt = 0;
    // Version 2: the file's identity when the transaction began.
    std::uint32_t samples_crc = 0;  // sample_blocks' images (samples_crc_of)
    std::uint32_t samples = 0;      // how many; 0: none were taken
    std::uint64_t inode = 0;        // 0: not known
    std::uint64_t device = 0;
};

// The checksum leaves the magic out, so that a segment is closed by
// rewriting the magic alone.
inline void encode_header(const Header& h, unsigned char* out, bool done = false) {
    std::memset(out, 0, kHeaderBytes);
    std::memcpy(out + jo::magic, done ? kDoneMagic : kMagic, sizeof kMagic);
    put32(out + jo::version, kVersion);
    put32(out + jo::page, kPage);
    put32(out + jo::start_count, h.start_count);
    put32(out + jo::high_count, h.high_count);
    put64(out + jo::start_len, static_cast<std::uint64_t>(h.start_len));
    put64(out + jo::salt, h.salt);
    put32(out + jo::samples_crc, h.samples_crc);
    put64(out + jo::inode, h.inode);
    put64(out + jo::device, h.device);
    put32(out + jo::samples, h.samples);
    put32(out + jo::crc, crc32(0, out + jo::version, jo::crc - jo::version));
}

// Decodes kHeaderUsed bytes at in (a version 1 header uses the first
// kHeaderUsedV1 of them).
inline bool decode_header(const unsigned char* in, Header* h, bool* done) {
    *done = std::memcmp(in + jo::magic, kDoneMagic, sizeof kDoneMagic) == 0;
    if (!*done && std::memcmp(in + jo::magic, kMagic, sizeof kMagic) != 0) return false;
    const std::uint32_t version = get32(in + jo::version);
    const int crc_at = version == 1 ? jo::crc_v1 : jo::crc;
    if ((version != 1 && version != kVersion) || get32(in + jo::page) != kPage) return false;
    if (get32(in + crc_at) != crc32(0, in + jo::version, static_cast<std::size_t>(crc_at - jo::version)))
        return false;
    *h = Header{};
    h->version = version;
    h->start_count = get32(in + jo::start_count);
    h->high_count = get32(in + jo::high_count);
    h->start_len = static_cast<std::int64_t>(get64(in + jo::start_len));
    h->salt = get64(in + jo::salt);
    if (version >= 2) {
        h->samples_crc = get32(in + jo::samples_crc);
        h->inode = get64(in + jo::inode);
        h->device = get64(in + jo::device);
        h->samples = get32(in + jo::samples);
    }
    return h->start_len >= 0;
}

// The blocks whose images when a transaction began the segment header sums
// up (samples_crc): up to eight of the file's node blocks (a file of length
// len), spread from the first to the last. The first block is none of them:
// every transaction overwrites it.
inline int sample_blocks(std::int64_t len, std::int64_t* out) {
    constexpr int kSamples = 8;
    const std::int64_t blocks = len / kPage;  // whole blocks
    if (blocks <= 1) return 0;
    if (blocks - 1 <= kSamples) {
        for (std::int64_t b = 1; b < blocks; ++b) out[b - 1] = b;
        return static_cast<int>(blocks - 1);
    }
    for (int i = 0; i < kSamples; ++i) out[i] = 1 + i * (blocks - 2) / (kSamples - 1);
    return kSamples;
}
inline constexpr int kMaxSamples = 8;

// Adds a sampled block's image to the running checksum.
inline std::uint32_t samples_crc_step(std::uint32_t crc, std::int64_t block, const unsigned char* image) {
    unsigned char n[4];
    put32(n, static_cast<std::uint32_t>(block));
    return crc32(crc32(crc, n, 4), image, kPage);
}

inline std::uint32_t record_crc(std::uint64_t salt, const unsigned char* rec) {
    unsigned char s[8];
    put64(s, salt);
    return crc32(crc32(0, s, 8), rec, 4 + kPage);
}

inline void encode_record(std::uint64_t salt, std::int64_t block, const unsigned char* image,
                   unsigned char* out) {
    put32(out, static_cast<std::uint32_t>(block));
    std::memcpy(out + 4, image, kPage);
    put32(out + 4 + kPage, record_crc(salt, out));
}

inline std::int64_t align512(std::int64_t n) { return (n + 511) / 512 * 512; }

// A journal of this length holds no open segment.
inline bool closed_length(std::int64_t len) { return len == 0 || len % 512 == 1; }

// The transfers below leave errno as the system's reason of a failed call, or
// 0 when the system reported none (a write that came short): each clears it
// before each call of the platform.

// Up to n bytes at `at` into buf; *got tells how many (fewer at the file's
// end). false when a read failed.
inline bool read_all(int h, unsigned char* buf, std::int64_t n, std::int64_t at, std::int64_t* got) {
    *got = 0;
    while (*got < n) {
        errno = 0;
        IoResult r = platform().read(h, buf + *got, static_cast<std::size_t>(n - *got), at + *got);
        if (r.error != IoError::none) return false;
        if (r.bytes == 0) break;
        *got += r.bytes;
    }
    return true;
}

// Record i of the segment at base (header head) into rec: 1 when it is there
// whole with its checksum, 0 where the records end (a short read or a checksum
// that does not match), -1 when the read failed.
inline int read_record(int jh, std::int64_t base, const Header& head, std::int64_t i, unsigned char* rec) {
    std::int64_t got = 0;
    if (!read_all(jh, rec, kRecordBytes, base + kHeaderBytes + i * kRecordBytes, &got)) return -1;
    return got == kRecordBytes && get32(rec + 4 + kPage) == record_crc(head.salt, rec) ? 1 : 0;
}

inline int write_all(int h, const unsigned char* buf, std::int64_t n, std::int64_t at) {
    std::int64_t put = 0;
    while (put < n) {
        errno = 0;
        IoResult r = platform().write(h, buf + put, static_cast<std::size_t>(n - put), at + put);
        if (r.error == IoError::no_space) return NDX_DISK_FULL;
        if (r.error != IoError::none) return NDX_IO_ERROR;
        if (r.bytes == 0) return NDX_DISK_FULL;
        put += r.bytes;
    }
    return NDX_OK;
}

// The original of block b of the index file (zeros past its end).
inline int read_block(int h, std::int64_t b, unsigned char* out) {
    // From the file's mapping when it covers the block: no system call.
    if (const unsigned char* p = mapped_bytes(h, b * kPage, kPage)) {
        std::memcpy(out, p, kPage);
        return NDX_OK;
    }
    std::int64_t got = 0;
    if (!read_all(h, out, kPage, b * kPage, &got)) return NDX_READ_ERROR;
    std::memset(out + got, 0, static_cast<std::size_t>(kPage - got));
    return NDX_OK;
}

// ---- A journal found beside a file (recover.cc) --------------------------------

// The last segment of the journal on handle jh (length jlen): its header,
// offset and whether it was closed. false when the journal holds none.
bool last_segment(int jh, std::int64_t jlen, Header* head, std::int64_t* base, bool* done);

// The checksum of the sampled blocks (sample_blocks of len) of the file on
// handle h as they are now, and their number. They are read from the file's
// mapping only, without a system call (every transaction takes them); where
// the file is not mapped (a network file system) nothing is sampled: *crc and
// *samples are 0.
void samples_crc_of(int h, std::int64_t len, std::uint32_t* crc, std::uint32_t* samples);

// The file's device and inode numbers (0 when they cannot be told).
void identity_of(int h, std::uint64_t* device, std::uint64_t* inode);

// What the last segment (header `head`, at `base` of journal jh) is to the
// file on handle h as it is now:
//   hot      it belongs to the file and its transaction had not ended: roll
//            it back;
//   stale    it belongs to the file, which has moved on past it: drop it;
//   foreign  it was written for another file (the file was replaced, by a
//            copy over it or a rename onto its name, while the change was
//            cut short): never applied;
//   busy     a reopen mark in the file says that a live committer closed the
//            file and reopens it (its journal goes after that): left alone,
//            unless past_reopen_mark.
// A segment of version 2 belongs to the file when the file is at least as
// long as it was when the transaction began and its sampled blocks hold what
// they held then (where the writer could sample them: see samples_crc_of),
// taking the journal's original for a block the transaction overwrote: a file that the writer left half changed, torn writes and all,
// passes; a file copied over it (which keeps the inode) fails unless it
// differs from the old one only in blocks the change overwrote or that were
// not sampled. A file of another inode than the writer saw (one moved onto
// the name, or the file restored from a copy with its journal) belongs to
// the segment only when at least one sampled block that the change did not
// touch, and that is not all zeros, says so. The device number is not
// compared: it may change from one boot to the next.
// Version 1 (an older engine) names no file; its segments are judged by the
// counter and the length alone, as that engine did.
enum class Heat { hot, stale, foreign, busy };
Heat heat_of(int h, int jh, std::int64_t base, const Header& head, bool past_reopen_mark);

// Rolls the hot segment at `base` of journal jh back into the file on h:
// originals in, length cut back, change counter beyond the segment's highest,
// update-in-progress mark cleared, file synced. 0 or the failure, with the
// system's reason in errno (0 for a write that came short).
int roll_back(int h, int jh, std::int64_t base, const Header& head);

// The originals of the segment at `base` (header `head`) of journal jh: the
// first image of each block that lay in the file when the transaction began.
// 0, NDX_READ_ERROR or NDX_NO_MEMORY (view.cc).
using Originals = std::unordered_map<std::int64_t, std::vector<unsigned char>>;
int read_originals(int jh, std::int64_t base, const Header& head, Originals* out);

}  // namespace ndx::seg
