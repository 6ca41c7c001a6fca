// Many processes on one shared file at once, each doing thousands of mixed
// operations: records of its own (adds, finds, walks, updates under record
// locks, deletes) next to shared counters that all of them increment under
// record locks, and serial numbers drawn from the header.
//
// Each child opens the file itself after the fork, checks what it can see of
// its own records as it goes, and at the end writes what it committed (its
// records, its serials, its increments) to a log in the temporary folder. The
// parent then checks the file's consistency, that it holds exactly the
// records the children report, that every counter equals the increments
// reported, that every serial was handed out once, and that index 20 holds no
// lock entry after all closed. One extra process is killed while it holds a
// counter's lock; the others must remove that stale lock.
//
// Beside them, readers with read-only handles walk and read all the time, and
// writers of records of their own ("K-") are killed one after the other in
// the middle of their work. What a reader meets must be whole: every record's
// data one that its writer wrote, every counter well formed and never lower
// than the reader saw it before. The killed writers' records that are left
// must be whole too, and their record locks, found stale, are removed by the
// next writer that meets them (or purged by the next opener of their slot).
//
// Environment: NDX_STRESS_SEED (default 1; odd seeds give a big-endian file),
// NDX_STRESS_SCALE (operations per process in units of 1500, default 1),
// NDX_STRESS_PROCS (processes, default 8).
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ndx.h"
#include "test_util.h"
#include "tree/check.h"

using namespace ndx::test;

namespace {

constexpr int kOwnIndexA = 1;   // in tree 0, with the counters
constexpr int kOwnIndexB = 3;   // in a tree of its own
constexpr int kCounterIndex = 2;
constexpr int kCounters = 6;
constexpr int kOpsPerScale = 1500;
constexpr int kLockRetries = 200000;
constexpr unsigned kSecondsPerScale = 300;  // bound of a run, generous for sanitizer builds

struct Config {
    unsigned seed = 1;
    int scale = 1;
    int procs = 8;
};

Config config() {
    Config c;
    c.seed = static_cast<unsigned>(env_int("NDX_STRESS_SEED", 1, 0, INT_MAX));
    c.scale = env_int("NDX_STRESS_SCALE", 1, 1, 1000);
    c.procs = env_int("NDX_STRESS_PROCS", 8, 2, 200);
    return c;
}

std::uint32_t fnv(const std::string& s) {
    std::uint32_t h = 2166136261u;
    for (unsigned char ch : s) h = (h ^ ch) * 16777619u;
    return h;
}

// The data of an own record: a function of its key and version, 0..599 bytes
// (up to three fragments).
std::string record_data(const std::string& key, int version) {
    const std::uint32_t h = fnv(key);
    const std::size_t len = (h + static_cast<std::uint32_t>(version) * 131u) % 600u;
    std::string d(len, '\0');
    for (std::size_t i = 0; i < len; ++i) d[i] = static_cast<char>((h >> (i % 24)) + i * 7 + version);
    return d;
}

std::string counter_key(int j) { return "C" + std::to_string(j); }

// A counter record: the count, then filler of varying length, so that the
// record keeps changing its number of fragments.
std::string counter_data(std::int32_t value, std::size_t filler) {
    std::string d(4 + filler, 'c');
    std::memcpy(d.data(), &value, 4);
    return d;
}

std::int32_t counter_value(const char* data) {
    std::int32_t v = 0;
    std::memcpy(&v, data, 4);
    return v;
}

std::string log_path(const std::string& dir, int id) { return dir + "/proc-" + std::to_string(id) + ".log"; }

// ---- One child ---------------------------------------------------------------------

struct Own {
    int index;
    std::int32_t locator;
    int version;
};

class Worker {
public:
    Worker(const std::string& path, const std::string& dir, int id, const Config& cfg)
        : path_(path), dir_(dir), id_(id), rng_(cfg.seed * 1000003u + static_cast<unsigned>(id)),
          ops_(kOpsPerScale * cfg.scale) {
        char p[16];
        std::snprintf(p, sizeof p, "P%02d-", id);
        prefix_ = p;
    }

    // Tells the parent once the file is open.
    int run(Child& parent) {
        expect(ndx_open(&f_, path_.c_str(), 'S', 2, nullptr), 0, "open");
        parent.tell('O');
        for (op_ = 0; op_ < ops_; ++op_) {
            const unsigned r = pick(100);
            if (r < 16 || own_.empty()) add();
            else if (r < 28) find_own();
            else if (r < 38) rewrite_own();
            else if (r < 43) update_own();
            else if (r < 53) delete_own();
            else if (r < 60) serial();
            else if (r < 67) walk();
            else if (r < 70) walk_own();
            else increment();
        }
        for (int idx : {kOwnIndexA, kOwnIndexB}) check_own_walk(idx);
        expect(ndx_close(&f_), 0, "close");
        return write_log() ? 0 : 1;
    }

private:
    unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }

    [[noreturn]] void fail(const std::string& what) {
        std::fprintf(stderr, "stress process %d, operation %d: %s\n", id_, op_, what.c_str());
        std::fflush(stderr);
        _exit(1);
    }
    void expect(long actual, long expected, const char* what) {
        if (actual != expected)
            fail(std::string(what) + " gave " + std::to_string(actual) + ", expected " + std::to_string(expected));
    }
    void expect_true(bool ok, const std::string& what) {
        if (!ok) fail(what);
    }

    std::string current() const { return reinterpret_cast<const char*>(f_.current_key); }
    std::string delivered() const { return std::string(buf_, static_cast<std::size_t>(f_.op_data_len)); }

    std::map<std::string, Own>::iterator random_own() {
        auto it = own_.begin();
        std::advance(it, pick(static_cast<unsigned>(own_.size())));
        return it;
    }

    void add() {
        char key[32];
        std::snprintf(key, sizeof key, "%s%06d", prefix_.c_str(), next_seq_);
        const Own o{next_seq_ % 2 ? kOwnIndexA : kOwnIndexB, static_cast<std::int32_t>(next_seq_ % 7) - 3, 0};
        ++next_seq_;
        const std::string data = record_data(key, 0);
        const int len = static_cast<int>(data.size());
        const std::int16_t r = pick(4) == 0 ? ndx_write(&f_, o.index, key, o.locator, data.data(), len)
                                            : ndx_add(&f_, o.index, key, o.locator, data.data(), len);
        expect(r, 0, "add");
        own_[key] = o;
    }

    void find_own() {
        auto it = random_own();
        expect(ndx_find(&f_, it->second.index, it->first.c_str(), it->second.locator, buf_, sizeof buf_), 0,
               "find");
        expect_true(delivered() == record_data(it->first, it->second.version), "find: data of " + it->first);
    }

    // Find, lock, rewrite, unlock.
    void rewrite_own() {
        auto it = random_own();
        Own& o = it->second;
        expect(ndx_find(&f_, o.index, it->first.c_str(), o.locator, nullptr, 0), 0, "find before lock");
        expect(ndx_lock_current(&f_, o.index), 0, "lock own record");
        expect(ndx_test_current_lock(&f_, o.index), NDX_LOCKED_BY_ME, "test own lock");
        const std::string data = record_data(it->first, o.version + 1);
        expect(ndx_rewrite(&f_, o.index, data.data(), static_cast<int>(data.size())), 0, "rewrite");
        ++o.version;
        expect(ndx_unlock_current(&f_, o.index), 0, "unlock own record");
        expect(ndx_current(&f_, o.index, buf_, sizeof buf_), 0, "current after rewrite");
        expect_true(current() == it->first && delivered() == data, "current after rewrite: " + it->first);
    }

    // ndx_update or ndx_write of an existing record: they lock by themselves.
    void update_own() {
        auto it = random_own();
        Own& o = it->second;
        const std::string data = record_data(it->first, o.version + 1);
        const int len = static_cast<int>(data.size());
        const std::int16_t r = pick(2) ? ndx_update(&f_, o.index, it->first.c_str(), o.locator, data.data(), len)
                                       : ndx_write(&f_, o.index, it->first.c_str(), o.locator, data.data(), len);
        expect(r, 0, "update");
        ++o.version;
        expect(ndx_test_current_lock(&f_, o.index), NDX_NOT_LOCKED, "no lock left by update");
    }

    void delete_own() {
        auto it = random_own();
        const Own o = it->second;
        if (pick(2)) {
            expect(ndx_delete(&f_, o.index, it->first.c_str(), o.locator), 0, "delete by key");
        } else {
            expect(ndx_find(&f_, o.index, it->first.c_str(), o.locator, nullptr, 0), 0, "find before delete");
            expect(ndx_delete_current(&f_, o.index), NDX_NOT_LOCKED_BY_ME, "delete without lock");
            expect(ndx_lock_current(&f_, o.index), 0, "lock before delete");
            expect(ndx_delete_current(&f_, o.index), 0, "delete current");
            expect(ndx_lock_current(&f_, o.index), NDX_NO_CURRENT, "lock of a deleted entry");
        }
        const std::int16_t s = ndx_find(&f_, o.index, it->first.c_str(), o.locator, nullptr, 0);
        expect_true(s != 0, "deleted record still found: " + it->first);
        own_.erase(it);
    }

    void serial() {
        expect(ndx_next_serial(&f_), 0, "next serial");
        serials_.push_back(f_.op_locator);
    }

    // A short walk from a random place of index 1 or 3, in either direction:
    // keys strictly ordered, and every record of this process met is the one
    // this process wrote.
    void walk() {
        const int idx = pick(2) ? kOwnIndexA : kOwnIndexB;
        char start[32];
        std::snprintf(start, sizeof start, "P%02u-%06u", pick(static_cast<unsigned>(procs_hint_)), pick(300));
        const bool forward = pick(2) != 0;
        std::int16_t s = ndx_find(&f_, idx, start, 0, buf_, sizeof buf_);
        if (s < 0) {
            expect(s, NDX_NOT_FOUND, "find to start a walk");
            if (forward) return;
            s = ndx_prev(&f_, idx, buf_, sizeof buf_);  // from behind the index
        }
        std::string last;
        for (int step = 0; step < 25 && s >= 0; ++step) {
            const std::string k = current();
            if (!last.empty())
                expect_true(forward ? k > last : k < last, "walk out of order: " + last + " then " + k);
            check_met(idx, k);
            last = k;
            s = forward ? ndx_next(&f_, idx, buf_, sizeof buf_) : ndx_prev(&f_, idx, buf_, sizeof buf_);
        }
        if (s < 0) expect(s, NDX_NOT_FOUND, "step of a walk");
    }

    void check_met(int idx, const std::string& k) {
        if (k.compare(0, prefix_.size(), prefix_) != 0) return;
        auto it = own_.find(k);
        expect_true(it != own_.end() && it->second.index == idx, "walk met a record not in the model: " + k);
        expect_true(f_.op_locator == it->second.locator, "walk: locator of " + k);
        expect_true(delivered() == record_data(k, it->second.version), "walk: data of " + k);
    }

    void walk_own() { check_own_walk(pick(2) ? kOwnIndexA : kOwnIndexB); }

    // All of this process's records of an index, forward and backward: exactly
    // the model, while the others keep changing the file between the steps.
    void check_own_walk(int idx) {
        std::vector<std::string> expected;
        for (const auto& [k, o] : own_)
            if (o.index == idx) expected.push_back(k);
        std::vector<std::string> seen;
        std::int16_t s = ndx_find(&f_, idx, prefix_.c_str(), INT32_MIN, buf_, sizeof buf_);
        while (s >= 0 && current().compare(0, prefix_.size(), prefix_) == 0 && seen.size() <= expected.size()) {
            check_met(idx, current());
            seen.push_back(current());
            s = ndx_next(&f_, idx, buf_, sizeof buf_);
        }
        if (s < 0) expect(s, NDX_NOT_FOUND, "own walk forward");
        expect_true(seen == expected, "own walk forward: " + std::to_string(seen.size()) + " records, model " +
                                          std::to_string(expected.size()));
        seen.clear();
        const std::string beyond = prefix_ + "\x7f";
        const std::int16_t sb = ndx_find(&f_, idx, beyond.c_str(), 0, nullptr, 0);
        const std::string landed = sb >= 0 ? current() : "(none)";
        if (sb >= 0) expect_true(landed > beyond, "find beyond own records");
        s = ndx_prev(&f_, idx, buf_, sizeof buf_);
        // Others may have added records between this process's last one and
        // the one the find reached; they all lie beyond the own keys.
        for (int skipped = 0; s >= 0 && current() > beyond; ++skipped) {
            if (skipped > 100000) fail("own walk backward does not come back");
            s = ndx_prev(&f_, idx, buf_, sizeof buf_);
        }
        while (s >= 0 && current().compare(0, prefix_.size(), prefix_) == 0 && seen.size() <= expected.size()) {
            check_met(idx, current());
            seen.push_back(current());
            s = ndx_prev(&f_, idx, buf_, sizeof buf_);
        }
        if (s < 0) expect(s, NDX_NOT_FOUND, "own walk backward");
        std::reverse(seen.begin(), seen.end());
        expect_true(seen == expected, "own walk backward on index " + std::to_string(idx) + ": " +
                                          std::to_string(seen.size()) + " records, model " +
                                          std::to_string(expected.size()) + "; the find beyond gave " +
                                          std::to_string(sb) + " on " + landed + ", the walk stopped with " +
                                          std::to_string(s) + " on " + (s >= 0 ? current() : "(none)"));
    }

    // Lock a shared counter (retrying while another process holds it), read
    // it, write it back raised by one, and give the lock back: by rewrite and
    // unlock, or by ndx_update or ndx_write while the lock is held.
    void increment() {
        const int j = static_cast<int>(pick(kCounters));
        const std::string key = counter_key(j);
        expect(ndx_find(&f_, kCounterIndex, key.c_str(), 0, nullptr, 0), 0, "find counter");
        std::int16_t r = ndx_lock_current(&f_, kCounterIndex);
        for (int tries = 0; r == NDX_LOCKED_BY_OTHER; ++tries) {
            if (tries > kLockRetries) fail("counter " + key + " stayed locked");
            if (tries % 8 == 7) usleep(pick(200));
            else sched_yield();
            ++busy_;
            r = ndx_lock_current(&f_, kCounterIndex);
        }
        expect(r, 0, "lock counter");
        expect(ndx_current(&f_, kCounterIndex, buf_, sizeof buf_), 0, "read locked counter");
        expect_true(f_.op_data_len >= 4, "counter data");
        const std::int32_t v = counter_value(buf_);
        expect_true(v >= last_seen_[j], "counter " + key + " went from " + std::to_string(last_seen_[j]) + " to " +
                                           std::to_string(v));
        const std::string data = counter_data(v + 1, pick(400));
        const int len = static_cast<int>(data.size());
        switch (pick(3)) {
            case 0:
                expect(ndx_rewrite(&f_, kCounterIndex, data.data(), len), 0, "rewrite counter");
                expect(ndx_unlock_current(&f_, kCounterIndex), 0, "unlock counter");
                break;
            case 1: expect(ndx_update(&f_, kCounterIndex, key.c_str(), 0, data.data(), len), 0, "update counter"); break;
            default: expect(ndx_write(&f_, kCounterIndex, key.c_str(), 0, data.data(), len), 0, "write counter"); break;
        }
        last_seen_[j] = v + 1;
        ++increments_[j];
        const std::int16_t t = ndx_test_current_lock(&f_, kCounterIndex);
        expect_true(t == NDX_NOT_LOCKED || t == NDX_LOCKED_BY_OTHER,
                    "counter lock after increment: " + std::to_string(t));
    }

    bool write_log() {
        std::ofstream out(log_path(dir_, id_));
        for (const auto& [k, o] : own_) out << "R " << o.index << ' ' << k << ' ' << o.locator << ' ' << o.version << '\n';
        for (std::int32_t s : serials_) out << "S " << s << '\n';
        for (int j = 0; j < kCounters; ++j) out << "I " << j << ' ' << increments_[j] << '\n';
        out << "B " << busy_ << '\n';
        out << "END\n";
        return static_cast<bool>(out);
    }

public:
    int procs_hint_ = 8;

private:
    NdxFile f_{};
    std::string path_, dir_, prefix_;
    int id_;
    std::mt19937 rng_;
    int ops_;
    int op_ = -1;
    int next_seq_ = 0;
    std::map<std::string, Own> own_;
    std::vector<std::int32_t> serials_;
    std::int32_t last_seen_[kCounters] = {-1, -1, -1, -1, -1, -1};
    int increments_[kCounters] = {};
    long busy_ = 0;  // lock attempts refused with -104
    char buf_[1024] = {};
};

// ---- Readers and killed writers beside them -----------------------------------------

constexpr int kKilledVersions = 1000;  // versions a killed writer writes
constexpr int kKills = 12;

// Whether data is record_data(key, v) for some v below `versions`.
bool whole_record(const std::string& key, const std::string& data, int versions) {
    for (int v = 0; v < versions; ++v)
        if (record_data(key, v).size() == data.size() && record_data(key, v) == data) return true;
    return false;
}

// A writer of "K-" records that runs until it is killed.
[[noreturn]] void killed_writer(const std::string& path, Child& parent, unsigned seed) {
    std::mt19937 rng(seed);
    NdxFile f{};
    if (ndx_open(&f, path.c_str(), 'S', 2, nullptr) != 0) _exit(2);
    parent.tell('O');
    for (;;) {
        const std::string key = "K-" + std::to_string(rng() % 200);
        const unsigned r = rng() % 10;
        std::int16_t s;
        if (r < 5) {
            const std::string data = record_data(key, static_cast<int>(rng() % kKilledVersions));
            s = ndx_write(&f, kOwnIndexA, key.c_str(), 0, data.data(), static_cast<int>(data.size()));
        } else if (r < 8) {
            s = ndx_delete(&f, kOwnIndexA, key.c_str(), 0);
            if (s == NDX_NOT_FOUND) s = 0;
        } else {
            s = ndx_find(&f, kOwnIndexA, key.c_str(), 0, nullptr, 0);
            if (s > 0 || s == NDX_NOT_FOUND) s = 0;
        }
        if (s != 0) {
            std::fprintf(stderr, "killed writer: %s gave %d\n", key.c_str(), s);
            _exit(3);
        }
    }
}

// A reader with a read-only handle until told 'q': reads the counters and
// walks the indexes from random places. 0 when all it met was whole.
int reader(const std::string& path, Child& parent, unsigned seed, int procs) {
    std::mt19937 rng(seed);
    NdxFile f{};
    if (ndx_open(&f, path.c_str(), 'S', 1, nullptr) != 0) return 2;
    parent.tell('O');
    static char buf[1024];
    std::int32_t last[kCounters] = {-1, -1, -1, -1, -1, -1};
    long met = 0;
    auto bad = [&](const std::string& what) {
        std::fprintf(stderr, "stress reader: %s\n", what.c_str());
        return 1;
    };
    while (parent.hear(0) != 'q') {
        for (int j = 0; j < kCounters; ++j) {
            const std::string key = counter_key(j);
            if (ndx_find(&f, kCounterIndex, key.c_str(), 0, buf, sizeof buf) != 0) return bad("find " + key);
            const std::string d(buf, static_cast<std::size_t>(f.op_data_len));
            if (d.size() < 4 || d.find_first_not_of('c', 4) != std::string::npos) return bad(key + " not whole");
            const std::int32_t v = counter_value(buf);
            if (v < last[j]) return bad(key + " went back");
            last[j] = v;
        }
        const int idx = rng() % 2 ? kOwnIndexA : kOwnIndexB;
        char start[32];
        std::snprintf(start, sizeof start, "P%02u-%06u", static_cast<unsigned>(rng() % static_cast<unsigned>(procs)),
                      static_cast<unsigned>(rng() % 300));
        std::int16_t s = ndx_find(&f, idx, rng() % 4 == 0 ? "K-" : start, 0, buf, sizeof buf);
        std::string previous;
        for (int step = 0; step < 30 && s >= 0; ++step, ++met) {
            const std::string k = reinterpret_cast<const char*>(f.current_key);
            const std::string d(buf, static_cast<std::size_t>(f.op_data_len));
            if (!previous.empty() && k <= previous) return bad("walk out of order at " + k);
            if (f.op_data_len != f.op_data_total) return bad(k + " cut");
            if (k[0] == 'P' && !whole_record(k, d, 4 * kOpsPerScale)) return bad(k + " not whole");
            if (k[0] == 'K' && !whole_record(k, d, kKilledVersions)) return bad(k + " not whole");
            previous = k;
            s = ndx_next(&f, idx, buf, sizeof buf);
        }
        if (s < 0 && s != NDX_NOT_FOUND) return bad("step gave " + std::to_string(s));
        usleep(500);  // readers all the time, yet the writers' run stays short
    }
    std::fprintf(stderr, "stress reader: %ld records met\n", met);
    return ndx_close(&f) == 0 ? 0 : 3;
}

// ---- The parent's checks -----------------------------------------------------------

struct Reported {
    std::map<std::string, Own> records;
    std::vector<std::int32_t> serials;
    long increments[kCounters] = {};
    long busy = 0;
};

bool read_log(const std::string& path, Reported& rep) {
    std::ifstream in(path);
    std::string line;
    bool ended = false;
    while (std::getline(in, line)) {
        std::istringstream is(line);
        std::string tag;
        is >> tag;
        if (tag == "R") {
            std::string key;
            Own o{};
            is >> o.index >> key >> o.locator >> o.version;
            rep.records[key] = o;
        } else if (tag == "S") {
            std::int32_t s = 0;
            is >> s;
            rep.serials.push_back(s);
        } else if (tag == "I") {
            int j = 0;
            long n = 0;
            is >> j >> n;
            if (j >= 0 && j < kCounters) rep.increments[j] += n;
        } else if (tag == "B") {
            long n = 0;
            is >> n;
            rep.busy += n;
        } else if (tag == "END") {
            ended = true;
        }
    }
    return ended;
}

struct Found {
    std::int32_t locator;
    std::string data;
};

// Every record of an index, walked forward; checked against a backward walk.
std::map<std::string, Found> all_records(NdxFile& f, int index) {
    std::map<std::string, Found> out;
    std::vector<std::string> order;
    static char buf[32768];
    std::int16_t s = ndx_first(&f, index, buf, sizeof buf);
    for (; s == 0; s = ndx_next(&f, index, buf, sizeof buf)) {
        const std::string k = reinterpret_cast<const char*>(f.current_key);
        EXPECT_TRUE(order.empty() || k > order.back()) << order.back() << " then " << k;
        order.push_back(k);
        out[k] = Found{f.op_locator, std::string(buf, static_cast<std::size_t>(f.op_data_len))};
    }
    EXPECT_EQ(s, NDX_NOT_FOUND);
    std::vector<std::string> back;
    for (s = ndx_last(&f, index, nullptr, 0); s == 0; s = ndx_prev(&f, index, nullptr, 0))
        back.emplace_back(reinterpret_cast<const char*>(f.current_key));
    EXPECT_EQ(s, NDX_NOT_FOUND);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, order) << "index " << index << " walked backward";
    return out;
}

TEST(Stress, ProcessesShareOneFile) {
    const Config cfg = config();
    const int order = cfg.seed % 2 ? 2 : 1;
    std::fprintf(stderr, "stress: seed %u, scale %d, %d processes, byte order %d\n", cfg.seed, cfg.scale, cfg.procs,
                 order);
    TempDir dir;
    const std::string path = dir.file("stress.ndx");
    {
        NdxFile f{};
        ASSERT_EQ(ndx_create(&f, path.c_str(), 'E', order, nullptr), 0);
        ASSERT_EQ(ndx_assign_tree(&f, kOwnIndexB, 1), 0);
        for (int j = 0; j < kCounters; ++j) {
            const std::string d = counter_data(0, 0);
            ASSERT_EQ(ndx_add(&f, kCounterIndex, counter_key(j).c_str(), 0, d.data(), static_cast<int>(d.size())), 0);
        }
        ASSERT_EQ(ndx_close(&f), 0);
    }

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Child>> children;
    for (int id = 0; id < cfg.procs; ++id) {
        children.push_back(std::make_unique<Child>([&, id](Child& parent) {
            alarm(kSecondsPerScale * static_cast<unsigned>(cfg.scale));  // the parent's bound, not a minute
            Worker w(path, dir.path(), id, cfg);
            w.procs_hint_ = cfg.procs;
            return w.run(parent);
        }));
    }
    for (auto& child : children) EXPECT_EQ(child->hear(), 'O');
    std::vector<std::unique_ptr<Child>> readers;
    for (int id = 0; id < 2; ++id) {
        readers.push_back(std::make_unique<Child>([&, id](Child& parent) {
            alarm(kSecondsPerScale * static_cast<unsigned>(cfg.scale));
            return reader(path, parent, cfg.seed * 7u + static_cast<unsigned>(id), cfg.procs);
        }));
        EXPECT_EQ(readers.back()->hear(), 'O');
    }
    // Writers of records of their own, killed in the middle of their work.
    // Each takes the slot of the one before and purges its record locks at
    // open; the victim below takes it last and purges the last one's.
    std::mt19937 kill_rng(cfg.seed);
    for (int k = 0; k < kKills; ++k) {
        Child killed([&](Child& parent) -> int { killed_writer(path, parent, cfg.seed * 31u + static_cast<unsigned>(k)); });
        ASSERT_EQ(killed.hear(), 'O');
        usleep(2000 + kill_rng() % 40000);
        EXPECT_EQ(kill(killed.pid(), SIGKILL), 0);
        EXPECT_EQ(killed.wait(), -1) << "a killed writer ended by itself";
    }
    // One more process locks a counter and is killed while it holds the lock.
    // All the others opened before it, so none of them gets its slot and
    // purges at open: they must take the stale lock away themselves.
    {
        Child victim([&](Child& c) {
            NdxFile f{};
            const std::string key = counter_key(0);
            if (ndx_open(&f, path.c_str(), 'S', 2, nullptr) != 0 || ndx_find(&f, kCounterIndex, key.c_str(), 0, nullptr, 0) != 0)
                return 1;
            std::int16_t r = ndx_lock_current(&f, kCounterIndex);
            while (r == NDX_LOCKED_BY_OTHER) r = ndx_lock_current(&f, kCounterIndex);
            if (r != 0) return 1;
            c.tell('L');
            (void)c.hear(60000);  // killed long before
            return 1;
        });
        EXPECT_EQ(victim.hear(), 'L');
        EXPECT_EQ(kill(victim.pid(), SIGKILL), 0);
        EXPECT_EQ(victim.wait(), -1);
    }
    // A hang is cut off and reported.
    const auto deadline = started + std::chrono::seconds(kSecondsPerScale) * cfg.scale;
    for (int id = 0; id < cfg.procs; ++id) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        EXPECT_EQ(children[id]->wait(static_cast<int>(std::max<long long>(left.count(), 1))), 0) << "process " << id;
    }
    for (auto& r : readers) {
        EXPECT_TRUE(r->tell('q'));
        EXPECT_EQ(r->wait(), 0) << "a reader met something not whole";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "stress: %d x %d operations in %.1f s\n", cfg.procs, kOpsPerScale * cfg.scale, seconds);
    if (HasFailure()) return;

    Reported rep;
    for (int id = 0; id < cfg.procs; ++id) ASSERT_TRUE(read_log(log_path(dir.path(), id), rep)) << "log of " << id;
    long incremented = 0;
    for (long n : rep.increments) incremented += n;
    std::fprintf(stderr, "stress: %zu records kept, %zu serials, %ld increments, %ld locks found busy\n",
                 rep.records.size(), rep.serials.size(), incremented, rep.busy);

    const ndx::CheckReport report = ndx::check_file(path.c_str());
    for (const auto& p : report.problems) ADD_FAILURE() << "node " << p.node << ": " << p.what;

    NdxFile f{};
    ASSERT_EQ(ndx_open_exclusive(&f, path.c_str()), 0);
    for (int idx : {kOwnIndexA, kOwnIndexB}) {
        std::map<std::string, Found> found = all_records(f, idx);
        // What the killed writers left: whole records, of index A only.
        for (auto it = found.begin(); it != found.end();) {
            if (it->first.compare(0, 2, "K-") != 0) {
                ++it;
                continue;
            }
            EXPECT_EQ(idx, kOwnIndexA) << it->first;
            EXPECT_TRUE(whole_record(it->first, it->second.data, kKilledVersions)) << it->first << " not whole";
            it = found.erase(it);
        }
        std::size_t expected = 0;
        for (const auto& [k, o] : rep.records) {
            if (o.index != idx) continue;
            ++expected;
            auto it = found.find(k);
            if (it == found.end()) {
                ADD_FAILURE() << "reported record missing: " << k;
                continue;
            }
            EXPECT_EQ(it->second.locator, o.locator) << k;
            EXPECT_EQ(it->second.data, record_data(k, o.version)) << k;
        }
        EXPECT_EQ(found.size(), expected) << "records of index " << idx;
    }
    std::map<std::string, Found> counters = all_records(f, kCounterIndex);
    EXPECT_EQ(counters.size(), static_cast<std::size_t>(kCounters));
    for (int j = 0; j < kCounters; ++j) {
        auto it = counters.find(counter_key(j));
        ASSERT_NE(it, counters.end()) << counter_key(j);
        ASSERT_GE(it->second.data.size(), 4u);
        EXPECT_EQ(counter_value(it->second.data.data()), rep.increments[j]) << counter_key(j);
    }

    std::vector<std::int32_t> serials = rep.serials;
    std::sort(serials.begin(), serials.end());
    for (std::size_t i = 0; i < serials.size(); ++i)
        if (serials[i] != static_cast<std::int32_t>(i + 1)) {
            ADD_FAILURE() << "serial " << i + 1 << " handed out as " << serials[i] << " (duplicate or gap)";
            break;
        }
    ASSERT_EQ(ndx_next_serial(&f), 0);
    EXPECT_EQ(f.op_locator, static_cast<std::int32_t>(serials.size() + 1));

    EXPECT_EQ(ndx_first(&f, 20, nullptr, 0), NDX_NOT_FOUND) << "a lock entry was left behind";
    EXPECT_EQ(ndx_close(&f), 0);
}

}  // namespace
