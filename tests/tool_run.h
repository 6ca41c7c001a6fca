// tool_run.h - runs the built ndx program as a process for the tool tests, and
// reads its dumps.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_util.h"

namespace ndx::test {

struct ToolRun {
    int exit_code = -1;  // -1: did not exit normally
    std::string out;
    std::string err;
};

// Runs `ndx args...` with standard input empty (or the file `in`), catching
// standard output and error. file_limit: a cap on the size of every file the
// program writes (0: none); writes beyond it fail with EFBIG.
inline ToolRun run_ndx(const std::vector<std::string>& args, long file_limit = 0) {
    TempDir capture;
    const std::string out_path = capture.file("stdout"), err_path = capture.file("stderr");
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        alarm(120);  // a hang fails the test instead of the suite
        if (file_limit > 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit cap{static_cast<rlim_t>(file_limit), static_cast<rlim_t>(file_limit)};
            if (setrlimit(RLIMIT_FSIZE, &cap) != 0) _exit(126);
        }
        exec_built_program(NDX_TOOL, args);  // through the emulator of a cross build
        _exit(127);
    }
    int status = 0;
    ToolRun r;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    const auto o = read_file(out_path), e = read_file(err_path);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// One record of a dump: (index, key as its JSON text, locator) -> data (base64).
using RecordKey = std::tuple<int, std::string, long long>;
inline std::map<RecordKey, std::string> records_of_dump(const std::string& dump) {
    std::map<RecordKey, std::string> records;
    const auto lines = lines_of(dump);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto j = nlohmann::json::parse(lines[i]);
        records[{j["index"].get<int>(), j["key"].dump(), j["locator"].get<long long>()}] =
            j["data"].get<std::string>();
    }
    return records;
}

inline std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

}  // namespace ndx::test
