// store.h - the one interface the benchmark drives: a sorted store of records
// with 12-byte keys and 32-byte values, as this engine and its peers offer it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace bench {

constexpr int kKeyLen = 12;
constexpr int kDataLen = 32;

class Store {
public:
    virtual ~Store() = default;
    virtual std::string name() const = 0;
    // Creates a new store at path (removing what is there) / opens an
    // existing one. false on failure.
    virtual bool create(const std::string& path) = 0;
    virtual bool open(const std::string& path) = 0;
    virtual void close() = 0;
    // Write workloads run between these (one transaction for the peers).
    virtual void begin_batch() {}
    virtual void end_batch() {}
    // id is the record's number; key and data are derived from it.
    virtual bool insert(const char* key, std::int32_t id, const unsigned char* data) = 0;
    virtual bool lookup(const char* key, std::int32_t id) = 0;
    virtual bool erase(const char* key, std::int32_t id) = 0;
    // Every record in key order, by the store's own call for a walk; returns
    // the count.
    virtual long scan() = 0;
    // The same, one call per record (the peers' walks already are).
    virtual long step_scan() { return scan(); }
    // From the first key, seeks past each distinct 4-byte prefix to the next
    // one; returns the number of prefixes met.
    virtual long prefix_walk() = 0;
    // Removes the files of a store at path.
    virtual void remove(const std::string& path) = 0;
};

// cache_bytes: the cache budget every store gets.
std::unique_ptr<Store> make_ndx_store(bool shared, long cache_bytes);
std::unique_ptr<Store> make_lmdb_store(long cache_bytes);
// wal: journal_mode=WAL, and a writer waits up to a minute for another's lock.
std::unique_ptr<Store> make_sqlite_store(long cache_bytes, bool wal = false);

// Builds the store's file from records [0, count) in key order as fast as the
// store allows (for the shared handle: through an exclusive one).
bool build_sequential(Store& s, const std::string& path, long count);

// The cost of the shared handle's access bracket against its floor, in ns:
// one pair of lock calls on the update lock byte (taken and given back through
// a descriptor of its own), and a shared handle's ndx_current and ndx_find of
// a record it has cached, on a file of `records` records in dir. false when
// the file cannot be built or read.
struct BracketCost {
    double lock_pair = 0, current = 0, find = 0;
};
bool measure_bracket(const std::string& dir, long records, long calls, BracketCost* out);

// Record id -> key (12 characters and a zero byte) and data.
void make_key(long id, long records, char out[kKeyLen + 1]);
void make_data(long id, unsigned char out[kDataLen]);

// Several processes on one store (multi.cc): the aggregate rate of random
// lookups, random inserts and a 90/10 mix at each number of processes, and a
// writer's wait under a stream of reading processes.
struct MultiOptions {
    long records = 1000000;
    long cache_bytes = 64L << 20;  // each process's
    int rounds = 3;
    double seconds = 2;             // of each measurement
    std::string dir;
};
void multi_process_tables(const MultiOptions& o);

}  // namespace bench
