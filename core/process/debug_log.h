// The terminal application's debug log: one process-wide optional file (DEBUG_LOG) behind a
// mutex. Lines are written whole under the lock, so they never interleave.
#pragma once

#include <string>
#include <string_view>

namespace kelvix {

// Opens `path` for appending (created 0600 if missing) and makes it the debug log, closing the
// previous one. A leading "~/" stands for $HOME ("." when HOME is unset or not UTF-8); missing
// folders are created 0700. An existing file or folder keeps its mode. Every failure is silent
// and leaves the previous file in place.
void init_debug_log(std::string_view path);

// Writes `line` unchanged (it carries its own line feed) when a debug log is open; drops it
// otherwise. Write errors are ignored.
void write_debug_line(std::string_view line);

// The path `init_debug_log` opens for `path` ("~/" expanded).
std::string expand_debug_log_path(std::string_view path);

}  // namespace kelvix
