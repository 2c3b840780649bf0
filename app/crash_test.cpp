#include "app/crash.h"

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace kelvix::tui {
namespace {

int g_restores = 0;

// Stands in for the terminal's restore: says that it ran, and how often, without a lock.
void fake_restore() {
    ++g_restores;
    char msg[] = "terminal restored #0\n";
    msg[sizeof msg - 3] = static_cast<char>('0' + g_restores);
    ssize_t n = ::write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)n;
}

void arm() {
    set_terminal_restore(fake_restore);
    install_crash_hook();
    install_crash_hook();  // a second install must not chain the hook to itself
}

[[noreturn]] void throw_boom() { throw std::runtime_error("boom"); }

// noexcept: the exception cannot be caught by the test framework and ends in std::terminate.
void throw_uncaught() noexcept {
    arm();
    throw_boom();
}

class CrashHookDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CrashHookDeathTest, AbortRestoresThenDiesBySignal) {
    EXPECT_EXIT((arm(), std::abort()), ::testing::KilledBySignal(SIGABRT), "^terminal restored #1\n$");
}

TEST_F(CrashHookDeathTest, UncaughtExceptionRestoresBeforeTheReport) {
    EXPECT_EXIT(throw_uncaught(), ::testing::KilledBySignal(SIGABRT),
                "^terminal restored #1\nterminate called after throwing an instance of 'std::runtime_error'");
}

TEST_F(CrashHookDeathTest, CrashOnAnotherThread) {
    EXPECT_EXIT(
        {
            arm();
            std::thread([] { throw std::logic_error("on a worker"); }).join();
        },
        ::testing::KilledBySignal(SIGABRT), "^terminal restored #1\nterminate called");
}

// The runtime's own report (the sanitizers' when they are on) still follows the restore.
TEST_F(CrashHookDeathTest, FatalSignals) {
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        SCOPED_TRACE(sig);
        EXPECT_DEATH((arm(), ::raise(sig)), "^terminal restored #1\n");
    }
}

// A signal sent by another program, a timer or a limit ends the process by its default action, so
// the exit status is the signal's own: the terminal is given back first all the same.
TEST_F(CrashHookDeathTest, OtherEndingSignalsRestoreThenEndByTheSignal) {
    for (int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGTRAP, SIGRTMIN, SIGRTMAX}) {
        SCOPED_TRACE(sig);
        EXPECT_EXIT((arm(), ::raise(sig)), ::testing::KilledBySignal(sig), "^terminal restored #1\n$");
    }
}

void say(int) {
    static constexpr char kMsg[] = "own handler\n";
    ssize_t n = ::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
    (void)n;
}

// A signal that does not end the process when the hook is installed is left as it is: one that
// another part of the process handles (a profiler's SIGPROF), or one ignored by whoever started us.
TEST_F(CrashHookDeathTest, SignalsWithAHandlerOrIgnoredAreLeftAlone) {
    EXPECT_EXIT(
        {
            ::signal(SIGPROF, say);
            ::signal(SIGUSR1, SIG_IGN);
            arm();
            ::raise(SIGPROF);
            ::raise(SIGUSR1);
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(3), "^own handler\n$");
}

TEST_F(CrashHookDeathTest, RealSegfault) {
    EXPECT_DEATH(
        {
            arm();
            // Not null, so that the undefined-behaviour checker lets the store fault for real; read
            // from a volatile, so that the optimiser does not see (and warn about) a constant address.
            volatile uintptr_t address = 16;
            volatile int* p = reinterpret_cast<volatile int*>(static_cast<uintptr_t>(address));
            *p = 1;
        },
        "^terminal restored #1\n");
}

}  // namespace
}  // namespace kelvix::tui
