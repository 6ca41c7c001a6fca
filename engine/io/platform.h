// platform.h - the one seam between the engine and the operating system.
//
// Every file and lock service the engine uses goes through a Platform. The
// default is the POSIX implementation (platform_posix.cc); tests install a
// FaultPlatform (fault_platform.h) that wraps it and makes chosen calls fail.
//
// Results are platform-neutral: the engine's file layer (file_io.cc) turns them
// into status codes. Handles are small non-negative integers owned by the
// platform; -1 is "no file". A call that fails because the system refused it
// leaves the system's reason in errno (EBUSY when a sharing mode refuses an
// open); the file layer keeps it on the handle.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ndx {

// How an opener shares the file with every other opener, in this process or
// another one.
enum class Share {
    deny_none,        // others may read and write
    deny_write,       // others may read, nobody else may write
    deny_read_write,  // nobody else may open the file
};

// Outcome of one transfer.
enum class IoError {
    none,
    no_space,   // ENOSPC, EFBIG, EDQUOT: the device or the file cannot grow
    other,      // any other failure the system reports
};

struct IoResult {
    std::int64_t bytes = 0;        // bytes transferred (0 on failure)
    IoError error = IoError::none;
};

// Outcome of one lock request.
enum class LockResult {
    granted,
    held,         // someone holds the byte (this open file included)
    unsupported,  // the file system offers no locking
    error,        // any other failure
};

class Platform {
public:
    virtual ~Platform() = default;

    // Opens an existing file (never creates). write: read and write, else read
    // only. The sharing mode is enforced against every other opener; an opener
    // that would conflict with a current one is refused (-1). Close-on-exec.
    virtual int open(const char* path, bool write, Share share) = 0;

    // Creates a new file for reading and writing (fails when it exists), mode
    // 0666 less the umask, opened deny-none. Close-on-exec. -1 on failure.
    virtual int create(const char* path) = 0;

    // Closes the handle; every lock it held goes with it. false when the system
    // reported an error; the handle is gone all the same and is never closed
    // again.
    virtual bool close(int handle) = 0;

    // Deletes the file. false when refused.
    virtual bool remove(const char* path) = 0;
    // Gives the file at from the name to, replacing a file of that name.
    // false when refused. The default refuses.
    virtual bool rename(const char* from, const char* to) {
        (void)from;
        (void)to;
        return false;
    }

    // Checks that offset can be reached; the transfers take the offset
    // themselves. false when it cannot.
    virtual bool seek(int handle, std::int64_t offset) = 0;

    // One transfer at offset (pread/pwrite), retried only on EINTR.
    virtual IoResult read(int handle, void* buffer, std::size_t n, std::int64_t offset) = 0;
    virtual IoResult write(int handle, const void* buffer, std::size_t n, std::int64_t offset) = 0;

    // Reads without a system call: the address of bytes [offset, offset + n)
    // of the file in a read-only shared mapping of it, which shows every write
    // made to the file by any process as soon as it is made. Null when the
    // platform maps nothing, mapping failed, or the range is not inside the
    // file; the caller then reads with read(). The address is good until the
    // next call on this handle (a grown file may be mapped again elsewhere).
    // The default maps nothing.
    virtual const unsigned char* mapped(int handle, std::int64_t offset, std::size_t n) {
        (void)handle;
        (void)offset;
        (void)n;
        return nullptr;
    }

    // What the system tells of an open file: whether it is a regular file (not
    // a device, pipe or folder), the type of the file system that holds it
    // (statfs's f_type; 0 when it cannot be told), and its device and inode
    // numbers (0 when they cannot be told). The default knows nothing: a
    // regular file on a file system of no known type.
    struct Facts {
        bool regular = true;
        std::int64_t fs_type = 0;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };
    virtual Facts facts(int handle) {
        (void)handle;
        return {};
    }

    // Flushes the file's data and length to stable storage. false on failure.
    virtual bool sync(int handle) = 0;
    // Whether anything was written to or cut from the file through this handle
    // since its last successful sync (a failed write included); true when the
    // platform cannot tell.
    virtual bool written_since_sync(int handle) {
        (void)handle;
        return true;
    }

    // ---- Side files (the rollback journal) ------------------------------------
    // Opens a file read/write without the sharing emulation and without taking
    // any lock, creating it (mode 0666 less the umask) when create is set and it
    // does not exist; *created tells whether it was made now. Without create, a
    // file this user may not write is opened read-only. Close-on-exec. -1 on
    // failure (a missing file without create included).
    virtual int open_side(const char* path, bool create, bool* created) = 0;
    // The length of the open file in bytes, or -1 when it cannot be told.
    virtual std::int64_t size(int handle) = 0;
    // The length of the file at path: -1 when it does not exist, -2 when it
    // cannot be told. One system call.
    virtual std::int64_t path_size(const char* path) = 0;
    // path_size, and whether the file at path is the very file open as handle
    // (not another that took its name since); *same is false when handle is
    // not open or the platform cannot tell. One system call.
    virtual std::int64_t path_size_of(const char* path, int handle, bool* same) {
        *same = false;
        (void)handle;
        return path_size(path);
    }
    // Cuts or extends the open file to length bytes. false on failure.
    virtual bool truncate(int handle, std::int64_t length) = 0;
    // Makes the folder entries of the folder holding path durable (a file
    // created or removed there). false on failure.
    virtual bool sync_folder(const char* path) = 0;

    // Whether the platform has a commit call (sync of one file's data and
    // length). When it has none, the engine emulates a commit by closing and
    // reopening the file.
    virtual bool has_commit() = 0;

    // One-byte locks at a file offset. lock_byte never waits; a second lock of
    // a byte that the same handle already holds is refused (held).
    virtual LockResult lock_byte(int handle, std::int64_t offset) = 0;
    // Waits until the byte is free (the POSIX platform tries it for some
    // microseconds first, then waits in the kernel). A byte that this handle
    // itself holds is refused at once (held): waiting for oneself never ends.
    virtual LockResult wait_lock_byte(int handle, std::int64_t offset) = 0;
    // false when the handle does not hold the byte or the system refuses.
    virtual bool unlock_byte(int handle, std::int64_t offset) = 0;
    // One request for the n bytes from offset: shared (a read lock, which
    // other shared locks of the bytes do not conflict with) or exclusive,
    // waiting (as wait_lock_byte does) or not. Granted only whole: when any of
    // the bytes is held by this handle already, or waiting would wait for
    // another handle of this process (which only this thread could give
    // back), it is refused at once (held). A descriptor that cannot take
    // exclusive locks takes shared ones, as lock_byte does.
    virtual LockResult lock_bytes(int handle, std::int64_t offset, int n, bool shared, bool wait) = 0;
    // Gives back the n bytes from offset, all held by this handle, in one
    // request. false when one is not held or the system refuses.
    virtual bool unlock_bytes(int handle, std::int64_t offset, int n) = 0;
    // Whether a shared (or exclusive) request for the byte would be granted
    // now as far as other open files go: granted, or held when another holds
    // it in a conflicting way. Takes nothing; one question to the system.
    virtual LockResult test_byte(int handle, std::int64_t offset, bool shared) = 0;
};

// The platform the engine uses now: the POSIX one unless a test installed
// another. Never null.
Platform& platform();

// Installs p (null: back to the POSIX platform). Returns the previous one.
// The caller keeps p alive while it is installed.
Platform* set_platform(Platform* p);

// The process-wide POSIX implementation.
Platform& posix_platform();

// Memory for a large array read at random (the node cache), at least `size`
// bytes, freed with std::free; null without memory. An array of 8 MiB or more
// (more pages of 4 KiB than a processor's translation cache holds) is asked to
// lie on the system's large pages, so that a read of it at random does not
// also wait for the walk of the page tables. The pages are taken only as the
// array is used, as for any allocation.
void* allocate_large(std::size_t size);

// The machine's physical memory in bytes; 0 when the system does not tell.
std::uint64_t physical_memory();

}  // namespace ndx
