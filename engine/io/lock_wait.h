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

// Waits for the byte as set. Without a bound and a notice this is the
// platform's wait (Platform::wait_lock_byte); otherwise the byte is tried at
// once and then every 10 ms (a sleep in between, no spinning) until it is
// granted or the bound runs out, and a wait without a bound goes on as the
// platform's once the notice is given. *timed_out tells that the result is held because the bound
// ran out (rather than because this handle holds the byte itself).
LockResult wait_lock_bounded(Platform& os, int handle, std::int64_t offset, bool* timed_out);
// The same for one request of n bytes from offset, shared or exclusive
// (Platform::lock_bytes).
LockResult wait_lock_bounded(Platform& os, int handle, std::int64_t offset, int n, bool shared, bool* timed_out);

}  // namespace ndx
