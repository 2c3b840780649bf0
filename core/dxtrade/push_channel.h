// Opening the DXtrade push channel (the Atmosphere WebSocket at /client/connector) with the
// session's cookies, and reading its first burst of frames into a fresh account state.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/dxtrade/broker_events.h"  // apply_message
#include "core/net/websocket.h"
#include "core/net/wire_log.h"
#include "core/model/error.h"
#include "core/model/state.h"

namespace kelvix::dxtrade {

// The push channel as the connect sequence takes it over.
struct PushChannel {
    AppState snapshot;  // status "Connected"
    net::ws::WebSocket socket;
    std::string tracking_id;  // empty when no frame carried one
    // A USER_SETTINGS message arrived that could not be decoded: the user's settings are then
    // unknown, not empty, and the connect must not write a stock route over them.
    bool user_settings_undecoded = false;
};

// The upgrade request: the ws/wss URL with the fixed Atmosphere query, and the seven headers in
// their order (Host, Cookie, Origin, Connection, Upgrade, Sec-WebSocket-Version,
// Sec-WebSocket-Key).
struct HandshakeRequest {
    std::string url;
    net::wire::HeaderList headers;
};
// Fails with WebSocketError "Failed to build WS request: {}" for a URL or a header value that
// cannot go on the wire.
Result<HandshakeRequest> build_handshake_request(std::string_view base_url, std::string_view cookie_header,
                                                 std::string key);

// "[wire/ws-handshake-tx] url={} headers=[{}]" (cookie masked) and the answer's line.
std::string handshake_tx_line(const HandshakeRequest& request);
std::string handshake_rx_line(uint16_t status, const net::wire::HeaderList& headers);

// The snapshot's time limits: the read time-out, the phase before the accounts frame and the
// phase after it. Each read waits at most the time left in its phase.
struct SnapshotTimings {
    std::chrono::milliseconds read_timeout{15000};
    std::chrono::milliseconds first_phase{12000};
    std::chrono::milliseconds second_phase{3000};
};

struct HandshakeOptions {
    SnapshotTimings timings;
    net::ws::ConnectOptions connect;
};

// Connects and reads the snapshot. Fails when the request cannot be built, the connection, TLS
// or the upgrade fails, or the channel closes (or its read fails) before an accounts message was
// applied: WebSocketError "push channel closed during the connect snapshot".
Result<PushChannel> handshake(std::string_view base_url, std::string_view cookie_header,
                              const HandshakeOptions& options = {});

// The snapshot read alone, on an open channel (also used after reopening it).
Result<PushChannel> read_snapshot(net::ws::WebSocket socket, const SnapshotTimings& timings);

}  // namespace kelvix::dxtrade
