// A writer killed at any moment leaves a consistent file: a forked writer
// adds (with splits and multi-fragment records), deletes and replaces records
// until it is SIGKILLed at a random moment; then the file is opened (which
// rolls back the dead writer's journal), checked and walked. Every change
// whose call returned before the kill is there (write mode 0: up to the last
// flush), the change in progress is there whole or not at all, and no open is
// refused. Beside a shared writer a shared reader walks the file again and
// again, each walk under one hold: every walk sees the file as the writer's
// changes left it after one of them, never in the middle of one, and the
// walk after the kill (which rolls the dead writer's change back itself)
// sees what the next opener sees. NDX_KILL_COUNT (kills per row, default 30) and NDX_KILL_SEED run
// it longer or otherwise.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "journal_util.h"
#include "ndx.h"
#include "node/format.h"
#include "test_util.h"

using namespace ndx::test;

namespace {

enum class Kind { add, remove, replace };

struct Op {
    Kind kind;
    std::string key;
    std::vector<unsigned char> data;
};

// The writer's changes, the same sequence in the writer and in the checking
// parent.
class OpStream {
public:
    explicit OpStream(unsigned seed) : rng_(seed) {}
    Op next() {
        Op op;
        const unsigned pick = rng_() % 100;
        op.kind = pick < 55 ? Kind::add : pick < 80 ? Kind::remove : Kind::replace;
        char k[16];
        std::snprintf(k, sizeof k, "key%03u", static_cast<unsigned>(rng_() % 240));
        op.key = k;
        if (op.kind != Kind::remove) {
            const unsigned size_pick = rng_() % 10;
            const int n = size_pick < 6 ? static_cast<int>(rng_() % 200)
                                        : size_pick < 9 ? 200 + static_cast<int>(rng_() % 800)
                                                        : 1000 + static_cast<int>(rng_() % 2500);
            op.data = data_of(n, rng_());
        }
        return op;
    }

private:
    std::mt19937 rng_;
};

// Applies op to the model as a successful call would; false when the call
// would find nothing to do (an add of an existing key, a delete or replacement
// of a missing one).
bool apply_op(Records& m, const Op& op) {
    auto it = m.find(op.key);
    switch (op.kind) {
        case Kind::add:
            if (it != m.end()) return false;
            m[op.key] = op.data;
            return true;
        case Kind::remove:
            if (it == m.end()) return false;
            m.erase(it);
            return true;
        case Kind::replace:
            if (it == m.end()) return false;
            it->second = op.data;
            return true;
    }
    return false;
}

int run(NdxFile* h, const Op& op) {
    const int n = static_cast<int>(op.data.size());
    switch (op.kind) {
        case Kind::add: return ndx_add(h, 1, op.key.c_str(), 0, op.data.data(), n);
        case Kind::remove: return ndx_delete(h, 1, op.key.c_str(), 0);
        case Kind::replace: return ndx_update(h, 1, op.key.c_str(), 0, op.data.data(), n);
    }
    return 0;
}

constexpr int kFlushEvery = 6;  // write mode 0: a flush after every 6th change

// One log entry a change: its number and status, or a flush after it.
struct Entry {
    std::int32_t op;
    std::int32_t status;  // 1000: the flush after op
};
constexpr std::int32_t kFlushed = 1000;

[[noreturn]] void writer(const std::string& path, const std::string& log, char mode, int write_mode,
                         unsigned seed) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    NdxFile h;
    if (fd < 0 || ndx_open(&h, path.c_str(), mode, 2, nullptr) != NDX_OK) _exit(2);
    if (ndx_set_write_mode(&h, write_mode) != NDX_OK) _exit(3);
    OpStream ops(seed);
    for (std::int32_t i = 0; i < 5000; ++i) {
        Entry e{i, run(&h, ops.next())};
        if (::write(fd, &e, sizeof e) != sizeof e) _exit(4);
        if (mode == 'E' && write_mode == 0 && (i + 1) % kFlushEvery == 0) {
            Entry f{i, ndx_flush(&h) == NDX_OK ? kFlushed : -1};
            if (::write(fd, &f, sizeof f) != sizeof f) _exit(5);
        }
    }
    _exit(ndx_close(&h) == NDX_OK ? 0 : 6);
}

std::vector<Entry> read_log(const std::string& log) {
    std::vector<unsigned char> b = read_file(log);
    std::vector<Entry> out(b.size() / sizeof(Entry));
    if (!out.empty()) std::memcpy(out.data(), b.data(), out.size() * sizeof(Entry));
    return out;
}

struct Row {
    char mode;
    int write_mode;
};

void PrintTo(const Row& r, std::ostream* os) { *os << (r.mode == 'E' ? "exclusive" : "shared") << " write mode " << r.write_mode; }

class KilledWriter : public ::testing::TestWithParam<Row> {};

// Records as bytes: a key, its zero, the data's length (4 bytes), the data.
std::vector<unsigned char> pack(const Records& r) {
    std::vector<unsigned char> b;
    for (const auto& [k, d] : r) {
        b.insert(b.end(), k.begin(), k.end());
        b.push_back(0);
        const std::uint32_t n = static_cast<std::uint32_t>(d.size());
        const auto* p = reinterpret_cast<const unsigned char*>(&n);
        b.insert(b.end(), p, p + 4);
        b.insert(b.end(), d.begin(), d.end());
    }
    return b;
}

// The shared reader beside the writer of `seed`, on a file that held `start`:
// walks under a hold until told 'q' (after the kill), each walk one of the
// states that the writer's changes pass through, in their order; then one
// more walk, whose records it writes packed to `out`. 0, or where it failed.
int reader(Child& me, const std::string& path, const std::string& out, const Records& start, unsigned seed) {
    NdxFile h;
    if (ndx_open(&h, path.c_str(), 'S', 1, nullptr) != NDX_OK) return 10;
    if (!me.tell('r')) return 11;
    OpStream ops(seed);
    Records state = start;
    int applied = 0;
    for (;;) {
        const bool last = me.hear(0) == 'q';
        Records got;
        if (ndx_begin_hold(&h) != NDX_OK) return 12;
        const std::string w = walk_records(&h, &got);
        if (ndx_end_hold(&h) != NDX_OK) return 13;
        if (!w.empty()) return 14;
        while (state != got) {
            if (++applied > 5000) return 15;  // a walk that no sequence of the changes explains
            (void)apply_op(state, ops.next());
        }
        if (last) {
            write_file(out, pack(got));
            break;
        }
    }
    return ndx_close(&h) == NDX_OK ? 0 : 16;
}

TEST_P(KilledWriter, LeavesAConsistentFileWithEveryReturnedChange) {
    const Row row = GetParam();
    const int kills = env_int("NDX_KILL_COUNT", 30);
    const unsigned seed0 = static_cast<unsigned>(env_int("NDX_KILL_SEED", 8)) * 7919u +
                           static_cast<unsigned>(row.write_mode) * 131u + (row.mode == 'S' ? 17u : 0u);
    TempDir dir;
    const std::string path = dir.file("k.ndx");
    const std::string log = dir.file("log");
    {
        NdxFile h;
        ASSERT_EQ(ndx_create(&h, path.c_str(), 'E', 1, nullptr), NDX_OK);
        ASSERT_EQ(ndx_close(&h), NDX_OK);
    }
    const bool lazy = row.mode == 'E' && row.write_mode == 0;
    std::mt19937 rng(seed0);
    Records model;
    for (int t = 0; t < kills; ++t) {
        const unsigned seed = seed0 + 1000u * static_cast<unsigned>(t + 1);
        SCOPED_TRACE("kill " + std::to_string(t) + " seed " + std::to_string(seed));
        // A writer killed before it opened the log must not leave the last
        // trial's entries in it.
        write_file(log, {});
        const std::string seen = dir.file("seen");
        std::unique_ptr<Child> beside;
        if (row.mode == 'S') {
            beside = std::make_unique<Child>([&](Child& me) { return reader(me, path, seen, model, seed); });
            ASSERT_EQ(beside->hear(), 'r');
        }
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) writer(path, log, row.mode, row.write_mode, seed);
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << "the writer failed on its own: " << status;
        if (beside) {
            ASSERT_TRUE(beside->tell('q'));
            ASSERT_EQ(beside->wait(), 0) << "the reader beside the writer";
        }

        // The states the file may be in: every returned change applied, and
        // the change in progress applied or not (mode 0: at a flush).
        const std::vector<Entry> entries = read_log(log);
        OpStream ops(seed);
        std::vector<Records> states;
        Records m = model;
        std::vector<Op> done;
        std::int32_t logged = 0;
        Records at_flush = model;
        for (const Entry& e : entries) {
            if (e.status == kFlushed) {
                at_flush = m;
                continue;
            }
            Op op = ops.next();
            ASSERT_EQ(e.op, logged);
            ++logged;
            if (e.status == NDX_OK) {
                ASSERT_TRUE(apply_op(m, op)) << "change " << e.op << " of " << entries.size() << " (kind " << static_cast<int>(op.kind) << ", " << op.key << ") returned 0; the model refuses it";
            } else {
                ASSERT_EQ(e.status, NDX_NOT_FOUND) << "change " << e.op;
                Records probe = m;
                ASSERT_FALSE(apply_op(probe, op)) << "change " << e.op << " refused by the engine";
            }
        }
        if (lazy) {
            states.push_back(at_flush);
            // A flush that was under way when the kill came: all changes up
            // to it were logged.
            if (logged % kFlushEvery == 0 && logged > 0) states.push_back(m);
        } else {
            states.push_back(m);
            Records next = m;
            if (apply_op(next, ops.next())) states.push_back(next);
        }

        Records got;
        if (std::getenv("NDX_KILL_VERBOSE") != nullptr) {
            std::printf("kill %d: %d changes logged, %zu records, journal %lld bytes\n", t, logged, m.size(),
                        static_cast<long long>(file_exists(path + "-journal") ? read_file(path + "-journal").size() : 0));
        }
        ASSERT_EQ(open_check_walk(path, 'E', &got), "");
        bool matched = false;
        for (const Records& s : states) matched = matched || s == got;
        ASSERT_TRUE(matched) << "the file holds " << got.size() << " records; expected "
                             << states[0].size() << (states.size() > 1 ? " or " + std::to_string(states[1].size()) : "");
        if (beside) {
            EXPECT_EQ(read_file(seen), pack(got)) << "the reader's last walk";
        }
        model = got;
        EXPECT_FALSE(file_exists(path + "-journal")) << "the close after recovery removes the journal";
    }
}

INSTANTIATE_TEST_SUITE_P(Journal, KilledWriter,
                         ::testing::Values(Row{'E', 0}, Row{'E', 3}, Row{'E', 4}, Row{'S', 1}, Row{'S', 4}),
                         [](const ::testing::TestParamInfo<Row>& i) {
                             return std::string(i.param.mode == 'E' ? "exclusive" : "shared") + "_mode" +
                                    std::to_string(i.param.write_mode);
                         });

// ---- Journals found beside a file ------------------------------------------------

// Copies of a file and its journal taken in the middle of a transaction (as a
// killed writer leaves them): the journal is rolled back at the next open; a
// journal whose counters no longer fit the file (the file changed since, by a
// program that does not know journals) is discarded unapplied.
TEST(JournalBeside, HotIsRolledBackAndStaleIsDiscarded) {
    TempDir dir;
    const std::string path = dir.file("j.ndx");
    const std::string journal = path + "-journal";
    NdxFile h;
    ASSERT_EQ(ndx_create(&h, path.c_str(), 'E', 1, nullptr), NDX_OK);
    const std::vector<unsigned char> d = data_of(300, 3);
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(ndx_add(&h, 1, ("a" + std::to_string(100 + i)).c_str(), 0, d.data(), 300), NDX_OK);
    }
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    Records before;
    ASSERT_EQ(open_check_walk(path, 'E', &before), "");
    const std::vector<unsigned char> file_before = read_file(path);

    std::vector<unsigned char> half_file, hot;
    ASSERT_NO_FATAL_FAILURE(cut_short_change(
        path,
        [&](NdxFile& w) {
            for (int i = 0; i < 30; ++i) {
                ASSERT_EQ(ndx_add(&w, 1, ("b" + std::to_string(100 + i)).c_str(), 0, d.data(), 300), NDX_OK);
            }
            ASSERT_EQ(ndx_delete(&w, 1, "a105", 0), NDX_OK);
        },
        &half_file, &hot));
    ASSERT_NE(half_file, file_before);
    ASSERT_GT(hot.size(), 512u);
    Records committed;
    ASSERT_EQ(open_check_walk(path, 'E', &committed), "");

    // Hot: the half-changed file with its journal opens as before the change.
    write_file(path, half_file);
    write_file(journal, hot);
    Records got;
    for (char mode : {'S', 'E'}) {
        SCOPED_TRACE(std::string(1, mode));
        write_file(path, half_file);
        write_file(journal, hot);
        EXPECT_EQ(open_check_walk(path, mode, &got), "");
        EXPECT_EQ(got, before);
        EXPECT_FALSE(file_exists(journal));
    }
    // A journal cut short in its header is no journal; nothing was
    // overwritten under it yet, so the file it belongs to is the old one.
    write_file(path, file_before);
    write_file(journal, std::vector<unsigned char>(hot.begin(), hot.begin() + 40));
    EXPECT_EQ(open_check_walk(path, 'E', &got), "");
    EXPECT_EQ(got, before);

    // Stale: the file was committed (its counter moved on) and the journal
    // somehow stayed; it must not be applied over the committed change.
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'E', 2, nullptr), NDX_OK);
    ASSERT_EQ(ndx_add(&h, 1, "c100", 0, d.data(), 300), NDX_OK);
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    Records later;
    ASSERT_EQ(open_check_walk(path, 'E', &later), "");
    write_file(journal, hot);
    EXPECT_EQ(open_check_walk(path, 'E', &got), "");
    EXPECT_EQ(got, later);
    EXPECT_FALSE(file_exists(journal));
}

// A journal left by a file that was then deleted is never applied to a new
// file created under the same name.
TEST(JournalBeside, LeftByADeletedFileIsNotAppliedToANewOne) {
    TempDir dir;
    const std::string path = dir.file("n.ndx");
    const std::string journal = path + "-journal";
    NdxFile h;
    // The old file differs from the new one only in index 2's key type, so the
    // old journal's counters and length fit the new file.
    const NdxIndexSpec int_keys[] = {{2, NDX_KEY_INT32, nullptr}, {0, 0, nullptr}};
    ASSERT_EQ(ndx_set_cache_size(0), NDX_OK);
    ASSERT_EQ(ndx_create(&h, path.c_str(), 'E', 1, int_keys), NDX_OK);
    ASSERT_EQ(ndx_set_write_mode(&h, 0), NDX_OK);
    const std::vector<unsigned char> d = data_of(200, 7);
    ASSERT_EQ(ndx_add(&h, 1, "old", 0, d.data(), 200), NDX_OK);
    const std::vector<unsigned char> hot = read_file(journal);
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    ASSERT_EQ(ndx_set_cache_size(10), NDX_OK);
    std::remove(path.c_str());
    write_file(journal, hot);
    ASSERT_EQ(ndx_create(&h, path.c_str(), 'E', 1, nullptr), NDX_OK);
    ASSERT_EQ(ndx_add(&h, 1, "new", 0, d.data(), 200), NDX_OK);
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    Records got;
    ASSERT_EQ(open_check_walk(path, 'E', &got), "");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.begin()->first, "new");
    EXPECT_EQ(read_file(path)[ndx::hdr::key_types + 2], NDX_KEY_STRING) << "the old file's header came back";
}

// A reader that meets a hot journal rolls it back when it may write the file,
// and never reads the half-changed file.
TEST(JournalBeside, ReaderRecoversBeforeItReads) {
    TempDir dir;
    const std::string path = dir.file("r.ndx");
    const std::string journal = path + "-journal";
    NdxFile h;
    ASSERT_EQ(ndx_create(&h, path.c_str(), 'S', 1, nullptr), NDX_OK);
    const std::vector<unsigned char> d = data_of(500, 4);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(ndx_add(&h, 1, ("a" + std::to_string(i)).c_str(), 0, d.data(), 500), NDX_OK);
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    Records before;
    ASSERT_EQ(open_check_walk(path, 'E', &before), "");
    std::vector<unsigned char> half_file, hot;
    ASSERT_NO_FATAL_FAILURE(cut_short_change(
        path,
        [](NdxFile& w) {
            for (int i = 0; i < 20; ++i) ASSERT_EQ(ndx_delete(&w, 1, ("a" + std::to_string(i)).c_str(), 0), NDX_OK);
        },
        &half_file, &hot));
    write_file(path, half_file);
    write_file(journal, hot);
    ASSERT_EQ(ndx_open(&h, path.c_str(), 'S', 1, nullptr), NDX_OK);
    Records got;
    EXPECT_EQ(walk_records(&h, &got), "");
    EXPECT_EQ(got, before);
    EXPECT_EQ(ndx_close(&h), NDX_OK);
}

}  // namespace

namespace {

// An exclusive handle's journal grows by one closed segment a change; past its
// limit it is cut and starts again, and it goes with the close.
TEST(JournalBeside, ChainOfSegmentsStaysBoundedAndGoesWithTheClose) {
    TempDir dir;
    const std::string path = dir.file("c.ndx");
    const std::string journal = path + "-journal";
    NdxFile h;
    ASSERT_EQ(ndx_create(&h, path.c_str(), 'E', 1, nullptr), NDX_OK);
    ASSERT_EQ(ndx_set_write_mode(&h, 1), NDX_OK);
    const std::vector<unsigned char> d = data_of(100, 6);
    std::size_t largest = 0;
    bool restarted = false;
    for (int i = 0; i < 1400; ++i) {
        ASSERT_EQ(ndx_add(&h, 1, key_of((i * 7919) % 100000, "c%05d").c_str(), 0, d.data(), 100), NDX_OK);
        struct stat st {};
        ASSERT_EQ(::stat(journal.c_str(), &st), 0);
        const auto len = static_cast<std::size_t>(st.st_size);
        EXPECT_TRUE(len == 0 || len % 512 == 1) << "after change " << i << ": " << len;
        restarted = restarted || len < largest;
        largest = std::max(largest, len);
    }
    EXPECT_LE(largest, (std::size_t{4} << 20) + 1);
    EXPECT_TRUE(restarted);
    ASSERT_EQ(ndx_close(&h), NDX_OK);
    EXPECT_FALSE(file_exists(journal));
    Records got;
    ASSERT_EQ(open_check_walk(path, 'E', &got), "");
    EXPECT_EQ(got.size(), 1400u);
}

}  // namespace
