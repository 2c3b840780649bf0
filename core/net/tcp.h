// TCP connect with a deadline: the name looked up on a helper thread the caller stops waiting
// for, then each address in turn by a non-blocking connect and poll. The socket comes back
// blocking, close-on-exec, with TCP no-delay; its other options are the caller's.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace kelvix::net::tcp {

using Clock = std::chrono::steady_clock;

// Why no socket came back; each caller words its own error from it.
struct ConnectFailure {
    enum class Kind {
        ResolveTimedOut,  // the name lookup had not answered by the deadline
        ResolveFailed,    // the lookup failed; `code` is the getaddrinfo code (gai_strerror)
        ConnectTimedOut,  // the last address tried did not answer in time
        Os,               // the last address tried failed; `code` is the errno
        NoAddress,        // the lookup gave no address at all
    };
    Kind kind = Kind::Os;
    int code = 0;
};

struct ConnectLimits {
    Clock::time_point deadline;  // for the name lookup, and for the connects unless `per_address`
    // Each address gets this long from its own start, whatever the deadline says.
    std::optional<std::chrono::milliseconds> per_address;
};

// The connected socket, which the caller then owns.
std::expected<int, ConnectFailure> connect(const std::string& host, const std::string& port,
                                           const ConnectLimits& limits);

// "{strerror text} (os error {e})"
std::string os_error_text(int e);

}  // namespace kelvix::net::tcp
