// The configuration file on disk, before its text reaches the TOML parser: whatever the path
// names (a FIFO without a writer, /dev/zero, a symlink loop, a huge file), reading it ends with
// the text of a plausible configuration or a clear error, and never blocks or runs out of memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/error.h"

namespace kelvix {

// A real configuration is a few KiB; anything larger is some other file.
inline constexpr size_t kMaxConfigFileBytes = size_t{1} << 20;
// toml++ builds a dotted key or header part by part on its stack; far more parts than any
// configuration needs are refused before it sees them.
inline constexpr size_t kMaxDottedKeyParts = 64;

// The whole text of the configuration file at `path`. Errors (ConfigError), checked in this order:
//   "Config file not found: {path}. Copy config.example.toml to {path}"   nothing at the path
//   "Failed to open {path}: {os error}"                                     e.g. a symlink loop
//   "{path} is not a regular file"                                          FIFO, device, socket
//   "{path} is larger than 1 MiB"
//   "Failed to read {path}: {os error}"                                     a folder, a read error
Result<std::string> read_config_file(const std::string& path);

// Whether a configuration may be written over what `path` names now: nothing, or a regular file
// of at most 1 MiB. Gives the error text ("{path} is not a regular file", "{path} is larger than
// 1 MiB", "Failed to write {path}: {os error}") when not.
std::optional<std::string> unfit_save_target(const std::string& path);

// The first table header or key with more than kMaxDottedKeyParts dotted parts: the reason,
// naming its one-based line. Dots inside quoted keys, strings and comments are not separators.
std::optional<std::string> overlong_dotted_key(std::string_view toml_text);

}  // namespace kelvix
