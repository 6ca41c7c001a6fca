// bench.cc - side-by-side benchmark of this engine (exclusive and shared
// handle) against LMDB and SQLite on the same records and cache budget.
//
//   ndx_bench [--records N] [--rounds R] [--cache-mib M] [--seconds S]
//             [--dir D] [--big] [--skip-scaling] [--skip-lister]
//             [--multi-seconds S] [--skip-multi] [--only-multi]
//
// --cache-mib 0 leaves every engine its default cache.
//
// W1 sequential appends, W2 random inserts, W3 random point lookups, W4 a full
// ordered scan (by each engine's call for a walk: ndx_scan here), W5 deleting
// half the records at random, W6 seeking from each distinct 4-byte prefix to
// the next, and W4 again by one call per record (ndx_next here); then each
// lister as a whole process on a file of N records with 2,000 codes, and the
// cost per random insert and lookup at 10^4..10^6 records (10^7 with --big),
// beside the cost of one random read of this engine's file of that size, the
// floor of any lookup that must reach a record it does not hold close by.
// Then several processes on one file at once (multi.cc): lookups, inserts and
// a 90/10 mix at 1, 2, 4 and 8 processes, and a writer's wait beside four
// reading processes.
// A workload that runs longer than S seconds stops there and its rate is taken
// from the operations done. The stores take their rounds in turn, each round
// in an order shifted by one, and every round begins with the system's dirty
// pages written out: no store's timed work shares the machine with the
// write-back of what another store (or itself, in the round before) wrote.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "store.h"

using namespace bench;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    long records = 1000000;
    int rounds = 3;
    long cache_mib = 64;
    double seconds = 20;
    std::string dir;
    bool big = false;
    bool scaling = true;
    bool lister = true;
    bool multi = true;
    bool only_multi = false;
    double multi_seconds = 2;
};

const char* const kWorkloads[] = {"W1 sequential insert", "W2 random insert", "W3 random lookup",
                                  "W4 ordered scan", "W5 random delete of half",
                                  "W6 distinct-prefix seek", "W4 by steps (a call a record)"};
constexpr int kRows = 7;
const char* const kStores[] = {"LMDB", "SQLite", "ndx exclusive", "ndx shared"};

std::unique_ptr<Store> make_store(const std::string& name, long cache) {
    if (name == "LMDB") return make_lmdb_store(cache);
    if (name == "SQLite") return make_sqlite_store(cache);
    return make_ndx_store(name == "ndx shared", cache);
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs op(i) for i in [0, n) until done or out of time; ops per second, or -1
// when an operation failed.
double timed(long n, double seconds, const std::function<bool(long)>& op, long* done = nullptr) {
    auto t0 = Clock::now();
    long i = 0;
    for (; i < n; ++i) {
        if (!op(i)) {
            std::fprintf(stderr, "operation %ld failed\n", i);
            return -1;
        }
        if ((i & 255) == 255 && since(t0) > seconds) {
            ++i;
            break;
        }
    }
    double t = since(t0);
    if (done != nullptr) *done = i;
    return static_cast<double>(i) / t;
}

struct Keys {
    long records;
    std::vector<std::int32_t> order;  // a random permutation of the ids
    explicit Keys(long n, unsigned seed) : records(n), order(static_cast<std::size_t>(n)) {
        for (long i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i);
        std::mt19937_64 rng(seed);
        std::shuffle(order.begin(), order.end(), rng);
    }
};

bool put(Store& s, long id, long records) {
    char key[kKeyLen + 1];
    unsigned char data[kDataLen];
    make_key(id, records, key);
    make_data(id, data);
    return s.insert(key, static_cast<std::int32_t>(id), data);
}

bool get(Store& s, long id, long records) {
    char key[kKeyLen + 1];
    make_key(id, records, key);
    return s.lookup(key, static_cast<std::int32_t>(id));
}

bool del(Store& s, long id, long records) {
    char key[kKeyLen + 1];
    make_key(id, records, key);
    return s.erase(key, static_cast<std::int32_t>(id));
}

// Completes a file that a timed-out W2 left short: the ids of order[from..].
bool finish_build(Store& s, const std::string& path, const Keys& k, long from) {
    if (from >= k.records) return true;
    s.close();
    auto builder = s.name() == "ndx shared" ? make_ndx_store(false, -1) : nullptr;
    Store& b = builder ? *builder : s;
    if (!b.open(path)) return false;
    b.begin_batch();
    for (long i = from; i < k.records; ++i)
        if (!put(b, k.order[static_cast<std::size_t>(i)], k.records)) return false;
    b.end_batch();
    b.close();
    return s.open(path);
}

// One round of W1..W6 for one store; rates in out[0..5], the scan by steps
// in out[6].
bool round_of(const std::string& name, const Options& o, const Keys& k, double out[kRows]) {
    const long n = k.records;
    const std::string path = o.dir + "/w." + name;
    auto s = make_store(name, o.cache_mib << 20);

    if (!s->create(path)) return false;
    s->begin_batch();
    out[0] = timed(n, o.seconds, [&](long i) { return put(*s, i, n); });
    s->end_batch();
    s->close();

    if (!s->create(path)) return false;
    long done = 0;
    s->begin_batch();
    out[1] = timed(n, o.seconds, [&](long i) { return put(*s, k.order[static_cast<std::size_t>(i)], n); }, &done);
    s->end_batch();
    if (!finish_build(*s, path, k, done)) return false;

    // Reads run inside one transaction of the peers too (one snapshot, no
    // lock per statement); the shared handle still brackets each call.
    s->begin_batch();
    out[2] = timed(n, o.seconds, [&](long i) { return get(*s, k.order[static_cast<std::size_t>((i * 7919) % n)], n); });
    // A walk's rate: what it met per second, or -1 when it met another count.
    auto walk_rate = [](long (Store::*walk)(), Store& st, long expected) {
        const auto t0 = Clock::now();
        const long got = (st.*walk)();
        return got == expected ? static_cast<double>(got) / since(t0) : -1;
    };
    out[3] = walk_rate(&Store::scan, *s, n);
    out[6] = walk_rate(&Store::step_scan, *s, n);
    out[5] = walk_rate(&Store::prefix_walk, *s, 2000);
    s->end_batch();
    s->begin_batch();
    out[4] = timed(n / 2, o.seconds, [&](long i) { return del(*s, k.order[static_cast<std::size_t>(i)], n); });
    s->end_batch();
    s->close();
    s->remove(path);
    return true;
}

struct Stat {
    double median = 0, min = 0, max = 0;
};

Stat stat_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {};
    return {v[v.size() / 2], v.front(), v.back()};
}

std::string rate(double r) {
    char b[32];
    if (r < 0) return "fail";
    if (r >= 1e6) std::snprintf(b, sizeof b, "%.2fM", r / 1e6);
    else if (r >= 1e3) std::snprintf(b, sizeof b, "%.1fk", r / 1e3);
    else std::snprintf(b, sizeof b, "%.0f", r);
    return b;
}

std::string cell(const Stat& s) { return rate(s.median) + " (" + rate(s.min) + "-" + rate(s.max) + ")"; }

std::string ratio(double a, double b) {
    char buf[32];
    if (a <= 0 || b <= 0) return "-";
    std::snprintf(buf, sizeof buf, "%.2f", a / b);
    return buf;
}

// The time from start to exit of a program, its output sent to /dev/null; -1
// when it cannot be run or fails. posix_spawn starts it without copying this
// process's page tables (a fork would, and the copy grows with the memory this
// process holds from the workloads before), so every lister starts alike.
double run_process(const std::vector<std::string>& argv) {
    std::fflush(stdout);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    (void)posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    auto t0 = Clock::now();
    pid_t pid = -1;
    const int r = posix_spawn(&pid, a[0], &actions, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (r != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return since(t0);
}

std::string beside(const char* self, const char* name) {
    std::string s(self);
    auto slash = s.rfind('/');
    return (slash == std::string::npos ? std::string(".") : s.substr(0, slash)) + "/" + name;
}

// Runs of each lister: cheap, and many make the median hold still.
int lister_runs(const Options& o) { return std::max(o.rounds * 5, 15); }

void lister_table(const Options& o, const char* self) {
    struct Row {
        const char* store;
        std::string program;
    } rows[] = {{"LMDB", beside(self, "ndx_bench_lister_lmdb")},
                {"SQLite", beside(self, "ndx_bench_lister_sqlite")},
                {"ndx exclusive", NDX_BENCH_QUINTARO}};
    std::printf("\nLister as a whole process, %ld records, 2,000 codes (ms, median of %d, min-max)\n\n",
                o.records, lister_runs(o));
    std::printf("| program | ms | ratio to LMDB | ratio to SQLite |\n|---|---:|---:|---:|\n");
    // All files first, then the programs in turn, a run of each per round:
    // a drift of the machine's speed during the table reaches every program
    // alike instead of the one that happens to run then.
    std::vector<std::string> paths;
    std::vector<bool> built;
    for (const auto& r : rows) {
        paths.push_back(o.dir + "/l." + r.store);
        auto s = make_store(r.store, o.cache_mib << 20);
        built.push_back(build_sequential(*s, paths.back(), o.records));
    }
    std::vector<std::vector<double>> t(std::size(rows));
    for (int i = 0; i < lister_runs(o); ++i) {
        for (std::size_t k = 0; k < std::size(rows); ++k) {
            if (built[k]) t[k].push_back(run_process({rows[k].program, paths[k], o.dir + "/codes.txt"}) * 1e3);
        }
    }
    std::map<std::string, double> med;
    for (std::size_t k = 0; k < std::size(rows); ++k) {
        const Row& r = rows[k];
        if (!built[k]) {
            std::printf("| %s | build failed | | |\n", r.store);
            continue;
        }
        Stat st = stat_of(t[k]);
        med[r.store] = st.median;
        char b[96];
        std::snprintf(b, sizeof b, "%.2f (%.2f-%.2f)", st.median, st.min, st.max);
        std::printf("| %s | %s | %s | %s |\n", std::string(r.store) == "ndx exclusive" ? "quintaro (shared open)" : r.program.c_str() + r.program.rfind('/') + 1,
                    b, ratio(med["LMDB"], st.median).c_str(), ratio(med["SQLite"], st.median).c_str());
        make_store(r.store, o.cache_mib << 20)->remove(paths[k]);
    }
    std::printf("\n(ratio: the peer's time over this program's; above 1 is faster than the peer)\n");
}

// The floor of a lookup in the file at path: ns per read of one byte at a
// random place in it through a read-only mapping, each place depending on
// the byte read before (as a lookup's next node depends on the last), every
// page touched once first; -1 when the file cannot be mapped.
double random_read_ns(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    struct stat st {};
    void* map = MAP_FAILED;
    std::size_t size = 0;
    if (::fstat(fd, &st) == 0 && st.st_size >= 4096) {
        size = static_cast<std::size_t>(st.st_size);
        map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    if (map == MAP_FAILED) return -1;
    const auto* bytes = static_cast<const unsigned char*>(map);
    unsigned sum = 0;
    for (std::size_t at = 0; at < size; at += 4096) sum += bytes[at];
    // The place: a page by the high 32 bits of x scaled to the pages (a
    // multiply, not a division, so that the loop waits for the memory alone),
    // a byte of it by the low 12; x is a linear congruential sequence that
    // takes in each byte read.
    constexpr long kReads = 1000000;
    const std::uint64_t pages = size / 4096;
    std::uint64_t x = sum;
    const auto t0 = Clock::now();
    for (long i = 0; i < kReads; ++i) {
        const std::uint64_t at = ((x >> 32) * pages >> 32) * 4096 + (x & 4095);
        x = x * 6364136223846793005ull + 1442695040888963407ull + bytes[at];
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kReads;
    ::munmap(map, size);
    __asm__ volatile("" : : "r"(x));  // the reads are used: the loop stays
    return ns;
}

void scaling_table(const Options& o) {
    std::vector<long> sizes = {10000, 100000, 1000000};
    if (o.big) sizes.push_back(10000000);
    std::printf("\nCost per random insert / random lookup (ns), file of n records\n\n| n |");
    for (const char* s : kStores) std::printf(" %s insert | %s lookup |", s, s);
    std::printf(" random read of the file |\n|---:|");
    for (std::size_t i = 0; i < 2 * std::size(kStores) + 1; ++i) std::printf("---:|");
    std::printf("\n");
    for (long n : sizes) {
        Keys k(n, 42);
        std::printf("| %ld |", n);
        double floor_ns = -1;
        for (const char* name : kStores) {
            const std::string path = o.dir + "/s." + std::string(name);
            auto s = make_store(name, o.cache_mib << 20);
            long done = 0;
            double ins = -1, look = -1;
            if (s->create(path)) {
                s->begin_batch();
                ins = timed(n, o.seconds, [&](long i) { return put(*s, k.order[static_cast<std::size_t>(i)], n); }, &done);
                s->end_batch();
                if (ins > 0 && finish_build(*s, path, k, done)) {
                    const long m = std::min(n, 1000000L);
                    s->begin_batch();
                    look = timed(m, o.seconds, [&](long i) { return get(*s, k.order[static_cast<std::size_t>((i * 7919) % n)], n); });
                    s->end_batch();
                }
            }
            s->close();
            if (std::string(name) == "ndx exclusive" && look > 0) floor_ns = random_read_ns(path);
            s->remove(path);
            std::printf(" %.0f | %.0f |", ins > 0 ? 1e9 / ins : -1.0, look > 0 ? 1e9 / look : -1.0);
            std::fflush(stdout);
        }
        std::printf(" %.0f |\n", floor_ns);
    }
}

void bracket_table(const Options& o) {
    std::vector<double> pair, current, find;
    for (int r = 0; r < std::max(o.rounds, 3); ++r) {
        BracketCost c;
        if (!measure_bracket(o.dir, 100000, 200000, &c)) {
            std::printf("\nShared read bracket: could not be measured\n");
            return;
        }
        pair.push_back(c.lock_pair);
        current.push_back(c.current);
        find.push_back(c.find);
    }
    const Stat p = stat_of(pair), c = stat_of(current), f = stat_of(find);
    std::printf("\nShared read bracket against one lock pair (ns per call, median of %zu, min-max)\n\n",
                pair.size());
    std::printf("| call | ns | ratio to the lock pair |\n|---|---:|---:|\n");
    std::printf("| lock pair on the update lock byte | %.0f (%.0f-%.0f) | 1.00 |\n", p.median, p.min, p.max);
    std::printf("| ndx_current, shared | %.0f (%.0f-%.0f) | %.2f |\n", c.median, c.min, c.max, c.median / p.median);
    std::printf("| ndx_find of a cached record, shared | %.0f (%.0f-%.0f) | %.2f |\n", f.median, f.min, f.max,
                f.median / p.median);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : "0"; };
        if (a == "--records") o.records = std::atol(next());
        else if (a == "--rounds") o.rounds = std::atoi(next());
        else if (a == "--cache-mib") o.cache_mib = std::atol(next());
        else if (a == "--seconds") o.seconds = std::atof(next());
        else if (a == "--dir") o.dir = next();
        else if (a == "--big") o.big = true;
        else if (a == "--skip-scaling") o.scaling = false;
        else if (a == "--skip-lister") o.lister = false;
        else if (a == "--skip-multi") o.multi = false;
        else if (a == "--only-multi") o.only_multi = true;
        else if (a == "--multi-seconds") o.multi_seconds = std::atof(next());
        else {
            std::fprintf(stderr, "usage: %s [--records N] [--rounds R] [--cache-mib M] [--seconds S] "
                                 "[--dir D] [--big] [--skip-scaling] [--skip-lister] [--multi-seconds S] "
                                 "[--skip-multi] [--only-multi]\n", argv[0]);
            return 2;
        }
    }
    if (o.records < 4000 || o.rounds < 1) return 2;
    const bool own_dir = o.dir.empty();
    if (own_dir) {
        const char* base = std::getenv("TMPDIR");
        std::string t = std::string(base != nullptr ? base : "/tmp") + "/ndx_bench.XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back(0);
        if (mkdtemp(buf.data()) == nullptr) return 1;
        o.dir = buf.data();
    }

    auto multi = [&] {
        MultiOptions m;
        m.records = o.records;
        m.cache_bytes = o.cache_mib << 20;
        m.rounds = o.rounds;
        m.seconds = o.multi_seconds;
        m.dir = o.dir;
        multi_process_tables(m);
        std::fflush(stdout);
    };
    if (o.only_multi) {
        multi();
        if (own_dir) {
            std::string cmd = "rm -rf '" + o.dir + "'";
            if (std::system(cmd.c_str()) != 0) return 1;
        }
        return 0;
    }
    if (o.cache_mib > 0)
        std::printf("%ld records of 12-byte keys and 32-byte data, cache budget %ld MiB, ", o.records, o.cache_mib);
    else
        std::printf("%ld records of 12-byte keys and 32-byte data, each engine's default cache, ", o.records);
    std::printf("%d rounds, at most %.0f s per workload\n\n", o.rounds, o.seconds);
    Keys k(o.records, 1);
    std::map<std::string, std::vector<std::vector<double>>> rates;  // store -> workload -> rounds
    for (const char* name : kStores) rates[name].assign(kRows, {});
    for (int r = 0; r < o.rounds; ++r) {
        for (std::size_t i = 0; i < std::size(kStores); ++i) {
            const char* name = kStores[(i + static_cast<std::size_t>(r)) % std::size(kStores)];
            ::sync();
            double out[kRows];
            if (!round_of(name, o, k, out)) {
                std::fprintf(stderr, "%s: round failed\n", name);
                for (double& x : out) x = -1;
            }
            for (int w = 0; w < kRows; ++w) rates[name][static_cast<std::size_t>(w)].push_back(out[w]);
            std::fprintf(stderr, "round %d %s done\n", r + 1, name);
        }
    }
    std::printf("ops/s, median of %d rounds (min-max)\n\n| workload |", o.rounds);
    for (const char* s : kStores) std::printf(" %s |", s);
    std::printf(" excl/LMDB | excl/SQLite | shared/LMDB | shared/SQLite |\n|---|");
    for (std::size_t i = 0; i < std::size(kStores) + 4; ++i) std::printf("---:|");
    std::printf("\n");
    for (int w = 0; w < kRows; ++w) {
        std::map<std::string, Stat> st;
        std::printf("| %s |", kWorkloads[w]);
        for (const char* s : kStores) {
            st[s] = stat_of(rates[s][static_cast<std::size_t>(w)]);
            std::printf(" %s |", cell(st[s]).c_str());
        }
        std::printf(" %s | %s | %s | %s |\n", ratio(st["ndx exclusive"].median, st["LMDB"].median).c_str(),
                    ratio(st["ndx exclusive"].median, st["SQLite"].median).c_str(),
                    ratio(st["ndx shared"].median, st["LMDB"].median).c_str(),
                    ratio(st["ndx shared"].median, st["SQLite"].median).c_str());
    }
    std::fflush(stdout);
    if (o.multi) multi();
    if (o.lister) lister_table(o, argv[0]);
    std::fflush(stdout);
    bracket_table(o);
    std::fflush(stdout);
    if (o.scaling) scaling_table(o);
    if (own_dir) {
        std::string cmd = "rm -rf '" + o.dir + "'";
        if (std::system(cmd.c_str()) != 0) return 1;
    }
    return 0;
}
