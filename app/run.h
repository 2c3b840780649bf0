// The terminal session: take over the terminal, run the main loop, give the terminal back.
#pragma once

#include <string>

#include "core/config/config.h"
#include "core/model/error.h"

namespace kelvix::tui {

// Builds the application record, runs the screen until the user quits and gives the terminal
// back. Never returns: the process ends with status 0 after a quit, 128 + the signal after a
// quit signal (SIGTERM, SIGINT, SIGHUP, SIGQUIT) and 1 after a terminal failure ("TUI error: {}"), without running static destructors under the session threads that
// may still be running detached.
[[noreturn]] int run_ui(Config config, std::string config_path);

// What is printed once the terminal is given back: the "TUI error: {}" line of the loop's or the
// restore's failure, if any, then `notice` (the line naming the standard-error log, or empty).
std::string exit_report(const Status& ran, const Status& restored, const std::string& notice);

}  // namespace kelvix::tui
