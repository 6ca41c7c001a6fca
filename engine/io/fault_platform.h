// fault_platform.h - a Platform that forwards to another one and makes chosen
// calls fail, for tests of the engine's failure paths.
//
// Each fault is a countdown: "fail the 3rd write from now with no space" is
// fail_write(3, WriteFault::no_space). A countdown of 1 fails the next call; a
// repeat fault (every = true) fails that call and every later one until cleared.
// Calls are counted only while a fault of their kind is armed.
//
//   FaultPlatform faults;            // wraps the POSIX platform
//   ScopedPlatform use(&faults);     // installed until the end of the scope
//   faults.fail_write(2, WriteFault::no_space);
#pragma once

#include "io/platform.h"

namespace ndx {

enum class WriteFault { no_space, io_error, short_write };
enum class ReadFault { io_error, short_read };

class FaultPlatform : public Platform {
public:
    explicit FaultPlatform(Platform& base = posix_platform()) : base_(base) {}

    // Arming. n >= 1 counts calls of that kind from now; every: keep failing.
    void fail_write(int n, WriteFault how, bool every = false);
    void fail_read(int n, ReadFault how, bool every = false);
    void fail_seek(int n, bool every = false);
    void fail_sync(int n, bool every = false);
    void fail_open(int n, bool every = false);   // open() and create()
    // A failing close still closes the handle (as close(2) on Linux does) and
    // reports failure.
    void fail_close(int n, bool every = false);
    void fail_side_write(int n, bool every = false);  // an I/O error
    void fail_side_sync(int n, bool every = false);
    void fail_side_open(int n, bool every = false);
    // The next n-th non-waiting lock is refused as held.
    void refuse_lock(int n, bool every = false);
    // The next n-th waiting lock (the update lock's) is refused as held.
    void refuse_wait(int n, bool every = false);
    // While set, every lock call answers unsupported (no locking support).
    void set_no_locking(bool on) { no_locking_ = on; }
    // While set, has_commit() is false, so the engine emulates the commit.
    void set_no_commit(bool on) { no_commit_ = on; }
    // While set, the folder of every file acts as one this user may not write:
    // a side file that does not exist cannot be created, nor one removed
    // (EACCES), as for an ordinary user; root passes such a folder.
    void set_folder_read_only(bool on) { folder_read_only_ = on; }
    // While not 0, every file seems to lie on a file system of this type
    // (statfs f_type) and, when not_regular, not to be a regular file.
    void set_file_system_type(std::int64_t type) { fs_type_ = type; }
    void set_not_regular(bool on) { not_regular_ = on; }
    // Clears every armed fault and switch.
    void clear();

    // Counters of calls seen (always counted).
    int writes() const { return writes_; }
    int reads() const { return reads_; }
    int syncs() const { return syncs_; }
    int opens() const { return opens_; }
    int side_writes() const { return side_writes_; }
    int side_syncs() const { return side_syncs_; }
    int side_opens() const { return side_opens_; }
    int path_sizes() const { return path_sizes_; }  // looks for a side file by its name
    int waits() const { return waits_; }            // waiting locks asked for
    int maps() const { return maps_; }              // reads asked of the mapping
    // Called after every index-file write that went through (not a side
    // file's), with its offset: a test may end the process there, as a writer
    // killed right after that write.
    void on_write(void (*observer)(std::int64_t offset)) { on_write_ = observer; }

    int open(const char* path, bool write, Share share) override;
    int create(const char* path) override;
    bool close(int handle) override;
    bool remove(const char* path) override;
    bool rename(const char* from, const char* to) override;
    bool seek(int handle, std::int64_t offset) override;
    IoResult read(int handle, void* buffer, std::size_t n, std::int64_t offset) override;
    IoResult write(int handle, const void* buffer, std::size_t n, std::int64_t offset) override;
    bool sync(int handle) override;
    bool written_since_sync(int handle) override { return base_.written_since_sync(handle); }
    // Maps nothing, so every read goes through read() and can be failed.
    const unsigned char* mapped(int, std::int64_t, std::size_t) override {
        ++maps_;
        return nullptr;
    }
    Facts facts(int handle) override;
    bool has_commit() override;
    // Side files (the journal) have countdowns and counters of their own, so
    // that the index file's transfers keep their numbers; a truncate of either
    // counts as a write of its kind.
    int open_side(const char* path, bool create, bool* created) override;
    std::int64_t size(int handle) override;
    std::int64_t path_size(const char* path) override;
    std::int64_t path_size_of(const char* path, int handle, bool* same) override;
    bool truncate(int handle, std::int64_t length) override;
    bool sync_folder(const char* path) override;
    LockResult lock_byte(int handle, std::int64_t offset) override;
    LockResult wait_lock_byte(int handle, std::int64_t offset) override;
    bool unlock_byte(int handle, std::int64_t offset) override;
    // A waiting request counts (and may be refused) as a waiting lock, one
    // that does not wait as a non-waiting lock.
    LockResult lock_bytes(int handle, std::int64_t offset, int n, bool shared, bool wait) override;
    bool unlock_bytes(int handle, std::int64_t offset, int n) override;
    LockResult test_byte(int handle, std::int64_t offset, bool shared) override;

private:
    struct Countdown {
        int left = 0;        // 0: not armed
        bool every = false;
        bool fire();         // counts one call; true when this call must fail
        bool fire_eio();     // fire(), leaving EIO in errno when it is true
    };

    Platform& base_;
    bool is_side(int handle) const;

    Countdown write_, read_, seek_, sync_, open_, close_, lock_, wait_;
    Countdown side_write_, side_sync_, side_open_;
    int side_handles_[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    WriteFault write_how_ = WriteFault::io_error;
    ReadFault read_how_ = ReadFault::io_error;
    bool no_locking_ = false;
    bool no_commit_ = false;
    bool folder_read_only_ = false;
    bool not_regular_ = false;
    std::int64_t fs_type_ = 0;
    int maps_ = 0;
    int writes_ = 0, reads_ = 0, syncs_ = 0, opens_ = 0, side_writes_ = 0, side_syncs_ = 0;
    int path_sizes_ = 0;
    int waits_ = 0;
    int side_opens_ = 0;
    void (*on_write_)(std::int64_t offset) = nullptr;
};

// Installs a platform for the length of a scope.
class ScopedPlatform {
public:
    explicit ScopedPlatform(Platform* p) : previous_(set_platform(p)) {}
    ~ScopedPlatform() { set_platform(previous_); }
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

private:
    Platform* previous_;
};

}  // namespace ndx
