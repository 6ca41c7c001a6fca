// libFuzzer target: the ndx tool's readers of outside input (--segments texts,
// dumps, damaged files).
#include <cstdio>
#include <cstdlib>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string problem = ndx_fuzz::run_tool_path(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "tool path: %s", problem.c_str());
        std::abort();
    }
    return 0;
}
