#include "app/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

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

namespace {

// The whole file, or the operating-system error text.
std::expected<std::string, std::string> read_whole_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(err)));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

Result<Config> load_config(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return fail(
            Error::config(fmt::format("Config file not found: {}. Copy config.example.toml to {}", path, path)));
    auto text = read_whole_file(path);
    if (!text) return fail(Error::config(fmt::format("Failed to read {}: {}", path, text.error())));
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

std::variant<Started, int> start_up(int argc, const char* const* argv) {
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
