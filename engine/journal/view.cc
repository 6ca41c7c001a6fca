// view.cc - the file as it was before a dead writer's unfinished change, for
// a reader that cannot roll the change back: the originals of the journal's
// hot segment, read into memory; nothing is written, neither to the file nor
// to the journal.
#include <new>
#include <string>

#include "journal/journal.h"
#include "journal/segment.h"

namespace ndx::seg {

int read_originals(int jh, std::int64_t base, const Header& head, Originals* out) {
    out->clear();
    unsigned char rec[kRecordBytes];
    try {
        for (std::int64_t i = 0;; ++i) {
            const int got = read_record(jh, base, head, i, rec);
            if (got < 0) {
                out->clear();
                return NDX_READ_ERROR;
            }
            if (got == 0) break;
            const std::int64_t block = get32(rec);
            if (block * kPage >= head.start_len || out->count(block) != 0) continue;  // the first is the one
            out->emplace(block, std::vector<unsigned char>(rec + 4, rec + 4 + kPage));
        }
    } catch (const std::bad_alloc&) {
        out->clear();
        return NDX_NO_MEMORY;
    }
    return NDX_OK;
}

}  // namespace ndx::seg

using namespace ndx;
using namespace ndx::seg;

int ndx_journal_hot_originals(const char* path, int h, NdxHotJournal* out) {
    *out = NdxHotJournal{};
    if (path == nullptr || h < 0) return 0;
    const std::string jpath = ndx_journal_path(path);
    out->journal_bytes = platform().path_size(jpath.c_str());
    if (out->journal_bytes < 0) return 0;
    if (closed_length(out->journal_bytes)) return 0;
    bool created = false;
    const int jh = platform().open_side(jpath.c_str(), false, &created);
    if (jh < 0) return NDX_UPDATE_PENDING;
    Header head;
    std::int64_t base = 0;
    bool closed = false;
    int r = 0;
    // A reopen mark is no reason to read the file as it is: a committer that
    // is reopening has not ended its transaction.
    if (last_segment(jh, platform().size(jh), &head, &base, &closed) && !closed &&
        heat_of(h, jh, base, head, true) == Heat::hot) {
        r = read_originals(jh, base, head, &out->originals);
        if (r == 0) {
            out->length = head.start_len;
            out->start_count = head.start_count;
            out->high_count = head.high_count;
            r = 1;
        }
    }
    (void)platform().close(jh);
    return r;
}
