// A simulated power loss in the syncing write modes (through the platform
// seam, see io/power_loss_platform.h): a forked writer changes records until
// the power goes at a chosen write; of the writes not yet synced what survives
// is drawn by one of the simulation's models (whole writes, one of them torn;
// 4 KiB pages on their own; 512-byte sectors on their own). In half of the
// trials the power goes a second time, at a chosen write of the next opener,
// which is rolling the journal back. Then the file opens in the other open
// mode, passes the checker, and holds exactly what the write mode promises:
// in mode 4 every change whose call returned, in modes 1..3 every one but
// perhaps the last; the change cut short is there whole or not at all.
//
// By default every row runs NDX_POWER_SEEDS trials (default 12) at drawn
// writes. NDX_POWER_EXHAUSTIVE=1 instead loses the power at every write of
// the writer and, after each, at every write of the recovery (some minutes a
// row); NDX_POWER_SEED changes the draws.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "journal_util.h"
#include "ndx.h"
#include "io/fault_platform.h"
#include "io/power_loss_platform.h"
#include "test_util.h"

using namespace ndx::test;
using Model = ndx::PowerLossPlatform::Model;

namespace {

struct Change {
    bool remove;
    std::string key;
    std::vector<unsigned char> data;
};

Change change_of(std::mt19937& rng) {
    Change c;
    c.remove = rng() % 4 == 0;
    char k[16];
    std::snprintf(k, sizeof k, "p%03u", static_cast<unsigned>(rng() % 90));
    c.key = k;
    if (!c.remove) c.data = data_of(rng() % 5 == 0 ? 600 + static_cast<int>(rng() % 1800) : static_cast<int>(rng() % 300), rng());
    return c;
}

// ndx_write replaces or adds; delete of a missing key is -1 and changes nothing.
void apply_change(Records& m, const Change& c) {
    if (c.remove) m.erase(c.key);
    else m[c.key] = c.data;
}

constexpr int kChanges = 24;
constexpr std::int32_t kPowerLost = 9999;  // the log's entry when the power went

struct Row {
    char mode;
    int write_mode;
    Model model;
};

const char* model_name(Model m) { return m == Model::writes ? "writes" : m == Model::pages ? "pages" : "sectors"; }

void PrintTo(const Row& r, std::ostream* os) {
    *os << (r.mode == 'E' ? "exclusive" : "shared") << " write mode " << r.write_mode << ", " << model_name(r.model);
}

std::vector<std::int32_t> read_log(const std::string& log) {
    const std::vector<unsigned char> raw = read_file(log);
    std::vector<std::int32_t> out(raw.size() / sizeof(std::int32_t));
    if (!out.empty()) std::memcpy(out.data(), raw.data(), out.size() * sizeof(std::int32_t));
    return out;
}

void log_int(int fd, std::int32_t v) {
    if (::write(fd, &v, sizeof v) != sizeof v) _exit(9);
}

// The forked writer: opens the file, makes the kChanges changes of `seed` and
// closes it, logging each change's status; the power goes at its write `at`
// (never with 0). The log's entries, the last kPowerLost when the power went.
std::vector<std::int32_t> run_writer(const std::string& path, const std::string& log, const Row& row,
                                     unsigned seed, unsigned loss_seed, int at, int* writes = nullptr) {
    write_file(log, {});
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ndx::PowerLossPlatform power(loss_seed, row.model);
        ndx::ScopedPlatform use(&power);
        power.lose_power_at(at, [&] { log_int(fd, kPowerLost); });
        NdxFile h;
        if (fd < 0 || ndx_open(&h, path.c_str(), row.mode, 2, nullptr) != NDX_OK) _exit(2);
        if (ndx_set_write_mode(&h, row.write_mode) != NDX_OK) _exit(3);
        std::mt19937 rng(seed);
        for (int i = 0; i < kChanges; ++i) {
            Change c = change_of(rng);
            const int n = static_cast<int>(c.data.size());
            log_int(fd, c.remove ? ndx_delete(&h, 1, c.key.c_str(), 0)
                                 : ndx_write(&h, 1, c.key.c_str(), 0, c.data.data(), n));
        }
        if (ndx_close(&h) != NDX_OK) _exit(5);
        log_int(fd, power.writes());
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    std::vector<std::int32_t> entries = read_log(log);
    if (!entries.empty() && entries.back() != kPowerLost) {
        if (writes != nullptr) *writes = entries.back();
        entries.pop_back();
    }
    return entries;
}

// The next opener, forked: opens the file in `mode` (rolling a hot journal
// back) and closes it, with the power going at its write `at` (never with 0).
// Whether the power went; *writes, the opener's writes when it did not.
bool run_opener(const std::string& path, const std::string& log, char mode, Model model, unsigned loss_seed,
                int at, int* writes) {
    write_file(log, {});
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ndx::PowerLossPlatform power(loss_seed, model);
        ndx::ScopedPlatform use(&power);
        power.lose_power_at(at, [&] { log_int(fd, kPowerLost); });
        NdxFile h;
        if (fd < 0) _exit(2);
        int r = ndx_open(&h, path.c_str(), mode, 2, nullptr);
        if (r != NDX_OK) _exit(3);
        if (ndx_close(&h) != NDX_OK) _exit(4);
        log_int(fd, power.writes());
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "opener status " << status;
    const std::vector<std::int32_t> entries = read_log(log);
    if (entries.empty() || entries.back() == kPowerLost) return !entries.empty();
    *writes = entries.back();
    return false;
}

// The file and its journal as they lie, to be put back.
struct Snapshot {
    std::vector<unsigned char> file;
    std::optional<std::vector<unsigned char>> journal;
};

Snapshot take(const std::string& path) {
    Snapshot s{read_file(path), std::nullopt};
    if (file_exists(path + "-journal")) s.journal = read_file(path + "-journal");
    return s;
}

void put_back(const std::string& path, const Snapshot& s) {
    write_file(path, s.file);
    if (s.journal) write_file(path + "-journal", *s.journal);
    else std::remove((path + "-journal").c_str());
}

class PowerLoss : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        path_ = dir_.file("p.ndx");
        log_ = dir_.file("log");
        NdxFile h;
        ASSERT_EQ(ndx_create(&h, path_.c_str(), 'E', 1, nullptr), NDX_OK);
        std::mt19937 rng(5);
        for (int i = 0; i < 40; ++i) {
            Change c = change_of(rng);
            c.remove = false;
            if (c.data.empty()) c.data = data_of(10, 1);
            ASSERT_EQ(ndx_write(&h, 1, c.key.c_str(), 0, c.data.data(), static_cast<int>(c.data.size())), NDX_OK);
            apply_change(base_, c);
        }
        ASSERT_EQ(ndx_close(&h), NDX_OK);
        base_file_ = read_file(path_);
    }

    // One trial: the writer of `seed` loses the power at its write `at`; with
    // a second loss, the next opener loses it at its write `second` (all of
    // them in turn with -1). The file then holds what the write mode promises.
    void trial(unsigned seed, int at, std::optional<int> second) {
        const Row row = GetParam();
        ++first_losses_;
        SCOPED_TRACE("seed " + std::to_string(seed) + ", power lost at write " + std::to_string(at));
        write_file(path_, base_file_);
        std::remove((path_ + "-journal").c_str());
        const std::vector<std::int32_t> entries = run_writer(path_, log_, row, seed, seed * 3 + 1, at);
        const bool lost = !entries.empty() && entries.back() == kPowerLost;
        const int returned = static_cast<int>(entries.size()) - (lost ? 1 : 0);
        ASSERT_TRUE(lost || returned == kChanges) << "the writer stopped after " << returned << " changes";

        // states[j]: the records after the first j changes.
        std::vector<Records> states{base_};
        std::mt19937 rng(seed);
        for (int i = 0; i < kChanges; ++i) {
            Change c = change_of(rng);
            if (i < returned) {
                const int r = entries[static_cast<std::size_t>(i)];
                ASSERT_TRUE(r == NDX_OK || (c.remove && r == NDX_NOT_FOUND)) << "change " << i << ": " << r;
            }
            Records next = states.back();
            apply_change(next, c);
            states.push_back(next);
        }
        // The promise of the write mode: in mode 4 every returned change
        // survives; in modes 1..3 all but perhaps the last, which is lost whole.
        const int required = !lost ? kChanges : row.write_mode == 4 ? returned : std::max(0, returned - 1);
        const int latest = lost ? std::min(returned + 1, kChanges) : kChanges;
        const char other = row.mode == 'E' ? 'S' : 'E';

        auto check = [&](const std::string& what) {
            SCOPED_TRACE(what);
            Records got;
            ASSERT_EQ(open_check_walk(path_, row.mode, &got), "");
            int match = -1;
            for (int j = latest; j >= required && match < 0; --j)
                if (states[static_cast<std::size_t>(j)] == got) match = j;
            ASSERT_GE(match, 0) << "the file matches no state from change " << required << " to " << latest
                                << " (" << got.size() << " records; " << returned << " changes returned)";
        };
        if (!second) {
            // The next opener is of the other mode.
            int writes = 0;
            ASSERT_FALSE(run_opener(path_, log_, other, row.model, seed, 0, &writes));
            check("opened after one loss");
            return;
        }
        const Snapshot after_loss = take(path_);
        int recovery_writes = 0;
        ASSERT_FALSE(run_opener(path_, log_, other, row.model, seed, 0, &recovery_writes));
        std::vector<int> seconds;
        if (*second >= 0) seconds.push_back(1 + *second % std::max(1, recovery_writes));
        else for (int k = 1; k <= recovery_writes; ++k) seconds.push_back(k);
        for (int k : seconds) {
            ++second_losses_;
            put_back(path_, after_loss);
            int writes = 0;
            const bool went = run_opener(path_, log_, other, row.model, seed * 7 + static_cast<unsigned>(k), k, &writes);
            ASSERT_TRUE(went || recovery_writes == 0) << "the opener made " << writes << " writes, not " << recovery_writes;
            check("power lost again at write " + std::to_string(k) + " of " + std::to_string(recovery_writes) +
                  " of the next opener");
            if (HasFatalFailure()) return;
        }
    }

    void TearDown() override {
        std::printf("%d runs of the writer (the power lost in each that got so far), %d losses in a recovery\n",
                    first_losses_, second_losses_);
    }

    int first_losses_ = 0, second_losses_ = 0;
    TempDir dir_;
    std::string path_, log_;
    Records base_;
    std::vector<unsigned char> base_file_;
};

TEST_P(PowerLoss, KeepsWhatTheWriteModePromisesAndNothingHalf) {
    const Row row = GetParam();
    const unsigned seed0 = static_cast<unsigned>(env_int("NDX_POWER_SEED", 1)) * 104729u +
                           static_cast<unsigned>(row.write_mode) * 31u + (row.mode == 'S' ? 7u : 0u) +
                           static_cast<unsigned>(row.model) * 1009u;
    // The writes of a whole run, close included.
    int writes = 0;
    (void)run_writer(path_, log_, row, seed0, 1, 0, &writes);
    ASSERT_GT(writes, 0);
    if (env_int("NDX_POWER_EXHAUSTIVE", 0) != 0) {
        for (int at = 1; at <= writes && !HasFatalFailure(); ++at) trial(seed0, at, -1);
        return;
    }
    const int trials = env_int("NDX_POWER_SEEDS", 12);
    for (int t = 0; t < trials && !HasFatalFailure(); ++t) {
        const unsigned seed = seed0 + 7777u * static_cast<unsigned>(t + 1);
        std::mt19937 pick(seed);
        // Runs of other seeds make about as many writes.
        const int at = 1 + static_cast<int>(pick() % static_cast<unsigned>(writes + writes / 8));
        // Every other trial loses the power again at each write of the recovery.
        if (t % 2 == 0) trial(seed, at, std::nullopt);
        else trial(seed, at, -1);
    }
}

std::vector<Row> rows() {
    std::vector<Row> out;
    for (Model m : {Model::writes, Model::pages, Model::sectors})
        for (Row r : {Row{'E', 1, m}, Row{'E', 3, m}, Row{'E', 4, m}, Row{'S', 1, m}, Row{'S', 4, m}}) out.push_back(r);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Journal, PowerLoss, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& i) {
                             return std::string(i.param.mode == 'E' ? "exclusive" : "shared") + "_mode" +
                                    std::to_string(i.param.write_mode) + "_" + model_name(i.param.model);
                         });

}  // namespace
