// The man pages agree with the programs: the project's one version, and (for
// ndx) every subcommand and option that --help lists in the SYNOPSIS.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "ndx.h"
#include "test_util.h"
#ifdef NDX_TOOL
#include "tool_run.h"
#endif

using namespace ndx::test;

namespace {

std::string page(const std::string& name) {
    const auto bytes = read_file(std::string(NDX_MAN_DIR) + "/" + name);
    return std::string(bytes.begin(), bytes.end());
}

// The project's version is the public header's, and each page names it.
TEST(ManPages, NameTheProjectsVersion) {
    const std::string version = std::to_string(NDX_VERSION_MAJOR) + "." + std::to_string(NDX_VERSION_MINOR) +
                                "." + std::to_string(NDX_VERSION_PATCH);
    EXPECT_EQ(version, NDX_PROJECT_VERSION);
    for (const std::string name : {"ndx.1", "quintaro.1"}) {
        const std::string text = page(name);
        const std::string first = text.substr(0, text.find('\n'));
        EXPECT_NE(first.find("\"ndx " + version + "\""), std::string::npos) << name << ": " << first;
    }
}

#ifdef NDX_TOOL
// Every subcommand of ndx --help, and every option of its own --help, is in
// the SYNOPSIS of ndx.1 (the man page spells "-" as "\-").
TEST(ManPages, TheSynopsisHoldsEveryOptionOfHelp) {
    const std::string text = page("ndx.1");
    const auto from = text.find(".SH SYNOPSIS"), to = text.find(".SH DESCRIPTION");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    std::string synopsis = text.substr(from, to - from);
    synopsis = std::regex_replace(synopsis, std::regex(R"(\\-)"), "-");
    const ToolRun help = run_ndx({"--help"});
    ASSERT_EQ(help.exit_code, 0);
    const std::string list = help.out.substr(help.out.find("Subcommands:"));
    const std::regex subcommand(R"(\n  ([a-z]+) )"), option(R"((--[a-z]+|-[a-z]),?)");
    std::set<std::string> seen;
    for (std::sregex_iterator it(list.begin(), list.end(), subcommand), end; it != end; ++it) {
        const std::string sub = (*it)[1];
        seen.insert(sub);
        const auto at = synopsis.find(".B ndx " + sub + "\n");
        EXPECT_NE(at, std::string::npos) << sub;
        const auto next = synopsis.find(".br", at);
        const std::string line = synopsis.substr(at, next - at);
        const ToolRun own = run_ndx({sub, "--help"});
        ASSERT_EQ(own.exit_code, 0) << sub;
        const std::string options = own.out.substr(own.out.find("Options:"));
        for (std::sregex_iterator o(options.begin(), options.end(), option); o != end; ++o) {
            const std::string name = (*o)[1];
            if (name == "-h" || name == "--help") continue;
            EXPECT_NE(line.find(name), std::string::npos) << sub << " " << name;
        }
    }
    EXPECT_TRUE(seen.count("info") == 1 && seen.count("copy") == 1) << help.out;
}
#endif

}  // namespace
