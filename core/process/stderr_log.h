// The file standard error is pointed at while the screen is up, kept within bounds: the wire
// log of every push frame would otherwise make it grow for ever, appended across runs. A file
// past its limit is moved aside to "{path}.1" (replacing an older one) and a fresh one started.
#pragma once

#include <sys/types.h>

#include <string>

namespace kelvix {

// A file left larger than this by earlier runs is moved aside before the screen starts.
inline constexpr off_t kStderrLogLimitAtStart = off_t{32} << 20;
// While the screen is up the file may grow to this before it is moved aside.
inline constexpr off_t kStderrLogLimitWhileUp = off_t{64} << 20;

// "{path}.1": where a file that grew too large is kept, one generation deep.
std::string stderr_log_backup(const std::string& path);

// Opens `path` for appending, created 0600 when missing; -1 on failure (errno set).
int open_stderr_log(const std::string& path);

// Moves `path` to its backup when it is larger than `limit`. False only when it had to be moved
// and could not be; a missing file is left missing.
bool retire_stderr_log_if_larger(const std::string& path, off_t limit);

enum class LogRotation { Kept, Rotated, Failed };

// When the file open on `fd` (opened on `path`) is larger than `limit`: moves it to the backup
// and puts a fresh file for `path` onto `fd`. One fstat when nothing is to be done. Writers on
// other threads lose no line: until the dup2 their lines land in the moved file, afterwards in
// the fresh one. Failed leaves `fd` on the file it had.
LogRotation rotate_stderr_log_if_larger(int fd, const std::string& path, off_t limit);

}  // namespace kelvix
