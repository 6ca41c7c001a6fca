/*
 * Gives a run one scratch file per process and the wrappers that turn bad outcomes into text in a
 * Problems object instead of stopping. write_scratch replaces the file at scratch_path, the caller
 * opens it, and walk and close_handle then drive that handle and pass each status they get to
 * Problems::note. record_bound supplies the limit that makes walk end even when a damaged file
 * links its nodes in a circle. Counts from open_descriptors have meaning only when compared with
 * each other.
 */
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "node/format.h"

namespace ndx_fuzz {

const char* scratch_path() {
    static std::string path;
    if (path.empty()) {
        const char* base = "/dev/shm";
        if (access(base, W_OK) != 0) {
            base = std::getenv("TMPDIR");
            if (base == nullptr || *base == '\0') base = "/tmp";
        }
        std::string dir = std::string(base) + "/ndx-fuzz-XXXXXX";
        // mkdtemp replaces the X's in dir's own buffer, so the path built next holds the real
        // folder name.
        if (mkdtemp(dir.data()) == nullptr) std::abort();
        path = dir + "/input.ndx";
    }
    return path.c_str();
}

bool write_scratch(const std::uint8_t* data, std::size_t size, bool keep_reopen_mark) {
    const char* path = scratch_path();
    // The size test comes first so that the two mark bytes are read only when they exist. The
    // nested call passes true and so cannot recurse again.
    if (!keep_reopen_mark && size >= ndx::kReopenMarkOffset + 2 &&
        ndx::load_le16(data + ndx::kReopenMarkOffset) == ndx::kMarkValue) {
        std::vector<std::uint8_t> copy(data, data + size);
        copy[ndx::kReopenMarkOffset] = 0;
        copy[ndx::kReopenMarkOffset + 1] = 0;
        return write_scratch(copy.data(), copy.size(), true);
    }
    (void)unlink(path);
    // O_EXCL makes the open fail if the unlink left something at the path, so old content is not
    // written over in place.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        // A write of zero bytes counts as failure too; otherwise the loop could spin without
        // progress.
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return close(fd) == 0;
}

int open_descriptors() {
    // The count includes the entries "." and ".." and the descriptor of this listing itself. That
    // excess is the same at each call and cancels out in a comparison.
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

bool known_status(int s) {
    switch (s) {
        case NDX_GREATER_KEY: case NDX_SAME_KEY: case NDX_OK: case NDX_NOT_FOUND:
        case NDX_BAD_INDEX: case NDX_NOT_OPEN: case NDX_IO_ERROR: case NDX_BAD_HEADER:
        case NDX_SEEK_ERROR: case NDX_DISK_FULL: case NDX_READ_ERROR: case NDX_BAD_FRAGMENTS:
        case NDX_NO_CURRENT: case NDX_BAD_SPEC_INDEX: case NDX_TRUNCATED: case NDX_FILE_EXISTS:
        case NDX_BAD_TREE: case NDX_NODE_OUT_OF_RANGE: case NDX_BAD_BYTE_ORDER: case NDX_READ_ONLY:
        case NDX_NO_MEMORY: case NDX_KEY_TYPE_MISMATCH: case NDX_INDEX_NOT_EMPTY:
        case NDX_BAD_SEGMENTS: case NDX_UPDATE_PENDING: case NDX_FILE_IN_USE: case NDX_LOCK_BUSY:
        case NDX_LOCKED_BY_OTHER: case NDX_LOCKED_BY_ME: case NDX_NOT_LOCKED:
        case NDX_NOT_LOCKED_BY_ME: case NDX_RELOCK_FAILED: case NDX_NO_USER_SLOT:
            return true;
        default:
            return false;
    }
}

void Problems::note(const char* call, int status) {
    if (!known_status(status)) add(std::string(call) + " returned undocumented status " + std::to_string(status));
}

void Problems::add(const std::string& what) {
    // The length is tested before the append, so the text can pass 2000 by one message and then
    // stops growing.
    if (text.size() < 2000) text += what + "\n";
}

std::int64_t record_bound(std::size_t file_size) {
    // The added 1 covers a partial last block: 4096 bytes give (4 + 1) * 143 + 16 = 731.
    return (static_cast<std::int64_t>(file_size / 1024) + 1) * 143 + 16;
}

std::int64_t walk(NdxFile& f, int index, bool forward, std::int64_t bound, Problems& p, Met* kept,
                  int keep_n, int* kept_count) {
    unsigned char data[512];
    int s = forward ? ndx_first(&f, index, data, sizeof data) : ndx_last(&f, index, data, sizeof data);
    p.note(forward ? "ndx_first" : "ndx_last", s);
    std::int64_t n = 0;
    while (s >= 0) {
        if (++n > bound) {
            p.add("walk of index " + std::to_string(index) + (forward ? " forward" : " back") +
                  " yields more records than the file can hold");
            break;
        }
        // kept_count carries over between calls: a forward walk with keep_n 3 followed by a
        // backward one with keep_n 6 leaves room for three pairs from each end.
        if (kept != nullptr && kept_count != nullptr && *kept_count < keep_n) {
            std::memcpy(kept[*kept_count].key, f.current_key, sizeof kept[0].key);
            kept[*kept_count].locator = f.op_locator;
            ++*kept_count;
        }
        s = forward ? ndx_next(&f, index, data, sizeof data) : ndx_prev(&f, index, data, sizeof data);
        p.note(forward ? "ndx_next" : "ndx_prev", s);
    }
    return n;
}

void close_handle(NdxFile& f, Problems& p) {
    if (ndx_handle_state(&f) != 'O') return;
    int s = ndx_close(&f);
    p.note("ndx_close", s);
    if (s != 0 && ndx_handle_state(&f) == 'O') {
        s = ndx_close(&f);
        p.note("ndx_close", s);
    }
    if (ndx_handle_state(&f) == 'O') p.add("the handle stays open after two closes: " + std::to_string(s));
}

}  // namespace ndx_fuzz
