#include "core/process/quit_signal.h"

#include <signal.h>

#include <atomic>

namespace kelvix {

namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Lock-free, so the handler may touch it; the first signal decides the exit status.
std::atomic<int> g_quit_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_quit_signal(int sig) {
    int none = 0;
    g_quit_signal.compare_exchange_strong(none, sig);
}

}  // namespace

void install_quit_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    // Restarted calls keep the worker threads' reads and writes out of it; the main thread's
    // wait for input is a poll, which the signal still cuts short.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : kQuitSignals) sigaddset(&sa.sa_mask, sig);
    for (int sig : kQuitSignals) {
        // A signal ignored by whoever started us (nohup, a background job of a shell without
        // job control) stays ignored.
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &sa, nullptr);
    }
}

int quit_signal() { return g_quit_signal.load(); }

void clear_quit_signal() { g_quit_signal.store(0); }

}  // namespace kelvix
