// multi.cc - several processes on one store at once: this engine's shared
// handle (write mode 0), LMDB (MDB_NOSYNC) and SQLite in WAL mode
// (synchronous=OFF), each call its own transaction.
//
// The file holds the records of the even ids of a key space of twice the
// records; lookups find even ids at random, inserts add odd ids at random
// (each process its own), the mix does one insert in ten. Every measurement
// starts from a fresh copy of the built file; its processes open the store
// after the fork, wait for one start signal, run for the same time and report
// what they did. The rate is the sum of the processes' calls a second.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "store.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

const char* const kMultiStores[] = {"ndx shared", "LMDB", "SQLite WAL"};
enum Work { lookups, inserts, mix };
const char* const kWorkNames[] = {"random lookup", "random insert", "90% lookup, 10% insert"};

std::unique_ptr<Store> make(const std::string& name, long cache) {
    if (name == "LMDB") return make_lmdb_store(cache);
    if (name == "SQLite WAL") return make_sqlite_store(cache, true);
    return make_ndx_store(name == "ndx shared", cache);
}

bool build(const std::string& name, const std::string& path, long records, long cache) {
    // The shared handle's file is built through an exclusive one.
    auto s = make(name == "ndx shared" ? "ndx exclusive" : name, cache);
    if (!s->create(path)) return false;
    s->begin_batch();
    char key[kKeyLen + 1];
    unsigned char data[kDataLen];
    for (long i = 0; i < records; ++i) {
        make_key(2 * i, 2 * records, key);
        make_data(2 * i, data);
        if (!s->insert(key, static_cast<std::int32_t>(2 * i), data)) return false;
    }
    s->end_batch();
    s->close();
    return true;
}

bool copy_store(const std::string& name, const std::string& from, const std::string& to) {
    auto s = make(name, -1);
    s->remove(to);
    std::error_code e;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, e);
    return !e;
}

struct Report {
    long calls = 0;
    double seconds = 0;
    int failed = 0;
};

// The odd id that process p of n inserts as its i-th: a permutation of the
// records' slots by a multiplier prime to their number.
long odd_id(long records, int p, int n, long i) {
    const long slot = ((static_cast<long>(p) + static_cast<long>(n) * i) * 7919L) % records;
    return 2 * slot + 1;
}

// One process's work: opens the store, says it is ready, waits for the start,
// runs until `seconds` have passed, reports.
Report run_one(const std::string& name, const std::string& path, long records, long cache, Work w, int p,
               int n, double seconds, int ready_fd, int go_fd) {
    Report rep;
    auto s = make(name, cache);
    const bool opened = s->open(path);
    char c = opened ? 'r' : 'f';
    if (::write(ready_fd, &c, 1) != 1 || !opened) {
        rep.failed = 1;
        return rep;
    }
    if (::read(go_fd, &c, 1) != 1) {
        rep.failed = 1;
        return rep;
    }
    std::mt19937_64 rng(static_cast<unsigned>(1000 + p));
    char key[kKeyLen + 1];
    unsigned char data[kDataLen];
    long inserted = 0;
    const auto t0 = Clock::now();
    for (;;) {
        for (int k = 0; k < 64; ++k) {
            const bool insert = w == inserts || (w == mix && rng() % 10 == 0);
            if (insert && inserted >= records / n) {  // no odd id of its own left
                rep.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
                s->close();
                return rep;
            }
            bool ok;
            if (insert) {
                const long id = odd_id(records, p, n, inserted++);
                make_key(id, 2 * records, key);
                make_data(id, data);
                ok = s->insert(key, static_cast<std::int32_t>(id), data);
            } else {
                const long id = 2 * static_cast<long>(rng() % static_cast<unsigned long>(records));
                make_key(id, 2 * records, key);
                ok = s->lookup(key, static_cast<std::int32_t>(id));
            }
            if (!ok) {
                rep.failed = 1;
                return rep;
            }
            ++rep.calls;
        }
        rep.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (rep.seconds >= seconds) break;
    }
    s->close();
    return rep;
}

// Processes forked to start at one moment: each child gets its number among
// those of its fork call, the write end of the ready pipe (one byte: 'r' when
// its store is open), the read end of the start pipe (one byte for each
// child) and the write end of the result pipe; its body's value is its exit
// code. The parent starts them all once
// every child said it is ready, reads the results and collects them.
class Crew {
public:
    Crew() {
        ok_ = ::pipe(ready_) == 0 && ::pipe(go_) == 0 && ::pipe(back_) == 0;
        if (ok_) std::fflush(stdout);
    }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // false when the pipes could not be made: nothing may be forked then.
    bool ok() const { return ok_; }

    template <typename Body>  // int body(int i, int ready_fd, int go_fd, int back_fd)
    void fork(int wanted, const Body& body) {
        wanted_ += wanted;
        for (int i = 0; i < wanted; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(ready_[0]);
                ::close(go_[1]);
                ::close(back_[0]);
                ::_exit(body(i, ready_[1], go_[0], back_[1]));
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }

    // Closes the children's ends, waits until every child said it is ready
    // and lets them all start. false when one was not forked or not ready
    // (the others then find the start pipe closed).
    bool start() {
        ::close(ready_[1]);
        ::close(go_[0]);
        ::close(back_[1]);
        bool ok = static_cast<int>(pids_.size()) == wanted_;
        for (int p = 0; p < wanted_ && ok; ++p) {
            char c = 0;
            ok = ::read(ready_[0], &c, 1) == 1 && c == 'r';
        }
        const std::string start(static_cast<std::size_t>(wanted_), 'g');
        if (ok) ok = ::write(go_[1], start.data(), start.size()) == static_cast<ssize_t>(start.size());
        ::close(go_[1]);
        return ok;
    }

    // The read end of the result pipe.
    int results() const { return back_[0]; }

    // Waits for every child; false when one did not exit with 0.
    bool collect() {
        bool ok = true;
        for (pid_t pid : pids_) {
            int status = 0;
            (void)::waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
        }
        ::close(ready_[0]);
        ::close(back_[0]);
        return ok;
    }

private:
    int ready_[2] = {-1, -1}, go_[2] = {-1, -1}, back_[2] = {-1, -1};
    bool ok_ = false;
    int wanted_ = 0;
    std::vector<pid_t> pids_;
};

// Aggregate calls a second of n processes; -1 when one failed.
double run_processes(const std::string& name, const std::string& path, long records, long cache, Work w, int n,
                     double seconds) {
    Crew crew;
    if (!crew.ok()) return -1;
    crew.fork(n, [&](int p, int ready_fd, int go_fd, int back_fd) {
        const Report r = run_one(name, path, records, cache, w, p, n, seconds, ready_fd, go_fd);
        const ssize_t put = ::write(back_fd, &r, sizeof r);
        return put == static_cast<ssize_t>(sizeof r) ? 0 : 1;
    });
    bool ok = crew.start();
    double rate = 0;
    for (int p = 0; p < n; ++p) {
        Report r;
        if (::read(crew.results(), &r, sizeof r) != static_cast<ssize_t>(sizeof r) || r.failed || r.seconds <= 0) {
            ok = false;
            break;
        }
        rate += static_cast<double>(r.calls) / r.seconds;
    }
    if (!crew.collect()) ok = false;
    return ok ? rate : -1;
}

// The times of a writer's inserts (ns), one after the other, while `readers`
// processes look up at random all the while.
std::vector<double> writer_waits(const std::string& name, const std::string& path, long records, long cache,
                                 int readers, double seconds) {
    std::vector<double> times;
    Crew crew;
    if (!crew.ok()) return times;
    crew.fork(readers, [&](int p, int ready_fd, int go_fd, int back_fd) {
        ::close(back_fd);
        // Runs a little longer than the writer, so that it never writes alone.
        const Report r = run_one(name, path, records, cache, lookups, p, readers, seconds + 0.5, ready_fd, go_fd);
        return r.failed ? 1 : 0;
    });
    crew.fork(1, [&](int, int ready_fd, int go_fd, int back_fd) -> int {
        auto s = make(name, cache);
        char c = s->open(path) ? 'r' : 'f';
        if (::write(ready_fd, &c, 1) != 1 || c != 'r' || ::read(go_fd, &c, 1) != 1) ::_exit(1);
        usleep(100 * 1000);  // the readers are under way
        char key[kKeyLen + 1];
        unsigned char data[kDataLen];
        std::vector<double> t;
        const auto t0 = Clock::now();
        for (long i = 0; i < records && std::chrono::duration<double>(Clock::now() - t0).count() < seconds; ++i) {
            const long id = odd_id(records, 0, 1, i);
            make_key(id, 2 * records, key);
            make_data(id, data);
            const auto a = Clock::now();
            if (!s->insert(key, static_cast<std::int32_t>(id), data)) ::_exit(2);
            t.push_back(std::chrono::duration<double, std::nano>(Clock::now() - a).count());
        }
        s->close();
        for (double x : t)
            if (::write(back_fd, &x, sizeof x) != static_cast<ssize_t>(sizeof x)) ::_exit(3);
        ::_exit(0);
    });
    bool ok = crew.start();
    double x;
    while (ok && ::read(crew.results(), &x, sizeof x) == static_cast<ssize_t>(sizeof x)) times.push_back(x);
    if (!crew.collect()) ok = false;
    if (!ok) times.clear();
    return times;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

std::string rate_text(double r) {
    char b[32];
    if (r < 0) return "fail";
    if (r >= 1e6) std::snprintf(b, sizeof b, "%.2fM", r / 1e6);
    else std::snprintf(b, sizeof b, "%.0fk", r / 1e3);
    return b;
}

std::string ratio_text(double a, double b) {
    char buf[32];
    if (a <= 0 || b <= 0) return "-";
    std::snprintf(buf, sizeof buf, "%.2f", a / b);
    return buf;
}

}  // namespace

void multi_process_tables(const MultiOptions& o) {
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<int> counts;
    for (int n : {1, 2, 4, 8})
        if (n == 1 || n <= cpus) counts.push_back(n);
    std::map<std::string, std::string> built;
    for (const char* name : kMultiStores) {
        const std::string path = o.dir + "/m0." + name;
        if (!build(name, path, o.records, o.cache_bytes)) {
            std::printf("\nSeveral processes: %s could not be built\n", name);
            return;
        }
        built[name] = path;
    }
    // store -> work -> processes -> rounds
    std::map<std::string, std::map<int, std::map<int, std::vector<double>>>> rates;
    for (int r = 0; r < o.rounds; ++r) {
        for (int n : counts) {
            for (int w = lookups; w <= mix; ++w) {
                for (std::size_t i = 0; i < std::size(kMultiStores); ++i) {
                    const std::string name = kMultiStores[(i + static_cast<std::size_t>(r)) % std::size(kMultiStores)];
                    const std::string path = o.dir + "/m1." + name;
                    double x = -1;
                    if (copy_store(name, built[name], path))
                        x = run_processes(name, path, o.records, o.cache_bytes, static_cast<Work>(w), n, o.seconds);
                    make(name, -1)->remove(path);
                    rates[name][w][n].push_back(x);
                }
            }
        }
        std::fprintf(stderr, "several processes: round %d done\n", r + 1);
    }
    std::printf("\nSeveral processes on one file, %ld records, %ld MiB cache each, each call its own transaction "
                "(calls a second of all processes together, median of %d rounds; %.1f s each)\n\n",
                o.records, o.cache_bytes >> 20, o.rounds, o.seconds);
    std::printf("| workload | P | ndx shared | LMDB | SQLite WAL | ndx / LMDB | ndx / SQLite | ndx P / ndx 1 |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (int w = lookups; w <= mix; ++w) {
        const double one = median(rates["ndx shared"][w][1]);
        for (int n : counts) {
            const double a = median(rates["ndx shared"][w][n]);
            const double l = median(rates["LMDB"][w][n]);
            const double q = median(rates["SQLite WAL"][w][n]);
            std::printf("| %s | %d | %s | %s | %s | %s | %s | %s |\n", kWorkNames[w], n, rate_text(a).c_str(),
                        rate_text(l).c_str(), rate_text(q).c_str(), ratio_text(a, l).c_str(),
                        ratio_text(a, q).c_str(), ratio_text(a, one).c_str());
        }
    }
    std::fflush(stdout);

    // A writer's inserts beside 4 processes that look up all the while, and
    // alone; the difference is its wait.
    constexpr int kReaders = 4;
    std::printf("\nA writer's insert (us) beside %d processes looking up at random, and alone (all rounds' "
                "inserts together)\n\n", kReaders);
    std::printf("| store | inserts | p50 beside readers | p99 beside readers | max | p50 alone | p99 alone |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    for (const char* name : kMultiStores) {
        std::vector<double> beside, alone;
        for (int r = 0; r < o.rounds; ++r) {
            const std::string path = o.dir + "/m1." + name;
            for (int readers : {kReaders, 0}) {
                if (!copy_store(name, built[name], path)) continue;
                std::vector<double> t = writer_waits(name, path, o.records, o.cache_bytes, readers, o.seconds);
                (readers > 0 ? beside : alone).insert((readers > 0 ? beside : alone).end(), t.begin(), t.end());
                make(name, -1)->remove(path);
            }
        }
        std::printf("| %s | %zu | %.1f | %.1f | %.1f | %.1f | %.1f |\n", name, beside.size(),
                    quantile(beside, 0.5) / 1e3, quantile(beside, 0.99) / 1e3, quantile(beside, 1.0) / 1e3,
                    quantile(alone, 0.5) / 1e3, quantile(alone, 0.99) / 1e3);
        std::fflush(stdout);
    }
    for (const auto& [name, path] : built) make(name, -1)->remove(path);
}

}  // namespace bench
