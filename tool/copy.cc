// copy.cc - ndx copy FILE NEWFILE: a consistent copy of a file in use.
//
// The file is opened shared like any other user and its update lock held
// (ndx_begin_hold) while its bytes are read: no program can change it
// meanwhile, every change made before is in the file (shared handles write a
// change when its call ends), and a change that a killed program left half
// done was rolled back by the open or the hold (the file is opened for
// writing for that only when a journal lies beside it; otherwise the copy
// writes nothing to it). The copy goes to a temporary
// file beside NEWFILE, is synced, and only then given its name, never over an
// existing file. Programs that want to change the file wait while the bytes
// are read (about the time of reading the file once).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tool.h"

namespace ndxtool {

namespace {

// Copies every byte of from_fd to to_fd: 0 or errno; *read_side tells which
// side failed.
int copy_bytes(int from_fd, int to_fd, bool* read_side) {
    std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t n = read(from_fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *read_side = true;
            return errno;
        }
        if (n == 0) return 0;
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = write(to_fd, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                *read_side = false;
                return w < 0 ? errno : EIO;
            }
            done += w;
        }
    }
}

}  // namespace

int run_copy(const std::string& from, const std::string& to, const Options& o) {
    (void)o;
    struct stat st {};
    if (lstat(to.c_str(), &st) == 0) return fail("copy", to + " exists; copy never writes over a file");
    if (stat(from.c_str(), &st) != 0) return fail("copy", "cannot read " + from, 0, errno);
    if (!S_ISREG(st.st_mode)) return fail("copy", "cannot read " + from, 0, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);

    const NdxIndexSpec no_definitions[] = {{0, 0, nullptr}};
    NdxFile f{};
    // Read only, so that the copy changes nothing of the file; but with a
    // journal beside it, read and write where permitted, so that a change a
    // killed program left half done is rolled back before the copy.
    struct stat journal {};
    const bool journal_there = stat((from + "-journal").c_str(), &journal) == 0;
    int r = ndx_open(&f, from.c_str(), 'S', journal_there ? 2 : 1, no_definitions);
    if (journal_there && r == NDX_NOT_FOUND && ndx_system_error(&f) == EACCES)
        r = ndx_open(&f, from.c_str(), 'S', 1, no_definitions);
    if (r == NDX_NOT_FOUND && ndx_system_error(&f) == EBUSY)
        return fail("copy", "cannot open " + from + ": busy: another program has it open exclusively");
    if (r != NDX_OK) return fail_reading("copy", "cannot open", from, r, r == NDX_NOT_FOUND ? ndx_system_error(&f) : 0);

    remove_dead_builds(to, "copy");
    OutputFile out;
    int e = out.create(to);
    if (e != 0) {
        (void)ndx_close(&f);
        return fail("copy", "cannot write " + to, 0, e);
    }
    (void)fchmod(out.fd(), st.st_mode & 07777);

    r = ndx_begin_hold(&f);
    if (r != NDX_OK) {
        (void)ndx_close(&f);
        return fail("copy", "cannot read " + from, r);
    }
    bool read_side = false;
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    e = in < 0 ? errno : copy_bytes(in, out.fd(), &read_side);
    if (in < 0) read_side = true;
    if (in >= 0) (void)close(in);
    (void)ndx_end_hold(&f);
    (void)ndx_close(&f);
    if (e != 0) return fail("copy", "cannot " + std::string(read_side ? "read " + from : "write " + to), 0, e);
    e = out.commit(false);
    if (e != 0) return fail("copy", "cannot write " + to, 0, e);
    return kDone;
}

}  // namespace ndxtool
