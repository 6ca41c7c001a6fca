// snapshot.cc - a whole index file read into memory for the read-only tools.
#include "share/snapshot.h"

#include <algorithm>
#include <new>

#include "io/lock_wait.h"
#include "io/platform.h"
#include "journal/journal.h"
#include "node/format.h"

namespace ndx {

int undo_unfinished(const char* path, int handle, std::vector<unsigned char>& bytes) {
    NdxHotJournal hot;
    const int r = ndx_journal_hot_originals(path, handle, &hot);
    if (r <= 0) return r;
    const auto length = static_cast<std::size_t>(hot.length);
    if (bytes.size() > length) bytes.resize(length);
    for (const auto& [block, image] : hot.originals) {
        const auto at = static_cast<std::size_t>(block) * kBlockSize;
        if (at >= bytes.size()) continue;
        std::copy_n(image.begin(), std::min(image.size(), bytes.size() - at), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return NDX_OK;
}

int read_image(const char* path, std::vector<unsigned char>& bytes, std::size_t max_bytes) {
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    bytes.clear();
    Platform& os = platform();
    // A descriptor that can take the update lock where the file permits; the
    // lock is waited for as a reader's (shared, behind a waiting writer) and
    // held while the bytes are read, so that no shared writer is in the
    // middle of a change. Without it (a file this user cannot write, no
    // locking) the file is read as it is.
    int handle = path != nullptr ? os.open(path, true, Share::deny_none) : -1;
    bool locked = false;
    if (handle >= 0) {
        bool timed_out = false;
        locked = wait_lock_bounded(os, handle, kUpdateLockByte, 2, true, &timed_out) == LockResult::granted;
        if (timed_out) {
            (void)os.close(handle);
            return NDX_LOCK_BUSY;
        }
        if (locked && !os.unlock_byte(handle, kTurnstileByte)) {
            (void)os.unlock_bytes(handle, kUpdateLockByte, 2);
            locked = false;
        }
    } else if (path != nullptr) {
        handle = os.open(path, false, Share::deny_none);
    }
    if (handle < 0) return NDX_NOT_FOUND;
    // A device or a pipe is no index file, and one like /dev/zero would be
    // read until memory runs out.
    if (!os.facts(handle).regular) {
        if (locked) (void)os.unlock_byte(handle, kUpdateLockByte);
        (void)os.close(handle);
        return NDX_BAD_HEADER;
    }
    int status = NDX_OK;
    try {
        for (;;) {
            const std::size_t had = bytes.size();
            if (had > max_bytes) {
                status = NDX_BAD_INDEX;
                break;
            }
            bytes.resize(had + kChunk);
            const IoResult r =
                os.read(handle, bytes.data() + had, kChunk, static_cast<std::int64_t>(had));
            if (r.error != IoError::none || r.bytes < 0) {
                bytes.resize(had);
                status = NDX_READ_ERROR;
                break;
            }
            const auto got = std::min(static_cast<std::size_t>(r.bytes), kChunk);
            bytes.resize(had + got);
            if (got == 0) break;
        }
    } catch (const std::bad_alloc&) {
        status = NDX_NO_MEMORY;
    }
    // A change that a writer left unfinished when it died is seen as the
    // next writer's open will leave it: undone (the journal's originals over
    // the bytes, the file cut back; nothing is written).
    if (status == NDX_OK) status = undo_unfinished(path, handle, bytes);
    if (locked) (void)os.unlock_byte(handle, kUpdateLockByte);
    (void)os.close(handle);
    if (status != NDX_OK) bytes.clear();
    return status;
}

}  // namespace ndx
