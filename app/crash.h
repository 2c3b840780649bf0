// The crash hook: on a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), an uncaught
// exception or abort, on any thread, the terminal is given back first (raw mode and the
// alternate screen left), then the crash handler that was installed before ours runs as if we
// were not there (by default: the runtime's report, then death by the signal and a core dump).
// Every other signal whose default action ends the process (SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
// the real-time signals and the like; the quit signals aside) gives the terminal back the same
// way and then ends it by that default action, so its exit status is the signal's own.
#pragma once

namespace kelvix::tui {

// The function that gives the terminal back. It runs inside a signal handler, so it must be
// async-signal-tolerant and take no lock. Runs at most once per process.
void set_terminal_restore(void (*fn)());

// Installs the hook, keeping the handlers it replaces. Installing twice changes nothing.
void install_crash_hook();

}  // namespace kelvix::tui
