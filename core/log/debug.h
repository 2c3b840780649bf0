// Standard-error writers. Every line the program writes to standard error goes through
// write_stderr, which writes it whole in one call under one process-wide lock, so lines from
// different threads never interleave.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvix::debug {

// Writes `text` to standard error in one piece under the standard-error lock.
void write_stderr(std::string_view text);

// The core log writer: "[%Y-%m-%d %H:%M:%S%.3f] {message}\n" in local time, on standard error.
void log_always(std::string_view message);

// The time stamp log_always uses, for a given epoch-milliseconds instant (local time zone).
std::string local_timestamp(int64_t epoch_ms);

// Makes server text safe for one log line: control characters (and DEL) become \n, \r, \t or
// \xNN escapes, so a body cannot move the cursor or forge another line. Valid UTF-8 stays.
std::string escape_control(std::string_view text);

}  // namespace kelvix::debug
