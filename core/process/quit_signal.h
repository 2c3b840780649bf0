// SIGTERM, SIGINT, SIGHUP and SIGQUIT end the program the way the quit key does (disconnect, the order
// log written out, the terminal given back where there still is one, then status 128 + the
// signal; no core file for SIGQUIT). The handler only records which signal came; the main loop looks at it every pass.
#pragma once

namespace kelvix {

// Installs the handler for the four signals; one that was ignored when the program started
// stays ignored. Call it before the terminal is taken over:
// ncurses puts its own SIGINT and SIGTERM handlers (which end the process on the spot) only
// where it finds the default action.
void install_quit_signals();

// The first of the four signals that arrived, or 0 while none has. Safe from any thread.
int quit_signal();

// Forgets a signal that arrived (for tests that raise one).
void clear_quit_signal();

}  // namespace kelvix
