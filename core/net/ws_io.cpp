/*
 * Turns each WebSocket message into an opcode name and payload for the wire log, and wraps the
 * socket's read and send with it. ws_read logs only a message that arrived; ws_send logs before
 * sending, so a failed send still leaves its line.
 */
#include "core/net/ws_io.h"

#include "core/net/wire_log.h"

namespace kelvix::net {

std::pair<std::string, std::string> ws_message_payload(const ws::Message& m) {
    using K = ws::Message::Kind;
    switch (m.kind) {
        case K::Text: return {"Text", m.data};
        case K::Binary: return {"Binary", m.data};
        case K::Ping: return {"Ping", m.data};
        case K::Pong: return {"Pong", m.data};
        case K::Close:
            // A Close carrying a frame shows its code and reason; a Close without one shows an
            // empty payload.
            if (m.close) return {"Close", wire::close_payload(m.close->code, m.close->reason)};
            return {"Close", {}};
        case K::Frame: return {"Frame", {}};
    }
    // Reached only when kind holds a value outside the cases above, since each case returns.
    return {"Frame", {}};
}

ws::WsResult<ws::Message> ws_read(ws::WebSocket& socket) {
    auto r = socket.read();
    if (r) {
        auto [op, payload] = ws_message_payload(*r);
        wire::log_ws_rx(op, payload);
    }
    return r;
}

ws::WsResult<void> ws_send(ws::WebSocket& socket, const ws::Message& message) {
    auto [op, payload] = ws_message_payload(message);
    wire::log_ws_tx(op, payload);
    return socket.send(message);
}

void set_read_timeout(ws::WebSocket& socket, std::optional<std::chrono::milliseconds> timeout) {
    socket.set_read_timeout(timeout);
}

Error to_error(const ws::WsError& e) { return Error::websocket(e.to_string()); }

}  // namespace kelvix::net
