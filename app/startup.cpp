#include "app/startup.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>

#include <fmt/format.h>

#include "core/config/config_file.h"
#include "core/secrets/credentials.h"
#include "core/log/debug.h"
#include "core/text/json_util.h"
#include "app/crash.h"
#include "core/process/debug_log.h"
#include "tui/terminal.h"

namespace kelvix::tui {

Result<std::string> choose_config_path(const Cli& cli) {
    if (cli.config) return *cli.config;
    return default_config_path();
}

Result<Config> load_config(const std::string& path) {
    auto text = read_config_file(path);
    if (!text) return fail(std::move(text.error()));
    if (!is_valid_utf8(*text))
        return fail(Error::config(fmt::format("Failed to read {}: stream did not contain valid UTF-8", path)));
    auto config = Config::parse(*text);
    if (!config) return fail(Error::config(fmt::format("Failed to parse {}: {}", path, config.error().text())));
    return config;
}

std::string move_file_credentials(Config& config, const std::string& path, StoreCredentialsFn store,
                                  SaveConfigFn save) {
    std::optional<std::string> username = std::move(config.broker.username);
    std::optional<std::string> password = std::move(config.broker.password);
    config.broker.username.reset();
    config.broker.password.reset();
    if (!username || !password || username->empty() || password->empty()) return {};

    auto stored = store ? store(*username, *password) : config::save_credentials(*username, *password);
    if (!stored) {
        // The file keeps the login; the user can store it from the editor once a store runs.
        return fmt::format(
            "Warning: {} still holds the broker password in clear text: no secret store could be reached to "
            "take the login ({})\n",
            path, stored.error().to_string());
    }
    auto saved = save ? save(config, path) : config.save(path);
    if (saved) return {};
    return fmt::format(
        "Warning: {} still holds the broker password in clear text: the login was stored in the secret store, "
        "but the file could not be rewritten ({})\n",
        path, saved.error().to_string());
}

void open_debug_log(const Cli& cli, const Config& config) {
    if (cli.debug_log) init_debug_log(*cli.debug_log);
    else if (config.tui.debug_log) init_debug_log(*config.tui.debug_log);
}

void harden_process() {
    // The broker login, session cookies and tokens live in this process's memory: a core file
    // (or a debugger attached by another program of the user) would carry them to disk.
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct rlimit core {};
    if (::getrlimit(RLIMIT_CORE, &core) == 0) {
        core.rlim_cur = 0;
        (void)::setrlimit(RLIMIT_CORE, &core);
    }
    // A reader that went away (a log filter on standard error that died, a peer that closed)
    // makes a write fail with EPIPE, which every writer handles; the signal would end the
    // program on the spot with the terminal raw and the order log not written out.
    ::signal(SIGPIPE, SIG_IGN);
}

std::variant<Started, int> start_up(int argc, const char* const* argv) {
    harden_process();
    CliOutcome parsed = parse_cli(argc, argv);
    if (!parsed.cli) {
        if (!parsed.out.empty()) {
            std::fwrite(parsed.out.data(), 1, parsed.out.size(), stdout);
            std::fflush(stdout);
        }
        if (!parsed.err.empty()) debug::write_stderr(parsed.err);
        return parsed.exit_status;
    }
    const Cli& cli = *parsed.cli;

    auto path = choose_config_path(cli);
    if (!path) {
        debug::write_stderr(fmt::format("Config error: {}\n", path.error().to_string()));
        return 1;
    }
    auto config = load_config(*path);
    if (!config) {
        debug::write_stderr(fmt::format("Config error: {}\n", config.error().to_string()));
        return 1;
    }
    if (std::string warning = move_file_credentials(*config, *path); !warning.empty()) debug::write_stderr(warning);

    open_debug_log(cli, *config);

    set_terminal_restore(emergency_restore);
    install_crash_hook();

    return Started{std::move(*config), std::move(*path)};
}

}  // namespace kelvix::tui
