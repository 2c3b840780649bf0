/*
 * Holds one process-wide debug-log descriptor behind a mutex. init_debug_log expands a leading
 * "~/", creates missing folders, opens the file and swaps it in for the previous one.
 * write_debug_line writes each line whole under the same lock. Until an open succeeds, fd stays -1
 * and lines are dropped.
 */
#include "core/process/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/text/json_util.h"
#include "core/process/private_files.h"

namespace kelvix {

namespace {

struct DebugLog {
    std::mutex mutex;
    int fd = -1;
};

DebugLog& DEBUG_LOG() {
    // Never destroyed: threads that outlive main may still log while the process exits.
    static DebugLog* log = new DebugLog;
    return *log;
}

}  // namespace

std::string expand_debug_log_path(std::string_view path) {
    if (!path.starts_with("~/")) return std::string(path);
    const char* home = std::getenv("HOME");
    // When HOME is unset or not UTF-8, the working folder is used instead: "~/a/k.log" becomes
    // "./a/k.log".
    std::string out = (home != nullptr && is_valid_utf8(home)) ? home : ".";
    out += '/';
    out += path.substr(2);
    return out;
}

void init_debug_log(std::string_view path) {
    std::string full = expand_debug_log_path(path);
    std::filesystem::path parent = std::filesystem::path(full).parent_path();
    if (!parent.empty()) (void)create_private_dirs(parent);  // a failure shows in the open below
    // The file is opened before the lock is taken. A failed open returns here, and the previous
    // descriptor stays in use.
    int fd = ::open(full.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    DebugLog& log = DEBUG_LOG();
    std::lock_guard lk(log.mutex);
    if (log.fd >= 0) ::close(log.fd);
    log.fd = fd;
}

void write_debug_line(std::string_view line) {
    DebugLog& log = DEBUG_LOG();
    std::lock_guard lk(log.mutex);
    if (log.fd < 0) return;
    const char* p = line.data();
    size_t left = line.size();
    // write may take only part of the buffer, so the loop advances past what was written. EINTR
    // retries the write; any other error drops the rest of the line.
    while (left > 0) {
        ssize_t n = ::write(log.fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace kelvix
