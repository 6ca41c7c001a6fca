// The ndx tool's builds as processes that are stopped in their middle: an
// interrupt (Ctrl-C on its terminal, or a signal) leaves nothing of the new
// file behind; a build killed outright leaves its files, and the next build in
// that folder removes them once their process has ended, or names them.
#ifdef NDX_TOOL

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "ndx.h"
#include "test_util.h"
#include "tool_run.h"

using namespace ndx::test;

namespace {

// The names in dir that are a build's temporary file or its journal.
std::set<std::string> build_files(const std::string& dir) {
    std::set<std::string> found;
    for (const std::string& name : names_in(dir))
        if (name.find(".ndx-build-") != std::string::npos) found.insert(name);
    return found;
}

// Waits (at most a minute, polling) until the build in dir has its temporary
// file and its journal.
bool build_under_way(const std::string& dir) {
    for (int i = 0; i < 6000; ++i) {
        const auto found = build_files(dir);
        bool journal = false;
        for (const auto& n : found) journal = journal || n.find("-journal") != std::string::npos;
        if (found.size() == 2 && journal) return true;
        usleep(10000);
    }
    return false;
}

// The first part of the dump of a shipped file: enough that the build has
// begun writing its file when the load waits for more.
std::string first_part_of_a_dump() {
    const ToolRun dump = run_ndx({"dump", fixture_dir("s04_three_level") + "/index.ndx"});
    EXPECT_EQ(dump.exit_code, 0);
    EXPECT_GT(dump.out.size(), 300000u);
    return dump.out.substr(0, 300000);
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// `ndx load - dir/new.ndx` reading a pipe that stops after part of a dump:
// the build is stopped while it waits for the rest.
struct StalledLoad {
    pid_t pid = -1;
    int feed = -1;  // the pipe's writing end, kept open
};

StalledLoad start_stalled_load(const std::string& dir, const std::string& part) {
    int fds[2];
    StalledLoad s;
    if (pipe(fds) != 0) return s;
    s.pid = fork();
    if (s.pid == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        alarm(120);
        exec_built_program(NDX_TOOL, {"load", "-", dir + "/new.ndx"});
        _exit(127);
    }
    close(fds[0]);
    s.feed = fds[1];
    if (!write_all(s.feed, part)) ADD_FAILURE() << "cannot feed the load";
    return s;
}

// SIGINT, SIGTERM and SIGHUP in the middle of a load: the program ends by the
// signal and leaves neither the temporary file nor its journal.
TEST(ToolSignals, AnInterruptedLoadLeavesNothing) {
    const std::string part = first_part_of_a_dump();
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        TempDir dir;
        const StalledLoad load = start_stalled_load(dir.path(), part);
        ASSERT_GT(load.pid, 0);
        ASSERT_TRUE(build_under_way(dir.path())) << sig;
        ASSERT_EQ(kill(load.pid, sig), 0);
        int status = 0;
        ASSERT_EQ(waitpid(load.pid, &status, 0), load.pid);
        close(load.feed);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " " << status;
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{}) << sig;
    }
}

// Ctrl-C on the terminal a load reads its dump from: the terminal's interrupt
// ends it, and nothing is left.
TEST(ToolSignals, CtrlCOnTheTerminalLeavesNothing) {
    const std::string part = first_part_of_a_dump();
    TempDir dir;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        termios t{};
        tcgetattr(0, &t);
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // interrupts (ISIG) stay on
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(0, TCSANOW, &t);
        alarm(120);
        exec_built_program(NDX_TOOL, {"load", "-", dir.file("new.ndx")});
        _exit(127);
    }
    ASSERT_TRUE(write_all(master, part));
    ASSERT_TRUE(build_under_way(dir.path()));
    ASSERT_TRUE(write_all(master, "\x03"));
    // Drain the terminal until the program has gone.
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, 20000) > 0 && read(master, buf, sizeof buf) > 0) {
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(master);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{});
}

// kill -9 leaves the build's files; the next build in that folder (load,
// salvage or rebuild) removes them and says so. Files of a build whose
// process still runs, or that someone has open, are named and left.
TEST(ToolSignals, LeftoversOfAKilledBuildAreRemovedLater) {
    const std::string part = first_part_of_a_dump();
    TempDir dir;
    const StalledLoad load = start_stalled_load(dir.path(), part);
    ASSERT_GT(load.pid, 0);
    ASSERT_TRUE(build_under_way(dir.path()));
    ASSERT_EQ(kill(load.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(load.pid, &status, 0), load.pid);
    close(load.feed);
    const std::set<std::string> left = build_files(dir.path());
    ASSERT_EQ(left.size(), 2u);

    // A process that has ended, whose build file someone has open; and this
    // process, which runs.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, &status, 0), gone);
    const std::string open_one = ".x.ndx.ndx-build-" + std::to_string(gone) + "-0";
    copy_fixture("s02_one_leaf", dir.file(open_one));
    NdxFile held;
    ASSERT_EQ(ndx_open(&held, dir.file(open_one).c_str(), 'S', 2, nullptr), NDX_OK);
    const std::string running = ".y.ndx.ndx-build-" + std::to_string(getpid()) + "-0";
    write_file(dir.file(running), {'x'});

    const ToolRun r = run_ndx({"salvage", fixture_dir("s02_one_leaf") + "/index.ndx", dir.file("saved.ndx")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& name : left)
        EXPECT_NE(r.err.find("ndx salvage: removed " + dir.file(name) + ", left by a build that did not finish"),
                  std::string::npos)
            << r.err;
    EXPECT_NE(r.err.find(dir.file(open_one) + " is left by a build that did not finish (process " +
                         std::to_string(gone) + " has ended), but it is open: left in place"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(dir.file(running) + " may be left by a build that did not finish"), std::string::npos)
        << r.err;
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"saved.ndx", open_one, running}));
    EXPECT_EQ(ndx_close(&held), NDX_OK);
}

}  // namespace

#endif  // NDX_TOOL
