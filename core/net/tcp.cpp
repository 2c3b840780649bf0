/*
 * Opens a TCP connection bounded by a deadline. resolve first tries the host as a literal address,
 * then runs getaddrinfo on a detached thread that shares a reference-counted Lookup record with
 * the waiting caller. connect then walks the resulting list through connect_one until one address
 * connects. The Lookup mutex decides who frees the address list: the caller if the thread finished
 * first, the thread if the caller had already marked the record abandoned. connect frees the list
 * after its loop, so the returned descriptor is the only thing the caller must release.
 */
#include "core/net/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace kelvix::net::tcp {

namespace {

// Milliseconds left before the deadline, in the int range poll takes. A past deadline gives 0, so
// poll returns at once. A span beyond INT_MAX is clamped rather than wrapped to a negative value,
// which poll would treat as an infinite wait.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

// Outcome of resolve. rc starts at EAI_AGAIN, so a timed-out result still carries a non-zero code.
// list belongs to the receiver only when rc is 0 and timed_out is false.
struct Resolved {
    int rc = EAI_AGAIN;
    addrinfo* list = nullptr;
    bool timed_out = false;
};

// getaddrinfo has no time-out of its own: a name lookup runs on a helper thread that the caller
// stops waiting for at the deadline (the thread then frees its own result). A literal address
// needs no helper.
Resolved resolve(const std::string& host, const std::string& port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    Resolved out;
    addrinfo numeric = hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    if (::getaddrinfo(host.c_str(), port.c_str(), &numeric, &out.list) == 0) {
        out.rc = 0;
        return out;
    }
    // Cleared so that every later return carries a null list unless a lookup succeeds.
    out.list = nullptr;
    struct Lookup {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false, abandoned = false;
        int rc = EAI_AGAIN;
        addrinfo* res = nullptr;
    };
    // Shared ownership keeps the record alive for whichever side finishes last, the caller or the
    // detached thread.
    auto l = std::make_shared<Lookup>();
    try {
        // The lambda copies host, port and hints, because the caller's strings may be gone by the
        // time an abandoned lookup ends.
        std::thread([l, host, port, hints] {
            addrinfo* r = nullptr;
            int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &r);
            std::lock_guard lk(l->mu);
            // Checked under the same mutex the caller holds while setting abandoned, so exactly
            // one side ends up owning r.
            if (l->abandoned) {
                if (rc == 0) ::freeaddrinfo(r);
                return;
            }
            l->rc = rc;
            l->res = r;
            l->done = true;
            l->cv.notify_all();
        }).detach();
    } catch (const std::exception&) {
        out.rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &out.list);
        return out;
    }
    std::unique_lock lk(l->mu);
    // With a predicate, wait_until absorbs spurious wake-ups and returns false only if done is
    // still false at the deadline. abandoned is set before the lock is released, so a thread
    // finishing later sees it and frees its own list.
    if (!l->cv.wait_until(lk, deadline, [&] { return l->done; })) {
        l->abandoned = true;
        out.timed_out = true;
        return out;
    }
    out.rc = l->rc;
    out.list = l->res;
    return out;
}

// One address, bounded by `deadline`; the socket is left blocking.
std::expected<int, ConnectFailure> connect_one(const addrinfo* ai, Clock::time_point deadline) {
    // Non-blocking, so connect returns EINPROGRESS at once and the wait can be bounded by poll.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) return std::unexpected(ConnectFailure{ConnectFailure::Kind::Os, errno});
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int e = errno;
    if (r < 0 && e == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
            n = ::poll(&p, 1, remaining_ms(deadline));
        } while ((n < 0 && errno == EINTR) || (n == 0 && Clock::now() < deadline));
        if (n == 0) {
            ::close(fd);
            return std::unexpected(ConnectFailure{ConnectFailure::Kind::ConnectTimedOut, 0});
        }
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // A poll failure other than EINTR is reported as that errno. Otherwise SO_ERROR holds the
        // outcome of the asynchronous connect: 0 on success, or an errno such as ECONNREFUSED.
        if (n < 0) soerr = errno;
        else ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        r = soerr == 0 ? 0 : -1;
        e = soerr;
    }
    if (r != 0) {
        ::close(fd);
        return std::unexpected(ConnectFailure{ConnectFailure::Kind::Os, e});
    }
    // The flags are read first so that only O_NONBLOCK is cleared and the other status flags
    // survive.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

// With per_address set, each address gets its own window from the moment it is tried, so the total
// may run past limits.deadline. Without it, all addresses share one deadline, and a slow first
// address can leave nothing for the rest. Only the last failure is returned, and an empty list
// leaves NoAddress.
std::expected<int, ConnectFailure> connect(const std::string& host, const std::string& port,
                                           const ConnectLimits& limits) {
    Resolved res = resolve(host, port, limits.deadline);
    if (res.timed_out) return std::unexpected(ConnectFailure{ConnectFailure::Kind::ResolveTimedOut, 0});
    if (res.rc != 0) return std::unexpected(ConnectFailure{ConnectFailure::Kind::ResolveFailed, res.rc});
    ConnectFailure last{ConnectFailure::Kind::NoAddress, 0};
    std::expected<int, ConnectFailure> fd = std::unexpected(last);
    for (addrinfo* ai = res.list; ai; ai = ai->ai_next) {
        Clock::time_point until = limits.per_address ? Clock::now() + *limits.per_address : limits.deadline;
        fd = connect_one(ai, until);
        if (fd) break;
    }
    ::freeaddrinfo(res.list);
    return fd;
}

// The GNU strerror_r may return a static string without filling buf, so s is what gets formatted,
// never buf.
std::string os_error_text(int e) {
    char buf[256];
    const char* s = strerror_r(e, buf, sizeof buf);  // GNU form: returns the text
    return fmt::format("{} (os error {})", s, e);
}

}  // namespace kelvix::net::tcp
