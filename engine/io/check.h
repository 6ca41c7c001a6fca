// check.h - checks of invariants and preconditions, in builds that ask for
// them (NDX_CHECK_INVARIANTS, on in Debug builds).
//
// A check that fails stops the process at once, naming what broke: a broken
// invariant means the engine's state no longer says what its comments
// promise, and going on could write that state into a file. Without
// NDX_CHECK_INVARIANTS the checks compile to nothing, yet are still compiled,
// so that they keep up with the code they check.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace ndx {

#ifdef NDX_CHECK_INVARIANTS
inline constexpr bool kCheckInvariants = true;
#else
inline constexpr bool kCheckInvariants = false;
#endif

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "ndx: %s (%s:%d)\n", what, file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace ndx

// Stops the process with `what` when cond is false (only where checks are on).
#define NDX_CHECK(cond, what)                                                  \
    do {                                                                       \
        if (::ndx::kCheckInvariants && !(cond)) ::ndx::check_failed((what), __FILE__, __LINE__); \
    } while (0)
