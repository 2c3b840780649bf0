/*
 * Drives connect against a local fake DXtrade server described by JSON: credentials, cookies,
 * accounts, a push script and per-route overrides. The fake writes each push-channel event as a
 * line of JSON to a log file. Each test makes a Fixture for a temporary directory, starts the
 * server, connects with the short waits of quick(), and captures stderr. It then checks the
 * "[connect]" lines, that secrets are absent from the log, the requests the server saw, and the
 * push log. The last test starts the streamer and follows an order and a short locate from the
 * handle's request back to the pushed event.
 */
#include "core/dxtrade/connect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/dxtrade/handle.h"
#include "tests/fake_dxtrade/fake_dxtrade.h"

namespace kelvix::dxtrade {
namespace {

using nlohmann::json;
using testing::FakeDxtrade;
using testing::StderrCapture;

// GTEST_FAIL ends the test at once when the fake server failed to start, reporting the server's
// own error.
#define REQUIRE_SERVER(s) \
    if (!(s).ready()) GTEST_FAIL() << "fake DXtrade server: " << (s).error()

// Both values are searched for in the captured stderr to show that they never appear in the log.
constexpr const char* kPassword = "Secr3t-pass";
constexpr const char* kToken = "csrf-b81f00d2";

// Waits shortened to fractions of a second so each connect stays quick. The credentials lambda
// supplies the login without a secret store.
ConnectTuning quick() {
    ConnectTuning t;
    t.handshake.timings.read_timeout = std::chrono::milliseconds(500);
    t.handshake.timings.first_phase = std::chrono::milliseconds(3000);
    t.handshake.timings.second_phase = std::chrono::milliseconds(300);
    t.switch_pause = std::chrono::milliseconds(100);
    t.drain = std::chrono::milliseconds(400);
    t.drain_read = std::chrono::milliseconds(100);
    t.settings_pause = std::chrono::milliseconds(50);
    t.http_timeout = std::chrono::milliseconds(5000);
    t.credentials = [] { return Result<std::pair<std::string, std::string>>(std::pair{"trader", kPassword}); };
    return t;
}

// The fake platform with two paper accounts, PAPER1 current, and the push log in `log`.
json platform(const std::string& log) {
    json b = {
        {"username", "trader"},
        {"password", kPassword},
        {"csrf", kToken},
        {"cookies", {{"JSESSIONID", "jsess-77aa"}}},
        {"login_cookies", {{"DXSESSION", "dxs-3141"}}},
        {"accounts", json::array({{{"id", "PAPER1"}, {"paperMoney", true}}, {{"id", "PAPER2"}, {"paperMoney", true}}})},
        {"current", "PAPER1"}};
    b["push"] = {{"log", log}};
    return b;
}

// The appended "///" exercises the trailing-slash stripping; the first test expects the handle's
// base URL without it.
Config config_for(const FakeDxtrade& server, std::optional<std::string> account, bool allow_live = false) {
    Config c;
    c.broker.base_url = server.base_url() + "///";
    c.account.id = std::move(account);
    c.account.allow_live = allow_live;
    return c;
}

// Only lines that begin with "[connect]" are kept. The log_always lines carry a prefix ending in
// "]" and are searched for separately.
std::vector<std::string> connect_lines(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("[connect]")) out.push_back(line);
    return out;
}

// Lines that are not valid JSON are skipped, because the non-throwing parse marks them as
// discarded.
std::vector<json> push_log(const std::string& path, const std::string& event) {
    std::vector<json> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        auto j = json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.value("event", "") == event) out.push_back(j);
    }
    return out;
}

struct Fixture {
    std::string dir = testing::make_temp_dir("connect");
    std::string log = dir + "/push.jsonl";
    // Removes the temporary directory; a failed removal is ignored so it cannot fail the test.
    ~Fixture() {
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) {}
    }
};

TEST(Connect, SwitchesToTheConfiguredAccountOverTlsAndKeepsSecretsOutOfTheLog) {
    Fixture fx;
    FakeDxtrade server(platform(fx.log), {.tls = true});
    REQUIRE_SERVER(server);
    // The fake's CA file must be trusted by the HTTP and WebSocket clients for the TLS connect; it
    // is unset again right after.
    setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
    StderrCapture cap;
    auto session = connect(config_for(server, "PAPER2"), quick());
    std::string err = cap.text();
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(session) << session.error().to_string() << "\n" << err;

    // The full sequence for a switch to another account: switch, both drain reports, save,
    // reopened handshake, final count, each zero because the fake pushes no locate data.
    EXPECT_EQ(connect_lines(err),
              (std::vector<std::string>{
                  "[connect] Account switch: target=PAPER2, current=Some(\"PAPER1\"), needs_new_ws=true",
                  "[connect] Pre-drain short locate: 0 destinations, 0 requests",
                  "[connect] Post-drain short locate: 0 destinations, 0 requests",
                  "[connect] Saved 0 destinations and 0 locates before new WS",
                  "[connect] New WS handshake: 0 destinations, 0 requests",
                  "[connect] Final short locate: 0 destinations, 0 requests",
              }));
    EXPECT_NE(err.find("] [wire/ws-tx] opcode=Close len=0 local_initiated reason=account_switch\n"), std::string::npos);
    EXPECT_NE(err.find("] [connect] Final cookie keys: [\"DXSESSION\", \"JSESSIONID\"]\n"), std::string::npos) << err;
    EXPECT_NE(err.find("] [ws/diag] persisted session saved\n"), std::string::npos);
    // None of the password, token or cookie values may appear anywhere in stderr.
    for (std::string secret : {kPassword, kToken, "jsess-77aa", "dxs-3141"})
        EXPECT_EQ(err.find(secret), std::string::npos) << secret;

    EXPECT_EQ(session->snapshot.current_account_id(), "PAPER2");
    auto* h = dynamic_cast<DxTradeHandle*>(session->handle.get());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->base_url(), server.base_url());
    EXPECT_EQ(h->account_id(), "PAPER2");
    // "SMART" because the fake pushes no default route, so connect writes and keeps the fallback.
    EXPECT_EQ(h->stock_route(), "SMART");
    EXPECT_EQ(h->tracking_id().size(), 36u);

    auto sw = server.requests_to("/api/accounts/switch");
    ASSERT_EQ(sw.size(), 1u);
    EXPECT_EQ(sw[0].path, "/api/accounts/switch?accountId=PAPER2");
    // Two handshakes: the original channel and the one reopened after the switch.
    EXPECT_EQ(push_log(fx.log, "handshake").size(), 2u);
    auto texts = push_log(fx.log, "text");
    ASSERT_EQ(texts.size(), 1u);
    // The settings message is the only text the client sends on the push channel.
    EXPECT_EQ(texts[0]["data"],
              R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_PAPER2 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})");

    // The handle's later requests carry the session's token, tracking id and cookies.
    ASSERT_TRUE(session->handle->close_position("P", "S"));
    auto cancel = server.requests_to("/api/positions/close");
    ASSERT_EQ(cancel.size(), 1u);
    // The position close proves the handle reuses the connect's token, tracking id and cookie
    // header, with cookies in name order.
    EXPECT_EQ(cancel[0].header_values("X-CSRF-Token"), std::vector<std::string>{kToken});
    EXPECT_EQ(cancel[0].header_values("X-Atmosphere-tracking-id"), std::vector<std::string>{h->tracking_id()});
    EXPECT_EQ(cancel[0].header_values("Cookie").back(), "DXSESSION=dxs-3141; JSESSIONID=jsess-77aa");
}

TEST(Connect, SameAccountSwitchesButKeepsTheChannel) {
    Fixture fx;
    json b = platform(fx.log);
    // The user already has a route for PAPER1, so connect must not write one.
    b["user_settings"] = {{"DEFAULT_ORDER_ROUTE_PAPER1 STOCK", "ARCA"}};
    b["push"]["script"] = json::array({{{"envelope",
                                         {{"type", "QAVN_DEFAULT_BROKERAGE_ROUTING"},
                                          {"body", {{"defaultRoutes", {{"PAPER1", {{"STOCK", "NSDQ"}}}}}}}}}}});
    FakeDxtrade server(b);
    REQUIRE_SERVER(server);
    StderrCapture cap;
    auto session = connect(config_for(server, "PAPER1"), quick());
    std::string err = cap.text();
    ASSERT_TRUE(session) << session.error().to_string();
    auto lines = connect_lines(err);
    // Four lines: the same-account path prints no save or new-handshake lines.
    ASSERT_EQ(lines.size(), 4u) << err;
    EXPECT_EQ(lines[0], "[connect] Account switch: target=PAPER1, current=Some(\"PAPER1\"), needs_new_ws=false");
    // Even for the current account the switch request is sent once, and the channel is kept: one
    // handshake.
    EXPECT_EQ(server.requests_to("/api/accounts/switch").size(), 1u);
    EXPECT_EQ(push_log(fx.log, "handshake").size(), 1u);
    // The user's own route stands: nothing is written; the route is the platform's default.
    EXPECT_TRUE(push_log(fx.log, "text").empty());
    // The platform's default pushed for PAPER1 wins over the "SMART" fallback.
    EXPECT_EQ(dynamic_cast<DxTradeHandle*>(session->handle.get())->stock_route(), "NSDQ");
}

// The platform echoes its session cookies inside push frames: while the session lives their values
// are masked in every logged line, and disconnect lets them go again.
TEST(Connect, CookieValuesEchoedInPushFramesAreMaskedUntilDisconnect) {
    Fixture fx;
    json b = platform(fx.log);
    // The fake adds a third login cookie with a short value.
    b["login_cookies"]["TINY"] = "ab1";  // too short to carry a session: left as it is
    std::string echo = R"({"type":"ECHO","body":{"s":"dxs-3141","j":"jsess-77aa","t":"ab1"}})";
    // The scripted push text is prefixed with its own length and '|', as the frame format carries
    // it.
    b["push"]["script"] = json::array({{{"text", fmt::format("{}|{}", echo.size(), echo)}}});
    FakeDxtrade server(b);
    REQUIRE_SERVER(server);
    StderrCapture cap;
    auto session = connect(config_for(server, "PAPER1"), quick());
    std::string err = cap.text();
    ASSERT_TRUE(session) << session.error().to_string();

    std::string frame_line;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.find("[wire/ws-rx]") != std::string::npos && line.find("ECHO") != std::string::npos) frame_line = line;
    ASSERT_FALSE(frame_line.empty()) << err;
    // The two session cookie values show as <masked> inside the logged frame, while the short
    // value is left untouched.
    EXPECT_NE(frame_line.find(R"(\"s\":\"<masked>\",\"j\":\"<masked>\",\"t\":\"ab1\")"), std::string::npos)
        << frame_line;
    for (std::string secret : {"dxs-3141", "jsess-77aa"}) EXPECT_EQ(err.find(secret), std::string::npos) << secret;

    // Masking is global: while the session lives, any logged string loses these values.
    EXPECT_EQ(net::wire::mask_secrets("dxs-3141 jsess-77aa"), "<masked> <masked>");
    session->handle->disconnect();
    // After disconnect the same string passes through unchanged.
    EXPECT_EQ(net::wire::mask_secrets("dxs-3141 jsess-77aa"), "dxs-3141 jsess-77aa");
}

// A platform that refuses every account switch, as one does that checks a CSRF token its start
// page never handed out.
TEST(Connect, RefusedSwitchStopsTheConnectOnlyWhenTheAccountMustChange) {
    constexpr const char* kRefusal = R"({"message": "Invalid CSRF token"})";
    struct Case {
        const char* name;
        std::optional<std::string> account;
        const char* current;
        std::string error;  // empty: connected
    } cases[] = {
        {"configured account is current", "PAPER1", "PAPER1", ""},
        {"no account configured", std::nullopt, "PAPER1", ""},
        {"another account", "PAPER2", "PAPER1", fmt::format("HTTP error: Switch rejected: HTTP 403 {}", kRefusal)},
        {"no current account", "PAPER1", "", fmt::format("HTTP error: Switch rejected: HTTP 403 {}", kRefusal)},
    };
    for (const auto& c : cases) {
        Fixture fx;
        json b = platform(fx.log);
        // An empty CSRF token from the start page, so the switch carries an empty X-CSRF-Token
        // header.
        b["csrf"] = "";
        b["current"] = c.current;
        // Every switch request gets a 403 with this body.
        b["routes"]["POST /api/accounts/switch"] = {{"status", 403}, {"body", kRefusal}};
        FakeDxtrade server(b);
        REQUIRE_SERVER(server);
        StderrCapture cap;
        auto session = connect(config_for(server, c.account), quick());
        std::string err = cap.text();
        // Without a configured account the target is the current one, which is what the auth log
        // names.
        std::string target = c.account.value_or(c.current);
        EXPECT_NE(err.find(fmt::format("[auth] switch_account got 403 for account {}: {}\n", target, kRefusal)),
                  std::string::npos)
            << c.name << "\n"
            << err;
        auto sw = server.requests_to("/api/accounts/switch");
        ASSERT_EQ(sw.size(), 1u) << c.name;
        EXPECT_EQ(sw[0].header_values("X-CSRF-Token"), std::vector<std::string>{""}) << c.name;
        // One handshake in every case: a refusal stops the connect before any reopen, and the
        // same-account cases never reopen.
        EXPECT_EQ(push_log(fx.log, "handshake").size(), 1u) << c.name;
        if (!c.error.empty()) {
            ASSERT_FALSE(session) << c.name;
            EXPECT_EQ(session.error().to_string(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(session) << c.name << ": " << session.error().to_string();
        // Both passing cases end up with PAPER1 as target and current, so they print the same four
        // lines.
        EXPECT_EQ(connect_lines(err),
                  (std::vector<std::string>{
                      "[connect] Account switch: target=PAPER1, current=Some(\"PAPER1\"), needs_new_ws=false",
                      "[connect] Pre-drain short locate: 0 destinations, 0 requests",
                      "[connect] Post-drain short locate: 0 destinations, 0 requests",
                      "[connect] Final short locate: 0 destinations, 0 requests",
                  }))
            << c.name;
        EXPECT_EQ(session->snapshot.current_account_id(), "PAPER1") << c.name;
        auto* h = dynamic_cast<DxTradeHandle*>(session->handle.get());
        EXPECT_EQ(h->stock_route(), "SMART") << c.name;
        // A switch the trader asks for later still fails on the same refusal and keeps the account.
        StderrCapture later;
        // The handle's own switch meets the same refusal and leaves its account unchanged.
        auto moved = h->switch_account("PAPER2");
        later.text();
        ASSERT_FALSE(moved) << c.name;
        EXPECT_EQ(moved.error().to_string(), fmt::format("HTTP error: Switch rejected: HTTP 403 {}", kRefusal))
            << c.name;
        EXPECT_EQ(h->account_id(), "PAPER1") << c.name;
    }
}

TEST(Connect, RouteWrittenOnlyWhenTheSettingsAreKnownToLackIt) {
    struct Case {
        const char* name;
        json settings_step;  // extra push after the snapshot; null: none
        bool written;
        const char* route;
    } cases[] = {
        {"no settings at all", nullptr, true, "SMART"},
        {"settings without the key",
         {{"envelope", {{"type", "USER_SETTINGS"}, {"body", {{"settings", {{"X", "1"}}}}}}}},
         true,
         "SMART"},
        {"undecodable settings",
         {{"envelope", {{"type", "USER_SETTINGS"}, {"body", {{"settings", "garbled"}}}}}},
         false,
         nullptr},
        {"default route for the target",
         {{"envelope",
           {{"type", "QAVN_DEFAULT_BROKERAGE_ROUTING"},
            {"body", {{"defaultRoutes", {{"PAPER1", {{"STOCK", "EDGX"}}}}}}}}}},
         true,
         "EDGX"},
    };
    for (const auto& c : cases) {
        Fixture fx;
        json b = platform(fx.log);
        if (!c.settings_step.is_null()) b["push"]["script"] = json::array({c.settings_step});
        FakeDxtrade server(b);
        REQUIRE_SERVER(server);
        StderrCapture cap;
        // No configured account, so the target is the current PAPER1.
        auto session = connect(config_for(server, std::nullopt), quick());
        cap.text();
        ASSERT_TRUE(session) << c.name << ": " << session.error().to_string();
        auto texts = push_log(fx.log, "text");
        // An unreadable settings push suppresses the write entirely, and the handle then has no
        // stock route.
        ASSERT_EQ(texts.size(), c.written ? 1u : 0u) << c.name;
        if (c.written) {
            EXPECT_EQ(
                texts[0]["data"],
                fmt::format(
                    R"({{"body":{{"settings":{{"DEFAULT_ORDER_ROUTE_PAPER1 STOCK":"{}"}}}},"type":"SAVE_USER_SETTINGS"}})",
                    c.route))
                << c.name;
        }
        auto* h = dynamic_cast<DxTradeHandle*>(session->handle.get());
        EXPECT_EQ(h->stock_route(), c.route ? std::optional<std::string>(c.route) : std::nullopt) << c.name;
    }
}

TEST(Connect, SettingsFallBackToRestWhenThePushChannelIsGone) {
    Fixture fx;
    json b = platform(fx.log);
    // The fake closes the push channel, so sending the settings over it fails and connect falls
    // back to REST.
    b["push"]["script"] = json::array({{{"close", 1000}, {"reason", "bye"}}});
    // The 500 body ends in an escape character, which must reach the log escaped.
    b["routes"]["PUT /api/users/settings"] = {{"status", 500}, {"body", "no\x1b"}};
    FakeDxtrade server(b);
    REQUIRE_SERVER(server);
    StderrCapture cap;
    auto session = connect(config_for(server, "PAPER1"), quick());
    std::string err = cap.text();
    ASSERT_TRUE(session) << session.error().to_string();
    auto put = server.requests_to("/api/users/settings");
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0].method, "PUT");
    EXPECT_EQ(put[0].body, R"({"settings":{"DEFAULT_ORDER_ROUTE_PAPER1 STOCK":"SMART"}})");
    std::vector<std::string> names;
    for (auto& n : put[0].header_names())
        if (n != "Host" && n != "User-Agent" && n != "Content-Length" && n != "Accept" && n != "Accept-Encoding")
            names.push_back(n);
    // libcurl's own cookie store sends its Cookie header before ours.
    EXPECT_EQ(names, (std::vector<std::string>{"Cookie", "Content-Type", "X-CSRF-Token", "Cookie"}));
    // The warning shows the status and the escaped body, and the connect still succeeds.
    EXPECT_NE(err.find("[connect] WARNING: userSettings REST 500 no\\x1b\n"), std::string::npos) << err;
}

TEST(Connect, GuardAndFailures) {
    struct Case {
        const char* name;
        json patch;  // merged into the platform
        std::optional<std::string> account;
        bool allow_live;
        std::string error;  // empty: success
    } cases[] = {
        {"no account at all",
         {{"current", ""}},
         std::nullopt,
         false,
         "live account guard: account unknown is not a paper account (paperMoney=None). Set allow_live = true to trade on live accounts."},
        {"no account, live allowed", {{"current", ""}}, std::nullopt, true, ""},
        {"paper flag absent",
         {{"accounts", json::array({{{"id", "LIVE9"}}})}, {"current", "LIVE9"}},
         std::nullopt,
         false,
         "live account guard: account LIVE9 is not a paper account (paperMoney=None). Set allow_live = true to trade on live accounts."},
        {"paper flag false",
         {{"accounts", json::array({{{"id", "LIVE9"}, {"paperMoney", false}}})}, {"current", "LIVE9"}},
         "LIVE9",
         false,
         "live account guard: account LIVE9 is not a paper account (paperMoney=Some(false)). Set allow_live = true to trade on live accounts."},
        {"switch ignored",
         {{"switch_ignored", true}},
         "PAPER2",
         false,
         "config error: Account switch to PAPER2 did not take effect (current account PAPER1)"},
        {"switch refused", json::object(), "NOPE", false, "HTTP error: Switch rejected: HTTP 403 "},
        {"wrong password", {{"password", "other"}}, std::nullopt, false, "login failed: Login failed: {"},
        {"push refused", {{"push", {{"refuse", 403}}}}, std::nullopt, false, "WebSocket error: "},
        {"push closes before accounts",
         {{"push", {{"snapshot", json::array({{{"close", 1000}}})}}}},
         std::nullopt,
         false,
         "WebSocket error: push channel closed during the connect snapshot"},
    };
    for (const auto& c : cases) {
        Fixture fx;
        json b = platform(fx.log);
        // merge_patch replaces the listed keys and merges nested objects; an array such as
        // accounts is replaced whole.
        b.merge_patch(c.patch);
        FakeDxtrade server(b);
        REQUIRE_SERVER(server);
        StderrCapture cap;
        auto session = connect(config_for(server, c.account, c.allow_live), quick());
        std::string err = cap.text();
        if (c.error.empty()) {
            ASSERT_TRUE(session) << c.name << ": " << session.error().to_string();
            EXPECT_TRUE(connect_lines(err).empty()) << c.name;
            // Passing cases here configure no account and have no current one, so no switch, no
            // route write and no stock route.
            EXPECT_EQ(dynamic_cast<DxTradeHandle*>(session->handle.get())->stock_route(), std::nullopt);
        } else {
            ASSERT_FALSE(session) << c.name;
            EXPECT_TRUE(session.error().to_string().starts_with(c.error))
                << c.name << ": " << session.error().to_string();
        }
    }

    Config bad;
    // Port 1 refuses the connection, so preflight fails with an HTTP error.
    bad.broker.base_url = "http://127.0.0.1:1";
    ConnectTuning t = quick();
    auto refused = connect(bad, t);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::HttpError);
    // Credentials are loaded before any request, so their error comes back unchanged.
    t.credentials = [] { return Result<std::pair<std::string, std::string>>(fail(Error::config("no keyring"))); };
    EXPECT_EQ(connect(bad, t).error().to_string(), "config error: no keyring");
}

}  // namespace
}  // namespace kelvix::dxtrade

namespace kelvix::dxtrade {
namespace {

// Waits for the first event of type E that `pred` accepts, for at most `timeout`.
template <class E, class P>
std::optional<E> wait_for(Receiver<BrokerEvent>& rx, P pred,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // Polls in 200 ms steps until the deadline, skipping events of other types and those pred
    // rejects.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto ev = rx.recv_for(std::chrono::milliseconds(200));
        if (!ev) continue;
        // Moves the matching event out of the received variant.
        if (auto* e = std::get_if<E>(&*ev); e && pred(*e)) return std::move(*e);
    }
    return std::nullopt;
}

// The whole road of an order: the request goes out through the handle, the platform's update comes
// back as an event through the stream thread.
TEST(Session, OrderAndLocateUpdatesComeBackOnThePushChannel) {
    Fixture fx;
    FakeDxtrade server(platform(fx.log));
    REQUIRE_SERVER(server);
    StderrCapture cap;
    auto session = connect(config_for(server, "PAPER1"), quick());
    ASSERT_TRUE(session) << session.error().to_string();
    // Starting the streamer yields its thread and the receiver of the events it reads from the
    // push channel.
    auto started = session->streamer->start();
    ASSERT_TRUE(started);
    // Detached so the test need not stop and join the thread before returning.
    started->thread.detach();
    auto& rx = started->events;

    // A DAY limit buy of 10 AAPL at 187.25; the braced arguments are left empty.
    auto placed = session->handle->place_order("AAPL", "BUY", "LIMIT", 10, 187.25, {}, "DAY", {}, {});
    ASSERT_TRUE(placed) << placed.error().to_string();
    auto working = wait_for<ev::Orders>(
        rx, [](const ev::Orders& o) { return !o.orders.empty() && o.orders.back().status == "WORKING"; });
    ASSERT_TRUE(working);
    EXPECT_EQ(working->account_id, "PAPER1");
    const Order& o = working->orders.back();
    EXPECT_EQ(o.instrument, "AAPL");
    EXPECT_EQ(o.limit_price, 187.25);
    // The cancel below needs the order chain id that the WORKING update carries.
    ASSERT_TRUE(o.order_chain_id);

    ASSERT_TRUE(session->handle->cancel_order("PAPER1", *o.order_chain_id));
    auto canceled = wait_for<ev::Orders>(
        rx, [](const ev::Orders& e) { return !e.orders.empty() && e.orders.back().status == "CANCELED"; });
    ASSERT_TRUE(canceled);

    ASSERT_TRUE(session->handle->request_short_locate("GME", 200));
    auto quoted = wait_for<ev::ShortLocateUpdate>(rx, [](const ev::ShortLocateUpdate&) { return true; });
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->request.symbol, "GME");
    EXPECT_EQ(quoted->request.status, ShortLocateStatus::Quoted);
    ASSERT_TRUE(quoted->request.quote);
    // The fake quotes the full requested quantity of 200.
    EXPECT_EQ(quoted->request.quote->available_quantity, 200);
    // Drains the captured stderr before the capture goes out of scope.
    cap.text();
}

}  // namespace
}  // namespace kelvix::dxtrade
