#include "app/crash.h"

#include <signal.h>

#include <atomic>
#include <csignal>
#include <exception>

namespace kelvix::tui {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The other signals whose default action ends the process, but for the quit signals (a quit of
// their own) and SIGPIPE (ignored): sent by another program (SIGUSR1, SIGUSR2, SIGPWR, a
// real-time signal), a timer or limit (SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ), or a trap
// (SIGTRAP, SIGSYS). The real-time ones are numbered at run time: SIGRTMIN..SIGRTMAX.
constexpr int kEndingSignals[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                                  SIGXFSZ, SIGIO,   SIGPWR,  SIGSYS,    SIGTRAP, SIGSTKFLT};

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

    // Only where the default action is still set: a signal that was ignored when the program
    // started stays ignored, and one that a library or profiler took (SIGPROF under gprof) is
    // left to it, since it does not end the process.
    auto take_if_default = [&](int sig) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return;
        g_previous[sig] = old;
        ::sigaction(sig, &sa, nullptr);
    };
    for (int sig : kEndingSignals) take_if_default(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) take_if_default(sig);

    g_previous_terminate = std::set_terminate(on_terminate);
}

}  // namespace kelvix::tui
