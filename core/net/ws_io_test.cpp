/*
 * Checks that ws_read and ws_send mirror every message in the wire log on standard error, against
 * a raw server that writes scripted frames. Each test captures standard error only after the
 * handshake and compares just the wire-log lines, with their time stamps stripped by lines_of.
 */
#include "core/net/ws_io.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/fake_dxtrade/fake_dxtrade.h"
#include "tests/fake_ws/raw_ws_server.h"

namespace kelvix::net {
namespace {

using namespace std::chrono_literals;
using testing::RawWsServer;
using testing::WsPeer;

// The wire-log lines without their time stamps.
std::vector<std::string> lines_of(const std::string& err) {
    std::vector<std::string> out;
    // Splits on line feeds. For a last piece without a line feed, nl is npos, so the substring
    // runs to the end and pos jumps there. A line "T] [wire/ws-rx] x" keeps "[wire/ws-rx] x",
    // because at + 2 skips the "] ".
    for (std::size_t pos = 0; pos < err.size();) {
        std::size_t nl = err.find('\n', pos);
        std::string line = err.substr(pos, nl - pos);
        pos = nl == std::string::npos ? err.size() : nl + 1;
        std::size_t at = line.find("] [wire/");
        if (at != std::string::npos) out.push_back(line.substr(at + 2));
    }
    return out;
}

TEST(WsIo, EveryMessageReadOrSentIsLogged) {
    RawWsServer srv([](WsPeer& p) {
        p.accept(p.read_request());
        p.send_frame(0x9, "x");
        p.send_frame(0x1, "a\nb");
        // The Close payload is the big-endian code bytes 0x03 0xE8 (1000, logged as Normal),
        // followed by the reason "bye".
        p.send_frame(0x8, std::string("\x03\xe8", 2) + "bye");
        p.wait_eof(2s);
    });
    auto c = ws::WebSocket::connect(
        ws::UpgradeRequest{srv.url(), {{"Host", "h"}, {"Sec-WebSocket-Key", ws::generate_key()}}});
    ASSERT_TRUE(c);
    ws::WebSocket& s = c->first;
    testing::StderrCapture cap;
    set_read_timeout(s, 3000ms);
    ASSERT_TRUE(ws_read(s));
    ASSERT_TRUE(ws_send(s, ws::Message::pong("x")));
    ASSERT_TRUE(ws_read(s));
    ASSERT_TRUE(ws_read(s));
    // The peer's Close has been read, so this send fails as AlreadyClosed, yet its tx line is
    // still expected below.
    auto late = ws_send(s, ws::Message::text("late"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ws::WsError::Kind::AlreadyClosed);
    // len counts the logged payload, not the frame: "code=Normal reason=\"bye\"" is 24 characters.
    // The line feed in "a\nb" appears escaped.
    EXPECT_EQ(lines_of(cap.text()), (std::vector<std::string>{
                                        "[wire/ws-rx] opcode=Ping len=1 text=\"x\"",
                                        "[wire/ws-tx] opcode=Pong len=1 text=\"x\"",
                                        "[wire/ws-rx] opcode=Text len=3 text=\"a\\\\nb\"",
                                        "[wire/ws-rx] opcode=Close len=24 text=\"code=Normal reason=\\\"bye\\\"\"",
                                        "[wire/ws-tx] opcode=Text len=4 text=\"late\"",
                                    }));
}

TEST(WsIo, TimeOutsWriteNothingAndCloseWithoutFrameIsEmpty) {
    // The Close goes out only after the client's read has timed out, however loaded the machine.
    std::promise<void> timed_out;
    auto timed_out_seen = timed_out.get_future();
    RawWsServer srv([&](WsPeer& p) {
        p.accept(p.read_request());
        timed_out_seen.wait_for(10s);
        p.send_frame(0x8, "");
        p.wait_eof(2s);
    });
    auto c = ws::WebSocket::connect(
        ws::UpgradeRequest{srv.url(), {{"Host", "h"}, {"Sec-WebSocket-Key", ws::generate_key()}}});
    ASSERT_TRUE(c);
    testing::StderrCapture cap;
    set_read_timeout(c->first, 100ms);
    auto r = ws_read(c->first);
    timed_out.set_value();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_timeout());
    set_read_timeout(c->first, 3000ms);
    auto close = ws_read(c->first);
    ASSERT_TRUE(close);
    // The Close frame had no payload, so the message carries no close frame and its log line shows
    // len=0.
    EXPECT_FALSE(close->close);
    EXPECT_EQ(lines_of(cap.text()), (std::vector<std::string>{"[wire/ws-rx] opcode=Close len=0 text=\"\""}));
    // A read after the Close fails, and to_error turns that failure into the client's display
    // text.
    EXPECT_EQ(to_error(ws_read(c->first).error()).to_string(), "WebSocket error: Connection closed normally");
}

}  // namespace
}  // namespace kelvix::net
