// Our WebSocket client (RFC 6455) over a TCP socket, with TLS by OpenSSL for "wss": the caller's
// own upgrade request (its headers in its order, its Sec-WebSocket-Key), reads with a time-out
// that keep any partial frame, automatic pongs, send, flush and close.
//
// One thread owns a WebSocket at a time; it takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/net/websocket_frame.h"

namespace kelvix::net::ws {

using Header = std::pair<std::string, std::string>;

struct Message {
    enum class Kind { Text, Binary, Ping, Pong, Close, Frame };
    Kind kind = Kind::Text;
    std::string data;                 // payload; for Close the reason
    std::optional<CloseFrame> close;  // Close only: absent when the Close frame had no payload

    static Message text(std::string s) { return Message{Kind::Text, std::move(s), std::nullopt}; }
    static Message binary(std::string s) { return Message{Kind::Binary, std::move(s), std::nullopt}; }
    static Message ping(std::string s) { return Message{Kind::Ping, std::move(s), std::nullopt}; }
    static Message pong(std::string s) { return Message{Kind::Pong, std::move(s), std::nullopt}; }
    static Message close_frame(std::optional<CloseFrame> c) { return Message{Kind::Close, {}, std::move(c)}; }
};

// A failure of the client. `category()` names the class for the diagnostics.
struct WsError {
    enum class Kind {
        ConnectionClosed,  // the closing handshake completed
        AlreadyClosed,     // used after the connection was closed
        Io,                // an operating-system error; `io_kind` names it
        Tls,
        Capacity,
        Protocol,
        WriteBufferFull,
        Utf8,
        AttackAttempt,
        Url,
        Http,
        HttpFormat,
    };
    Kind kind = Kind::Io;
    std::string io_kind;  // Io only: "WouldBlock", "TimedOut", "ConnectionReset", "UnexpectedEof", ...
    std::string detail;
    std::optional<uint16_t> http_status;  // Http only

    // The read ran into the read time-out: an idle interval, not a failure of the connection.
    bool is_timeout() const { return kind == Kind::Io && (io_kind == "WouldBlock" || io_kind == "TimedOut"); }
    // "ConnectionClosed", "Io/ConnectionReset", "Tls", "Protocol", ...
    std::string category() const;
    // The client's display text of the failure.
    std::string to_string() const;
};

template <class T>
using WsResult = std::expected<T, WsError>;

// The upgrade request as the caller prepared it. `url` is ws:// or wss://; `headers` go on the
// wire in this order, byte for byte, and must include the Sec-WebSocket-Key.
struct UpgradeRequest {
    std::string url;
    std::vector<Header> headers;
};

struct UpgradeResponse {
    uint16_t status = 0;
    std::vector<Header> headers;  // as received, names unchanged, in order
};

struct ConnectOptions {
    std::chrono::milliseconds connect_timeout{15000};    // name resolution, and TCP connect per address
    std::chrono::milliseconds handshake_timeout{15000};  // TLS and the upgrade answer
    std::chrono::milliseconds send_timeout{15000};       // every write afterwards
    // Trust anchors other than the default paths (SSL_CERT_FILE / SSL_CERT_DIR are honoured too).
    std::string ca_file;
};

// 16 random bytes in standard base64 with padding (24 characters).
std::string generate_key();

class WebSocket {
public:
    WebSocket();  // not connected: every operation gives AlreadyClosed
    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    ~WebSocket();

    // Resolves, connects (each address in turn), switches on TCP no-delay, runs TLS for wss
    // (chain and host name verified, SNI sent), writes the request and checks the 101 answer,
    // its Upgrade/Connection headers and its Sec-WebSocket-Accept.
    static WsResult<std::pair<WebSocket, UpgradeResponse>> connect(const UpgradeRequest& request,
                                                                   const ConnectOptions& options = {});

    // The next message. First sends anything queued (an automatic pong, a close reply). A ping is
    // answered by queueing a pong of the same payload, which goes out with the next read or send,
    // and is still returned. A Close from the server is answered and returned; the read after it
    // gives ConnectionClosed. Running into the read time-out gives an Io error of kind WouldBlock
    // or TimedOut and keeps any partial frame for the next read.
    WsResult<Message> read();

    // Queues and writes one message as one frame. Sending a pong replaces a queued automatic one.
    WsResult<void> send(const Message& message);
    WsResult<void> flush();

    // Starts the closing handshake (a Close frame, with no payload when `frame` is absent) and
    // shuts the connection down without waiting for the answer.
    WsResult<void> close(std::optional<CloseFrame> frame = std::nullopt);

    // Read time-out of the socket under the TLS layer; absent: reads block.
    void set_read_timeout(std::optional<std::chrono::milliseconds> timeout);

    bool is_open() const;

private:
    struct Impl;
    explicit WebSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvix::net::ws
