// lock_wait.h - how long this process waits for a lock byte that someone else
// holds (the update lock): for ever by default, or up to a bound set with
// ndx_set_lock_wait, with a notice once a wait has lasted a while.
#pragma once

#include <cstdint>

#include "io/platform.h"

namespace ndx {

using LockWaitNotice = void (*)(void* ctx);

// limit_ms < 0: for ever; 0: no wait; else at most limit_ms. notice (may be
// null) is called once in every wait that lasts notice_ms.
void set_lock_wait(std::int32_t limit_ms, std::int32_t notice_ms, LockWaitNotice notice, void* ctx);

// The tries of a lock that come before a wait sleeps: at once, then after 2,
// 4, 8 and every 16 microseconds for up to 80 microseconds. The update lock is
// held for a few microseconds by a reader and some ten by a writer, so most
// waits end within the tries: the waiter takes the lock soon after it is given
// back, without the sleep and the wake-up that a wait in the kernel costs both
// the waiter and the process that gives the lock back (the wake-up of an idle
// processor is an interrupt, dear in a virtual machine). Each try is a system
// call that asks for the file's lock list, which every lock call on the file
// takes in turn, so the tries grow sparser the longer a wait lasts: many
// waiters trying often would slow the lock calls of everyone, the holder's
// included. Between tries the processor waits in a loop.
class BriefTries {
public:
    BriefTries();
    // Returns when the next try is due: true, or false when the tries are over
    // (then at once).
    bool pause();

private:
    std::int64_t end_ns_;
    std::int64_t gap_ns_;
};

// Waits for the byte as set. Without a bound and a notice this is the
// platform's wait (Platform::wait_lock_byte); otherwise the byte is tried as
// BriefTries says (not when the bound is 0) and then every 10 ms (a sleep in
// between) until it is granted or the bound runs out, and a wait without a
// bound goes on as the platform's once the notice is given. *timed_out tells
// that the result is held because the bound ran out (rather than because this
// handle holds the byte itself).
LockResult wait_lock_bounded(Platform& os, int handle, std::int64_t offset, bool* timed_out);
// The same for one request of n bytes from offset, shared or exclusive
// (Platform::lock_bytes).
LockResult wait_lock_bounded(Platform& os, int handle, std::int64_t offset, int n, bool shared, bool* timed_out);

}  // namespace ndx
