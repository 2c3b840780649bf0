// The configuration tree, its defaults, reading from TOML text and saving back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/hotkey.h"
#include "core/model/error.h"

namespace kelvix {

enum class BrokerType : uint8_t { Dxtrade = 0, Ibkr = 1 };

struct BrokerConfig {
    BrokerType broker_type = BrokerType::Dxtrade;
    std::string base_url;
    std::optional<std::string> gateway_address;
    std::optional<int32_t> client_id;
    std::optional<std::string> username;  // read only to be moved into the secret store
    std::optional<std::string> password;
    bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
    std::optional<std::string> id;
    bool allow_live = false;
    bool operator==(const AccountConfig&) const = default;
};

struct TuiConfig {
    uint64_t refresh_ms = 100;
    std::optional<std::string> debug_log;
    bool operator==(const TuiConfig&) const = default;
};

std::vector<HotkeyBinding> default_hotkeys();

struct Config {
    BrokerConfig broker;
    AccountConfig account;
    TuiConfig tui;
    std::vector<HotkeyBinding> hotkeys = default_hotkeys();
    std::optional<std::string> theme;

    // Reads TOML text; on failure the error text is the reader's four-line report.
    static Result<Config> parse(std::string_view toml_text);
    // Writes the whole tree to `path`, or to the default path when absent or empty. The file is
    // replaced in one step (a temporary file beside it, flushed, renamed over it; a symlink is
    // followed and the old file's mode kept), so a failure leaves the old file whole.
    Status save(std::optional<std::string> path) const;
    // The text `save` writes: the tree's keys in declaration order, no comments.
    Result<std::string> to_toml() const;
    bool operator==(const Config&) const = default;
};

// $HOME/.config/kelvix/config.toml
Result<std::string> default_config_path();

}  // namespace kelvix
