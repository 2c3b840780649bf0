#include "core/config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace kelvix {

namespace {

std::string os_error(int err) { return std::strerror(err); }

Error not_regular(const std::string& path) { return Error::config(fmt::format("{} is not a regular file", path)); }
Error too_large(const std::string& path) { return Error::config(fmt::format("{} is larger than 1 MiB", path)); }

// A folder passes here and fails on its first read, with the system's own "Is a directory".
bool readable_kind(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

}  // namespace

Result<std::string> read_config_file(const std::string& path) {
    // Looked at before it is opened: opening a FIFO could wait for a writer, a socket cannot be
    // opened at all, and a device must not be read.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT)
            return fail(
                Error::config(fmt::format("Config file not found: {}. Copy config.example.toml to {}", path, path)));
        return fail(Error::config(fmt::format("Failed to open {}: {}", path, os_error(err))));
    }
    if (!readable_kind(st)) return fail(not_regular(path));
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxConfigFileBytes) return fail(too_large(path));

    // Non-blocking and checked again on the open file: the path may name something else by now.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT)
            return fail(
                Error::config(fmt::format("Config file not found: {}. Copy config.example.toml to {}", path, path)));
        return fail(Error::config(fmt::format("Failed to open {}: {}", path, os_error(err))));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0) return fail(Error::config(fmt::format("Failed to read {}: {}", path, os_error(errno))));
    if (!readable_kind(st)) return fail(not_regular(path));

    // The size it reports is not trusted: the read stops one byte past the limit whatever it said.
    std::string text;
    char buf[65536];
    for (;;) {
        const size_t want = std::min(sizeof buf, kMaxConfigFileBytes + 1 - text.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::config(fmt::format("Failed to read {}: {}", path, os_error(errno))));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxConfigFileBytes) return fail(too_large(path));
    }
    return text;
}

std::optional<std::string> unfit_save_target(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) return std::nullopt;  // a new file (or a dangling link's new target)
        return fmt::format("Failed to write {}: {}", path, os_error(err));
    }
    if (!S_ISREG(st.st_mode)) return fmt::format("{} is not a regular file", path);
    if (static_cast<uint64_t>(st.st_size) > kMaxConfigFileBytes) return fmt::format("{} is larger than 1 MiB", path);
    return std::nullopt;
}

std::optional<std::string> overlong_dotted_key(std::string_view text) {
    enum class In { Plain, Comment, Basic, Literal, MultiBasic, MultiLiteral };
    In in = In::Plain;
    size_t line = 1;
    size_t dots = 0;  // separators of the key being read, outside quotes
    const size_t n = text.size();
    // The length of the run of `q` at `i`.
    auto run_of = [&](size_t i, char q) {
        size_t k = i;
        while (k < n && text[k] == q) ++k;
        return k - i;
    };
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '\n') ++line;
        switch (in) {
            case In::Plain:
                switch (c) {
                    case '.':
                        if (++dots >= kMaxDottedKeyParts)
                            return fmt::format("a table header or key on line {} has more than {} dotted parts", line,
                                               kMaxDottedKeyParts);
                        break;
                    case '#': in = In::Comment; break;
                    case '"':
                    case '\'': {
                        const bool multi = run_of(i, c) >= 3;
                        if (multi) i += 2;
                        in = c == '"' ? (multi ? In::MultiBasic : In::Basic) : (multi ? In::MultiLiteral : In::Literal);
                        break;
                    }
                    // Whatever ends a key: a value begins, a header or inline table opens or closes,
                    // or the next item starts. Values outside strings hold one dot at most.
                    case '\n':
                    case '=':
                    case ',':
                    case '[':
                    case ']':
                    case '{':
                    case '}': dots = 0; break;
                    default: break;
                }
                break;
            case In::Comment:
                if (c == '\n') in = In::Plain, dots = 0;
                break;
            case In::Basic:
                // A one-line string ends at its line's end at the latest (else the parser refuses it).
                if (c == '\\' && i + 1 < n && text[i + 1] != '\n') ++i;
                else if (c == '"' || c == '\n') in = In::Plain;
                if (c == '\n') dots = 0;
                break;
            case In::Literal:
                if (c == '\'' || c == '\n') in = In::Plain;
                if (c == '\n') dots = 0;
                break;
            case In::MultiBasic:
            case In::MultiLiteral: {
                const char q = in == In::MultiBasic ? '"' : '\'';
                if (in == In::MultiBasic && c == '\\' && i + 1 < n) {
                    if (text[++i] == '\n') ++line;
                } else if (c == q) {
                    // Up to two quotes of the content may stand right before the closing three.
                    const size_t run = run_of(i, q);
                    i += run - 1;
                    if (run >= 3) in = In::Plain;
                }
                break;
            }
        }
    }
    return std::nullopt;
}

}  // namespace kelvix
