/*
 * Builds the Atmosphere WebSocket upgrade request from the session's base URL and cookie header,
 * logs it and the server's answer with the cookie and secret response headers masked, connects,
 * and then reads frames for a bounded time into an AppState snapshot. handshake chains build, log,
 * connect, log and read_snapshot; read_snapshot can also run alone on an already open socket.
 * Snapshot reading has two phases: a first one waiting for an accounts message, then a shorter one
 * started by that message, with each read's time-out cut to what is left of its phase.
 */
#include "core/dxtrade/push_channel.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/log/debug.h"
#include "core/dxtrade/frame.h"
#include "core/net/ws_io.h"

namespace kelvix::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

// Replaces every occurrence, not just the scheme; resuming after the inserted text means a
// replacement is never scanned again.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Visible ASCII and tab go out quoted with escapes; anything else is not shown.
std::string header_value_debug(std::string_view v) {
    // A single byte outside tab and 0x20 to 0x7E, including any byte of multi-byte UTF-8, hides
    // the whole value.
    for (char c : v) {
        auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return "\"<binary>\"";
    }
    return net::wire::quote_text(v);
}

// Gives name=value pairs joined by ", ", with names lower-cased and control-escaped; the predicate
// sees the name as sent, and when it answers true the value is replaced by the mask.
std::string render_handshake_headers(const net::wire::HeaderList& headers, bool (*secret)(std::string_view)) {
    std::string out;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i) out += ", ";
        out += debug::escape_control(lower(headers[i].first));
        out += '=';
        out += secret(headers[i].first) ? net::wire::quote_text(net::wire::kMasked)
                                        : header_value_debug(headers[i].second);
    }
    return out;
}

bool is_cookie(std::string_view name) { return lower(name) == "cookie"; }

}  // namespace

Result<HandshakeRequest> build_handshake_request(std::string_view base_url, std::string_view cookie_header,
                                                 std::string key) {
    std::string ws_base(base_url);
    replace_all(ws_base, "https://", "wss://");
    replace_all(ws_base, "http://", "ws://");
    HandshakeRequest r;
    // The tracking id sent is "0"; the channel's own id is taken from the frames read afterwards.
    r.url = fmt::format(
        "{}/client/connector?X-Atmosphere-tracking-id={}&X-Atmosphere-Framework=2.3.2-javascript"
        "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
        "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false",
        ws_base, "0");
    // Space and every control byte are refused anywhere in the URL, so a base URL containing one
    // fails here.
    for (char c : r.url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return fail(Error::websocket("Failed to build WS request: invalid character in the URL"));
    std::string_view host = base_url;
    if (std::size_t p = host.find("://"); p != std::string_view::npos) host = host.substr(p + 3);
    host = host.substr(0, host.find('/'));
    r.headers = {
        {"Host", std::string(host)},
        {"Cookie", std::string(cookie_header)},
        {"Origin", std::string(base_url)},
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", std::move(key)},
    };
    // Values may hold tab, space and bytes from 0x80 up; other control bytes and DEL fail, and the
    // error names the header.
    for (const auto& [name, value] : r.headers)
        for (char c : value) {
            auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && u != '\t') || u == 0x7F)
                return fail(
                    Error::websocket(fmt::format("Failed to build WS request: invalid header value for {}", name)));
        }
    return r;
}

std::string handshake_tx_line(const HandshakeRequest& request) {
    return fmt::format("[wire/ws-handshake-tx] url={} headers=[{}]", net::wire::mask_secrets(request.url),
                       render_handshake_headers(request.headers, &is_cookie));
}

std::string handshake_rx_line(uint16_t status, const net::wire::HeaderList& headers) {
    return fmt::format("[wire/ws-handshake] status={} headers=[{}]", status,
                       render_handshake_headers(headers, &net::wire::is_secret_response_header));
}

Result<PushChannel> handshake(std::string_view base_url, std::string_view cookie_header,
                              const HandshakeOptions& options) {
    auto request = build_handshake_request(base_url, cookie_header, net::ws::generate_key());
    if (!request) return fail(request.error());
    debug::log_always(handshake_tx_line(*request));
    auto conn = net::ws::WebSocket::connect(net::ws::UpgradeRequest{request->url, request->headers}, options.connect);
    if (!conn) return fail(net::to_error(conn.error()));
    debug::log_always(handshake_rx_line(conn->second.status, conn->second.headers));
    return read_snapshot(std::move(conn->first), options.timings);
}

Result<PushChannel> read_snapshot(net::ws::WebSocket socket, const SnapshotTimings& timings) {
    PushChannel ch;
    ch.socket = std::move(socket);
    bool second_phase = false;
    bool ended = false;
    auto deadline = Clock::now() + timings.first_phase;
    for (;;) {
        auto now = Clock::now();
        if (now > deadline) break;
        // A read never waits past its phase's end.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        net::set_read_timeout(ch.socket, std::clamp(left, std::chrono::milliseconds(1), timings.read_timeout));
        auto r = net::ws_read(ch.socket);
        if (!r) {
            // Time-outs only retry until the deadline; any other read error, like a close, ends
            // the snapshot.
            if (r.error().is_timeout()) continue;
            ended = true;
            break;
        }
        if (r->kind == net::ws::Message::Kind::Close) {
            ended = true;
            break;
        }
        if (r->kind != net::ws::Message::Kind::Text) continue;
        auto frame = parse_atmosphere_frame(r->data);
        // In the first phase each frame's tracking id replaces the last; after the accounts
        // arrive, one is only taken if none was seen.
        if (frame.tracking_id && (!second_phase || ch.tracking_id.empty()))
            ch.tracking_id = std::move(*frame.tracking_id);
        bool accounts = false;
        for (auto& m : frame.messages) {
            accounts = accounts || std::holds_alternative<msg::Accounts>(m);
            // Checked before apply_message takes the message.
            if (auto* u = std::get_if<msg::Unknown>(&m); u && u->msg_type == "USER_SETTINGS")
                ch.user_settings_undecoded = true;
            apply_message(ch.snapshot, std::move(m));
        }
        // Only the first accounts frame starts the second phase: arriving 2 s into reading with a
        // 3000 ms phase, reading stops near 5 s.
        if (!second_phase && accounts) {
            second_phase = true;
            deadline = Clock::now() + timings.second_phase;
        }
    }
    // A channel that is gone before the accounts arrived cannot carry a session.
    if (ended && !second_phase) return fail(Error::websocket("push channel closed during the connect snapshot"));
    // The last read may have set the time-out as low as 1 ms, so the full one is restored for
    // later reads.
    net::set_read_timeout(ch.socket, timings.read_timeout);
    ch.snapshot.status = "Connected";
    return ch;
}

}  // namespace kelvix::dxtrade
