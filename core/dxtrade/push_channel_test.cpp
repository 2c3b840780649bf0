/*
 * Tests the connect side of the push channel at three levels: the request builder and its masked
 * log lines, read_snapshot against a raw WebSocket server that scripts each frame, and the whole
 * handshake against the fake platform over TLS. The snapshot tests time each read_snapshot call
 * and use the elapsed time to tell which limit ended it. Their bounds pair a floor just under the
 * intended limit with a ceiling far below the other limits.
 */
#include "core/dxtrade/push_channel.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/fake_dxtrade/fake_dxtrade.h"
#include "tests/fake_ws/raw_ws_server.h"
#include "tests/scratch_dir.h"

namespace kelvix::dxtrade {
namespace {

using namespace std::chrono_literals;
using testing::RawWsServer;
using testing::WsPeer;

// The exact path and query that every handshake URL ends with. The fake-platform test checks that
// the server receives it unchanged.
const std::string kFixedQuery =
    "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false";

TEST(PushHandshake, RequestFromBaseUrl) {
    struct Case {
        std::string base, url, host;
    };
    // Each case pins one rule: the port stays in Host, https becomes wss and http becomes ws, a
    // path on the base URL is kept before the query, and Origin is the base URL exactly as given.
    const Case cases[] = {
        {"https://trade.example:8443", "wss://trade.example:8443" + kFixedQuery, "trade.example:8443"},
        {"http://10.0.0.5", "ws://10.0.0.5" + kFixedQuery, "10.0.0.5"},
        {"https://trade.example/dx/web", "wss://trade.example/dx/web" + kFixedQuery, "trade.example"},
        {"HTTPS://trade.example", "HTTPS://trade.example" + kFixedQuery, "trade.example"},
    };
    for (const auto& c : cases) {
        auto r = build_handshake_request(c.base, "JSESSIONID=abc", "a2V5a2V5a2V5a2V5a2V5MQ==");
        ASSERT_TRUE(r) << c.base;
        EXPECT_EQ(r->url, c.url);
        EXPECT_EQ(r->headers, (net::wire::HeaderList{{"Host", c.host},
                                                     {"Cookie", "JSESSIONID=abc"},
                                                     {"Origin", c.base},
                                                     {"Connection", "Upgrade"},
                                                     {"Upgrade", "websocket"},
                                                     {"Sec-WebSocket-Version", "13"},
                                                     {"Sec-WebSocket-Key", "a2V5a2V5a2V5a2V5a2V5MQ=="}}));
    }
    // A CR LF in the cookie would inject a header, so building fails with the text checked below;
    // a space in the host also fails.
    auto bad = build_handshake_request("https://h", "a=1\r\nX: y", "k");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "WebSocket error: Failed to build WS request: invalid header value for Cookie");
    EXPECT_FALSE(build_handshake_request("https://h h", "", "k"));

    auto r = build_handshake_request("https://h:1", "s=secret", "a2V5a2V5a2V5a2V5a2V5MQ==");
    // The send line lower-cases header names and shows the cookie as <masked>, never its value.
    EXPECT_EQ(handshake_tx_line(*r), "[wire/ws-handshake-tx] url=wss://h:1" + kFixedQuery +
                                         " headers=[host=\"h:1\", cookie=\"<masked>\", origin=\"https://h:1\", "
                                         "connection=\"Upgrade\", upgrade=\"websocket\", sec-websocket-version=\"13\", "
                                         "sec-websocket-key=\"a2V5a2V5a2V5a2V5a2V5MQ==\"]");
    // On receipt Set-Cookie is masked too, and a value with non-ASCII bytes is logged as <binary>.
    EXPECT_EQ(
        handshake_rx_line(101, {{"Upgrade", "websocket"}, {"Set-Cookie", "x=1"}, {"X-Bin", "caf\xc3\xa9"}}),
        "[wire/ws-handshake] status=101 headers=[upgrade=\"websocket\", set-cookie=\"<masked>\", x-bin=\"<binary>\"]");
    // The upper-case scheme is left alone and the client refuses it.
    auto up = handshake("HTTPS://127.0.0.1:1", "");
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().kind(), Error::Kind::WebSocketError);
}

// Wraps a body in an envelope for account A1 and prefixes the envelope's byte length and a bar, so
// several envelopes can be joined in one text frame.
std::string env(const std::string& type, const std::string& body) {
    std::string e = R"({"type":")" + type + R"(","accountId":"A1","body":)" + body + "}";
    return std::to_string(e.size()) + "|" + e;
}
const std::string kAccounts =
    env("ACCOUNTS", R"({"currentAccount":{"id":"A1","paperMoney":true},"availableAccounts":[{"id":"A1"}]})");
const std::string kOrders = env("ORDERS", R"([{"orderId":7,"instrument":"AAPL"}])");
// The 36 is the byte length of the id: eight copies of c and the zero groups, 8+1+4+1+4+1+4+1+12.
// tid_text is the same id without the framing, as the result holds it.
std::string tid(char c) { return "36|" + std::string(8, c) + "-0000-0000-0000-000000000000|"; }
std::string tid_text(char c) { return std::string(8, c) + "-0000-0000-0000-000000000000"; }

// A short second phase; the first phase and the read time-out stay long, so that a loaded machine
// cannot blur which limit ended the snapshot.
const SnapshotTimings kFast{30000ms, 8000ms, 300ms};

struct Snap {
    Result<PushChannel> result;
    std::chrono::milliseconds took;
};

// The clock starts only after connect, so the measured time covers the snapshot phases alone.
Snap snapshot_from(RawWsServer& srv, SnapshotTimings t = kFast) {
    auto c = net::ws::WebSocket::connect(
        net::ws::UpgradeRequest{srv.url(), {{"Host", "h"}, {"Sec-WebSocket-Key", net::ws::generate_key()}}});
    EXPECT_TRUE(c);
    auto t0 = std::chrono::steady_clock::now();
    auto r = read_snapshot(std::move(c->first), t);
    return {std::move(r), std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)};
}

TEST(PushSnapshot, PhasesBoundEveryRead) {
    // Filled by the server thread and read only after join.
    std::vector<testing::ClientFrame> pongs;
    RawWsServer srv([&](WsPeer& p) {
        p.accept(p.read_request());
        p.send_frame(0x1, tid('1'));
        p.send_frame(0x9, "snap-ping");
        // Accounts and orders share a frame with the second tracking id, and that id is expected,
        // not the earlier '1' or the later '3'.
        p.send_frame(0x1, tid('2') + kAccounts + kOrders);
        p.send_frame(0x1, tid('3'));
        if (auto f = p.read_frame(2s)) pongs.push_back(*f);
        p.wait_eof(3s);
    });
    auto s = snapshot_from(srv);
    ASSERT_TRUE(s.result) << s.result.error().to_string();
    // Ended by the second phase, not by the first one nor by a read.
    EXPECT_GE(s.took, 250ms);
    EXPECT_LT(s.took, 5000ms);
    EXPECT_EQ(s.result->tracking_id, tid_text('2'));
    EXPECT_EQ(s.result->snapshot.status, "Connected");
    ASSERT_TRUE(s.result->snapshot.current_account);
    EXPECT_EQ(s.result->snapshot.current_account->id, "A1");
    ASSERT_EQ(s.result->snapshot.orders.size(), 1u);  // the orders of the accounts frame count too
    s.result->socket.close();
    srv.join();
    ASSERT_EQ(pongs.size(), 1u);
    // 0xA is the pong opcode, and its payload must echo the ping's.
    EXPECT_EQ(pongs[0].opcode, 0xA);
    EXPECT_EQ(pongs[0].payload, "snap-ping");
}

TEST(PushSnapshot, LateTrackingIdOnlyWhenNoneCame) {
    RawWsServer srv([&](WsPeer& p) {
        p.accept(p.read_request());
        // The accounts carry no tracking id, so the first id after them, '3', is expected, and '4'
        // is ignored even though its frame carries the orders.
        p.send_frame(0x1, kAccounts);
        p.send_frame(0x1, tid('3'));
        p.send_frame(0x1, tid('4') + kOrders);
        p.wait_eof(3s);
    });
    auto s = snapshot_from(srv);
    ASSERT_TRUE(s.result);
    EXPECT_EQ(s.result->tracking_id, tid_text('3'));
    EXPECT_EQ(s.result->snapshot.orders.size(), 1u);
}

TEST(PushSnapshot, QuietServerGivesAnEmptySnapshot) {
    RawWsServer srv([&](WsPeer& p) {
        p.accept(p.read_request());
        p.wait_eof(15s);
    });
    // Only the middle value is lowered, to 1200 ms; the 1150 ms floor leaves 50 ms of slack.
    auto s = snapshot_from(srv, SnapshotTimings{30000ms, 1200ms, 300ms});
    ASSERT_TRUE(s.result);
    // Ended by the first phase, not by a read.
    EXPECT_GE(s.took, 1150ms);
    EXPECT_LT(s.took, 10000ms);
    // With neither tracking id nor accounts, the result still succeeds, with status Connected and
    // empty fields.
    EXPECT_EQ(s.result->tracking_id, "");
    EXPECT_EQ(s.result->snapshot.status, "Connected");
    EXPECT_FALSE(s.result->snapshot.current_account);
}

TEST(PushSnapshot, ChannelGoneBeforeAccountsFails) {
    // Four ways the channel can end while only orders have arrived: a close frame, a clean
    // shutdown, a reset, and two raw bytes that are not a valid frame.
    const std::function<void(WsPeer&)> endings[] = {
        [](WsPeer& p) { p.send_frame(0x8, std::string("\x03\xe8", 2)); },
        [](WsPeer& p) { p.close_fin(); },
        [](WsPeer& p) { p.close_rst(); },
        [](WsPeer& p) { p.write("\xff\xff"); },
    };
    // Each ending gets a fresh server and must give the same error text.
    for (const auto& end : endings) {
        RawWsServer srv([&](WsPeer& p) {
            p.accept(p.read_request());
            p.send_frame(0x1, tid('1') + kOrders);
            end(p);
            p.wait_eof(2s);
        });
        auto s = snapshot_from(srv);
        ASSERT_FALSE(s.result);
        EXPECT_EQ(s.result.error().to_string(), "WebSocket error: push channel closed during the connect snapshot");
        EXPECT_LT(s.took, 5000ms);  // not waiting out the first phase
    }
    // After the accounts, a close keeps what arrived.
    RawWsServer srv([&](WsPeer& p) {
        p.accept(p.read_request());
        p.send_frame(0x1, kAccounts);
        p.send_frame(0x8, std::string("\x03\xe8", 2));
        p.wait_eof(2s);
    });
    // The second phase is 10000 ms here, so finishing under 5000 ms can only come from the close
    // frame.
    auto s = snapshot_from(srv, SnapshotTimings{30000ms, 1200ms, 10000ms});
    ASSERT_TRUE(s.result);
    EXPECT_TRUE(s.result->snapshot.current_account);
    EXPECT_LT(s.took, 5000ms);  // the close ended the second phase early
}

// Against the fake platform: the request as it arrives, and the default snapshot it pushes.
TEST(PushHandshake, AgainstTheFakePlatform) {
    testing::ScratchDir scratch{"kelvix-pushlog"};
    const std::string dir = scratch.path();
    // push_connections scripts two connections in turn. The first logs its handshake to push.jsonl
    // and stays open; the second is refused with 403, which the last handshake below meets.
    nlohmann::json b = {
        {"accounts", {{{"id", "PAPER1"}, {"paperMoney", true}}, {{"id", "LIVE1"}, {"paperMoney", false}}}},
        {"current", "PAPER1"},
        {"metrics", {{"equity", 1234.5}}},
        {"user_settings", {{"k", "v"}}},
        {"push_connections", {{{"log", dir + "/push.jsonl"}, {"hold", true}}, {{"refuse", 403}}}},
    };
    testing::FakeDxtrade srv(b, {.tls = true});
    if (!srv.ready()) GTEST_SKIP() << srv.error();
    HandshakeOptions o;
    o.timings = {15000ms, 3000ms, 300ms};
    o.connect.ca_file = srv.ca_file();
    testing::StderrCapture cap;
    // Cookie values no random handshake key or accept value (base64) could hold by chance.
    auto r = handshake(srv.base_url(), "JSESSIONID=j1-cookie; SESSION=s1-cookie", o);
    std::string err = cap.text();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->tracking_id, "6f1d2c3b-4a59-4e87-9b10-aa55cc77ee00");
    EXPECT_EQ(r->snapshot.accounts.size(), 2u);
    EXPECT_EQ(r->snapshot.current_account->id, "PAPER1");
    ASSERT_TRUE(r->snapshot.metrics);
    EXPECT_EQ(r->snapshot.metrics->equity, 1234.5);
    EXPECT_EQ(r->snapshot.user_settings.at("k"), "v");
    EXPECT_NE(err.find("[wire/ws-handshake-tx] url=wss://127.0.0.1:"), std::string::npos);
    EXPECT_NE(err.find("cookie=\"<masked>\""), std::string::npos);
    // Seeing the masked line is not enough: neither cookie value may appear anywhere in the
    // captured output.
    EXPECT_EQ(err.find("j1-cookie"), std::string::npos) << "a cookie value reached the log";
    EXPECT_EQ(err.find("s1-cookie"), std::string::npos) << "a cookie value reached the log";
    EXPECT_NE(err.find("[wire/ws-handshake] status=101 headers=["), std::string::npos);
    EXPECT_NE(err.find("[wire/ws-rx] opcode=Text len="), std::string::npos);
    r->socket.close();

    std::ifstream log(dir + "/push.jsonl");
    std::string line;
    // The first log line is the handshake as the server received it, with its headers as
    // name-value pairs in arrival order.
    ASSERT_TRUE(std::getline(log, line));
    auto hs = nlohmann::json::parse(line);
    EXPECT_EQ(hs["path_qs"], kFixedQuery);
    std::vector<std::string> names;
    for (auto& h : hs["headers"]) names.push_back(h[0]);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Cookie", "Origin", "Connection", "Upgrade",
                                               "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
    // The server sees the whole cookie header; only the log masks it.
    EXPECT_EQ(hs["headers"][1][1], "JSESSIONID=j1-cookie; SESSION=s1-cookie");
    EXPECT_EQ(hs["headers"][2][1], srv.base_url());

    auto refused = handshake(srv.base_url(), "", o);
    ASSERT_FALSE(refused);
    // The refused status surfaces as an HTTP error inside the WebSocket error.
    EXPECT_EQ(refused.error().to_string(), "WebSocket error: HTTP error: 403");
}

}  // namespace
}  // namespace kelvix::dxtrade
