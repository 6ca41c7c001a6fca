// store_lmdb.cc - LMDB as a benchmark store: one file (MDB_NOSUBDIR), no sync
// at commit (MDB_NOSYNC), one transaction per workload (outside one, a
// transaction per call).
#include <lmdb.h>
#include <unistd.h>

#include <cstring>

#include "store.h"

namespace bench {
namespace {

// Runs the benchmark's workloads on one LMDB environment and its unnamed database. open sets up
// the environment and the database handle, and the record operations work through both.
// begin_batch keeps a write transaction in txn_; while it is set, changes go into it and Reader
// lends it to lookups and walks, which therefore see uncommitted changes. With txn_ null, a change
// commits by itself and a read gets a short read-only transaction. close commits an open batch
// before it closes the environment.
class LmdbStore final : public Store {
public:
    explicit LmdbStore(long) {}  // LMDB reads through the system's page cache
    ~LmdbStore() override { close(); }

    std::string name() const override { return "LMDB"; }

    bool create(const std::string& path) override {
        remove(path);
        return open(path);
    }

    // The map size, 16 << 30 = 17179869184 bytes, is the most the database can grow to. MDB_NOTLS
    // ties a reader slot to its transaction, not to the thread.
    bool open(const std::string& path) override {
        if (mdb_env_create(&env_) != 0) return false;
        (void)mdb_env_set_mapsize(env_, std::size_t{16} << 30);
        if (mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOTLS, 0644) != 0) {
            // LMDB wants the handle closed even after a failed open; the null keeps close() from
            // closing it again.
            mdb_env_close(env_);
            env_ = nullptr;
            return false;
        }
        MDB_txn* t = nullptr;
        if (mdb_txn_begin(env_, nullptr, 0, &t) != 0) return false;
        // A null name selects the unnamed database. Later transactions can use the handle only
        // once this one has committed.
        if (mdb_dbi_open(t, nullptr, 0, &dbi_) != 0) return false;
        return mdb_txn_commit(t) == 0;
    }

    void close() override {
        end_batch();
        if (env_ != nullptr) mdb_env_close(env_);
        env_ = nullptr;
    }

    void begin_batch() override { (void)mdb_txn_begin(env_, nullptr, 0, &txn_); }
    void end_batch() override {
        if (txn_ != nullptr) (void)mdb_txn_commit(txn_);
        txn_ = nullptr;
    }

    // Outside a batch each change is a transaction of its own.
    bool insert(const char* key, std::int32_t, const unsigned char* data) override {
        MDB_val k{kKeyLen, const_cast<char*>(key)};
        MDB_val v{kDataLen, const_cast<unsigned char*>(data)};
        if (txn_ != nullptr) return mdb_put(txn_, dbi_, &k, &v, MDB_NOOVERWRITE) == 0;
        MDB_txn* t = nullptr;
        if (mdb_txn_begin(env_, nullptr, 0, &t) != 0) return false;
        if (mdb_put(t, dbi_, &k, &v, MDB_NOOVERWRITE) != 0) {
            mdb_txn_abort(t);
            return false;
        }
        return mdb_txn_commit(t) == 0;
    }

    bool lookup(const char* key, std::int32_t) override {
        Reader r(*this);
        MDB_val k{kKeyLen, const_cast<char*>(key)};
        MDB_val v;
        return mdb_get(r.txn, dbi_, &k, &v) == 0;
    }

    bool erase(const char* key, std::int32_t) override {
        MDB_val k{kKeyLen, const_cast<char*>(key)};
        if (txn_ != nullptr) return mdb_del(txn_, dbi_, &k, nullptr) == 0;
        MDB_txn* t = nullptr;
        if (mdb_txn_begin(env_, nullptr, 0, &t) != 0) return false;
        if (mdb_del(t, dbi_, &k, nullptr) != 0) {
            mdb_txn_abort(t);
            return false;
        }
        return mdb_txn_commit(t) == 0;
    }

    long scan() override {
        Reader r(*this);
        MDB_cursor* c = nullptr;
        if (mdb_cursor_open(r.txn, dbi_, &c) != 0) return -1;
        MDB_val k, v;
        long n = 0;
        for (int s = mdb_cursor_get(c, &k, &v, MDB_FIRST); s == 0; s = mdb_cursor_get(c, &k, &v, MDB_NEXT))
            ++n;
        // The cursor is closed here because r's destructor may end its transaction on return.
        mdb_cursor_close(c);
        return n;
    }

    long prefix_walk() override {
        Reader r(*this);
        MDB_cursor* c = nullptr;
        if (mdb_cursor_open(r.txn, dbi_, &c) != 0) return -1;
        MDB_val k, v;
        long n = 0;
        unsigned char seek[5];
        // The 4-byte prefix plus 0xFF sorts after the keys with that prefix whose fifth byte is
        // lower. From abcd00000001 the seek key is abcd and 0xFF, and MDB_SET_RANGE moves to the
        // first key not below it, say abce00000007, which counts as the next prefix.
        for (int s = mdb_cursor_get(c, &k, &v, MDB_FIRST); s == 0 && k.mv_size >= 4;
             s = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE)) {
            ++n;
            std::memcpy(seek, k.mv_data, 4);
            seek[4] = 0xFF;
            k.mv_size = 5;
            k.mv_data = seek;
        }
        mdb_cursor_close(c);
        return n;
    }

    void remove(const std::string& path) override {
        ::unlink(path.c_str());
        ::unlink((path + "-lock").c_str());
    }

private:
    // Reads see the batch's transaction when one is open, else a read-only one.
    struct Reader {
        explicit Reader(LmdbStore& s) : own(s.txn_ == nullptr) {
            if (own) (void)mdb_txn_begin(s.env_, nullptr, MDB_RDONLY, &txn); else txn = s.txn_;
        }
        ~Reader() {
            // A borrowed batch transaction is left for end_batch. Abort is enough for a read-only
            // one, which has nothing to commit.
            if (own && txn != nullptr) mdb_txn_abort(txn);
        }
        bool own;
        MDB_txn* txn = nullptr;
    };

    MDB_env* env_ = nullptr;
    MDB_dbi dbi_ = 0;
    MDB_txn* txn_ = nullptr;
};

}  // namespace

std::unique_ptr<Store> make_lmdb_store(long cache_bytes) { return std::make_unique<LmdbStore>(cache_bytes); }

}  // namespace bench
