/*
 * Runs one push session's receive loop on its own thread and keeps its statistics. A read that
 * times out sends a Tick. Text is parsed into messages, and each message becomes broker events for
 * the receiver; pings get a pong. A close frame, a read error or a vanished receiver ends the loop
 * and closes the socket. DxTradeStreamer::start runs once: it sets the read timeout, makes the
 * event channel and moves the socket into the thread.
 */
#include "core/dxtrade/stream.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "core/log/debug.h"
#include "core/dxtrade/broker_events.h"
#include "core/dxtrade/frame.h"
#include "core/dxtrade/known_orders.h"
#include "core/net/wire_log.h"
#include "core/net/ws_io.h"

namespace kelvix::dxtrade {

namespace {

using Clock = SessionStats::Clock;

// Truncates toward zero, so 59.9 s reports 59.
int64_t whole_secs(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

void diag(std::string_view text) { debug::log_always(fmt::format("[ws/diag] {}", text)); }

// The local close is logged first; the result of closing is discarded.
void close_socket(net::ws::WebSocket& socket, std::string_view reason) {
    net::wire::log_ws_close_local(reason);
    (void)socket.close();
}

}  // namespace

// Each receive after the first adds its gap since the previous one to a bucket: 4.2 s lands in
// bucket 1, and exactly 60 s in bucket 5.
void SessionStats::record_recv(const std::optional<std::string>& key, uint64_t byte_count, Clock::time_point now) {
    if (last_recv) {
        double s = std::chrono::duration<double>(now - *last_recv).count();
        std::size_t cls = s < 1.0 ? 0 : s < 5.0 ? 1 : s < 15.0 ? 2 : s < 30.0 ? 3 : s < 60.0 ? 4 : 5;
        ++gaps[cls];
    }
    last_recv = now;
    ++msgs;
    bytes += byte_count;
    // A message without a key still counts toward msgs and bytes.
    if (!key) return;
    // The platform names the type of every push message; a peer that invents a new name per
    // message must not grow this map without end.
    if (auto it = type_counts.find(*key); it != type_counts.end()) {
        ++it->second;
    } else if (type_counts.size() < kMaxTypeCounts) {
        type_counts.emplace(*key, 1);
    } else {
        ++type_counts[std::string(kOtherTypes)];
    }
}

int64_t SessionStats::session_age_secs(Clock::time_point now) const { return whole_secs(now - session_start); }

std::string SessionStats::dump_line(std::string_view label, Clock::time_point now) const {
    std::vector<std::pair<std::string, uint64_t>> types(type_counts.begin(), type_counts.end());
    // Sorted by count, highest first; equal counts keep the map's iteration order, which is
    // unspecified.
    std::stable_sort(types.begin(), types.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string top;
    for (std::size_t i = 0; i < types.size() && i < 8; ++i) {
        if (i) top += ',';
        // The type names are the peer's text: a control byte must not reach the terminal.
        top += fmt::format("{}={}", debug::escape_control(types[i].first), types[i].second);
    }
    // -1 marks a time that was never set.
    auto age = [&](const std::optional<Clock::time_point>& t) { return t ? whole_secs(now - *t) : int64_t{-1}; };
    return fmt::format(
        "[ws/diag] {} session_age={}s last_recv_age={}s last_send_age={}s last_X_age={}s msgs={} bytes={} pings={} "
        "X_sent={} X_fail={} gaps[<1s,1-5,5-15,15-30,30-60,>60s]=[{}, {}, {}, {}, {}, {}] top_types=[{}]",
        label, session_age_secs(now), age(last_recv), age(last_send), -1, msgs, bytes, pings, 0, 0, gaps[0], gaps[1],
        gaps[2], gaps[3], gaps[4], gaps[5], top);
}

void SessionStats::dump(std::string_view label) const { debug::log_always(dump_line(label)); }

void stream(net::ws::WebSocket socket, Sender<BrokerEvent> tx, StreamOptions options) {
    try {
        SessionStats stats;
        // The platform sends an account's whole order list again after each change to one order.
        KnownOrders known_orders;
        auto last_dump = Clock::now();
        for (;;) {
            auto r = net::ws_read(socket);
            if (!r) {
                const net::ws::WsError& e = r.error();
                // A timeout is the quiet case and keeps the loop going; any other read error ends
                // it.
                if (e.is_timeout()) {
                    // The Tick doubles as the check that the receiver still exists.
                    if (!tx.send(ev::Tick{})) {
                        stats.dump("CHANNEL_DISCONNECTED_ON_TIMEOUT");
                        close_socket(socket, "channel_disconnected_on_timeout");
                        return;
                    }
                } else {
                    diag(fmt::format("DISCONNECT_CAUSE=read_error category={} err={}", e.category(), e.to_string()));
                    stats.dump("DISCONNECT_READ_ERR");
                    diag(fmt::format("stream EXIT reason=read_error session_age={}s", stats.session_age_secs()));
                    close_socket(socket, "stream_exit/read_error");
                    return;
                }
            } else {
                net::ws::Message& m = *r;
                switch (m.kind) {
                    case net::ws::Message::Kind::Text: {
                        // The same known_orders is passed for every frame, so its contents persist
                        // for the whole session.
                        auto frame = parse_atmosphere_frame(m.data, &known_orders);
                        // A frame that yields no messages still counts as one receive, with no
                        // type.
                        if (frame.messages.empty()) {
                            stats.record_recv(std::nullopt, m.data.size());
                            break;
                        }
                        bool first = true;
                        for (auto& msg : frame.messages) {
                            // A frame's bytes are counted once, on its first message: a 300-byte
                            // frame holding three messages records 300, 0 and 0.
                            stats.record_recv(stats_key(msg), first ? m.data.size() : 0);
                            first = false;
                            // At the first failed send, the remaining events and messages are
                            // dropped and the loop ends.
                            for (auto& e : into_broker_events(std::move(msg))) {
                                if (!tx.send(std::move(e))) {
                                    stats.dump("CHANNEL_DISCONNECTED");
                                    close_socket(socket, "channel_disconnected");
                                    return;
                                }
                            }
                        }
                        break;
                    }
                    case net::ws::Message::Kind::Ping: {
                        ++stats.pings;
                        // The pong echoes the ping's payload. A failed send is only logged, and
                        // last_send moves even then.
                        bool ok = net::ws_send(socket, net::ws::Message::pong(m.data)).has_value();
                        stats.last_send = Clock::now();
                        diag(fmt::format("WS_PING received ping#{} session_age={}s pong_sent={}", stats.pings,
                                         stats.session_age_secs(), ok));
                        break;
                    }
                    case net::ws::Message::Kind::Pong:
                        diag(fmt::format("WS_PONG received session_age={}s", stats.session_age_secs()));
                        break;
                    case net::ws::Message::Kind::Close: {
                        std::string cause =
                            m.close ? net::wire::close_payload(m.close->code, m.close->reason) : "(no frame)";
                        diag("DISCONNECT_CAUSE=server_close_frame " + cause);
                        stats.dump("DISCONNECT_SERVER_CLOSE");
                        diag(fmt::format("stream EXIT reason=server_close_frame session_age={}s",
                                         stats.session_age_secs()));
                        close_socket(socket, "stream_exit/server_close_frame");
                        return;
                    }
                    // Binary messages and raw frames are ignored and not counted.
                    case net::ws::Message::Kind::Binary:
                    case net::ws::Message::Kind::Frame: break;
                }
            }
            // The check runs after every read, timeouts included, so a periodic line is late by at
            // most about one read time-out.
            auto now = Clock::now();
            if (now - last_dump >= options.periodic) {
                stats.dump("PERIODIC");
                last_dump = now;
            }
        }
    } catch (const std::exception& e) {
        debug::log_always(fmt::format("[ws/diag] stream EXIT reason=internal_error err={}", e.what()));
    } catch (...) {
        debug::log_always("[ws/diag] stream EXIT reason=internal_error");
    }
}

DxTradeStreamer::DxTradeStreamer(net::ws::WebSocket socket, StreamOptions options)
    : socket_(std::move(socket)), options_(options) {}

Result<StreamStart> DxTradeStreamer::start() {
    // A second call fails, since the socket already went to the first thread.
    if (started_) return fail(Error::websocket("stream already started"));
    started_ = true;
    // Set before the socket moves, so the thread's reads time out and produce Ticks.
    net::set_read_timeout(socket_, options_.read_timeout);
    auto ch = make_channel<BrokerEvent>();
    debug::log_always(fmt::format("[ws/diag] stream START keepalive_secs={} http_refresh_secs={} periodic_log_secs={}",
                                  "DISABLED", "DISABLED", options_.periodic.count()));
    StreamStart out;
    try {
        out.thread = std::thread(stream, std::move(socket_), std::move(ch.tx), options_);
    } catch (const std::exception& e) {
        return fail(Error::websocket(fmt::format("cannot start the stream thread: {}", e.what())));
    }
    // The caller gets the receiving end, and the thread stops once it finds that end gone.
    out.events = std::move(ch.rx);
    return out;
}

}  // namespace kelvix::dxtrade
