/*
 * Writes to standard error. write_stderr serializes every write through one process-wide mutex,
 * created on first use. log_always stamps a message with local_timestamp and passes it to
 * write_stderr, while escape_control separately turns control bytes into visible escapes.
 */
#include "core/log/debug.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace kelvix::debug {

namespace {
std::mutex& stderr_mutex() {
    // A function-local static is created on first use, so the lock exists whenever the first write
    // happens.
    static std::mutex m;
    return m;
}
}  // namespace

void write_stderr(std::string_view text) {
    std::lock_guard lk(stderr_mutex());
    const char* p = text.data();
    size_t left = text.size();
    // write may take fewer bytes than asked. The loop resumes where it stopped, and the lock stays
    // held so no other thread's bytes land in between.
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a line that cannot be written is lost
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string local_timestamp(int64_t epoch_ms) {
    int64_t secs = epoch_ms / 1000;
    int64_t ms = epoch_ms % 1000;
    // Division truncates toward zero, so negative instants are floored by hand: -1 gives secs 0
    // and ms -1, adjusted to secs -1 and ms 999, which is 23:59:59.999.
    if (ms < 0) {
        ms += 1000;
        secs -= 1;
    }
    time_t t = static_cast<time_t>(secs);
    struct tm tmv {};
    // localtime_r follows the TZ setting in effect.
    localtime_r(&t, &tmv);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    return fmt::format("{}.{:03d}", std::string_view(buf, n), static_cast<int>(ms));
}

void log_always(std::string_view message) {
    auto now = std::chrono::system_clock::now();
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::string line;
    line.reserve(message.size() + 32);
    line += '[';
    line += local_timestamp(ms);
    line += "] ";
    line += message;
    // The message is not escaped, so embedded newlines go out as they are.
    line += '\n';
    write_stderr(line);
}

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Only single control bytes and the C2 80..9F pairs are changed; every other byte from
        // 0x80 up, valid UTF-8 or not, is copied unchanged.
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 controls (U+0080..U+009F) act as escape sequences on some terminals too.
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else out += static_cast<char>(c);
    }
    return out;
}

}  // namespace kelvix::debug
