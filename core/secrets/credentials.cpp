/*
 * Stores the broker login as two secret-store entries and turns store failures into ConfigError
 * texts. Both entries use the service kCredentialService and the target "default". Loading reads
 * the user-name entry and then the password entry. Saving writes them in the same order and stops
 * at the first failure. Each read or write goes through secrets:: and opens a bus connection of
 * its own.
 */
#include "core/secrets/credentials.h"

#include <fmt/format.h>

namespace kelvix::config {

namespace {
// The name under which this build's Secret Service support is switched on (libdbus-1 client).
constexpr std::string_view kSecretServiceFeature = "secret-service";
}  // namespace

secrets::Entry get_entry(std::string_view user) {
    // The three fields are service, entry user name and target, in that order; the test builds a
    // bad Entry the same way.
    return secrets::Entry{std::string(kCredentialService), std::string(user), "default"};
}

std::string_view load_hint(secrets::ErrorKind kind) {
    switch (kind) {
        case secrets::ErrorKind::NoEntry:
            return "No credentials saved. Open Settings and enter your broker username/password.";
        case secrets::ErrorKind::Locked: return "Unlock the keyring with its password, then try again.";
        case secrets::ErrorKind::NoStorageAccess: {
            // Built on first use and kept in a static, so the returned view still points at live
            // text after the call returns. A local string would leave it dangling.
            static const std::string hint = fmt::format(
                "No keyring backend available. Ensure gnome-keyring-daemon is running and the {} feature is enabled.",
                kSecretServiceFeature);
            return hint;
        }
        default: return "Check that your OS keyring service is running.";
    }
}

Result<std::pair<std::string, std::string>> load_credentials() {
    // Only this failure gets a hint, chosen by the store error's kind. A password failure gives
    // the store text alone.
    auto user = secrets::read_secret(get_entry(kUsernameEntry));
    if (!user) {
        return fail(Error::config(fmt::format("Failed to load credentials: {} \u2014 {}", user.error().text(),
                                              load_hint(user.error().kind))));
    }
    auto pass = secrets::read_secret(get_entry(kPasswordEntry));
    if (!pass) return fail(Error::config(fmt::format("Failed to load password from keyring: {}", pass.error().text())));
    return std::pair{std::move(*user), std::move(*pass)};
}

Status save_credentials(std::string_view username, std::string_view password) {
    if (auto r = secrets::store_secret(get_entry(kUsernameEntry), username); !r)
        return fail(Error::config(fmt::format("Failed to save username to keyring: {}", r.error().text())));
    // Reached only after the user name was written, so a failure here leaves the new user name
    // stored.
    if (auto r = secrets::store_secret(get_entry(kPasswordEntry), password); !r)
        return fail(Error::config(fmt::format("Failed to save password to keyring: {}", r.error().text())));
    return {};
}

}  // namespace kelvix::config
