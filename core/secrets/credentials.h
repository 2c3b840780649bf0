// The broker login (user name and password) kept in the desktop secret store instead of the
// configuration file. Nothing is cached: every load reads the store, every save writes it.
// Both calls block the calling thread for their D-Bus calls (at most 2 s each) and, when the
// store asks to be unlocked, until the user answers the prompt.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/model/error.h"
#include "core/secrets/secret_service.h"

namespace kelvix::config {

// The service name every entry is stored under, and the two entry user names (fixed words, not
// the broker login name itself).
inline constexpr std::string_view kCredentialService = "kelvix";
inline constexpr std::string_view kUsernameEntry = "username";
inline constexpr std::string_view kPasswordEntry = "password";

// One entry of the store: service "kelvix", the given entry user name, target "default".
secrets::Entry get_entry(std::string_view user);

// (user name, password), or a ConfigError:
//   "Failed to load credentials: {store text} — {hint}" when the user-name entry is unreadable,
//   "Failed to load password from keyring: {store text}" when the password entry is.
Result<std::pair<std::string, std::string>> load_credentials();

// Stores both values unchanged (empty texts become empty secrets), user name first. Errors:
//   "Failed to save username to keyring: {store text}" (the password entry is then not touched),
//   "Failed to save password to keyring: {store text}" (the new user name stays stored).
Status save_credentials(std::string_view username, std::string_view password);

// The hint behind a user-name load failure, chosen by the store error's kind.
std::string_view load_hint(secrets::ErrorKind kind);

}  // namespace kelvix::config
