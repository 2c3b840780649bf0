// A client of the freedesktop Secret Service (org.freedesktop.secrets) over libdbus-1: reads and
// stores the secret of one entry, addressed by service name and user name. Every read and every
// store opens its own private session-bus connection and closes it when done; every method call
// waits at most 2 s for its reply, an unlock or create prompt at most 30 s for its answer.
// Secrets travel in the "plain" session algorithm (the bus is local to the user's session).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <expected>

#include "kelvix/version.h"

namespace kelvix::secrets {

enum class ErrorKind {
    NoEntry,          // no matching item
    Locked,           // locked and not unlocked: the unlock prompt dismissed (or not shown), refused
    Refused,          // the prompt to create the collection or the item dismissed (or not shown)
    NoStorageAccess,  // no result from the store
    PlatformFailure,  // bus or service unreachable, a call failed or timed out
    Ambiguous,        // more than one matching item
    BadEncoding,      // the stored secret is not valid UTF-8
};

struct StoreError {
    ErrorKind kind;
    // The underlying error text (Locked, Refused, NoStorageAccess, PlatformFailure) or, for
    // Ambiguous, the descriptions of the matching items. Never holds a secret.
    std::string detail;
    int match_count = 0;  // Ambiguous only

    // The user-facing text of the failure, e.g. "No matching entry found in secure storage",
    // "Keyring locked: the unlock prompt was dismissed".
    std::string text() const;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// An entry of the store: the item with attributes service, username (and target, when set).
struct Entry {
    std::string service;
    std::string user;
    std::string target = "default";
};

// The `application` attribute of every item we create, and the component name in its label.
inline constexpr std::string_view kApplication = "kelvix-tui";
inline constexpr std::string_view kComponentVersion = kVersion;

// "{user}@{service}:{target} (kelvix-tui {version})"
std::string item_label(const Entry& entry);

// How long an unlock or create prompt waits for the person at the desktop. The calls run on the
// UI thread: a prompt nobody answers must not hold the screen for good.
inline constexpr std::chrono::milliseconds kPromptTimeout{30000};

// The secret of the one matching item, as UTF-8 text.
StoreResult<std::string> read_secret(const Entry& entry, std::chrono::milliseconds prompt_timeout = kPromptTimeout);

// Replaces the secret of the one matching item, or creates the item in the default collection
// (creating that collection when there is none).
StoreResult<void> store_secret(const Entry& entry, std::string_view secret,
                               std::chrono::milliseconds prompt_timeout = kPromptTimeout);

}  // namespace kelvix::secrets
