// A simulated power loss in the syncing write modes (through the platform
// seam, see io/power_loss_platform.h): a forked writer changes records
// until the power goes at a random write; of the writes not yet synced a
// random subset survives, one of them torn. The file then opens (the journal
// is rolled back), passes the checker, and holds nothing half and every
// change that a completed sync followed. NDX_POWER_SEEDS (trials per row,
// default 40) and NDX_POWER_SEED run it longer or otherwise.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "journal_util.h"
#include "ndx.h"
#include "io/fault_platform.h"
#include "io/power_loss_platform.h"
#include "test_util.h"

using namespace ndx::test;

namespace {

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != 0 ? std::atoi(v) : fallback;
}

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

struct LogEntry {
    std::int32_t status;  // of change i (entries in order); 9999: the power loss
    std::int32_t syncs;   // syncs completed when it returned (or when the power went)
};
constexpr std::int32_t kPowerLost = 9999;

struct Row {
    char mode;
    int write_mode;
};

void PrintTo(const Row& r, std::ostream* os) { *os << (r.mode == 'E' ? "exclusive" : "shared") << " write mode " << r.write_mode; }

class PowerLoss : public ::testing::TestWithParam<Row> {};

TEST_P(PowerLoss, KeepsEveryDurableChangeAndNothingHalf) {
    const Row row = GetParam();
    const int trials = env_int("NDX_POWER_SEEDS", 40);
    const unsigned seed0 = static_cast<unsigned>(env_int("NDX_POWER_SEED", 1)) * 104729u +
                           static_cast<unsigned>(row.write_mode) * 31u + (row.mode == 'S' ? 7u : 0u);
    TempDir dir;
    const std::string path = dir.file("p.ndx");
    const std::string log = dir.file("log");
    Records model;
    {
        NdxFile h;
        ASSERT_EQ(ndx_create(&h, path.c_str(), 'E', 1, nullptr), NDX_OK);
        std::mt19937 rng(seed0);
        for (int i = 0; i < 40; ++i) {
            Change c = change_of(rng);
            c.remove = false;
            if (c.data.empty()) c.data = data_of(10, 1);
            ASSERT_EQ(ndx_write(&h, 1, c.key.c_str(), 0, c.data.data(), static_cast<int>(c.data.size())), NDX_OK);
            apply_change(model, c);
        }
        ASSERT_EQ(ndx_close(&h), NDX_OK);
    }
    for (int t = 0; t < trials; ++t) {
        const unsigned seed = seed0 + 7777u * static_cast<unsigned>(t + 1);
        SCOPED_TRACE("trial " + std::to_string(t) + " seed " + std::to_string(seed));
        std::mt19937 pick(seed);
        const int at = 1 + static_cast<int>(pick() % 160);
        // A writer killed before it opened the log must not leave the last
        // trial's entries in it.
        write_file(log, {});
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
            ndx::PowerLossPlatform power(seed);
            ndx::ScopedPlatform use(&power);
            power.lose_power_at(at, [&] {
                LogEntry e{kPowerLost, power.syncs()};
                if (::write(fd, &e, sizeof e) != sizeof e) _exit(9);
            });
            NdxFile h;
            if (fd < 0 || ndx_open(&h, path.c_str(), row.mode, 2, nullptr) != NDX_OK) _exit(2);
            if (ndx_set_write_mode(&h, row.write_mode) != NDX_OK) _exit(3);
            std::mt19937 rng(seed);
            for (int i = 0; i < kChanges; ++i) {
                Change c = change_of(rng);
                const int n = static_cast<int>(c.data.size());
                int r = c.remove ? ndx_delete(&h, 1, c.key.c_str(), 0)
                                 : ndx_write(&h, 1, c.key.c_str(), 0, c.data.data(), n);
                LogEntry e{r, power.syncs()};
                if (::write(fd, &e, sizeof e) != sizeof e) _exit(4);
            }
            _exit(ndx_close(&h) == NDX_OK ? 0 : 5);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;

        std::vector<unsigned char> raw = read_file(log);
        std::vector<LogEntry> entries(raw.size() / sizeof(LogEntry));
        if (!entries.empty()) std::memcpy(entries.data(), raw.data(), entries.size() * sizeof(LogEntry));
        const bool lost = !entries.empty() && entries.back().status == kPowerLost;
            const int returned = static_cast<int>(entries.size()) - (lost ? 1 : 0);
        const int syncs_at_loss = lost ? entries.back().syncs : 1 << 30;

        // states[j]: the records after the first j changes.
        std::vector<Records> states{model};
        std::mt19937 rng(seed);
        int required = 0;
        for (int i = 0; i < kChanges; ++i) {
            Change c = change_of(rng);
            Records next = states.back();
            if (i < returned) {
                const int r = entries[static_cast<std::size_t>(i)].status;
                ASSERT_TRUE(r == NDX_OK || (c.remove && r == NDX_NOT_FOUND)) << "change " << i << ": " << r;
                // A change is on disk once a sync followed its return (the next
                // change's journal sync makes the close of its journal durable).
                if (entries[static_cast<std::size_t>(i)].syncs < syncs_at_loss) required = i + 1;
            }
            apply_change(next, c);
            states.push_back(next);
        }
        const int latest = lost ? std::min(returned + 1, kChanges) : kChanges;
        if (!lost) required = kChanges;

        Records got;
        ASSERT_EQ(open_check_walk(path, 'E', &got), "");
        int match = -1;
        for (int j = latest; j >= required && match < 0; --j) {
            if (states[static_cast<std::size_t>(j)] == got) match = j;
        }
        ASSERT_GE(match, 0) << "the file matches no state from change " << required << " to " << latest
                            << " (" << got.size() << " records)";
        model = got;
    }
}

INSTANTIATE_TEST_SUITE_P(Journal, PowerLoss,
                         ::testing::Values(Row{'E', 1}, Row{'E', 3}, Row{'E', 4}, Row{'S', 1}),
                         [](const ::testing::TestParamInfo<Row>& i) {
                             return std::string(i.param.mode == 'E' ? "exclusive" : "shared") + "_mode" +
                                    std::to_string(i.param.write_mode);
                         });

}  // namespace
