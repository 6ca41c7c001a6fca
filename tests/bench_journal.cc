// bench_journal.cc - what the rollback journal costs: a bulk load on an
// exclusive handle in write mode 0, and the time and syncs per change in every
// write mode, exclusive and shared. Not a test; built with -DNDX_BENCH_JOURNAL=ON.
// It uses the public interface and the platform seam only, so that the same
// source builds against an engine without the journal for comparison.
//
//   bench_journal [folder] [bulk records] [changes per row]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "ndx.h"
#if __has_include("io/platform.h")
#include "io/platform.h"
#else
#include "io/platform.h"
#endif

#if __has_include("journal/journal.h")
// Set only when the journal header is there, since the platform interface is taken to have the
// side-file calls only then. Without it the overrides under this name would have nothing to
// override and the class would not compile.
#define BENCH_HAS_SIDE_FILES 1
#endif

namespace {

// Counts syncs on the way to the POSIX platform.
class Counting : public ndx::Platform {
public:
    ndx::Platform& b = ndx::posix_platform();
    // Running total, never reset: a reader takes the difference of two readings. It is raised
    // before the call is passed on, so failed syncs count too.
    long syncs = 0;
    int open(const char* p, bool w, ndx::Share s) override { return b.open(p, w, s); }
    int create(const char* p) override { return b.create(p); }
    bool close(int h) override { return b.close(h); }
    bool remove(const char* p) override { return b.remove(p); }
    bool seek(int h, std::int64_t o) override { return b.seek(h, o); }
    ndx::IoResult read(int h, void* buf, std::size_t n, std::int64_t o) override { return b.read(h, buf, n, o); }
    ndx::IoResult write(int h, const void* buf, std::size_t n, std::int64_t o) override {
        return b.write(h, buf, n, o);
    }
    bool sync(int h) override {
        ++syncs;
        return b.sync(h);
    }
    bool has_commit() override { return b.has_commit(); }
    ndx::LockResult lock_byte(int h, std::int64_t o) override { return b.lock_byte(h, o); }
    ndx::LockResult wait_lock_byte(int h, std::int64_t o) override { return b.wait_lock_byte(h, o); }
    bool unlock_byte(int h, std::int64_t o) override { return b.unlock_byte(h, o); }
    ndx::LockResult lock_bytes(int h, std::int64_t o, int n, bool s, bool w) override {
        return b.lock_bytes(h, o, n, s, w);
    }
    bool unlock_bytes(int h, std::int64_t o, int n) override { return b.unlock_bytes(h, o, n); }
    ndx::LockResult test_byte(int h, std::int64_t o, bool s) override { return b.test_byte(h, o, s); }
#ifdef BENCH_HAS_SIDE_FILES
    int open_side(const char* p, bool c, bool* made) override { return b.open_side(p, c, made); }
    std::int64_t size(int h) override { return b.size(h); }
    std::int64_t path_size(const char* p) override { return b.path_size(p); }
    bool truncate(int h, std::int64_t n) override { return b.truncate(h, n); }
    // Adds to the same total as file syncs, so the printed figure is the sum of both kinds.
    bool sync_folder(const char* p) override {
        ++syncs;
        return b.sync_folder(p);
    }
#endif
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Ten digits hold the largest 32-bit value, 4294967295, and zero padding makes text order equal
// numeric order: 42 becomes "0000000042". The buffer must have 16 bytes, because the limit is
// fixed here.
void key_of(std::uint32_t v, char* k) { std::snprintf(k, 16, "%010u", v); }

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : ".";
    const long bulk = argc > 2 ? std::atol(argv[2]) : 1000000;
    // Zero or less, which is also what atol gives for text that is no number, leaves out the
    // second table.
    const long changes = argc > 3 ? std::atol(argv[3]) : 2000;
    Counting counting;
    // Installed before the first file is created, so that every handle below does its syncs
    // through the counter.
    ndx::set_platform(&counting);
    const std::string path = folder + "/bench.ndx";
    unsigned char data[40] = {};

    // Bulk load: random keys, exclusive, write mode 0, one flush at the end.
    {
        ::unlink(path.c_str());
        NdxFile f;
        // Each failing step returns its own exit code, 1 to 9, so the code alone tells which call
        // failed.
        if (ndx_create(&f, path.c_str(), 'E', 1, nullptr) != NDX_OK) return 1;
        ndx_set_write_mode(&f, 0);
        // The fixed seed gives the same keys on every run, which keeps the times of two engines
        // comparable.
        std::mt19937 rng(1);
        auto t = std::chrono::steady_clock::now();
        for (long i = 0; i < bulk; ++i) {
            char k[16];
            key_of(rng(), k);
            if (ndx_add(&f, 1, k, static_cast<int32_t>(i), data, sizeof data) < 0) return 2;
        }
        // The close is inside the timed span because write mode 0 leaves changed blocks in the
        // cache; stopping earlier would miss the cost of writing them.
        if (ndx_close(&f) != NDX_OK) return 3;
        const double s = seconds_since(t);
        std::printf("bulk load, exclusive, write mode 0: %ld records in %.2f s, %.2f us per record\n", bulk, s,
                    1e6 * s / static_cast<double>(bulk));
    }

    // Per change: adds of random keys into a file of 20000 records.
    if (changes <= 0) return 0;
    std::printf("%-10s %-5s %14s %16s\n", "handle", "mode", "us per change", "syncs per change");
    for (char share : {'E', 'S'}) {
        for (int mode = 0; mode <= 4; ++mode) {
            if (share == 'S' && (mode == 2 || mode == 3)) continue;  // shared handles take 1 instead
            ::unlink(path.c_str());
            NdxFile f;
            if (ndx_create(&f, path.c_str(), 'E', 1, nullptr) != NDX_OK) return 4;
            ndx_set_write_mode(&f, 0);
            // Seeded anew for each row, so all rows start from the same file and add the same
            // keys. The timed loop goes on with this generator instead of repeating the keys of
            // the fill.
            std::mt19937 rng(2);
            for (long i = 0; i < 20000; ++i) {
                char k[16];
                key_of(rng(), k);
                (void)ndx_add(&f, 1, k, 0, data, sizeof data);
            }
            if (ndx_close(&f) != NDX_OK) return 5;
            // The fill ran exclusive in mode 0 to be quick; reopening gives the handle the sharing
            // under test.
            if (ndx_open(&f, path.c_str(), share, 2, nullptr) != NDX_OK) return 6;
            ndx_set_write_mode(&f, mode);
            // Read after the open, so the syncs of the fill and of opening are not charged to the
            // changes.
            const long syncs = counting.syncs;
            auto t = std::chrono::steady_clock::now();
            for (long i = 0; i < changes; ++i) {
                char k[16];
                key_of(rng(), k);
                if (ndx_add(&f, 1, k, 1, data, sizeof data) < 0) return 7;
            }
            // Brings the writes still held in the cache, and their syncs, into this row's figures.
            if (share == 'E' && mode == 0 && ndx_flush(&f) != NDX_OK) return 8;
            const double s = seconds_since(t);
            // With 2000 changes, 6000 syncs print as 3.00, while a single sync for the whole row
            // rounds to 0.00.
            const double per_sync = static_cast<double>(counting.syncs - syncs) / static_cast<double>(changes);
            std::printf("%-10s %-5d %14.1f %16.2f\n", share == 'E' ? "exclusive" : "shared", mode,
                        1e6 * s / static_cast<double>(changes), per_sync);
            // Closed after the figures are taken, so its time and syncs stay out of them.
            if (ndx_close(&f) != NDX_OK) return 9;
        }
    }
    ::unlink(path.c_str());
    return 0;
}
