/*
 * Exercises tcp::connect against real loopback sockets. It covers a successful connect with and
 * without a per-address limit, a refused port reported as its errno, and an unresolvable name
 * reported as a resolver failure.
 */
#include "core/net/tcp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace kelvix::net::tcp {
namespace {

using namespace std::chrono_literals;

// A listening socket on the loopback's ephemeral port; `port` names it.
struct Listener {
    int fd = -1;
    std::string port;
    // The zeroed sin_port asks the kernel for a free port, which getsockname reads back. If bind
    // or listen fails, port stays empty, and each test checks that before connecting.
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0) return;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = std::to_string(ntohs(a.sin_port));
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(TcpConnect, ReachesAListeningSocket) {
    Listener l;
    ASSERT_FALSE(l.port.empty());
    auto fd = connect("127.0.0.1", l.port, {Clock::now() + 5s, std::nullopt});
    ASSERT_TRUE(fd) << static_cast<int>(fd.error().kind) << " " << fd.error().code;
    EXPECT_GE(*fd, 0);
    ::close(*fd);
    // Passing a per_address limit covers the other branch of the time-point choice inside connect.
    auto again = connect("127.0.0.1", l.port, {Clock::now() + 5s, 5s});
    ASSERT_TRUE(again);
    ::close(*again);
}

TEST(TcpConnect, RefusedPortGivesTheOsError) {
    std::string port;
    {
        Listener l;  // a port that was free a moment ago and has nobody listening now
        port = l.port;
    }
    ASSERT_FALSE(port.empty());
    auto fd = connect("127.0.0.1", port, {Clock::now() + 5s, std::nullopt});
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().kind, ConnectFailure::Kind::Os);
    EXPECT_EQ(fd.error().code, ECONNREFUSED);
    EXPECT_EQ(os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
}

TEST(TcpConnect, NameThatDoesNotResolve) {
    auto fd = connect("no-such-host.invalid", "80", {Clock::now() + 5s, std::nullopt});
    ASSERT_FALSE(fd);
    // The .invalid name never resolves, but a slow resolver may hit the 5 s deadline first; that
    // outcome is skipped rather than failed.
    if (fd.error().kind == ConnectFailure::Kind::ResolveTimedOut) GTEST_SKIP() << "the resolver did not answer in time";
    EXPECT_EQ(fd.error().kind, ConnectFailure::Kind::ResolveFailed);
    EXPECT_NE(fd.error().code, 0);
}

}  // namespace
}  // namespace kelvix::net::tcp
