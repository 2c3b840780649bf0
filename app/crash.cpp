#include "app/crash.h"

#include <signal.h>

#include <atomic>
#include <csignal>
#include <exception>

namespace kelvix::tui {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::atomic<void (*)()> g_restore{nullptr};
std::atomic_flag g_restored = ATOMIC_FLAG_INIT;
std::atomic<bool> g_installed{false};
struct sigaction g_previous[NSIG];
std::terminate_handler g_previous_terminate = nullptr;

// An alternate stack, so that a stack overflow on the main thread still reaches the hook.
alignas(16) char g_alt_stack[64 * 1024];

void restore_terminal_once() {
    if (g_restored.test_and_set()) return;
    if (void (*fn)() = g_restore.load()) fn();
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
    restore_terminal_once();
    // Put the previous handler back and send the signal again: it is blocked while we run and
    // arrives when we return (a faulting instruction also faults again), so the previous
    // handler, or the default action with its core dump, sees the crash as if we were absent.
    struct sigaction prev = g_previous[sig];
    if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler == SIG_IGN) {
        prev = {};
        prev.sa_handler = SIG_DFL;
    }
    ::sigaction(sig, &prev, nullptr);
    ::raise(sig);
}

[[noreturn]] void on_terminate() {
    restore_terminal_once();
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

}  // namespace

void set_terminal_restore(void (*fn)()) { g_restore.store(fn); }

void install_crash_hook() {
    if (g_installed.exchange(true)) return;

    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        stack_t ss{};
        ss.ss_sp = g_alt_stack;
        ss.ss_size = sizeof g_alt_stack;
        ::sigaltstack(&ss, nullptr);
    }

    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) ::sigaction(sig, &sa, &g_previous[sig]);

    g_previous_terminate = std::set_terminate(on_terminate);
}

}  // namespace kelvix::tui
