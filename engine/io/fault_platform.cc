// fault_platform.cc - forwards every call to the base platform unless an armed
// fault says this call fails. A failing call does not reach the base, except a
// short transfer, which moves the shorter count for real, and a close, which
// closes for real as Linux does. A failure that models a system error leaves
// EIO (ENOSPC for no space) in errno.
#include "io/fault_platform.h"

#include <cerrno>

#include <cstring>

namespace ndx {

// Counts down to 1 and fires there. Armed with 3, two calls pass (3 to 2, 2 to 1) and the third
// fails, leaving 0, which is disarmed.
bool FaultPlatform::Countdown::fire() {
    if (left == 0) return false;
    if (left > 1) {
        --left;
        return false;
    }
    if (!every) left = 0;  // a repeat fault stays at 1 and fires again
    return true;
}

bool FaultPlatform::Countdown::fire_eio() {
    // errno is touched only when the fault fires, so calls that pass keep whatever the base
    // platform leaves there.
    if (!fire()) return false;
    errno = EIO;
    return true;
}

namespace {
// Arming replaces a countdown still running, and an n of zero or less disarms it.
void arm(int n, bool every, int& left, bool& repeat) {
    left = n > 0 ? n : 0;
    repeat = every;
}
}  // namespace

void FaultPlatform::fail_write(int n, WriteFault how, bool every) {
    arm(n, every, write_.left, write_.every);
    // The kind of failure is shared state, not part of the countdown: it applies to index-file
    // writes only, while truncates and side files fail with EIO.
    write_how_ = how;
}

void FaultPlatform::fail_read(int n, ReadFault how, bool every) {
    arm(n, every, read_.left, read_.every);
    read_how_ = how;
}

void FaultPlatform::fail_seek(int n, bool every) { arm(n, every, seek_.left, seek_.every); }
void FaultPlatform::fail_sync(int n, bool every) { arm(n, every, sync_.left, sync_.every); }
void FaultPlatform::fail_open(int n, bool every) { arm(n, every, open_.left, open_.every); }
void FaultPlatform::fail_close(int n, bool every) { arm(n, every, close_.left, close_.every); }
void FaultPlatform::refuse_lock(int n, bool every) { arm(n, every, lock_.left, lock_.every); }
void FaultPlatform::refuse_wait(int n, bool every) { arm(n, every, wait_.left, wait_.every); }

void FaultPlatform::fail_side_write(int n, bool every) { arm(n, every, side_write_.left, side_write_.every); }
void FaultPlatform::fail_side_sync(int n, bool every) { arm(n, every, side_sync_.left, side_sync_.every); }
void FaultPlatform::fail_side_open(int n, bool every) { arm(n, every, side_open_.left, side_open_.every); }

bool FaultPlatform::is_side(int handle) const {
    // Free slots hold -1, so without this test the handle of a failed open would pass for a side
    // file.
    if (handle < 0) return false;
    for (int h : side_handles_) {
        if (h == handle) return true;
    }
    return false;
}

// Resets faults and switches only. The call counters, the write observer and the list of side
// handles stay; side files still open must go on being recognised.
void FaultPlatform::clear() {
    write_ = read_ = seek_ = sync_ = open_ = close_ = lock_ = wait_ = Countdown{};
    side_write_ = side_sync_ = side_open_ = Countdown{};
    write_how_ = WriteFault::io_error;
    read_how_ = ReadFault::io_error;
    no_locking_ = false;
    no_commit_ = false;
    folder_read_only_ = false;
    not_regular_ = false;
    fs_type_ = 0;
}

Platform::Facts FaultPlatform::facts(int handle) {
    Facts f = base_.facts(handle);
    // The real facts are fetched first and then overridden one by one, so switches that are off
    // let the base's answer through.
    if (fs_type_ != 0) f.fs_type = fs_type_;
    if (not_regular_) f.regular = false;
    return f;
}

int FaultPlatform::open(const char* path, bool write, Share share) {
    // Counted before the fault is tried, so failed calls show in the counter too. open() and
    // create() share this counter and one countdown.
    ++opens_;
    if (open_.fire_eio()) return -1;
    return base_.open(path, write, share);
}

int FaultPlatform::create(const char* path) {
    ++opens_;
    if (open_.fire_eio()) return -1;
    return base_.create(path);
}

// A failing close behaves as close(2) on Linux: the handle is closed all the
// same, and the call reports EIO.
bool FaultPlatform::close(int handle) {
    // Closing a side file does not use up the close countdown. Its slot is freed first, since the
    // system may give the same number to an index file opened later.
    if (is_side(handle)) {
        for (int& h : side_handles_) {
            if (h == handle) h = -1;
        }
        return base_.close(handle);
    }
    if (close_.fire()) {
        (void)base_.close(handle);
        // Set after the real close, which could otherwise overwrite errno.
        errno = EIO;
        return false;
    }
    return base_.close(handle);
}

bool FaultPlatform::remove(const char* path) {
    // A switch, not a countdown: each call is refused until it is turned off.
    if (folder_read_only_) {
        errno = EACCES;
        return false;
    }
    return base_.remove(path);
}

bool FaultPlatform::rename(const char* from, const char* to) {
    if (folder_read_only_) {
        errno = EACCES;
        return false;
    }
    return base_.rename(from, to);
}

bool FaultPlatform::seek(int handle, std::int64_t offset) {
    // Reports failure without setting errno, unlike the transfers.
    if (seek_.fire()) return false;
    return base_.seek(handle, offset);
}

IoResult FaultPlatform::read(int handle, void* buffer, std::size_t n, std::int64_t offset) {
    ++reads_;
    if (read_.fire()) {
        if (read_how_ == ReadFault::io_error) {
            errno = EIO;
            return {0, IoError::other};
        }
        // A short read really moves half the bytes, rounded down: 1024 become 512 and 1 becomes 0.
        // The base reports no error of its own for that, so the caller has to notice the count.
        return base_.read(handle, buffer, n / 2, offset);
    }
    return base_.read(handle, buffer, n, offset);
}

IoResult FaultPlatform::write(int handle, const void* buffer, std::size_t n, std::int64_t offset) {
    // Side files branch off before the index file's counter and countdown, so journal traffic does
    // not shift which index write fails.
    if (is_side(handle)) {
        ++side_writes_;
        if (side_write_.fire_eio()) return {0, IoError::other};
        return base_.write(handle, buffer, n, offset);
    }
    ++writes_;
    if (write_.fire()) {
        switch (write_how_) {
        case WriteFault::no_space: errno = ENOSPC; return {0, IoError::no_space};
        case WriteFault::io_error: errno = EIO; return {0, IoError::other};
        // Half the data reaches the file, as for a disk that takes only part of a write. It
        // returns here, so the observer is not called.
        case WriteFault::short_write: return base_.write(handle, buffer, n / 2, offset);
        }
    }
    IoResult r = base_.write(handle, buffer, n, offset);
    // Called after the bytes went to the base, so a test that ends the process in it finds this
    // write done and no later one.
    if (on_write_ != nullptr && r.error == IoError::none) on_write_(offset);
    return r;
}

bool FaultPlatform::sync(int handle) {
    if (is_side(handle)) {
        ++side_syncs_;
        if (side_sync_.fire_eio()) return false;
        return base_.sync(handle);
    }
    ++syncs_;
    if (sync_.fire_eio()) return false;
    return base_.sync(handle);
}

// A side open of the index file itself (a reader's rollback) is not a side file.
int FaultPlatform::open_side(const char* path, bool create, bool* created) {
    ++side_opens_;
    if (side_open_.fire_eio()) return -1;
    // Only creation is refused: an existing side file still opens. The base is asked directly, so
    // that this look does not count in path_sizes().
    if (folder_read_only_ && create && base_.path_size(path) == -1) {
        errno = EACCES;
        return -1;
    }
    int h = base_.open_side(path, create, created);
    const std::size_t len = std::strlen(path);
    // The ending is 8 characters long, and the length test keeps path + len - 8 inside the string.
    // Any other path opened here is counted as an index file afterwards.
    if (h >= 0 && len > 8 && std::strcmp(path + len - 8, "-journal") == 0) {
        // Takes the first free slot; close() puts -1 back, so slots are used again.
        for (int& slot : side_handles_) {
            if (slot == -1) {
                slot = h;
                break;
            }
        }
    }
    return h;
}

std::int64_t FaultPlatform::size(int handle) { return base_.size(handle); }
std::int64_t FaultPlatform::path_size(const char* path) {
    ++path_sizes_;
    return base_.path_size(path);
}
std::int64_t FaultPlatform::path_size_of(const char* path, int handle, bool* same) {
    ++path_sizes_;
    return base_.path_size_of(path, handle, same);
}

bool FaultPlatform::truncate(int handle, std::int64_t length) {
    if (is_side(handle)) {
        ++side_writes_;
        if (side_write_.fire_eio()) return false;
        return base_.truncate(handle, length);
    }
    ++writes_;
    // A truncate uses up the write countdown but fails with EIO whatever kind of write fault was
    // armed, and it does not reach the observer.
    if (write_.fire_eio()) return false;
    return base_.truncate(handle, length);
}

bool FaultPlatform::sync_folder(const char* path) {
    // Syncing the folder counts as a side sync, so it shares that countdown and leaves the index
    // file's syncs alone.
    ++side_syncs_;
    if (side_sync_.fire_eio()) return false;
    return base_.sync_folder(path);
}

// The switch can only take the commit away; it cannot claim one that the base lacks.
bool FaultPlatform::has_commit() { return !no_commit_ && base_.has_commit(); }

LockResult FaultPlatform::lock_byte(int handle, std::int64_t offset) {
    // Tested before the countdown, so calls made while locking is switched off do not use up an
    // armed refusal.
    if (no_locking_) return LockResult::unsupported;
    if (lock_.fire()) return LockResult::held;
    return base_.lock_byte(handle, offset);
}

LockResult FaultPlatform::wait_lock_byte(int handle, std::int64_t offset) {
    ++waits_;
    if (no_locking_) return LockResult::unsupported;
    if (wait_.fire()) return LockResult::held;
    return base_.wait_lock_byte(handle, offset);
}

bool FaultPlatform::unlock_byte(int handle, std::int64_t offset) {
    if (no_locking_) return false;
    return base_.unlock_byte(handle, offset);
}

LockResult FaultPlatform::lock_bytes(int handle, std::int64_t offset, int n, bool shared, bool wait) {
    if (wait) ++waits_;
    if (no_locking_) return LockResult::unsupported;
    // Just one of the two countdowns moves per call, chosen by whether the request waits. The
    // whole range is refused as one lock, whatever n is.
    if (wait ? wait_.fire() : lock_.fire()) return LockResult::held;
    return base_.lock_bytes(handle, offset, n, shared, wait);
}

bool FaultPlatform::unlock_bytes(int handle, std::int64_t offset, int n) {
    if (no_locking_) return false;
    return base_.unlock_bytes(handle, offset, n);
}

LockResult FaultPlatform::test_byte(int handle, std::int64_t offset, bool shared) {
    // A test takes no lock, so it neither counts nor uses up an armed refusal; only the no-locking
    // switch affects it.
    if (no_locking_) return LockResult::unsupported;
    return base_.test_byte(handle, offset, shared);
}

}  // namespace ndx
