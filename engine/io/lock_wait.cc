// lock_wait.cc - the bounded wait for a lock byte (contract in lock_wait.h).
#include "io/lock_wait.h"

#include <time.h>

#include <algorithm>
#include <mutex>

namespace ndx {

namespace {

// Waits for a lock under one process-wide setting of a time bound and a notice. Both
// wait_lock_bounded overloads pack their arguments into a Request and hand it to wait_as_set,
// which copies the setting under the mutex. With neither bound nor notice it passes straight to
// the platform's wait; otherwise it tries once, then in brief spins, then between sleeps.
struct Setting {
    std::int32_t limit_ms = -1;
    std::int32_t notice_ms = 0;
    LockWaitNotice notice = nullptr;
    void* ctx = nullptr;
};

// Guards g_setting. It is held only while the setting is copied or replaced, so a notice runs
// without it and may itself call set_lock_wait.
std::mutex g_mutex;
Setting g_setting;

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::int64_t now_ms() { return now_ns() / 1000000; }

void sleep_ms(std::int64_t ms) {
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    // An interrupted nanosleep writes the time left back into t, so the loop sleeps only the
    // remainder.
    while (nanosleep(&t, &t) != 0) {
    }
}

constexpr std::int64_t kTryForNs = 80000;
constexpr std::int64_t kFirstTryNs = 2000;
constexpr std::int64_t kTryEveryNs = 16000;

}  // namespace

BriefTries::BriefTries() : end_ns_(now_ns() + kTryForNs), gap_ns_(kFirstTryNs) {}

bool BriefTries::pause() {
    std::int64_t t = now_ns();
    if (t >= end_ns_) return false;
    // Cut at the end so that a last try falls there: with instant attempts, tries come due at 2,
    // 6, 14, 30, 46, 62, 78 and 80 microseconds.
    const std::int64_t due = std::min(t + gap_ns_, end_ns_);
    gap_ns_ = std::min(gap_ns_ * 2, kTryEveryNs);
    while (t < due) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
        t = now_ns();
    }
    return true;
}

void set_lock_wait(std::int32_t limit_ms, std::int32_t notice_ms, LockWaitNotice notice, void* ctx) {
    const std::lock_guard<std::mutex> hold(g_mutex);
    g_setting = {limit_ms < 0 ? -1 : limit_ms, notice_ms < 0 ? 0 : notice_ms, notice, ctx};
}

namespace {

// One request: a single exclusive byte through the platform's byte calls (so
// that a platform that watches them sees them), anything else through
// lock_bytes.
struct Request {
    Platform& os;
    int handle;
    std::int64_t offset;
    int n;
    bool shared;
    LockResult attempt() const {
        return n == 1 && !shared ? os.lock_byte(handle, offset) : os.lock_bytes(handle, offset, n, shared, false);
    }
    LockResult wait() const {
        return n == 1 && !shared ? os.wait_lock_byte(handle, offset) : os.lock_bytes(handle, offset, n, shared, true);
    }
};

LockResult wait_as_set(const Request& q, bool* timed_out);

}  // namespace

LockResult wait_lock_bounded(Platform& os, int handle, std::int64_t offset, bool* timed_out) {
    return wait_as_set(Request{os, handle, offset, 1, false}, timed_out);
}

LockResult wait_lock_bounded(Platform& os, int handle, std::int64_t offset, int n, bool shared, bool* timed_out) {
    return wait_as_set(Request{os, handle, offset, n, shared}, timed_out);
}

namespace {

LockResult wait_as_set(const Request& q, bool* timed_out) {
    *timed_out = false;
    Setting s;
    {
        const std::lock_guard<std::mutex> hold(g_mutex);
        s = g_setting;
    }
    if (s.limit_ms < 0 && s.notice == nullptr) return q.wait();
    LockResult r = q.attempt();
    // Only held is worth retrying; granted, unsupported and error go back to the caller at once.
    if (r != LockResult::held) return r;
    if (s.limit_ms != 0) {
        BriefTries tries;
        while (tries.pause()) {
            r = q.attempt();
            if (r != LockResult::held) return r;
        }
    }
    const std::int64_t start = now_ms();
    // A notice due at or after the bound counts as already given, so with both at 100 ms it is
    // never called.
    bool noticed = s.notice == nullptr || (s.limit_ms >= 0 && s.notice_ms >= s.limit_ms);
    for (;;) {
        const std::int64_t waited = now_ms() - start;
        // A notice due before the bound is given even when the wait overran it.
        if (!noticed && waited >= s.notice_ms && (s.limit_ms < 0 || s.notice_ms < s.limit_ms)) {
            noticed = true;
            s.notice(s.ctx);
        }
        // With no bound and nothing left to announce, polling has no more use.
        if (s.limit_ms < 0 && noticed) return q.wait();
        // A limit of 0 ends here on the first pass, after a single attempt.
        if (s.limit_ms >= 0 && waited >= s.limit_ms) {
            *timed_out = true;
            return LockResult::held;
        }
        std::int64_t step = 10;
        // Shortens the last sleep to meet the bound: a limit of 25 ms sleeps about 10, 10 and 5,
        // then tries once more before giving up.
        if (s.limit_ms >= 0 && s.limit_ms - waited < step) step = s.limit_ms - waited;
        if (!noticed && s.notice_ms - waited < step) step = s.notice_ms - waited;
        sleep_ms(step < 1 ? 1 : step);
        r = q.attempt();
        if (r != LockResult::held) return r;
    }
}

}  // namespace

}  // namespace ndx
