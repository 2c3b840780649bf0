// The state of the config editor that the application record holds; its keys and
// drawing are in tui/components/config_editor.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/config/config.h"
#include "core/model/error.h"

namespace kelvix::tui {

// The configuration editor's fields, in the order Tab walks them; each broker shows only its own
// connection fields (see config_field_shown).
enum class ConfigField : uint8_t { Broker, Url, Username, Password, Gateway, ClientId, Account, AllowLive, DebugLog };
inline constexpr std::array<ConfigField, 9> kConfigFields{
    ConfigField::Broker,   ConfigField::Url,     ConfigField::Username,  ConfigField::Password, ConfigField::Gateway,
    ConfigField::ClientId, ConfigField::Account, ConfigField::AllowLive, ConfigField::DebugLog};
// DXtrade logs in with a URL, a user name and a password; Interactive Brokers with a gateway
// address and a client id.
inline bool config_field_shown(ConfigField f, BrokerType broker) {
    switch (f) {
        case ConfigField::Url:
        case ConfigField::Username:
        case ConfigField::Password: return broker != BrokerType::Ibkr;
        case ConfigField::Gateway:
        case ConfigField::ClientId: return broker == BrokerType::Ibkr;
        default: return true;
    }
}

// The configuration editor.
struct ConfigEditor {
    std::string url;
    std::string username;
    std::string password;
    std::string gateway;
    std::string client_id;  // digits only when typed
    std::string account;
    std::string debug_log;
    std::string status;  // the editor's own message line
    BrokerType broker = BrokerType::Dxtrade;
    bool allow_live = false;
    ConfigField focus = ConfigField::Broker;
    // Set when the secret store could not be read for a reason other than "nothing stored"
    // (locked, prompt dismissed, no service): the two fields are empty only because of that,
    // and a save must not store them over the real login unless the user typed both.
    std::optional<std::string> credentials_error;

    // A fresh form from the configuration and the secret store's answer (see load_login).
    static ConfigEditor from_config(const Config& config,
                                    const Result<std::pair<std::string, std::string>>& credentials);

    bool operator==(const ConfigEditor&) const = default;
};

}  // namespace kelvix::tui
