/*
 * Builds a fresh editor form from the running configuration and the secret store's answer about
 * the login, so the editor opens on the saved settings with the focus on the broker choice.
 */
#include "tui/components/config_editor_state.h"

#include <fmt/format.h>

#include "core/secrets/secret_service.h"

namespace kelvix::tui {

ConfigEditor ConfigEditor::from_config(const Config& config,
                                       const Result<std::pair<std::string, std::string>>& credentials) {
    ConfigEditor e;
    if (credentials) {
        e.username = credentials->first;
        e.password = credentials->second;
    } else {
        std::string text = credentials.error().to_string();
        // "Nothing stored yet" is the normal first run: the empty fields are the truth then.
        std::string no_entry = secrets::StoreError{secrets::ErrorKind::NoEntry, {}, 0}.text();
        // Any other failure is kept in credentials_error, which makes settings_of refuse a later
        // save unless both user name and password are typed.
        if (text.find(no_entry) == std::string::npos) {
            e.credentials_error = text;
            e.status = fmt::format("Keyring error: {}", text);
        }
    }
    e.url = config.broker.base_url;
    e.gateway = config.broker.gateway_address.value_or("");
    e.client_id = config.broker.client_id ? std::to_string(*config.broker.client_id) : std::string();
    e.account = config.account.id.value_or("");
    e.debug_log = config.tui.debug_log.value_or("");
    e.broker = config.broker.broker_type;
    e.allow_live = config.account.allow_live;
    e.focus = ConfigField::Broker;
    return e;
}

}  // namespace kelvix::tui
