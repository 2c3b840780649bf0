/*
 * Tests the push stream's session diagnostics and its streamer thread. The SessionStats tests
 * drive counters and the dump line directly with chosen time points. The Stream tests run a
 * DxTradeStreamer against a scripted raw WebSocket server, or against the fake platform after a
 * real handshake. Each Stream test takes the same steps in order: start capturing stderr, start
 * the streamer, drain its event receiver until it closes, join the stream thread, join the server.
 * It then checks the events, the frames the server got back and the diagnostic lines.
 */
#include "core/dxtrade/stream.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/dxtrade/push_channel.h"
#include "tests/fake_dxtrade/fake_dxtrade.h"
#include "tests/fake_ws/raw_ws_server.h"
#include "tests/scratch_dir.h"

namespace kelvix::dxtrade {
namespace {

using namespace std::chrono_literals;
using testing::ClientFrame;
using testing::RawWsServer;
using testing::WsPeer;

TEST(SessionStats, DumpLineAndCounters) {
    SessionStats s;
    auto t0 = s.session_start;
    // Ages are printed in whole seconds, so 1500ms shows as 1s. Each last-seen age is -1s while
    // nothing of that kind has been recorded.
    EXPECT_EQ(s.dump_line("PERIODIC", t0 + 1500ms),
              "[ws/diag] PERIODIC session_age=1s last_recv_age=-1s last_send_age=-1s last_X_age=-1s msgs=0 bytes=0 "
              "pings=0 X_sent=0 X_fail=0 gaps[<1s,1-5,5-15,15-30,30-60,>60s]=[0, 0, 0, 0, 0, 0] top_types=[]");

    // One record per gap class; the first record counts no gap.
    auto t = t0;
    // Step sizes are differences between successive receives. Each one sits on or just below a
    // class boundary, so the expected counts show that a lower bound belongs to its class: 1000ms
    // counts as 1-5 and 5000ms as 5-15.
    const std::chrono::milliseconds steps[] = {0ms, 999ms, 1000ms, 4999ms, 5000ms, 15000ms, 30000ms, 60000ms};
    for (auto d : steps) {
        t += d;
        s.record_recv(std::string("Quotes"), 10, t);
    }
    // A record without a type name still counts as a message and adds its bytes, but it creates no
    // type entry: 8*10+5 = 85 bytes and 9 messages.
    s.record_recv(std::nullopt, 5, t);
    // Gaps traced: 999ms and the final 0ms go to <1s; 1000ms and 4999ms go to 1-5; 5000ms,
    // 15000ms, 30000ms and 60000ms each fill one of the last four classes.
    EXPECT_EQ(s.gaps, (std::array<uint64_t, 6>{2, 2, 1, 1, 1, 1}));
    EXPECT_EQ(s.msgs, 9u);
    EXPECT_EQ(s.bytes, 85u);
    EXPECT_EQ(s.type_counts.at("Quotes"), 8u);

    SessionStats top;
    const std::pair<const char*, int> counts[] = {{"A", 9}, {"B", 8}, {"C", 7}, {"D", 7}, {"E", 5},
                                                  {"F", 4}, {"G", 3}, {"H", 2}, {"I", 1}};
    for (auto [k, n] : counts)
        for (int i = 0; i < n; ++i) top.record_recv(std::string(k), 0, top.session_start);
    std::string line = top.dump_line("X", top.session_start);
    std::string types = line.substr(line.find("top_types=["));
    EXPECT_TRUE(types == "top_types=[A=9,B=8,C=7,D=7,E=5,F=4,G=3,H=2]" ||
                types == "top_types=[A=9,B=8,D=7,C=7,E=5,F=4,G=3,H=2]")
        << types;
}

// The type names are the peer's text: control bytes in them are written escaped.
TEST(SessionStats, TypeNamesWithControlBytesAreEscaped) {
    // The first case is built with an explicit length because its first byte is NUL, which would
    // otherwise end the literal.
    struct Case {
        std::string type;
        const char* shown;
    } cases[] = {
        {std::string("\0\x1b[2J", 5), "top_types=[\\x00\\x1b[2J=1]"},
        {"a\nb\x7f", "top_types=[a\\nb\\x7f=1]"},
        {"Quotes", "top_types=[Quotes=1]"},
    };
    for (const auto& c : cases) {
        SessionStats s;
        s.record_recv(c.type, 1, s.session_start);
        std::string line = s.dump_line("X", s.session_start);
        EXPECT_EQ(line.substr(line.find("top_types=[")), c.shown);
    }
}

// A peer inventing a new type name per message must not grow the counters: 64 names are kept,
// every later one counts under "other".
TEST(SessionStats, TypeCountersKeepSixtyFourNamesAndPutTheRestUnderOther) {
    SessionStats s;
    auto now = s.session_start;
    auto top_types = [&] {
        std::string line = s.dump_line("X", now);
        return line.substr(line.find("top_types=["));
    };
    // Type Tnn arrives 100 - nn times, so the line's order is fixed.
    for (int i = 0; i < 64; ++i)
        for (int n = 0; n < 100 - i; ++n) s.record_recv(fmt::format("T{:02}", i), 1, now);
    // Exactly 64 distinct names fill the table, so no "other" entry exists yet.
    EXPECT_EQ(s.type_counts.size(), 64u);
    EXPECT_FALSE(s.type_counts.contains("other"));
    EXPECT_EQ(top_types(), "top_types=[T00=100,T01=99,T02=98,T03=97,T04=96,T05=95,T06=94,T07=93]");

    // With the table full, each of these 150 new names is counted under "other" instead of getting
    // its own entry.
    for (int n = 0; n < 150; ++n) s.record_recv(fmt::format("NEW{}", n), 1, now);  // 150 more names
    s.record_recv(std::string("T63"), 1, now);                                     // a known one still counts by name
    EXPECT_EQ(s.type_counts.size(), 65u);
    EXPECT_EQ(s.type_counts.at("other"), 150u);
    // T63 arrived 100-63 = 37 times in the first loop, plus the one extra record: 38.
    EXPECT_EQ(s.type_counts.at("T63"), 38u);
    EXPECT_FALSE(s.type_counts.contains("NEW0"));
    EXPECT_EQ(top_types(), "top_types=[other=150,T00=100,T01=99,T02=98,T03=97,T04=96,T05=95,T06=94]");
    // The first loop sums 100 down to 37: 64*100 - (0+...+63) = 6400 - 2016 = 4384. Adding 150 + 1
    // gives 4535.
    EXPECT_EQ(s.msgs, 64u * 100 - 63 * 64 / 2 + 151);
}

// The body is pasted in unquoted, so callers pass JSON text for it.
std::string env(const std::string& type, const std::string& body) {
    return R"({"type":")" + type + R"(","accountId":"A1","body":)" + body + "}";
}

// Only the socket from the connect result is returned; a failed connect is reported through the
// expectation.
net::ws::WebSocket connect_to(RawWsServer& srv) {
    auto c = net::ws::WebSocket::connect(
        net::ws::UpgradeRequest{srv.url(), {{"Host", "h"}, {"Sec-WebSocket-Key", net::ws::generate_key()}}});
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(c->first);
}

// Everything the receiver got until the stream ended (or 10 s passed).
std::vector<BrokerEvent> drain(Receiver<BrokerEvent>& rx) {
    std::vector<BrokerEvent> out;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        BrokerEvent e;
        auto st = rx.try_recv(e);
        if (st == RecvStatus::Closed) break;
        if (st == RecvStatus::Value) out.push_back(std::move(e));
        else std::this_thread::sleep_for(5ms);
    }
    return out;
}

TEST(Stream, EventsTicksPingsAndServerClose) {
    std::vector<ClientFrame> got;
    RawWsServer srv([&](WsPeer& p) {
        p.accept(p.read_request());
        // One text frame carries three envelopes after a prefix, separated by '|'. QUOTE and
        // ORDERS become the first two events. NOPE produces no event but still shows up in the
        // type counts (NOPE=1 below).
        p.send_frame(0x1, "12|" + env("QUOTE", R"([{"symbol":"A","bid":1}])") + "|" + env("ORDERS", "[]") + "|" +
                              env("NOPE", "{}"));
        // This frame decodes to no message. It still counts as one record, which makes msgs=4
        // together with the three envelopes.
        p.send_frame(0x1, "36|6f1d2c3b-4a59-4e87-9b10-aa55cc77ee00|");
        // With a 200ms read time-out, 450ms of silence yields at least two Tick events.
        std::this_thread::sleep_for(450ms);  // two quiet read time-outs
        // The pong is read right after the ping, so got[0] must be that reply.
        p.send_frame(0x9, "x");
        if (auto f = p.read_frame()) got.push_back(*f);
        // An unsolicited pong only produces the WS_PONG diagnostic line.
        p.send_frame(0xA, "unasked");
        p.send_frame(0x2, "binary is ignored");
        // 1.1s exceeds the 1s periodic interval passed below, so a PERIODIC line must appear.
        std::this_thread::sleep_for(1100ms);  // past the periodic dump interval
        // The Close payload is a two-byte status code followed by the reason "bye". The streamer
        // logs it as code=Normal reason="bye".
        p.send_frame(0x8, std::string("\x03\xe8", 2) + "bye");
        while (auto f = p.read_frame(1000ms)) got.push_back(*f);
    });
    // The first option is the read time-out behind the ticks; the second is the periodic dump
    // interval (periodic_log_secs=1 in the START line).
    DxTradeStreamer streamer(connect_to(srv), StreamOptions{200ms, 1s});
    // Capture begins before start(), so the START line is included.
    testing::StderrCapture cap;
    auto st = streamer.start();
    ASSERT_TRUE(st);
    auto events = drain(st->events);
    st->thread.join();
    srv.join();
    std::string err = cap.text();

    ASSERT_GE(events.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<ev::Quote>(events[0]));
    EXPECT_TRUE(std::holds_alternative<ev::Orders>(events[1]));
    size_t ticks = 0;
    // Every event after the first two must be a tick: the NOPE envelope, the stray pong and the
    // binary frame add none.
    for (size_t i = 2; i < events.size(); ++i) ticks += std::holds_alternative<ev::Tick>(events[i]);
    EXPECT_EQ(ticks, events.size() - 2);
    EXPECT_GE(ticks, 2u);

    // Exactly one pong, with the ping's payload; then the close reply and our own empty Close.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].opcode, 0xA);
    EXPECT_EQ(got[0].payload, "x");
    EXPECT_EQ(got[1].opcode, 0x8);

    auto has = [&](const std::string& s) { return err.find(s) != std::string::npos; };
    // This streamer has keepalive and HTTP refresh turned off; only the periodic log runs.
    EXPECT_TRUE(has("[ws/diag] stream START keepalive_secs=DISABLED http_refresh_secs=DISABLED periodic_log_secs=1\n"));
    EXPECT_TRUE(has("[ws/diag] WS_PING received ping#1 session_age=0s pong_sent=true\n")) << err;
    EXPECT_TRUE(has("[wire/ws-tx] opcode=Pong len=1 text=\"x\"\n"));
    EXPECT_TRUE(has("[ws/diag] WS_PONG received session_age=0s\n"));
    EXPECT_TRUE(has("[ws/diag] PERIODIC session_age="));
    EXPECT_TRUE(has("[ws/diag] DISCONNECT_CAUSE=server_close_frame code=Normal reason=\"bye\"\n"));
    EXPECT_TRUE(has("[ws/diag] DISCONNECT_SERVER_CLOSE session_age="));
    // Three decoded messages and one frame without any: four records.
    EXPECT_TRUE(has("msgs=4 ")) << err;
    EXPECT_TRUE(has("pings=1 "));
    EXPECT_TRUE(has("top_types=[")) << err;
    EXPECT_TRUE(has("NOPE=1"));
    EXPECT_TRUE(has("[ws/diag] stream EXIT reason=server_close_frame session_age="));
    // After answering the server's Close, the streamer also sends its own empty Close on exit.
    EXPECT_TRUE(has("[wire/ws-tx] opcode=Close len=0 local_initiated reason=stream_exit/server_close_frame\n"));
}

TEST(Stream, ReadErrorsAndAGoneReceiver) {
    {
        RawWsServer srv([&](WsPeer& p) {
            p.accept(p.read_request());
            // A Close frame with an empty payload has no code or reason, so the cause line ends in
            // the suffix checked below instead.
            p.send_frame(0x8, "");
            // The server stays open until the client side closes, so the streamer's shutdown runs
            // fully.
            p.wait_eof(2s);
        });
        DxTradeStreamer streamer(connect_to(srv), StreamOptions{200ms, 30s});
        testing::StderrCapture cap;
        auto st = streamer.start();
        drain(st->events);
        st->thread.join();
        EXPECT_NE(cap.text().find("DISCONNECT_CAUSE=server_close_frame (no frame)\n"), std::string::npos);
    }
    {
        RawWsServer srv([&](WsPeer& p) {
            p.accept(p.read_request());
            std::this_thread::sleep_for(100ms);
            // An abrupt reset instead of a Close makes the next read fail, classified as
            // Io/ConnectionReset.
            p.close_rst();
        });
        DxTradeStreamer streamer(connect_to(srv), StreamOptions{200ms, 30s});
        testing::StderrCapture cap;
        auto st = streamer.start();
        drain(st->events);
        st->thread.join();
        std::string err = cap.text();
        EXPECT_NE(err.find("[ws/diag] DISCONNECT_CAUSE=read_error category=Io/ConnectionReset err=IO error: "),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("[ws/diag] DISCONNECT_READ_ERR "), std::string::npos);
        EXPECT_NE(err.find("local_initiated reason=stream_exit/read_error\n"), std::string::npos);
    }
    // The UI dropped the receiver: the next send ends the thread, with no EXIT line.
    for (bool quiet : {true, false}) {
        ClientFrame close;
        std::promise<void> gone;
        auto receiver_gone = gone.get_future();
        RawWsServer srv([&](WsPeer& p) {
            p.accept(p.read_request());
            // The server acts only after the test has closed the receiver.
            receiver_gone.wait_for(10s);
            // Two quotes in one push; the first send into the closed receiver ends the thread.
            if (!quiet) p.send_frame(0x1, env("QUOTE", R"([{"symbol":"A"},{"symbol":"B"}])"));
            if (auto f = p.read_frame(3000ms)) close = *f;
        });
        // With a push on its way, no read time-out may come first and end the thread on a tick.
        DxTradeStreamer streamer(connect_to(srv), StreamOptions{quiet ? 200ms : 10000ms, 30s});
        testing::StderrCapture cap;
        auto st = streamer.start();
        // The receiver is closed before the promise releases the server, so the next send always
        // finds it gone.
        st->events.close();
        gone.set_value();
        st->thread.join();
        srv.join();
        std::string err = cap.text();
        std::string label = quiet ? "CHANNEL_DISCONNECTED_ON_TIMEOUT" : "CHANNEL_DISCONNECTED";
        EXPECT_NE(err.find("[ws/diag] " + label + " session_age="), std::string::npos) << err;
        EXPECT_NE(err.find(quiet ? "reason=channel_disconnected_on_timeout\n" : "reason=channel_disconnected\n"),
                  std::string::npos);
        // Leaving because the receiver is gone writes no EXIT line, unlike the server-close and
        // read-error paths.
        EXPECT_EQ(err.find("stream EXIT"), std::string::npos);
        // The streamer still sends an empty Close before the thread ends.
        EXPECT_EQ(close.opcode, 0x8);
        EXPECT_EQ(close.payload, "");
    }
}

// The whole push path against the fake platform: handshake, snapshot, then the stream thread
// meeting a ping, a push and the server's close.
TEST(Stream, AgainstTheFakePlatform) {
    testing::ScratchDir scratch{"kelvix-pushstream"};
    const std::string dir = scratch.path();
    // Steps for the fake's push side: wait, ping with data "k", wait for the pong, push one QUOTE,
    // wait, then close with 1001 and a reason.
    nlohmann::json script =
        nlohmann::json::array({{{"sleep", 0.3}},
                               {{"ping", "k"}},
                               {{"wait_pong", 2}},
                               {{"envelope", {{"type", "QUOTE"}, {"body", {{{"symbol", "AAPL"}, {"bid", 1.25}}}}}}},
                               {{"sleep", 0.3}},
                               {{"close", 1001}, {"reason", "going away"}}});
    // The fake writes its push events as JSON lines to this file; it is read back at the end to
    // count pongs.
    nlohmann::json b = {{"push", {{"log", dir + "/push.jsonl"}, {"script", script}}}};
    testing::FakeDxtrade srv(b);
    // The test is skipped, not failed, when the fake platform cannot start.
    if (!srv.ready()) GTEST_SKIP() << srv.error();
    HandshakeOptions o;
    o.timings = {15000ms, 3000ms, 200ms};
    // Capture starts before the handshake so the whole session's lines are collected.
    testing::StderrCapture cap;
    auto ch = handshake(srv.base_url(), "SESSION=1", o);
    ASSERT_TRUE(ch) << ch.error().to_string();
    EXPECT_TRUE(ch->snapshot.current_account);
    // The streamer takes over the socket the handshake left open.
    DxTradeStreamer streamer(std::move(ch->socket), StreamOptions{200ms, 30s});
    auto st = streamer.start();
    ASSERT_TRUE(st);
    auto events = drain(st->events);
    st->thread.join();
    std::string err = cap.text();
    bool quote = false;
    for (auto& e : events)
        if (auto* q = std::get_if<ev::Quote>(&e)) quote = q->quote.symbol == "AAPL" && q->quote.bid == 1.25;
    EXPECT_TRUE(quote);
    EXPECT_NE(err.find("DISCONNECT_CAUSE=server_close_frame code=Away reason=\"going away\"\n"), std::string::npos)
        << err;

    std::ifstream log(dir + "/push.jsonl");
    int pongs = 0;
    for (std::string line; std::getline(log, line);) {
        auto j = nlohmann::json::parse(line);
        // Exactly one pong must reach the fake, echoing the ping's data "k".
        if (j["event"] == "pong") {
            ++pongs;
            EXPECT_EQ(j["data"], "k");
        }
    }
    EXPECT_EQ(pongs, 1);
}

}  // namespace
}  // namespace kelvix::dxtrade
