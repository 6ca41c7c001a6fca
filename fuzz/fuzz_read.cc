// libFuzzer target: a damaged index file through the reading operations.
#include <cstdio>
#include <cstdlib>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string problem = ndx_fuzz::run_read_path(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "read path: %s", problem.c_str());
        std::abort();
    }
    return 0;
}
