// The terminal session: take over the terminal, run the main loop, give the terminal back.
#pragma once

#include <string>

#include "core/config.h"

namespace kelvix::tui {

// Builds the application record, runs the screen until the user quits and gives the terminal
// back. Never returns: the process ends with status 0 after a quit and 1 after a terminal
// failure ("TUI error: {}"), without running static destructors under the session threads that
// may still be running detached.
[[noreturn]] int run_ui(Config config, std::string config_path);

}  // namespace kelvix::tui
