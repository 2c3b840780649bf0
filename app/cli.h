// The command line: kelvix-tui [-c CONFIG] [--debug-log DEBUG_LOG], plus -h/--help and
// -V/--version.
#pragma once

#include <optional>
#include <string>

#include "kelvix/version.h"

namespace kelvix::tui {

inline constexpr const char* kProgramName = "kelvix-tui";
inline constexpr const char* kAboutText = "Orrindale Trader TUI";
using kelvix::kVersionText;

// The parsed options, as typed (no "~/" expansion).
struct Cli {
    std::optional<std::string> config;
    std::optional<std::string> debug_log;
};

// What parsing decided: either options to start with, or an exit with the texts to print
// (help and version on standard output with status 0, errors on standard error with 2).
struct CliOutcome {
    std::optional<Cli> cli;
    int exit_status = 0;
    std::string out;
    std::string err;
};

CliOutcome parse_cli(int argc, const char* const* argv);

}  // namespace kelvix::tui
