// libFuzzer target: a script of changing operations on a damaged index file.
#include <cstdio>
#include <cstdlib>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string problem = ndx_fuzz::run_write_path(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "write path: %s", problem.c_str());
        std::abort();
    }
    return 0;
}
