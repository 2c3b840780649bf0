/*
 * Exercises the WebSocket client against a scripted raw server that reads the upgrade request and
 * writes handshake answers and frames byte for byte. Each test gives a RawWsServer a handler for
 * the peer side, then connects, reads and sends from the test body. Handlers store what they
 * receive in locals of the test, and `srv.join()` waits for the handler before those locals are
 * checked. `request_for` builds the whole upgrade request, which the client sends as given, and
 * `open` connects with it. The TLS fixture makes certificates in a per-process temporary directory
 * and skips its tests when they cannot be made.
 */
#include "core/net/websocket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>

#include "tests/fake_ws/raw_ws_server.h"

namespace kelvix::net::ws {
namespace {

using namespace std::chrono_literals;
using testing::ClientFrame;
using testing::RawWsServer;
using testing::WsPeer;

// The caller owns every header, including a fresh key for each request. The Cookie at index 1 is
// the header that RefusedOrBrokenUpgrades overwrites.
UpgradeRequest request_for(const std::string& url, const std::string& host) {
    return UpgradeRequest{url,
                          {{"Host", host},
                           {"Cookie", "a=1; b=2"},
                           {"Origin", "http://" + host},
                           {"Connection", "Upgrade"},
                           {"Upgrade", "websocket"},
                           {"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", generate_key()}}};
}

// On failure this records a non-fatal failure and returns a default WebSocket, so the test goes on
// to its own asserts.
WebSocket open(RawWsServer& srv, ConnectOptions o = {}) {
    auto r = WebSocket::connect(request_for(srv.url(), "127.0.0.1:" + std::to_string(srv.port())), o);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? std::move(r->first) : WebSocket();
}

TEST(WebSocketClient, SendsTheCallersRequestAndChecksTheAnswer) {
    std::string seen;
    RawWsServer srv([&](WsPeer& p) {
        seen = p.read_request();
        // A frame in the same segment as the 101 answer must not be lost.
        p.accept(seen, WsPeer::frame(0x1, "early"));
        p.wait_eof(3s);
    });
    // The request line must carry the path and query unchanged, percent escape included, while
    // Host stays "h:1" even though the socket goes to 127.0.0.1.
    UpgradeRequest req = request_for(srv.url("ws", "127.0.0.1", "/client/connector?a=1&b=%2F"), "h:1");
    auto r = WebSocket::connect(req);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->second.status, 101);
    std::string expected = "GET /client/connector?a=1&b=%2F HTTP/1.1\r\n";
    // The headers must go out in the caller's order, each ending in CRLF, followed by one empty
    // line.
    for (const auto& [n, v] : req.headers) expected += n + ": " + v + "\r\n";
    EXPECT_EQ(seen, expected + "\r\n");
    EXPECT_EQ(req.headers.back().second.size(), 24u);
    auto m = r->first.read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "early");
}

TEST(WebSocketClient, RefusedOrBrokenUpgrades) {
    struct Case {
        std::string answer;  // after the status line's "HTTP/1.1 "
        WsError::Kind kind;
    };
    // Every 101 answer carries the correct accept value for the request's key, so only the fault
    // under test differs. The truncated status line is followed by EOF and must give Protocol, not
    // HttpFormat.
    const Case cases[] = {
        {"403 Forbidden\r\nContent-Length: 0\r\n\r\n", WsError::Kind::Http},
        {"101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {ACCEPT}\r\n\r\n",
         WsError::Kind::Protocol},
        {"101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {ACCEPT}\r\n\r\n",
         WsError::Kind::Protocol},
        {"101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: AAAA\r\n\r\n",
         WsError::Kind::Protocol},
        {"1x1 What\r\n\r\n", WsError::Kind::HttpFormat},
        {"101 Switching Protocols\r\nno colon here\r\n\r\n", WsError::Kind::HttpFormat},
        {"101 Switch", WsError::Kind::Protocol},  // then EOF
    };
    for (const auto& c : cases) {
        RawWsServer srv([&](WsPeer& p) {
            std::string req = p.read_request();
            std::string a = "HTTP/1.1 " + c.answer;
            // 8 is the length of "{ACCEPT}".
            if (auto at = a.find("{ACCEPT}"); at != std::string::npos)
                a.replace(at, 8, WsPeer::accept_value(WsPeer::header(req, "Sec-WebSocket-Key")));
            p.write(a);
            p.close_fin();
        });
        auto r = WebSocket::connect(request_for(srv.url(), "x"));
        ASSERT_FALSE(r) << c.answer;
        EXPECT_EQ(r.error().kind, c.kind) << c.answer << " gave " << r.error().to_string();
        if (c.kind == WsError::Kind::Http) {
            EXPECT_EQ(r.error().to_string(), "HTTP error: 403");
        }
    }
    // Nothing listening, a bad scheme, a header that would split the request.
    std::string closed_url;
    {
        // The server is destroyed at the end of the block, so `closed_url` names a port with
        // nothing listening.
        RawWsServer gone([](WsPeer&) {}, std::nullopt, 0);
        closed_url = gone.url();
    }
    auto refused = WebSocket::connect(request_for(closed_url, "x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().category(), "Io/ConnectionRefused");
    // Any scheme other than ws and wss is rejected, and "WSS" shows the scheme comparison is
    // case-sensitive.
    EXPECT_EQ(WebSocket::connect(request_for("http://127.0.0.1:1/", "x")).error().kind, WsError::Kind::Url);
    EXPECT_EQ(WebSocket::connect(request_for("WSS://127.0.0.1:1/", "x")).error().kind, WsError::Kind::Url);
    auto split = request_for(closed_url, "x");
    // A CRLF in the Cookie value would inject a header. Nothing listens at `closed_url`, so
    // getting HttpFormat rather than a refusal shows the check runs before connecting.
    split.headers[1].second = "a=1\r\nX-Evil: 1";
    EXPECT_EQ(WebSocket::connect(split).error().kind, WsError::Kind::HttpFormat);
}

TEST(WebSocketClient, FramesFragmentsAndAutomaticPong) {
    std::vector<ClientFrame> got;
    RawWsServer srv([&](WsPeer& p) {
        p.accept(p.read_request());
        // 200 bytes needs the 16-bit length form and 70000 bytes the 64-bit form.
        p.send_frame(0x1, std::string(200, 'm'));    // 16-bit length
        p.send_frame(0x2, std::string(70000, 'b'));  // 64-bit length
        p.send_frame(0x1, "frag-", false);
        // A ping between fragments is delivered as its own message, ahead of the reassembled text.
        p.send_frame(0x9, "hi");  // a ping between the fragments
        p.send_frame(0x0, "ment", false);
        p.send_frame(0x0, "ed", true);
        p.send_frame(0xA, "pong-payload");
        // The server expects exactly three client frames: the automatic pong, the 300-byte text
        // and the empty binary.
        for (int i = 0; i < 3; ++i)
            if (auto f = p.read_frame()) got.push_back(*f);
        p.wait_eof(3s);
    });
    WebSocket ws = open(srv);
    ws.set_read_timeout(3000ms);
    auto m1 = ws.read();
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->kind, Message::Kind::Text);
    EXPECT_EQ(m1->data.size(), 200u);
    auto m2 = ws.read();
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->kind, Message::Kind::Binary);
    EXPECT_EQ(m2->data, std::string(70000, 'b'));
    auto ping = ws.read();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->kind, Message::Kind::Ping);
    EXPECT_EQ(ping->data, "hi");
    auto text = ws.read();  // the queued pong goes out first
    ASSERT_TRUE(text);
    EXPECT_EQ(text->data, "frag-mented");
    auto pong = ws.read();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->kind, Message::Kind::Pong);
    // 300 bytes makes the client use the 16-bit length form, and the empty binary covers a
    // zero-length frame.
    ASSERT_TRUE(ws.send(Message::text(std::string(300, 't'))));
    ASSERT_TRUE(ws.send(Message::binary("")));
    ws.close();
    srv.join();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].opcode, 0xA);
    EXPECT_EQ(got[0].payload, "hi");
    // Every frame the client sends must be masked.
    for (const auto& f : got) EXPECT_TRUE(f.masked);
    EXPECT_EQ(got[1].payload, std::string(300, 't'));
    EXPECT_EQ(got[2].opcode, 0x2);
}

TEST(WebSocketClient, OwnPongReplacesTheAutomaticOne) {
    std::vector<ClientFrame> got;
    RawWsServer srv([&](WsPeer& p) {
        p.accept(p.read_request());
        p.send_frame(0x9, "x");
        while (auto f = p.read_frame(500ms)) got.push_back(*f);
    });
    WebSocket ws = open(srv);
    ws.set_read_timeout(3000ms);
    ASSERT_EQ(ws.read()->kind, Message::Kind::Ping);
    // Sending our own pong for the pending ping takes the place of the automatic one, so only two
    // frames arrive.
    ASSERT_TRUE(ws.send(Message::pong("x")));
    ASSERT_TRUE(ws.send(Message::text("after")));
    srv.join();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].opcode, 0xA);
    EXPECT_EQ(got[1].payload, "after");
}

TEST(WebSocketClient, ReadTimeOutKeepsThePartialFrame) {
    // The rest of the frame is sent only once the client has timed out on its first bytes, however
    // late a loaded machine runs either thread.
    std::promise<void> timed_out;
    auto timed_out_seen = timed_out.get_future();
    RawWsServer srv([&](WsPeer& p) {
        p.accept(p.read_request());
        std::string f = WsPeer::frame(0x1, "split across a time-out");
        p.write(f.substr(0, 5));
        // The 10 s bound stops the handler hanging if the client never signals.
        timed_out_seen.wait_for(10s);
        p.write(f.substr(5));
        p.wait_eof(3s);
    });
    WebSocket ws = open(srv);
    ws.set_read_timeout(300ms);
    auto t0 = std::chrono::steady_clock::now();
    auto r = ws.read();
    timed_out.set_value();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_timeout()) << r.error().to_string();
    // 250 ms leaves slack below the 300 ms timeout.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
    std::optional<Message> m;
    // Later reads may time out again, but any other error fails the test. The five bytes already
    // received must have been kept for the message to come out whole.
    for (int i = 0; i < 10 && !m; ++i) {
        auto x = ws.read();
        if (x) m = *x;
        else ASSERT_TRUE(x.error().is_timeout()) << x.error().to_string();
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "split across a time-out");
}

TEST(WebSocketClient, ClosingHandshakes) {
    ClientFrame reply;
    RawWsServer srv([&](WsPeer& p) {
        p.accept(p.read_request());
        // A two-byte close code followed by "bye", read back below as code 1000 and reason "bye".
        p.send_frame(0x8, std::string("\x03\xe8", 2) + "bye");
        if (auto f = p.read_frame()) reply = *f;
        p.close_fin();
    });
    WebSocket ws = open(srv);
    ws.set_read_timeout(3000ms);
    auto c = ws.read();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kind, Message::Kind::Close);
    ASSERT_TRUE(c->close);
    EXPECT_EQ(c->close->code, 1000);
    EXPECT_EQ(c->close->reason, "bye");
    // After the Close message, the next read reports the closed connection. From then on both
    // reads and sends give AlreadyClosed.
    EXPECT_EQ(ws.read().error().kind, WsError::Kind::ConnectionClosed);
    EXPECT_EQ(ws.read().error().kind, WsError::Kind::AlreadyClosed);
    EXPECT_EQ(ws.send(Message::text("late")).error().kind, WsError::Kind::AlreadyClosed);
    srv.join();
    // The client's reply echoes only the code, without the reason.
    EXPECT_EQ(reply.opcode, 0x8);
    EXPECT_EQ(reply.payload, std::string("\x03\xe8", 2));

    // Our own close: a Close frame without payload.
    ClientFrame ours;
    RawWsServer srv2([&](WsPeer& p) {
        p.accept(p.read_request());
        if (auto f = p.read_frame()) ours = *f;
    });
    WebSocket ws2 = open(srv2);
    EXPECT_TRUE(ws2.close());
    srv2.join();
    EXPECT_EQ(ours.opcode, 0x8);
    EXPECT_EQ(ours.payload, "");
    EXPECT_TRUE(ours.masked);
}

TEST(WebSocketClient, HostilePeersEndTheConnection) {
    struct Case {
        const char* name;
        std::function<void(WsPeer&)> act;
        std::string category;
    };
    // Each action sends or does one thing a client must not accept. The first read must fail with
    // the given category, and the connection must then count as closed.
    const Case cases[] = {
        {"invalid UTF-8 text", [](WsPeer& p) { p.send_frame(0x1, "\xff\xfe"); }, "Utf8"},
        {"masked frame", [](WsPeer& p) { p.write(WsPeer::frame(0x1, "m", true, true)); }, "Protocol"},
        {"reserved bit", [](WsPeer& p) { p.write(WsPeer::frame(0x1, "r", true, false, 4)); }, "Protocol"},
        {"oversized frame", [](WsPeer& p) { p.write(std::string("\x82\x7f\x00\x00\x00\x00\x01\x00\x00\x01", 10)); },
         "Capacity"},
        {"bad close code", [](WsPeer& p) { p.send_frame(0x8, std::string("\x03\xed", 2)); }, "Protocol"},
        {"FIN without close", [](WsPeer& p) { p.close_fin(); }, "Protocol"},
        {"RST", [](WsPeer& p) { p.close_rst(); }, "Io/ConnectionReset"},
        {"garbage", [](WsPeer& p) { p.write("GET / HTTP/1.1\r\n\r\n"); }, "Protocol"},
    };
    for (const auto& c : cases) {
        RawWsServer srv([&](WsPeer& p) {
            p.accept(p.read_request());
            c.act(p);
            // Holds the connection open until the client drops it, so the error comes from the
            // data rather than from an early end of stream.
            p.wait_eof(2s);
        });
        WebSocket ws = open(srv);
        ws.set_read_timeout(3000ms);
        auto r = ws.read();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().category(), c.category) << c.name << ": " << r.error().to_string();
        EXPECT_EQ(ws.read().error().kind, WsError::Kind::AlreadyClosed) << c.name;
    }
}

class WebSocketTls : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the directory name keeps parallel test processes apart, and TearDown
        // removes the directory.
        dir_ = std::filesystem::temp_directory_path() / ("kelvix-ws-tls-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_ / "good");
        std::filesystem::create_directories(dir_ / "other");
        // The certificate names both hosts that the tests connect to.
        good_ = testing::make_test_certs((dir_ / "good").string(), "DNS:localhost,IP:127.0.0.1");
        if (!good_.ok) GTEST_SKIP() << good_.error;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
    testing::TestCerts good_;
};

TEST_F(WebSocketTls, VerifiesChainAndName) {
    auto echo = [](WsPeer& p) {
        std::string req = p.read_request();
        // An empty request ends the handler without writing anything, as in the failing connects
        // below.
        if (req.empty()) return;
        p.accept(req);
        p.send_frame(0x1, "over tls");
        p.wait_eof(2s);
    };
    RawWsServer::Tls tls{good_.cert_file, good_.key_file};
    for (const char* host : {"127.0.0.1", "localhost"}) {
        RawWsServer srv(echo, tls);
        ConnectOptions o;
        o.ca_file = good_.ca_file;
        auto r = WebSocket::connect(request_for(srv.url("wss", host), host), o);
        ASSERT_TRUE(r) << host << ": " << r.error().to_string();
        r->first.set_read_timeout(3000ms);
        auto m = r->first.read();
        ASSERT_TRUE(m) << m.error().to_string();
        EXPECT_EQ(m->data, "over tls");
        r->first.close();
    }
    // Without the test CA the chain does not verify.
    {
        RawWsServer srv(echo, tls);
        // With no CA file given, the test CA is not trusted and the handshake must fail with a
        // verification message.
        auto r = WebSocket::connect(request_for(srv.url("wss"), "x"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, WsError::Kind::Tls);
        EXPECT_NE(r.error().to_string().find("certificate verify failed"), std::string::npos) << r.error().to_string();
    }
    // SSL_CERT_FILE is honoured.
    {
        RawWsServer srv(echo, tls);
        // The variable is restored right after the connect and before any assert, so a failure
        // cannot leave it set for later tests.
        const char* old = std::getenv("SSL_CERT_FILE");
        std::string saved = old ? old : "";
        setenv("SSL_CERT_FILE", good_.ca_file.c_str(), 1);
        auto r = WebSocket::connect(request_for(srv.url("wss"), "x"));
        if (old) setenv("SSL_CERT_FILE", saved.c_str(), 1);
        else unsetenv("SSL_CERT_FILE");
        EXPECT_TRUE(r) << r.error().to_string();
        if (r) r->first.close();
    }
    // A certificate for other names: neither the IP nor localhost may pass.
    auto other = testing::make_test_certs((dir_ / "other").string(), "DNS:other.example");
    ASSERT_TRUE(other.ok);
    for (const char* host : {"127.0.0.1", "localhost"}) {
        RawWsServer srv(echo, RawWsServer::Tls{other.cert_file, other.key_file});
        ConnectOptions o;
        o.ca_file = other.ca_file;
        auto r = WebSocket::connect(request_for(srv.url("wss", host), host), o);
        ASSERT_FALSE(r) << host;
        EXPECT_EQ(r.error().kind, WsError::Kind::Tls) << r.error().to_string();
    }
}

}  // namespace
}  // namespace kelvix::net::ws
