// power_loss_platform.h - a Platform that simulates a power loss, for tests of
// crash safety.
//
// It forwards every call to another platform and remembers, for each file, the
// writes (and length changes) made since the file's last completed sync. At a
// chosen write it "loses power", puts what survives into the files, and calls
// the caller's function, which must not return into the engine (a forked test
// child ends there). What survives of the unsynced writes, by the model:
//   writes   a random subset of them, in their order, one kept write torn so
//            that only its first 512 bytes arrive;
//   pages    every 4096-byte page of a file on its own holds what a random
//            number of the first unsynced changes made of it (none, some, or
//            all of them, in their order), as a page cache that writes pages
//            back one by one leaves it;
//   sectors  the same for every 512-byte piece, as a disk that lands each
//            sector on its own.
// In the last two the file's length is the one after a random number of the
// first changes. Synced data is never lost. A created file, a removed file
// and a removed name are taken to be durable at once.
//
//   PowerLossPlatform power(seed, PowerLossPlatform::Model::sectors);
//   ScopedPlatform use(&power);
//   power.lose_power_at(40, [] { _exit(0); });
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "io/platform.h"

namespace ndx {

class PowerLossPlatform : public Platform {
public:
    enum class Model { writes, pages, sectors };

    explicit PowerLossPlatform(std::uint64_t seed, Model model = Model::writes,
                               Platform& base = posix_platform())
        : base_(base), rng_(seed), model_(model) {}

    // Power goes at the n-th write or truncate from now (n >= 1); then
    // `after` runs.
    void lose_power_at(int n, std::function<void()> after);
    int writes() const { return writes_; }
    int syncs() const { return syncs_; }  // completed ones

    int open(const char* path, bool write, Share share) override;
    int create(const char* path) override;
    bool close(int handle) override;
    bool remove(const char* path) override;
    bool rename(const char* from, const char* to) override;
    bool seek(int handle, std::int64_t offset) override { return base_.seek(handle, offset); }
    IoResult read(int handle, void* buffer, std::size_t n, std::int64_t offset) override {
        return base_.read(handle, buffer, n, offset);
    }
    IoResult write(int handle, const void* buffer, std::size_t n, std::int64_t offset) override;
    bool sync(int handle) override;
    bool written_since_sync(int handle) override { return base_.written_since_sync(handle); }
    const unsigned char* mapped(int handle, std::int64_t offset, std::size_t n) override {
        return base_.mapped(handle, offset, n);
    }
    Facts facts(int handle) override { return base_.facts(handle); }
    bool has_commit() override { return base_.has_commit(); }
    LockResult lock_byte(int handle, std::int64_t offset) override { return base_.lock_byte(handle, offset); }
    LockResult wait_lock_byte(int handle, std::int64_t offset) override {
        return base_.wait_lock_byte(handle, offset);
    }
    bool unlock_byte(int handle, std::int64_t offset) override { return base_.unlock_byte(handle, offset); }
    LockResult lock_bytes(int handle, std::int64_t offset, int n, bool shared, bool wait) override {
        return base_.lock_bytes(handle, offset, n, shared, wait);
    }
    bool unlock_bytes(int handle, std::int64_t offset, int n) override { return base_.unlock_bytes(handle, offset, n); }
    LockResult test_byte(int handle, std::int64_t offset, bool shared) override {
        return base_.test_byte(handle, offset, shared);
    }
    int open_side(const char* path, bool create, bool* created) override;
    std::int64_t size(int handle) override { return base_.size(handle); }
    std::int64_t path_size(const char* path) override { return base_.path_size(path); }
    std::int64_t path_size_of(const char* path, int handle, bool* same) override {
        return base_.path_size_of(path, handle, same);
    }
    bool truncate(int handle, std::int64_t length) override;
    bool sync_folder(const char* path) override { return base_.sync_folder(path); }

private:
    struct Change {
        std::int64_t offset;               // truncate: the new length
        std::vector<unsigned char> bytes;  // empty: a truncate
        bool truncate;
    };
    struct Tracked {
        std::vector<unsigned char> durable;  // the contents after the last sync
        std::vector<Change> pending;
    };

    void track(int handle, const char* path);
    void note(int handle, Change c);
    [[noreturn]] void lose_power();
    std::vector<unsigned char> survivors_by_write(const Tracked& t, bool tear);
    std::vector<unsigned char> survivors_by_unit(const Tracked& t, std::size_t unit);

    Platform& base_;
    std::mt19937_64 rng_;
    Model model_;
    std::map<int, std::string> paths_;       // open handle -> path
    std::map<std::string, Tracked> files_;
    int writes_ = 0, syncs_ = 0;
    int trigger_ = 0;  // 0: never
    std::function<void()> after_;
};

}  // namespace ndx
