/*
 * Turns the command line into a CliOutcome with CLI11: either the options that were given, or the
 * texts to print and the status to exit with. parse_cli catches CLI11's exceptions and keeps what
 * it would print. It then rejects any given value that is not valid UTF-8, using the same message
 * layout that failure_text builds.
 */
#include "app/cli.h"

#include <sstream>

#include <CLI/CLI.hpp>

#include "core/text/json_util.h"

namespace kelvix::tui {

namespace {

// The parser's error, then the usage line of its help text.
std::string failure_text(const std::string& what) {
    return "error: " + what + "\n\nUsage: " + std::string(kProgramName) +
           " [OPTIONS]\n\nFor more information, try '--help'.\n";
}

}  // namespace

CliOutcome parse_cli(int argc, const char* const* argv) {
    CLI::App app{kAboutText, kProgramName};
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", std::string(kProgramName) + " " + std::string(kVersionText), "Print version");
    std::string config;
    std::string debug_log;
    CLI::Option* config_opt = app.add_option("-c,--config", config, "Path to config file")->type_name("CONFIG");
    CLI::Option* debug_opt =
        app.add_option("--debug-log", debug_log, "Write debug logs to this file (overrides config tui.debug_log)")
            ->type_name("DEBUG_LOG");
    // Every parse error, CLI11's own included, reaches standard error in the layout of
    // failure_text.
    app.failure_message([](const CLI::App*, const CLI::Error& e) { return failure_text(e.what()); });

    CliOutcome outcome;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out;
        std::ostringstream err;
        // app.exit prints help or version to out and an error to err, and returns CLI11's code.
        int code = app.exit(e, out, err);
        outcome.out = out.str();
        outcome.err = err.str();
        // Help and version end with success; every other parse failure is a usage error.
        outcome.exit_status = code == static_cast<int>(CLI::ExitCodes::Success) ? 0 : 2;
        return outcome;
    }
    for (const auto& [opt, value] : {std::pair{config_opt, &config}, std::pair{debug_opt, &debug_log}}) {
        if (opt->count() > 0 && !is_valid_utf8(*value)) {
            outcome.exit_status = 2;
            outcome.err = failure_text("invalid UTF-8 was detected in the value of " + opt->get_name());
            return outcome;
        }
    }
    Cli cli;
    // count() tells a value given empty, as in -c '', from no option at all, so only options that
    // were given become set.
    if (config_opt->count() > 0) cli.config = config;
    if (debug_opt->count() > 0) cli.debug_log = debug_log;
    outcome.cli = std::move(cli);
    return outcome;
}

}  // namespace kelvix::tui
