// The connect sequence with the login read from a real Secret Service (gnome-keyring on a private
// session bus, started by tests/keyring/run-with-keyring.sh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/secrets/credentials.h"
#include "core/dxtrade/connect.h"
#include "tests/fake_dxtrade/fake_dxtrade.h"

namespace kelvix::dxtrade {
namespace {

using nlohmann::json;

TEST(ConnectKeyring, LogsInWithTheStoredLoginAndNeverWritesThePassword) {
    const char* session = std::getenv("KELVIX_KEYRING_SESSION");
    // Skips unless KELVIX_KEYRING_SESSION is exactly "gnome", so on an ordinary run the test
    // reports a skip instead of failing.
    if (!session || std::string(session) != "gnome") GTEST_SKIP() << "needs run-with-keyring.sh gnome";
    const std::string password = "k3yring-Pa55";
    // The login goes into the keyring first; the config below carries only the base URL, so
    // connect has to read the credentials back from the keyring.
    ASSERT_TRUE(config::save_credentials("keyring-trader", password));

    // The behaviour document gives the fake the same username and password, a CSRF token and a
    // single paper account P1 marked as current.
    testing::FakeDxtrade server(json{{"username", "keyring-trader"},
                                     {"password", password},
                                     {"csrf", "tok-k1"},
                                     {"accounts", json::array({{{"id", "P1"}, {"paperMoney", true}}})},
                                     {"current", "P1"}});
    ASSERT_TRUE(server.ready()) << server.error();
    Config config;
    config.broker.base_url = server.base_url();
    // Short tunings keep each of the connect sequence's waits to a few hundred milliseconds.
    ConnectTuning t;
    t.handshake.timings.second_phase = std::chrono::milliseconds(300);
    t.switch_pause = std::chrono::milliseconds(100);
    t.drain = std::chrono::milliseconds(300);
    t.drain_read = std::chrono::milliseconds(100);
    // Capture starts before connect, so everything connect writes to standard error is in err.
    testing::StderrCapture cap;
    auto s = connect(config, t);
    std::string err = cap.text();
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->snapshot.current_account_id(), "P1");
    // The exact login body shows that the password stored in the keyring reached the server.
    EXPECT_EQ(server.requests_to("/api/auth/login").at(0).body,
              R"({"password":"k3yring-Pa55","username":"keyring-trader"})");
    // Neither the password nor the CSRF token may appear anywhere in standard error.
    EXPECT_EQ(err.find(password), std::string::npos);
    EXPECT_EQ(err.find("tok-k1"), std::string::npos);
}

}  // namespace
}  // namespace kelvix::dxtrade
