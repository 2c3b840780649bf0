#include "core/process/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelvix {

namespace {

// Empty when `p` is a folder (through symbolic links), ENOTDIR when it is something else, the
// stat error when it cannot be looked at.
std::error_code folder_check(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {errno, std::generic_category()};
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    return {};
}

}  // namespace

std::error_code create_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path at;
    for (const auto& part : dir) {
        if (part.empty()) continue;  // what a trailing slash leaves
        at /= part;
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
            continue;
        }
        if (::mkdir(at.c_str(), 0700) == 0) continue;
        const int err = errno;
        // Made by someone else in the meantime.
        if (err == EEXIST) {
            if (auto ec = folder_check(at)) return ec;
            continue;
        }
        return {err, std::generic_category()};
    }
    return {};
}

void create_private_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace kelvix
