// Replays, through the fuzz targets' own bodies, every input a fuzz run once
// failed on (fixtures/fuzz_regressions) and the hand-made seed inputs
// (fuzz/corpus). Each input must end with every call returning a documented
// status, no walk repeating records, no descriptor left open and, on the write
// path, a sound file left sound; the sanitizer build adds memory errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_in(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!fs::is_directory(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Target {
    const char* folder;
    std::string (*body)(const std::uint8_t*, std::size_t);
};
const Target kTargets[] = {
    {"read", ndx_fuzz::run_read_path},
    {"write", ndx_fuzz::run_write_path},
#ifdef NDX_FUZZ_TOOL
    {"tool", ndx_fuzz::run_tool_path},
#endif
};

void replay(const fs::path& root, std::size_t* replayed) {
    for (const Target& t : kTargets) {
        for (const fs::path& p : inputs_in(root / t.folder)) {
            SCOPED_TRACE(p.string());
            std::vector<std::uint8_t> data = bytes_of(p);
            EXPECT_EQ(t.body(data.data(), data.size()), "");
            ++*replayed;
        }
    }
}

TEST(FuzzRegression, EveryInputOnceFailedEndsSoundly) {
    std::size_t replayed = 0;
    replay(fs::path(NDX_FIXTURES) / "fuzz_regressions", &replayed);
    EXPECT_GT(replayed, 0u);
}

TEST(FuzzRegression, HandMadeSeedsEndSoundly) {
    std::size_t replayed = 0;
    replay(fs::path(NDX_FUZZ_CORPUS), &replayed);
    EXPECT_GT(replayed, 0u);
}

// The fixtures themselves through the bodies: sound files, walked, changed
// and salvaged.
TEST(FuzzRegression, FixturesEndSoundly) {
    for (const auto& e : fs::directory_iterator(NDX_FIXTURES)) {
        const fs::path file = e.path() / "index.ndx";
        if (!fs::is_regular_file(file)) continue;
        SCOPED_TRACE(file.string());
        std::vector<std::uint8_t> data = bytes_of(file);
        EXPECT_EQ(ndx_fuzz::run_read_path(data.data(), data.size()), "");
        // A script that adds, walks, locks, rewrites and deletes (opcodes of write_path.cc).
        std::vector<std::uint8_t> script = {0,  2, 4, 'A', 'B', 'C', 'D', 20, 40,  // add to 3
                                            21, 2, 1,                              // walk index 3 forward
                                            12, 2, 6, 2, 5, 2, 30, 7, 2,           // first, lock, rewrite, unlock
                                            17, 2, 13, 19, 6, 19};                 // delete current, last, lock 20
        std::vector<std::uint8_t> input = {0, static_cast<std::uint8_t>(script.size())};
        input.insert(input.end(), script.begin(), script.end());
        input.insert(input.end(), data.begin(), data.end());
        EXPECT_EQ(ndx_fuzz::run_write_path(input.data(), input.size()), "");
        input[0] = 1;  // exclusive
        EXPECT_EQ(ndx_fuzz::run_write_path(input.data(), input.size()), "");
#ifdef NDX_FUZZ_TOOL
        std::vector<std::uint8_t> salvage = {2};  // salvaged into a new file
        salvage.insert(salvage.end(), data.begin(), data.end());
        EXPECT_EQ(ndx_fuzz::run_tool_path(salvage.data(), salvage.size()), "");
#endif
    }
}

}  // namespace
