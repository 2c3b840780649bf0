/*
 * Checks the store error texts, the load hints, the UTF-8 check on entry names, and how loading
 * and saving fail when no session bus can be reached. The bus tests point DBUS_SESSION_BUS_ADDRESS
 * either at a socket path with nothing behind it or at a socket that accepts and then stays
 * silent. They also check that the password shows up neither in the errors nor on stderr.
 */
#include "core/secrets/credentials.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace kelvix {
namespace {

// Each kind's prefix comes from StoreError::text. NoEntry and BadEncoding drop the detail, and
// Ambiguous puts match_count in front of it.
TEST(StoreErrorText, EveryKindHasItsText) {
    using secrets::ErrorKind;
    struct Case {
        secrets::StoreError error;
        const char* text;
    } cases[] = {
        {{ErrorKind::NoEntry, "ignored"}, "No matching entry found in secure storage"},
        {{ErrorKind::Locked, "the unlock prompt was dismissed"}, "Keyring locked: the unlock prompt was dismissed"},
        {{ErrorKind::Refused, "the create item prompt was dismissed"},
         "Keyring refused: the create item prompt was dismissed"},
        {{ErrorKind::NoStorageAccess, "CreateCollection returned no collection"},
         "Couldn't access platform secure storage: CreateCollection returned no collection"},
        {{ErrorKind::PlatformFailure, "OpenSession: gone (x.y)"},
         "Platform secure storage failure: OpenSession: gone (x.y)"},
        {{ErrorKind::Ambiguous, "[/a/1, /a/2]", 2}, "Entry is matched by 2 credentials: [/a/1, /a/2]"},
        {{ErrorKind::BadEncoding, ""}, "Data is not UTF-8 encoded"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// A locked keyring asks to be unlocked; the other kinds keep the hints they had.
TEST(LoadHint, ChosenByTheKind) {
    using secrets::ErrorKind;
    EXPECT_EQ(config::load_hint(ErrorKind::NoEntry),
              "No credentials saved. Open Settings and enter your broker username/password.");
    EXPECT_EQ(config::load_hint(ErrorKind::Locked), "Unlock the keyring with its password, then try again.");
    EXPECT_EQ(config::load_hint(ErrorKind::NoStorageAccess),
              "No keyring backend available. Ensure gnome-keyring-daemon is running and the secret-service feature "
              "is enabled.");
    // Every kind without a case of its own falls to the default hint.
    for (ErrorKind k : {ErrorKind::Refused, ErrorKind::PlatformFailure, ErrorKind::Ambiguous, ErrorKind::BadEncoding})
        EXPECT_EQ(config::load_hint(k), "Check that your OS keyring service is running.");
}

// libdbus aborts the process on a non-UTF-8 string argument; such an entry must fail instead.
TEST(SecretService, EntryNamesThatAreNotUtf8AreRefused) {
    // The trailing 0xFF byte can never occur in UTF-8, so find rejects the entry before any
    // connection is tried. This test needs no running bus.
    secrets::Entry bad{"kelvix", "user\xff", "default"};
    auto read = secrets::read_secret(bad);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, secrets::ErrorKind::PlatformFailure);
    auto stored = secrets::store_secret(bad, "x");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, secrets::ErrorKind::PlatformFailure);
}

// A listening socket that accepts connections and never says a word, like a hung bus daemon.
class SilentSocket {
public:
    SilentSocket() {
        // A folder of its own: runs side by side (or a recycled pid) never share the socket.
        char dir[] = "/tmp/kelvix-silent-bus.XXXXXX";
        // If no folder can be made, fd_ stays -1 and ok() reports the failure.
        if (!::mkdtemp(dir)) return;
        dir_ = dir;
        path_ = dir_ + "/bus";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // snprintf cuts off a path longer than sun_path instead of writing past it.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        // The backlog of 4 lets the kernel queue the client's connect, so the connect succeeds.
        // Nothing ever reads from the socket, so the client's authentication waits out its
        // 2-second limit.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SilentSocket() {
        if (fd_ >= 0) ::close(fd_);
        // The socket file has to be unlinked first, or rmdir cannot remove the folder.
        if (!dir_.empty()) {
            ::unlink(path_.c_str());
            ::rmdir(dir_.c_str());
        }
    }
    bool ok() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string dir_;
    std::string path_;
};

// Sets DBUS_SESSION_BUS_ADDRESS for one scope. On exit it restores the previous value, or unsets
// the variable if there was none. The change applies to the whole process.
class ScopedBusAddress {
public:
    explicit ScopedBusAddress(const std::string& address) {
        if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = a;
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~ScopedBusAddress() {
        if (saved_) setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
        else unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

private:
    std::optional<std::string> saved_;
};

// Runs a load and a save against the given bus address and expects both to stop at the connect
// step. `underlying` is a piece of the connection error that must appear in the load text.
void expect_platform_failure(const std::string& address, std::string_view underlying) {
    ScopedBusAddress bus(address);
    ::testing::internal::CaptureStderr();
    // Stderr is captured around both calls so that any output they produce can be searched for the
    // password.
    auto loaded = config::load_credentials();
    auto stored = config::save_credentials("trader", "hunter2-secret");
    std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), Error::Kind::ConfigError);
    const std::string& text = loaded.error().text();
    EXPECT_TRUE(
        text.starts_with("Failed to load credentials: Platform secure storage failure: cannot connect to the "
                         "session bus: "))
        << text;
    EXPECT_NE(text.find(underlying), std::string::npos) << text;
    // A PlatformFailure takes the default hint, which is appended after the em dash.
    EXPECT_TRUE(text.ends_with(" \u2014 Check that your OS keyring service is running.")) << text;

    ASSERT_FALSE(stored);
    // The save fails on the user-name entry, so the password entry is never attempted.
    EXPECT_TRUE(stored.error().text().starts_with(
        "Failed to save username to keyring: Platform secure storage failure: cannot connect to the session bus: "))
        << stored.error().text();
    // The password must appear neither in the error text nor in captured stderr.
    EXPECT_EQ(stored.error().text().find("hunter2"), std::string::npos);
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
}

TEST(CredentialsWithoutBus, MissingBusSocket) {
    // Opening a missing socket fails at once. describe puts the D-Bus error name in parentheses,
    // and that is the part matched here.
    expect_platform_failure("unix:path=/nonexistent/kelvix-test-bus", "(org.freedesktop.DBus.Error.FileNotFound)");
}

TEST(CredentialsWithoutBus, BusThatNeverAnswersTimesOut) {
    SilentSocket silent;
    ASSERT_TRUE(silent.ok());
    // The connect succeeds but authentication never completes, so Client::authenticate gives up
    // after its 2-second limit.
    expect_platform_failure("unix:path=" + silent.path(), "authentication timed out");
}

}  // namespace
}  // namespace kelvix
