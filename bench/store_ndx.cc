// store_ndx.cc - this engine as a benchmark store: index 3 of an index file,
// opened exclusively ('E') or shared ('S'), write mode 0 (no sync per change).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "ndx.h"
#include "store.h"

namespace bench {
namespace {

constexpr int kIndex = 3;

// Shared by all stores in the process, so scan() resets it before each walk.
long g_scanned = 0;  // records ndx_scan delivered (its function has no context)

int16_t count_record(NdxFile*, int16_t, void*, int16_t) {
    ++g_scanned;
    return 1;
}

// Wraps one NdxFile handle, reused for each file the store creates or opens. open_ tells whether
// the handle is live, so end_batch and close do nothing without a file. Changes go straight to the
// handle, with no transaction to begin. Lookups and walks read into buf_, whose content is then
// ignored: only the status or the count matters.
class NdxStore final : public Store {
public:
    NdxStore(bool shared, long cache_bytes) : shared_(shared) {
        if (cache_bytes <= 0) return;  // keep the cache as it is (0: the engine's default)
        // The cache is counted in blocks of 1,024 bytes: 64 MiB gives 65,536 blocks, which is
        // above the fallback below. The call names no file, so it is made here, before any is
        // opened.
        long blocks = cache_bytes / 1024;
        // Older engines refuse more than 32,767 blocks: fall back to that.
        if (ndx_set_cache_size(static_cast<int>(blocks)) != 0) (void)ndx_set_cache_size(32767);
    }
    ~NdxStore() override { close(); }

    std::string name() const override { return shared_ ? "ndx shared" : "ndx exclusive"; }

    bool create(const std::string& path) override {
        ::unlink(path.c_str());
        std::memset(&f_, 0, sizeof f_);
        if (ndx_create(&f_, path.c_str(), mode(), 3, nullptr) != NDX_OK) return false;
        // Set before the write mode is chosen, so that close() still releases the file if that
        // call fails.
        open_ = true;
        return ndx_set_write_mode(&f_, NDX_WRITE_LAZY) == NDX_OK;
    }

    bool open(const std::string& path) override {
        std::memset(&f_, 0, sizeof f_);
        if (ndx_open(&f_, path.c_str(), mode(), 2, nullptr) != NDX_OK) return false;
        open_ = true;
        return ndx_set_write_mode(&f_, NDX_WRITE_LAZY) == NDX_OK;
    }

    // A batch ends as the peers' transactions do: what it changed is handed to
    // the system (the peers commit; a shared handle already wrote each change).
    void end_batch() override {
        if (open_) (void)ndx_flush(&f_);
    }

    void close() override {
        if (open_) (void)ndx_close(&f_);
        open_ = false;
    }

    bool insert(const char* key, std::int32_t id, const unsigned char* data) override {
        return ndx_add(&f_, kIndex, key, id, data, kDataLen) == NDX_OK;
    }

    bool lookup(const char* key, std::int32_t id) override {
        return ndx_find(&f_, kIndex, key, id, buf_, sizeof buf_) == NDX_OK;
    }

    bool erase(const char* key, std::int32_t id) override {
        return ndx_delete(&f_, kIndex, key, id) == NDX_OK;
    }

    // ndx_scan: one read bracket, a call of count_record per record.
    long scan() override {
        g_scanned = 0;
        if (ndx_first(&f_, kIndex, buf_, sizeof buf_) != NDX_OK) return 0;
        // ndx_first has already met the first record and ndx_scan delivers those after it, so the
        // count starts at 1. Running out of records, NDX_NOT_FOUND, is the scan's normal end; any
        // other status gives -1.
        g_scanned = 1;
        if (ndx_scan(&f_, kIndex, buf_, sizeof buf_, count_record) != NDX_NOT_FOUND) return -1;
        return g_scanned;
    }

    long step_scan() override {
        long n = 0;
        // Any negative status ends the walk, the end of the index and an error alike, so the
        // caller has to compare the count.
        for (int16_t s = ndx_first(&f_, kIndex, buf_, sizeof buf_); s >= 0;
             s = ndx_next(&f_, kIndex, buf_, sizeof buf_))
            ++n;
        return n;
    }

    long prefix_walk() override {
        long n = 0;
        int16_t s = ndx_first(&f_, kIndex, nullptr, 0);
        unsigned char key[16];
        while (s >= 0) {
            ++n;
            std::memcpy(key, f_.current_key, 4);
            // Ten 0xFF bytes after the prefix make a key above all of that code's, whose remaining
            // eight characters are digits. No record matches it, so the walk relies on ndx_find
            // returning a status of zero or more while current_key moves to the next greater key,
            // and a negative one past the last.
            std::memset(key + 4, 0xFF, 10);
            key[14] = 0;
            s = ndx_find(&f_, kIndex, key, 0, nullptr, 0);
        }
        return n;
    }

    void remove(const std::string& path) override { ::unlink(path.c_str()); }

private:
    char mode() const { return shared_ ? 'S' : 'E'; }

    bool shared_;
    bool open_ = false;
    NdxFile f_{};
    unsigned char buf_[64];
};

}  // namespace

std::unique_ptr<Store> make_ndx_store(bool shared, long cache_bytes) {
    return std::make_unique<NdxStore>(shared, cache_bytes);
}

// On success the file is complete and closed, so the caller must open it before reading.
bool build_sequential(Store& s, const std::string& path, long count) {
    // The shared handle's file is built through an exclusive one; the others
    // build their own.
    std::unique_ptr<Store> exclusive;
    Store* b = &s;
    if (s.name() == "ndx shared") {
        s.close();
        // The -1 leaves the cache size as the caller's store set it.
        exclusive = make_ndx_store(false, -1);
        b = exclusive.get();
    }
    if (!b->create(path)) return false;
    b->begin_batch();
    char key[kKeyLen + 1];
    unsigned char data[kDataLen];
    for (long i = 0; i < count; ++i) {
        make_key(i, count, key);
        make_data(i, data);
        if (!b->insert(key, static_cast<std::int32_t>(i), data)) return false;
    }
    b->end_batch();
    b->close();
    return true;
}

// Builds a file, opens it shared and times three loops over one record in its middle. All steps
// share ok: after a failure the remaining loops make no calls, the result is false and the figures
// in out mean nothing.
bool measure_bracket(const std::string& dir, long records, long calls, BracketCost* out) {
    using Clock = std::chrono::steady_clock;
    const std::string path = dir + "/b.ndx";
    auto builder = make_ndx_store(false, -1);
    if (!build_sequential(*builder, path, records)) return false;
    NdxFile f;
    std::memset(&f, 0, sizeof f);
    if (ndx_open(&f, path.c_str(), 'S', 1, nullptr) != NDX_OK) return false;
    char key[kKeyLen + 1];
    // The record count must be the one used for building, as it shapes the key: of 100,000 records
    // each code has 50, so id 50,000 is B00000000000.
    make_key(records / 2, records, key);
    unsigned char buf[64];
    // This untimed find brings the record into the cache and sets the position that ndx_current
    // reads below.
    bool ok = ndx_find(&f, kIndex, key, static_cast<std::int32_t>(records / 2), buf, sizeof buf) == NDX_OK;
    // Open file description locks belong to the open() that made the descriptor, so this one is
    // separate from the handle's. A write lock needs it opened for writing.
    const int fd = ::open(path.c_str(), O_RDWR);
    ok = ok && fd >= 0;
    auto per_call = [&](auto&& op) {
        const auto t0 = Clock::now();
        for (long i = 0; i < calls && ok; ++i) ok = op();
        return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(calls);
    };
    // Zeroed because these lock commands require l_pid to be 0.
    struct flock lock {};
    lock.l_whence = SEEK_SET;
    lock.l_start = 769;
    lock.l_len = 1;
    // Each call is two system calls, one to take the lock, waiting if it is held, and one to
    // release it.
    out->lock_pair = per_call([&] {
        lock.l_type = F_WRLCK;
        if (::fcntl(fd, F_OFD_SETLKW, &lock) != 0) return false;
        lock.l_type = F_UNLCK;
        return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
    });
    out->current = per_call([&] { return ndx_current(&f, kIndex, buf, sizeof buf) == NDX_OK; });
    out->find = per_call([&] {
        return ndx_find(&f, kIndex, key, static_cast<std::int32_t>(records / 2), buf, sizeof buf) == NDX_OK;
    });
    if (fd >= 0) ::close(fd);
    (void)ndx_close(&f);
    ::unlink(path.c_str());
    return ok;
}

}  // namespace bench
