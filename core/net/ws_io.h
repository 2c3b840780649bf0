// The two wrappers through which a session reads from and writes to its WebSocket, each mirrored
// in the wire log, and the socket's read time-out.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/net/websocket.h"
#include "core/model/error.h"

namespace kelvix::net {

// The opcode name ("Text", "Binary", "Ping", "Pong", "Close", "Frame") and the payload bytes the
// wire log shows for a message; a Close with a frame shows "code={name} reason={quoted}".
std::pair<std::string, std::string> ws_message_payload(const ws::Message& message);

// Reads the next message and writes its "[wire/ws-rx]" line. A failure (a read time-out
// included) writes nothing and comes back unchanged.
ws::WsResult<ws::Message> ws_read(ws::WebSocket& socket);

// Writes the "[wire/ws-tx]" line, then sends and flushes; the line is written also when the
// send fails.
ws::WsResult<void> ws_send(ws::WebSocket& socket, const ws::Message& message);

// Absent: reads block. Failures of the operating system are ignored.
void set_read_timeout(ws::WebSocket& socket, std::optional<std::chrono::milliseconds> timeout);

// WebSocketError with the client's display text of the failure.
Error to_error(const ws::WsError& e);

}  // namespace kelvix::net
