// The terminal session: take over the terminal, run the main loop, give the terminal back.
#pragma once

#include <string>

#include "core/config.h"

namespace kelvix::tui {

// Runs the screen until the user quits; returns the process exit status.
int run_ui(Config config, std::string config_path);

}  // namespace kelvix::tui
