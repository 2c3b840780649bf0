// Start-up before the screen: the command line, the configuration file, moving a login found in
// the file into the secret store, the debug log and the crash hook. Every failure here is one
// line on standard error and exit status 1 (2 for a command-line error); the terminal is not
// touched and nothing is written on standard output but the help and version texts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "core/config/config.h"
#include "core/model/error.h"
#include "app/cli.h"

namespace kelvix::tui {

// The --config value as typed, else the default path.
Result<std::string> choose_config_path(const Cli& cli);

// Reads and parses the file at `path`. Errors (ConfigError): those of read_config_file
// (core/config/config_file.h), then
//   "Failed to read {path}: stream did not contain valid UTF-8"
//   "Failed to parse {path}: {reader's report}"
Result<Config> load_config(const std::string& path);

using StoreCredentialsFn = std::function<Status(std::string_view username, std::string_view password)>;
using SaveConfigFn = std::function<Status(const Config& config, const std::string& path)>;

// Takes broker.username and broker.password out of `config` (both are absent afterwards). When
// both were present and non-empty they go to the secret store, and only if that succeeded the
// file at `path` is rewritten without them. Gives the warning line to show when the file still
// holds the password (the secret store could not take the login, or it did and the file could not
// be rewritten), else empty.
// Empty functions mean the real secret store and Config::save.
std::string move_file_credentials(Config& config, const std::string& path, StoreCredentialsFn store = {},
                                  SaveConfigFn save = {});

// Turns core dumps off (no core file, no attaching by the user's other programs) and ignores
// SIGPIPE for the whole process. Runs first thing, before any secret is read.
void harden_process();

// Opens the debug log named by --debug-log, else by tui.debug_log; none when neither is set.
void open_debug_log(const Cli& cli, const Config& config);

struct Started {
    Config config;
    std::string config_path;
};

// Runs start-up up to the main loop. Gives the configuration to run with, or the exit status
// after its texts were written.
std::variant<Started, int> start_up(int argc, const char* const* argv);

}  // namespace kelvix::tui
