#include "core/process/stderr_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kelvix {

std::string stderr_log_backup(const std::string& path) { return path + ".1"; }

int open_stderr_log(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

bool retire_stderr_log_if_larger(const std::string& path, off_t limit) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size <= limit) return true;
    // rename replaces an older backup in the same step.
    return ::rename(path.c_str(), stderr_log_backup(path).c_str()) == 0;
}

LogRotation rotate_stderr_log_if_larger(int fd, const std::string& path, off_t limit) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= limit) return LogRotation::Kept;
    // Moved first, opened afterwards: opening first would only open the same large file again.
    if (::rename(path.c_str(), stderr_log_backup(path).c_str()) != 0) return LogRotation::Failed;
    const int fresh = open_stderr_log(path);
    if (fresh < 0) return LogRotation::Failed;
    if (fd == STDERR_FILENO) std::fflush(stderr);
    const bool moved = ::dup2(fresh, fd) >= 0;
    ::close(fresh);
    return moved ? LogRotation::Rotated : LogRotation::Failed;
}

}  // namespace kelvix
