// platform_posix.cc - the POSIX platform: files, one-byte locks, sharing modes.
//
// Locking on POSIX, and the traps this file steers around:
//
// * Classic fcntl record locks (F_SETLK) belong to the process, not to the open
//   file: two descriptors of one file in one process never conflict, and
//   closing ANY descriptor of the file drops every lock the process holds on
//   it. The engine needs locks that belong to one open file, as under DOS, so
//   every lock here is an open-file-description lock (F_OFD_SETLK,
//   F_OFD_SETLKW, F_OFD_GETLK). Two separate opens of one file, in one process
//   or two, conflict like two processes; closing the handle drops its locks and
//   nothing else. (An OFD lock also survives fork in the child's copy of the
//   descriptor, so children must open the file themselves.) OFD calls require
//   l_pid = 0; a value-initialised flock gives that.
// * An OFD lock never conflicts with the same open file: locking a byte twice
//   through one handle just succeeds again. The engine relies on the DOS rule
//   that a second lock of a locked byte is refused whoever asks, so each handle
//   keeps the set of bytes it holds and answers "held" for a byte already in
//   it, without asking the kernel. A waiting lock of such a byte is refused at
//   once too, since waiting for oneself would never end; so is a waiting lock
//   of a byte that another handle of this process holds on the same file (a
//   hold of the update lock across calls), which only this thread could
//   give back.
// * Write locks need a descriptor open for writing (EBADF otherwise). The
//   engine's read-only handles still take the update lock and a user slot, so a
//   read-only open is made read/write underneath when the file permits and
//   write() refuses on it; only a file this user cannot write ends up with a
//   read-only descriptor. Through such a descriptor every one-byte lock is a
//   shared (read) lock: on the update byte it keeps writers out while the
//   reader reads and lets other readers in, which is all a reader needs, and
//   on a user slot it makes the slot count as taken for everyone who asks with
//   a write lock. A reader is so never refused for its lack of write permission
//   and never shuts others out.
// * Sharing modes do not exist on POSIX. They are emulated with shared (read)
//   OFD locks on bytes near 2^62, far beyond any byte the file format uses and
//   never read or written: one byte per access an opener has (read, write) and
//   one per access it denies (read, write), held from open to close. An opener
//   takes the exclusive gate byte (waiting; it is held only for a moment),
//   takes its own bytes, then asks F_OFD_GETLK whether anyone else holds
//   "denies X" for an access X it wants or "has X" for an access X it denies,
//   and lets the gate go. A conflict closes the descriptor, which releases
//   everything it took. Taking before testing keeps two simultaneous openers
//   from both getting in even where the gate cannot be taken (a read-only
//   descriptor): at worst both are refused. Where the file system has no
//   locking at all, opens go ahead without the emulation.
// * EINTR: open, pread, pwrite, fsync and the waiting lock are restarted after
//   a signal. close() is never retried: Linux releases the descriptor even when
//   close reports an error, and a retry could close a descriptor that another
//   open has been given in the meantime.
// * fork: a child inherits every descriptor and with it the open file
//   descriptions that carry the locks. A fork handler closes, in the child, every
//   descriptor this platform opened, so the parent's close still releases its
//   locks. The child's engine treats the parent's handles as closed.
// * errno: a refused open, create, transfer, sync or close leaves the system's
//   reason in errno for the file layer; a sharing conflict leaves EBUSY.
// * Per-handle state (whether the caller may write, the bytes held) lives in a
//   table indexed by the descriptor itself, so a transfer finds it with one
//   index and no lock. Like the engine above it, the platform is used from one
//   thread.
// * Reads come from a read-only MAP_SHARED mapping of the file where it can be
//   made: Linux keeps one page cache per file, so the mapping shows every
//   pwrite of this and every other process at once. Only bytes below the
//   file's length as last seen by fstat are served from it (a page past the
//   end would fault); a read beyond that looks at the length again, and maps
//   the file anew, with room to grow, when it outgrew the mapping. Index files
//   shrink only when the journal cuts back what a failed change appended; a cut
//   through truncate() lowers the length seen by every handle of that file in
//   this process, and other processes never saw the cut blocks (the change held
//   the update lock). A file cut shorter under a live mapping by some other
//   program would fault on the next read of the lost part.
// * Side files (the rollback journal) are opened without the sharing emulation
//   and take no locks; they are never mapped.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io/lock_wait.h"
#include "io/platform.h"

namespace ndx {
namespace {

// The length and identity of a file (the one open as fd when path is empty),
// without asking for its times: a look at a file's change time makes the
// system give the next write of the file a fine-grained time of its own, an
// update of the file's inode for every write that follows such a look, where
// writes otherwise share one coarse time per clock tick. 0, or the errno.
struct Look {
    std::int64_t size = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};
int look_at(int fd, const char* path, Look* out) {
#if defined(STATX_SIZE) && defined(STATX_INO) && defined(AT_EMPTY_PATH)
    struct statx sx {};
    const int flags = *path == 0 ? AT_EMPTY_PATH : 0;
    if (::statx(*path == 0 ? fd : AT_FDCWD, path, flags, STATX_SIZE | STATX_INO, &sx) == 0) {
        if ((sx.stx_mask & (STATX_SIZE | STATX_INO)) == (STATX_SIZE | STATX_INO)) {
            out->size = static_cast<std::int64_t>(sx.stx_size);
            out->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
            out->ino = static_cast<ino_t>(sx.stx_ino);
            return 0;
        }
    } else if (errno != ENOSYS) {
        return errno;
    }
#endif
    struct stat st {};
    if ((*path == 0 ? ::fstat(fd, &st) : ::stat(path, &st)) != 0) return errno;
    out->size = static_cast<std::int64_t>(st.st_size);
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    return 0;
}

// Sharing-emulation bytes. Nothing below kShareBase is ever used by them, and
// lock_byte refuses offsets from kShareBase on, so the two families never meet.
constexpr off_t kShareBase = off_t{1} << 62;
constexpr off_t kGateByte = kShareBase;
constexpr off_t kHasRead = kShareBase + 1;
constexpr off_t kHasWrite = kShareBase + 2;
constexpr off_t kDeniesRead = kShareBase + 3;
constexpr off_t kDeniesWrite = kShareBase + 4;

bool no_lock_support(int err) {
    return err == EINVAL || err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP;
}

LockResult lock_result_of(int err) {
    if (err == EAGAIN || err == EACCES) return LockResult::held;
    if (no_lock_support(err)) return LockResult::unsupported;
    return LockResult::error;
}

// One OFD lock call on n bytes (one by default); restarted on EINTR only. 0
// or an errno value.
int ofd_lock(int fd, int cmd, short type, off_t offset, off_t n = 1) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = n;
    while (::fcntl(fd, cmd, &fl) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// A waiting OFD lock call (as ofd_lock with F_OFD_SETLKW): tried without
// waiting for a short while first (BriefTries, io/lock_wait.h), then waited
// for in the kernel. What one try asks for is exactly what the wait asks for,
// so which bytes a reader or writer waits for, and behind whom, is the same
// either way. 0 or an errno value.
int ofd_wait_lock(int fd, short type, off_t offset, off_t n) {
    BriefTries tries;
    do {
        const int err = ofd_lock(fd, F_OFD_SETLK, type, offset, n);
        if (err != EAGAIN && err != EACCES) return err;
    } while (tries.pause());
    return ofd_lock(fd, F_OFD_SETLKW, type, offset, n);
}

// Whether another open file holds any lock on the byte. false with err set
// when the question cannot be asked.
bool someone_holds(int fd, off_t offset, int& err) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = 1;
    while (::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
        if (errno != EINTR) {
            err = errno;
            return false;
        }
    }
    err = 0;
    return fl.l_type != F_UNLCK;
}

enum class Admission { admitted, no_locking, refused };

// Enters fd into the sharing emulation. On no_locking the file system has no
// locks and the open goes ahead unguarded; on refused the caller closes fd.
Admission admit(int fd, bool write, Share share) {
    const bool deny_read = share == Share::deny_read_write;
    const bool deny_write = share != Share::deny_none;

    int err = ofd_lock(fd, F_OFD_SETLKW, F_WRLCK, kGateByte);
    const bool gated = err == 0;
    if (no_lock_support(err)) return Admission::no_locking;
    if (err != 0 && err != EBADF) return Admission::refused;  // EBADF: read-only descriptor

    Admission result = Admission::admitted;
    const off_t own[] = {kHasRead, write ? kHasWrite : -1, deny_read ? kDeniesRead : -1,
                         deny_write ? kDeniesWrite : -1};
    for (off_t b : own) {
        if (b < 0) continue;
        err = ofd_lock(fd, F_OFD_SETLK, F_RDLCK, b);
        if (err != 0) {
            result = (!gated && no_lock_support(err)) ? Admission::no_locking : Admission::refused;
            break;
        }
    }
    if (result == Admission::admitted) {
        // Every opener has read access, so "denies read" is always tested.
        const off_t against[] = {kDeniesRead, write ? kDeniesWrite : -1, deny_read ? kHasRead : -1,
                                 deny_write ? kHasWrite : -1};
        for (off_t b : against) {
            if (b < 0) continue;
            if (someone_holds(fd, b, err) || err != 0) {
                result = Admission::refused;
                break;
            }
        }
    }
    if (gated) (void)ofd_lock(fd, F_OFD_SETLK, F_UNLCK, kGateByte);
    return result;
}

class PosixPlatform final : public Platform {
public:
    PosixPlatform() { (void)::pthread_atfork(nullptr, nullptr, forget_inherited); }

    int open(const char* path, bool write, Share share) override {
        int fd = open_retrying(path, O_RDWR | O_CLOEXEC, 0);
        if (fd < 0 && !write && (errno == EACCES || errno == EROFS || errno == EPERM ||
                                 errno == ETXTBSY)) {
            fd = open_retrying(path, O_RDONLY | O_CLOEXEC, 0);
        }
        return enter(fd, write, share);
    }

    int create(const char* path) override {
        int fd = open_retrying(path, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
        fd = enter(fd, true, Share::deny_none);
        if (fd >= 0) files_[static_cast<std::size_t>(fd)].unsynced = true;  // a new file to make durable
        return fd;
    }

    bool close(int handle) override {
        OpenFile* o = file_of(handle);
        if (o == nullptr) {
            errno = EBADF;
            return false;
        }
        if (o->map != nullptr) (void)::munmap(o->map, o->map_len);
        *o = OpenFile{};
        return ::close(handle) == 0;  // never retried, see the top of the file
    }

    bool remove(const char* path) override { return ::unlink(path) == 0; }
    bool rename(const char* from, const char* to) override { return ::rename(from, to) == 0; }

    bool seek(int handle, std::int64_t offset) override {
        return offset >= 0 && file_of(handle) != nullptr;
    }

    IoResult read(int handle, void* buffer, std::size_t n, std::int64_t offset) override {
        if (offset < 0 || file_of(handle) == nullptr) {
            errno = offset < 0 ? EINVAL : EBADF;
            return {0, IoError::other};
        }
        ssize_t got;
        do {
            got = ::pread(handle, buffer, clamp(n), static_cast<off_t>(offset));
        } while (got < 0 && errno == EINTR);
        if (got < 0) return {0, IoError::other};
        return {got, IoError::none};
    }

    IoResult write(int handle, const void* buffer, std::size_t n, std::int64_t offset) override {
        OpenFile* o = file_of(handle);
        if (offset < 0 || o == nullptr || !o->writable) {
            errno = offset < 0 ? EINVAL : EBADF;
            return {0, IoError::other};
        }
        o->unsynced = true;  // even a failed write may have written part
        ssize_t put;
        do {
            put = ::pwrite(handle, buffer, clamp(n), static_cast<off_t>(offset));
        } while (put < 0 && errno == EINTR);
        if (put < 0) {
            const bool full = errno == ENOSPC || errno == EFBIG || errno == EDQUOT;
            return {0, full ? IoError::no_space : IoError::other};
        }
        return {put, IoError::none};
    }

    const unsigned char* mapped(int handle, std::int64_t offset, std::size_t n) override {
        OpenFile* o = file_of(handle);
        if (o == nullptr || o->side || offset < 0 || n > static_cast<std::size_t>(INT64_MAX - offset))
            return nullptr;
        const std::int64_t end = offset + static_cast<std::int64_t>(n);
        if (end > o->length && !look_again(handle, *o, end)) return nullptr;
        return o->map + offset;
    }

    Facts facts(int handle) override {
        Facts f;
        struct stat st {};
        if (::fstat(handle, &st) == 0) {
            f.regular = S_ISREG(st.st_mode);
            f.device = static_cast<std::uint64_t>(st.st_dev);
            f.inode = static_cast<std::uint64_t>(st.st_ino);
        }
        struct statfs fs {};
        if (::fstatfs(handle, &fs) == 0) f.fs_type = static_cast<std::int64_t>(fs.f_type);
        return f;
    }

    bool written_since_sync(int handle) override {
        const OpenFile* o = file_of(handle);
        return o == nullptr || o->unsynced;
    }

    // A descriptor that wrote nothing since its last successful sync has
    // nothing of its own to make durable: no fsync then (an open or a read-only
    // bracket of a shared handle in write mode 1).
    bool sync(int handle) override {
        OpenFile* o = file_of(handle);
        if (o == nullptr) {
            errno = EBADF;
            return false;
        }
        if (!o->unsynced) return true;
        int r;
        do {
            r = ::fsync(handle);
        } while (r != 0 && errno == EINTR);
        if (r == 0) o->unsynced = false;
        return r == 0;
    }

    bool has_commit() override { return true; }

    int open_side(const char* path, bool create, bool* created) override {
        if (created != nullptr) *created = false;
        bool created_here = false;
        int fd = open_retrying(path, O_RDWR | O_CLOEXEC, 0);
        bool writable = fd >= 0;
        while (fd < 0 && create && errno == ENOENT) {
            fd = open_retrying(path, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
            if (fd >= 0) {
                writable = true;
                if (created != nullptr) *created = true;
                created_here = true;
            } else if (errno == EEXIST) {
                fd = open_retrying(path, O_RDWR | O_CLOEXEC, 0);
                writable = fd >= 0;
            }
        }
        if (fd < 0 && !create && (errno == EACCES || errno == EROFS || errno == EPERM)) {
            fd = open_retrying(path, O_RDONLY | O_CLOEXEC, 0);
        }
        if (fd < 0) return -1;
        OpenFile& o = slot_of(fd);
        o = OpenFile{};
        o.open = true;
        o.writable = writable;
        o.shared_locks = !writable;
        o.side = true;
        o.unsynced = created_here;
        note_identity(fd, o);
        return fd;
    }

    std::int64_t size(int handle) override {
        if (file_of(handle) == nullptr) return -1;
        Look l;
        return look_at(handle, "", &l) == 0 ? l.size : -1;
    }

    std::int64_t path_size(const char* path) override {
        Look l;
        if (*path == 0) return -1;
        if (int e = look_at(-1, path, &l); e != 0) return e == ENOENT || e == ENOTDIR ? -1 : -2;
        return l.size;
    }

    // The identity noted when the handle was opened against the path's.
    std::int64_t path_size_of(const char* path, int handle, bool* same) override {
        *same = false;
        Look l;
        if (*path == 0) return -1;
        if (int e = look_at(-1, path, &l); e != 0) return e == ENOENT || e == ENOTDIR ? -1 : -2;
        const OpenFile* o = file_of(handle);
        *same = o != nullptr && o->dev == l.dev && o->ino == l.ino;
        return l.size;
    }

    bool truncate(int handle, std::int64_t length) override {
        OpenFile* o = file_of(handle);
        if (length < 0 || o == nullptr || !o->writable) return false;
        o->unsynced = true;
        int r;
        do {
            r = ::ftruncate(handle, static_cast<off_t>(length));
        } while (r != 0 && errno == EINTR);
        if (r != 0) return false;
        // No handle of this file may serve bytes beyond the cut from its mapping.
        for (OpenFile& other : files_) {
            if (other.open && other.dev == o->dev && other.ino == o->ino && other.length > length)
                other.length = length;
        }
        return true;
    }

    bool sync_folder(const char* path) override {
        const char* slash = std::strrchr(path, '/');
        const std::string folder = slash == nullptr ? std::string(1, '.')
                                                    : std::string(path, slash == path ? 1 : slash - path);
        int fd = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd < 0) return false;
        int r;
        do {
            r = ::fsync(fd);
        } while (r != 0 && errno == EINTR);
        ::close(fd);
        return r == 0;
    }

    LockResult lock_byte(int handle, std::int64_t offset) override {
        return lock(handle, offset, 1, false, F_OFD_SETLK);
    }

    LockResult wait_lock_byte(int handle, std::int64_t offset) override {
        return lock(handle, offset, 1, false, F_OFD_SETLKW);
    }

    bool unlock_byte(int handle, std::int64_t offset) override { return unlock_bytes(handle, offset, 1); }

    LockResult lock_bytes(int handle, std::int64_t offset, int n, bool shared, bool wait) override {
        return lock(handle, offset, n, shared, wait ? F_OFD_SETLKW : F_OFD_SETLK);
    }

    LockResult test_byte(int handle, std::int64_t offset, bool shared) override {
        if (offset < 0 || offset >= kShareBase || file_of(handle) == nullptr) return LockResult::error;
        struct flock fl {};
        fl.l_type = shared ? F_RDLCK : F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(offset);
        fl.l_len = 1;
        while (::fcntl(handle, F_OFD_GETLK, &fl) != 0) {
            if (errno != EINTR) return lock_result_of(errno);
        }
        return fl.l_type == F_UNLCK ? LockResult::granted : LockResult::held;
    }

    bool unlock_bytes(int handle, std::int64_t offset, int n) override {
        OpenFile* o = file_of(handle);
        if (o == nullptr || n < 1) return false;
        for (std::int64_t b = offset; b < offset + n; ++b)
            if (held_at(*o, b) == o->held.end()) return false;
        if (ofd_lock(handle, F_OFD_SETLK, F_UNLCK, static_cast<off_t>(offset), n) != 0) return false;
        for (std::int64_t b = offset; b < offset + n; ++b) o->held.erase(held_at(*o, b));
        return true;
    }

private:
    struct Held {
        std::int64_t at;  // the byte
        bool shared;      // a shared (read) lock
    };

    struct OpenFile {
        bool open = false;
        bool writable = false;              // opened for writing by the caller
        bool shared_locks = false;          // a read-only descriptor: read locks only
        bool side = false;                  // a side file: no sharing, no locks, no mapping
        dev_t dev = 0;                      // the file's identity, for truncate()
        ino_t ino = 0;
        std::vector<Held> held;             // one-byte locks this handle holds (a few)
        unsigned char* map = nullptr;       // read-only shared mapping, or null
        std::size_t map_len = 0;            // bytes of address space mapped
        std::int64_t length = 0;            // file length last seen; map covers it
        bool no_map = false;                // mapping failed once: read() only
        bool unsynced = false;              // written or cut since the last successful sync
    };

    // Brings the mapping up to the file's length; true when [0, end) is in
    // the file and mapped.
    static bool look_again(int fd, OpenFile& o, std::int64_t end) {
        if (o.no_map) return false;
        Look st;
        if (look_at(fd, "", &st) != 0 || st.size < end) return false;
        if (static_cast<std::uint64_t>(st.size) > o.map_len) {
            // Room for the file to double before it is mapped again.
            const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
            std::uint64_t want = std::max<std::uint64_t>(static_cast<std::uint64_t>(st.size) * 2, 1u << 20);
            want = (want + page - 1) / page * page;
            if (want > SIZE_MAX) return false;
            void* p = ::mmap(nullptr, static_cast<std::size_t>(want), PROT_READ, MAP_SHARED, fd, 0);
            if (p == MAP_FAILED) {
                o.no_map = true;
                return false;
            }
            if (o.map != nullptr) (void)::munmap(o.map, o.map_len);
            o.map = static_cast<unsigned char*>(p);
            o.map_len = static_cast<std::size_t>(want);
        }
        o.length = st.size;
        return true;
    }

    // In a forked child: closes every inherited descriptor (their locks stay
    // with the parent's copies) and forgets them.
    static void forget_inherited();

    static void note_identity(int fd, OpenFile& o) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            o.dev = st.st_dev;
            o.ino = st.st_ino;
        }
    }

    OpenFile& slot_of(int fd) {
        if (static_cast<std::size_t>(fd) >= files_.size()) files_.resize(static_cast<std::size_t>(fd) + 1);
        return files_[static_cast<std::size_t>(fd)];
    }

    // The state of an open handle, or null.
    OpenFile* file_of(int handle) {
        if (handle < 0 || static_cast<std::size_t>(handle) >= files_.size()) return nullptr;
        OpenFile* o = &files_[static_cast<std::size_t>(handle)];
        return o->open ? o : nullptr;
    }

    static int open_retrying(const char* path, int flags, mode_t mode) {
        int fd;
        do {
            fd = ::open(path, flags, mode);
        } while (fd < 0 && errno == EINTR);
        return fd;
    }

    static std::size_t clamp(std::size_t n) {
        return n > static_cast<std::size_t>(SSIZE_MAX) ? static_cast<std::size_t>(SSIZE_MAX) : n;
    }

    int enter(int fd, bool write, Share share) {
        if (fd < 0) return -1;
        if (admit(fd, write, share) == Admission::refused) {
            ::close(fd);
            errno = EBUSY;
            return -1;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        OpenFile& o = slot_of(fd);
        o = OpenFile{};
        o.open = true;
        o.writable = write;
        o.shared_locks = flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
        note_identity(fd, o);
        return fd;
    }

    static std::vector<Held>::iterator held_at(OpenFile& o, std::int64_t b) {
        return std::find_if(o.held.begin(), o.held.end(), [b](const Held& h) { return h.at == b; });
    }

    LockResult lock(int handle, std::int64_t offset, int n, bool shared, int cmd) {
        if (offset < 0 || n < 1 || offset >= kShareBase - n) return LockResult::error;
        OpenFile* o = file_of(handle);
        if (o == nullptr) return LockResult::error;
        shared = shared || o->shared_locks;
        for (std::int64_t b = offset; b < offset + n; ++b) {
            if (held_at(*o, b) != o->held.end()) return LockResult::held;
            if (cmd == F_OFD_SETLKW && held_by_another(handle, *o, b, shared)) return LockResult::held;
        }
        const short type = shared ? F_RDLCK : F_WRLCK;
        int err = cmd == F_OFD_SETLKW ? ofd_wait_lock(handle, type, static_cast<off_t>(offset), n)
                                      : ofd_lock(handle, cmd, type, static_cast<off_t>(offset), n);
        if (err != 0) return lock_result_of(err);
        for (std::int64_t b = offset; b < offset + n; ++b) o->held.push_back({b, shared});
        return LockResult::granted;
    }

    // Whether another open handle of this process on o's file holds the byte
    // in a way that a lock of it (shared or not) would wait for.
    bool held_by_another(int handle, const OpenFile& o, std::int64_t offset, bool shared) const {
        for (std::size_t fd = 0; fd < files_.size(); ++fd) {
            const OpenFile& other = files_[fd];
            if (static_cast<int>(fd) == handle || !other.open || other.held.empty()) continue;
            if (other.dev != o.dev || other.ino != o.ino) continue;
            for (const Held& h : other.held)
                if (h.at == offset && !(shared && h.shared)) return true;
        }
        return false;
    }

    std::vector<OpenFile> files_;  // indexed by descriptor
};

Platform* g_installed = nullptr;  // null: the POSIX platform

PosixPlatform& the_posix_platform() {
    static PosixPlatform instance;
    return instance;
}

void PosixPlatform::forget_inherited() {
    PosixPlatform& p = the_posix_platform();
    for (std::size_t fd = 0; fd < p.files_.size(); ++fd) {
        OpenFile& o = p.files_[fd];
        if (!o.open) continue;
        if (o.map != nullptr) (void)::munmap(o.map, o.map_len);
        (void)::close(static_cast<int>(fd));
        o = OpenFile{};
    }
}

}  // namespace

Platform& posix_platform() { return the_posix_platform(); }

Platform& platform() { return g_installed != nullptr ? *g_installed : posix_platform(); }

Platform* set_platform(Platform* p) {
    Platform* previous = &platform();
    g_installed = p;
    return previous;
}

void* allocate_large(std::size_t size) {
#ifdef MADV_HUGEPAGE
    // 2 MiB: the large page of x86-64 and of 4 KiB-page arm64 (a multiple of
    // s390x's 1 MiB).
    constexpr std::size_t kLargePage = std::size_t{2} << 20;
    constexpr std::size_t kLargeArray = std::size_t{8} << 20;
    if (size >= kLargeArray && size <= SIZE_MAX - kLargePage) {
        const std::size_t whole = (size + kLargePage - 1) & ~(kLargePage - 1);
        if (void* p = std::aligned_alloc(kLargePage, whole)) {
            (void)::madvise(p, whole, MADV_HUGEPAGE);  // a hint: without it, small pages
            return p;
        }
    }
#endif
    return std::malloc(size);
}

std::uint64_t physical_memory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
#endif
    return 0;
}

}  // namespace ndx
