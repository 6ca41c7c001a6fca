// process.cc - which process the engine runs in, and what a forked child must
// forget.
//
// fork() copies the parent's handles, its node cache and its descriptors into
// the child. None of them may be used there: a cached node written from the
// child would land over what the parent has written since, and an inherited
// descriptor keeps the parent's sharing-mode locks alive after the parent
// closed the file. So the engine notes the process that opened each handle
// (NdxFile::opener), and a fork handler, installed before the first handle is
// opened, renews the process number in the child and runs the forget hooks of
// the layers that keep process-wide state (the node cache, the journals' open
// descriptors; the POSIX platform closes its own descriptors). Nothing in the
// handler writes to a file.
#include <pthread.h>
#include <unistd.h>

#include <mutex>

#include "io/io.h"

namespace {

constexpr int kMaxHooks = 4;
void (*g_hooks[kMaxHooks])() = {};
int g_hook_count = 0;
std::int32_t g_process = 0;  // 0: not asked yet

void in_child() {
    g_process = static_cast<std::int32_t>(::getpid());
    for (int i = 0; i < g_hook_count; ++i) g_hooks[i]();
}

// The fork handler goes in before the process number is first cached, so the
// cached number is renewed in every child.
void install_fork_handler() {
    static std::once_flag installed;
    std::call_once(installed, [] { (void)::pthread_atfork(nullptr, nullptr, in_child); });
}

}  // namespace

std::int32_t ndx_process_id() {
    if (g_process == 0) {
        install_fork_handler();
        g_process = static_cast<std::int32_t>(::getpid());
    }
    return g_process;
}

void ndx_forget_in_child(void (*hook)()) {
    install_fork_handler();
    for (int i = 0; i < g_hook_count; ++i) {
        if (g_hooks[i] == hook) return;
    }
    if (g_hook_count < kMaxHooks) g_hooks[g_hook_count++] = hook;
}
