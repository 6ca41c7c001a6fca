// store_sqlite.cc - SQLite as a benchmark store: a WITHOUT ROWID table keyed
// by the 12-byte key, synchronous=OFF, a prepared statement per operation, one
// transaction per write workload (outside one, autocommit), cache_size set to
// the budget; in WAL mode (journal_mode=WAL) for several processes at once.
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "store.h"

namespace bench {
namespace {

class SqliteStore final : public Store {
public:
    SqliteStore(long cache_bytes, bool wal) : cache_kib_(cache_bytes / 1024), wal_(wal) {}
    ~SqliteStore() override { close(); }

    std::string name() const override { return wal_ ? "SQLite WAL" : "SQLite"; }

    bool create(const std::string& path) override {
        remove(path);
        if (!open(path)) return false;
        return exec("CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID") && prepare();
    }

    bool open(const std::string& path) override {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return false;
        // Several processes at once: a writer waits for another's lock.
        if (wal_ && (sqlite3_busy_timeout(db_, 60000) != SQLITE_OK || !exec("PRAGMA journal_mode=WAL")))
            return false;
        if (!exec("PRAGMA synchronous=OFF")) return false;
        // A negative cache_size counts KiB, a positive one pages. A budget of 64 MiB gives
        // 67108864 / 1024 = 65536, sent as -65536; one under 1024 bytes divides to 0 and leaves
        // SQLite's default.
        if (cache_kib_ > 0 && !exec(("PRAGMA cache_size=-" + std::to_string(cache_kib_)).c_str()))
            return false;
        return prepare();
    }

    void close() override {
        for (sqlite3_stmt** s : {&ins_, &sel_, &del_, &all_, &after_, &first_}) {
            if (*s != nullptr) sqlite3_finalize(*s);
            *s = nullptr;
        }
        // sqlite3_close refuses a connection that still has statements, so they are finalized
        // first.
        if (db_ != nullptr) sqlite3_close(db_);
        db_ = nullptr;
    }

    void begin_batch() override { (void)exec("BEGIN"); }
    void end_batch() override { (void)exec("COMMIT"); }

    bool insert(const char* key, std::int32_t, const unsigned char* data) override {
        // SQLITE_STATIC binds the caller's buffer without a copy, so it must stay unchanged until
        // the step is done. A duplicate key violates the primary key and the step does not return
        // SQLITE_DONE.
        sqlite3_bind_blob(ins_, 1, key, kKeyLen, SQLITE_STATIC);
        sqlite3_bind_blob(ins_, 2, data, kDataLen, SQLITE_STATIC);
        return step_done(ins_);
    }

    bool lookup(const char* key, std::int32_t) override {
        sqlite3_bind_blob(sel_, 1, key, kKeyLen, SQLITE_STATIC);
        bool found = sqlite3_step(sel_) == SQLITE_ROW && sqlite3_column_bytes(sel_, 0) == kDataLen;
        sqlite3_reset(sel_);
        return found;
    }

    bool erase(const char* key, std::int32_t) override {
        sqlite3_bind_blob(del_, 1, key, kKeyLen, SQLITE_STATIC);
        bool ok = step_done(del_);
        // A DELETE that matches no row also ends in SQLITE_DONE; only the change count shows
        // whether the key was there.
        return ok && sqlite3_changes(db_) == 1;
    }

    long scan() override {
        long n = 0;
        while (sqlite3_step(all_) == SQLITE_ROW) {
            if (sqlite3_column_bytes(all_, 1) == kDataLen) ++n;
        }
        sqlite3_reset(all_);
        return n;
    }

    long prefix_walk() override {
        long n = 0;
        unsigned char seek[5];
        sqlite3_stmt* s = first_;
        for (;;) {
            if (sqlite3_step(s) != SQLITE_ROW || sqlite3_column_bytes(s, 0) < 4) break;
            ++n;
            // The blob pointer is invalid after the reset, so the prefix is copied first.
            // abcd00000001 gives abcd and 0xFF, and k > ?1 then passes over the other abcd keys
            // to, say, abce00000007.
            std::memcpy(seek, sqlite3_column_blob(s, 0), 4);
            seek[4] = 0xFF;
            sqlite3_reset(s);
            s = after_;
            sqlite3_bind_blob(s, 1, seek, 5, SQLITE_STATIC);
        }
        sqlite3_reset(s);
        return n;
    }

    // A -journal or -wal file left behind could be replayed into a new database at the same path.
    void remove(const std::string& path) override {
        ::unlink(path.c_str());
        ::unlink((path + "-journal").c_str());
        ::unlink((path + "-wal").c_str());
        ::unlink((path + "-shm").c_str());
    }

private:
    bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    bool prepare() {
        struct {
            sqlite3_stmt** s;
            const char* sql;
        } all[] = {
            {&ins_, "INSERT INTO t(k, v) VALUES(?1, ?2)"},
            {&sel_, "SELECT v FROM t WHERE k = ?1"},
            {&del_, "DELETE FROM t WHERE k = ?1"},
            {&all_, "SELECT k, v FROM t ORDER BY k"},
            {&after_, "SELECT k FROM t WHERE k > ?1 ORDER BY k LIMIT 1"},
            {&first_, "SELECT k FROM t ORDER BY k LIMIT 1"},
        };
        for (auto& p : all) {
            // The second call, from create, compiles only the statements that are still null.
            if (*p.s != nullptr) continue;
            // The table may not exist yet right after open of a new file.
            if (sqlite3_prepare_v2(db_, p.sql, -1, p.s, nullptr) != SQLITE_OK) *p.s = nullptr;
        }
        return true;
    }

    static bool step_done(sqlite3_stmt* s) {
        bool ok = sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
        return ok;
    }

    long cache_kib_;
    bool wal_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt *ins_ = nullptr, *sel_ = nullptr, *del_ = nullptr, *all_ = nullptr,
                 *after_ = nullptr, *first_ = nullptr;
};

}  // namespace

std::unique_ptr<Store> make_sqlite_store(long cache_bytes, bool wal) {
    return std::make_unique<SqliteStore>(cache_bytes, wal);
}

}  // namespace bench
