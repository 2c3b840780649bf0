/*
 * Implements a client WebSocket over plain TCP or TLS. WebSocket::connect parses the ws/wss URL,
 * builds the upgrade request from the caller's headers, connects through tcp::connect and runs the
 * TLS handshake for wss. It then sends the request and checks the 101 answer against the request's
 * key; bytes read past the answer's head seed the frame buffer. After that, Impl keeps a read
 * buffer consumed by decode_frame and MessageAssembler, a write buffer flushed on each send, and
 * flags tracking the closing handshake. Once an error marks terminated, later read, send, flush
 * and close calls return AlreadyClosed.
 */
#include "core/net/websocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/net/tcp.h"
#include "core/net/tls.h"
#include "core/text/json_util.h"

namespace kelvix::net::ws {

namespace {

// Cap on the upgrade answer's head; once more than this is buffered without a blank line, connect
// gives up.
constexpr std::size_t kMaxHandshakeBytes = 64 * 1024;
// Size of each receive in read, and also the consumed-prefix size at which rbuf is compacted.
constexpr std::size_t kReadChunk = 64 * 1024;

// Maps an errno to the name appended after Io/ by WsError::category; codes not listed become
// Uncategorized.
std::string io_kind_of(int e) {
    switch (e) {
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case ECONNABORTED: return "ConnectionAborted";
        case ENOTCONN: return "NotConnected";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case EPIPE: return "BrokenPipe";
        case EAGAIN: return "WouldBlock";
        case ETIMEDOUT: return "TimedOut";
        case EINTR: return "Interrupted";
        case EHOSTUNREACH: return "HostUnreachable";
        case ENETUNREACH: return "NetworkUnreachable";
        case ENETDOWN: return "NetworkDown";
        default: return "Uncategorized";
    }
}

// Words an errno as "strerror text (os error N)", the same form tcp::os_error_text produces.
WsError io_error(int e) {
    return WsError{WsError::Kind::Io, io_kind_of(e), fmt::format("{} (os error {})", std::strerror(e), e), {}};
}
WsError io_error(std::string kind, std::string text) {
    return WsError{WsError::Kind::Io, std::move(kind), std::move(text), {}};
}
WsError err(WsError::Kind k, std::string text = {}) { return WsError{k, {}, std::move(text), {}}; }

// The client's wording of a failed TCP connect.
WsError connect_error(const tcp::ConnectFailure& f) {
    using K = tcp::ConnectFailure::Kind;
    switch (f.kind) {
        case K::ResolveTimedOut: return io_error("TimedOut", "name resolution timed out");
        case K::ResolveFailed:
            return io_error("Uncategorized",
                            fmt::format("failed to lookup address information: {}", gai_strerror(f.code)));
        case K::ConnectTimedOut: return io_error("TimedOut", "connection timed out");
        case K::Os: return io_error(f.code);
        // An empty address list is reported as ECONNREFUSED.
        case K::NoAddress: break;
    }
    return io_error(ECONNREFUSED);
}

WsError from_frame_error(const FrameError& f) {
    return err(f.kind == FrameError::Kind::Capacity ? WsError::Kind::Capacity : WsError::Kind::Protocol, f.text);
}

// Sets SO_RCVTIMEO or SO_SNDTIMEO. nullopt leaves tv at zero, which the kernel treats as no
// time-out, and a requested 0 ms is raised to 1 ms so it still expires. Example: 2500 ms becomes 2
// s and 500000 microseconds.
void set_timeout_opt(int fd, int opt, std::optional<std::chrono::milliseconds> t) {
    timeval tv{0, 0};
    if (t) {
        auto ms = std::max<int64_t>(t->count(), 1);  // zero would mean "block"
        tv.tv_sec = static_cast<time_t>(ms / 1000);
        tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    }
    setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Case-insensitive search of a comma-separated list, ignoring spaces and tabs around each item, so
// "keep-alive, Upgrade" contains "upgrade".
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        if (iequals(trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

struct ParsedUrl {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string target;  // path and query
};

WsResult<ParsedUrl> parse_url(std::string_view url) {
    ParsedUrl u;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        u.tls = true;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        return std::unexpected(err(WsError::Kind::Url, "URL scheme not supported"));
    }
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (std::size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    if (authority.empty()) return std::unexpected(err(WsError::Kind::Url, "No host name in the URL"));
    if (authority.find('@') != std::string_view::npos)
        return std::unexpected(err(WsError::Kind::Url, "Credentials in the URL are not supported"));
    std::string_view port;
    if (authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(err(WsError::Kind::Url, "Invalid IPv6 address"));
        u.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected(err(WsError::Kind::Url, "Invalid port"));
            port = after.substr(1);
        }
    } else {
        // The last colon separates the port; with no colon, the whole authority is the host.
        std::size_t colon = authority.rfind(':');
        u.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (u.host.empty()) return std::unexpected(err(WsError::Kind::Url, "No host name in the URL"));
    for (char c : u.host)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return std::unexpected(err(WsError::Kind::Url, "Invalid host name"));
    if (port.empty()) {
        u.port = u.tls ? "443" : "80";
    } else {
        // At most five digits keeps v from overflowing, and the range check then rejects 0 and
        // values such as 99999.
        if (port.size() > 5) return std::unexpected(err(WsError::Kind::Url, "Invalid port"));
        unsigned v = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::unexpected(err(WsError::Kind::Url, "Invalid port"));
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (v == 0 || v > 65535) return std::unexpected(err(WsError::Kind::Url, "Invalid port"));
        u.port = std::string(port);
    }
    // A bare query gets a leading slash, so "?a=b" becomes "/?a=b"; an empty target becomes "/".
    u.target = target.empty() ? "/" : (target.front() == '?' ? "/" + std::string(target) : std::string(target));
    for (char c : u.target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return std::unexpected(err(WsError::Kind::Url, "Invalid character in the URL path"));
    return u;
}

}  // namespace

// Io errors are qualified by io_kind, as in Io/ConnectionReset. The return after the switch covers
// a Kind value outside the enumerators.
std::string WsError::category() const {
    switch (kind) {
        case Kind::ConnectionClosed: return "ConnectionClosed";
        case Kind::AlreadyClosed: return "AlreadyClosed";
        case Kind::Io: return "Io/" + io_kind;
        case Kind::Tls: return "Tls";
        case Kind::Capacity: return "Capacity";
        case Kind::Protocol: return "Protocol";
        case Kind::WriteBufferFull: return "WriteBufferFull";
        case Kind::Utf8: return "Utf8";
        case Kind::AttackAttempt: return "AttackAttempt";
        case Kind::Url: return "Url";
        case Kind::Http: return "Http";
        case Kind::HttpFormat: return "HttpFormat";
    }
    return "Io/Uncategorized";
}

std::string WsError::to_string() const {
    switch (kind) {
        case Kind::ConnectionClosed: return "Connection closed normally";
        case Kind::AlreadyClosed: return "Trying to work with closed connection";
        case Kind::Io: return "IO error: " + detail;
        case Kind::Tls: return "TLS error: " + detail;
        case Kind::Capacity: return "Space limit exceeded: " + detail;
        case Kind::Protocol: return "WebSocket protocol error: " + detail;
        case Kind::WriteBufferFull: return "Write buffer is full";
        case Kind::Utf8: return "UTF-8 encoding error";
        case Kind::AttackAttempt: return "Attack attempt detected";
        case Kind::Url: return "URL error: " + detail;
        // An HTTP error from the upgrade carries the status, as in "HTTP error: 404"; without a
        // status, detail is used.
        case Kind::Http: return http_status ? fmt::format("HTTP error: {}", *http_status) : "HTTP error: " + detail;
        case Kind::HttpFormat: return "HTTP format error: " + detail;
    }
    return detail;
}

// 16 random bytes, base64-encoded, for use as a Sec-WebSocket-Key value.
std::string generate_key() {
    uint8_t raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        // The key only has to differ between handshakes; fall back to the OS generator.
        int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t n = ::read(fd, raw, sizeof raw);
            (void)n;
            ::close(fd);
        }
    }
    return base64(raw, sizeof raw);
}

// Connection state behind WebSocket. It owns fd, ctx and ssl and releases them in the destructor:
// session, then context, then socket.
struct WebSocket::Impl {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;

    // Received bytes. Everything before rpos has already been decoded and is erased lazily by
    // read.
    std::string rbuf;
    std::size_t rpos = 0;
    std::string wbuf;                         // encoded frames not yet written
    std::optional<std::string> pending_pong;  // automatic pong, encoded at the next read or send
    MessageAssembler assembler;

    // close_sent means our Close is queued, after which only reading is allowed. close_received
    // means the peer's Close was decoded. closed_reported means ConnectionClosed has been returned
    // once, so later reads get AlreadyClosed.
    bool close_sent = false;
    bool close_received = false;
    bool closed_reported = false;
    bool terminated = false;  // the transport failed or was shut down

    ~Impl() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
    }

    // Some bytes, 0 at end of stream, or the error (a time-out included).
    WsResult<std::size_t> recv_some(char* buf, std::size_t n) {
        // Plain socket: EINTR is retried, and any other errno becomes an Io error, including
        // EAGAIN after SO_RCVTIMEO expires.
        if (!ssl) {
            for (;;) {
                ssize_t r = ::recv(fd, buf, n, 0);
                if (r >= 0) return static_cast<std::size_t>(r);
                if (errno == EINTR) continue;
                return std::unexpected(io_error(errno));
            }
        }
        for (;;) {
            ERR_clear_error();
            // errno is zeroed so that, after SSL_ERROR_SYSCALL, a 0 means the peer closed the TCP
            // stream rather than a system call failing.
            errno = 0;
            // SSL_read takes an int length, so each request is capped at 2^30 bytes.
            int r = SSL_read(ssl, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
            if (r > 0) return static_cast<std::size_t>(r);
            int e = SSL_get_error(ssl, r);
            int saved = errno;
            if (e == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (saved == EINTR) continue;
                // A blocking socket only wants more when SO_RCVTIMEO ran out.
                return std::unexpected(io_error(EAGAIN));
            }
            if (e == SSL_ERROR_SYSCALL) {
                if (saved == EINTR) continue;
                if (saved == 0)
                    return std::unexpected(
                        io_error("UnexpectedEof", "peer closed connection without sending TLS close_notify"));
                return std::unexpected(io_error(saved));
            }
            // An EOF without close_notify can also arrive as an SSL error with this reason code;
            // it gets the same UnexpectedEof result as the SYSCALL case.
            unsigned long code = ERR_peek_error();
            if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                ERR_clear_error();
                return std::unexpected(
                    io_error("UnexpectedEof", "peer closed connection without sending TLS close_notify"));
            }
            return std::unexpected(err(WsError::Kind::Tls, tls::error_text("read failed")));
        }
    }

    // Writes until data is exhausted. MSG_NOSIGNAL keeps plain sends from raising SIGPIPE, and for
    // TLS a SigpipeGuard covers each SSL_write. EAGAIN, which a blocking socket returns once
    // SO_SNDTIMEO expires, is reported as ETIMEDOUT, as are the TLS WANT_READ and WANT_WRITE
    // results.
    WsResult<void> send_all(std::string_view data) {
        while (!data.empty()) {
            if (!ssl) {
                ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
                if (r < 0) {
                    if (errno == EINTR) continue;
                    int e = errno == EAGAIN ? ETIMEDOUT : errno;
                    return std::unexpected(io_error(e));
                }
                data.remove_prefix(static_cast<std::size_t>(r));
                continue;
            }
            tls::SigpipeGuard guard;
            ERR_clear_error();
            errno = 0;
            int r = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
            if (r > 0) {
                data.remove_prefix(static_cast<std::size_t>(r));
                continue;
            }
            int e = SSL_get_error(ssl, r);
            int saved = errno;
            if ((e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_SYSCALL) && saved == EINTR)
                continue;
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return std::unexpected(io_error(ETIMEDOUT));
            // A SYSCALL failure with errno still 0 is reported as EPIPE.
            if (e == SSL_ERROR_SYSCALL) return std::unexpected(io_error(saved ? saved : EPIPE));
            return std::unexpected(err(WsError::Kind::Tls, tls::error_text("write failed")));
        }
        return {};
    }

    // Per-frame client mask from OpenSSL's generator, with a fixed key if that fails.
    std::array<uint8_t, 4> mask_key() {
        std::array<uint8_t, 4> m{};
        if (RAND_bytes(m.data(), 4) != 1) m = {0x5a, 0x1e, 0xc3, 0x97};
        return m;
    }

    // Frames are only appended to wbuf here; nothing reaches the socket until flush.
    void queue(Opcode op, std::string_view payload) { wbuf += encode_frame(op, payload, mask_key()); }

    void queue_pending_pong() {
        if (pending_pong) {
            queue(Opcode::Pong, *pending_pong);
            pending_pong.reset();
        }
    }

    // wbuf is cleared whether or not the send succeeded. A failed send may have put part of a
    // frame on the wire, so the connection is marked terminated.
    WsResult<void> flush() {
        if (wbuf.empty()) return {};
        auto r = send_all(wbuf);
        wbuf.clear();
        if (!r) terminated = true;
        return r;
    }

    // Order of work: report closure first, then send any owed pong, then decode frames from rbuf.
    // More bytes are received only when decode_frame needs them, which it signals with monostate.
    // Control frames are returned as messages too.
    WsResult<Message> read() {
        if (terminated || close_received) {
            if (close_received && !closed_reported) {
                closed_reported = true;
                return std::unexpected(err(WsError::Kind::ConnectionClosed));
            }
            return std::unexpected(err(WsError::Kind::AlreadyClosed));
        }
        // An owed pong is sent before read can block in recv; once our Close is queued, nothing
        // else may be sent.
        if (!close_sent) queue_pending_pong();
        if (auto f = flush(); !f) return std::unexpected(f.error());
        for (;;) {
            auto d = decode_frame(std::string_view(rbuf).substr(rpos));
            if (auto* fe = std::get_if<FrameError>(&d)) {
                terminated = true;
                return std::unexpected(from_frame_error(*fe));
            }
            if (std::holds_alternative<std::monostate>(d)) {
                // Compacts when the consumed prefix is at least one chunk or at least half the
                // buffer. For example, rpos 40 KiB of a 70 KiB buffer qualifies, since 80 >= 70.
                // This avoids moving bytes after every frame.
                if (rpos > 0 && (rpos >= kReadChunk || rpos * 2 >= rbuf.size())) {
                    rbuf.erase(0, rpos);
                    rpos = 0;
                }
                // 64 KiB stack buffer for each receive.
                char chunk[kReadChunk];
                auto n = recv_some(chunk, sizeof chunk);
                if (!n) {
                    // An error for which is_timeout() holds leaves the connection usable, so read
                    // can be called again; any other error ends it.
                    if (!n.error().is_timeout()) terminated = true;
                    return std::unexpected(n.error());
                }
                // EOF counts as a clean close only after our Close was sent; otherwise it is a
                // protocol error.
                if (*n == 0) {
                    terminated = true;
                    if (close_sent) {
                        closed_reported = true;
                        return std::unexpected(err(WsError::Kind::ConnectionClosed));
                    }
                    return std::unexpected(err(WsError::Kind::Protocol, "Connection reset without closing handshake"));
                }
                rbuf.append(chunk, *n);
                continue;
            }
            auto& dec = std::get<Decoded>(d);
            rpos += dec.consumed;
            auto a = assembler.push(std::move(dec.frame));
            if (auto* fe = std::get_if<FrameError>(&a)) {
                terminated = true;
                return std::unexpected(from_frame_error(*fe));
            }
            if (std::holds_alternative<std::monostate>(a)) continue;
            auto& c = std::get<MessageAssembler::Complete>(a);
            switch (c.opcode) {
                case Opcode::Ping:
                    // The pong echoes the ping's payload and goes out at the next read or send. A
                    // second ping before then replaces the first one's pending pong.
                    if (!close_sent) pending_pong = c.payload;
                    return Message::ping(std::move(c.payload));
                case Opcode::Pong: return Message::pong(std::move(c.payload));
                case Opcode::Close: {
                    auto cp = parse_close_payload(c.payload);
                    if (auto* fe = std::get_if<FrameError>(&cp)) {
                        terminated = true;
                        return std::unexpected(from_frame_error(*fe));
                    }
                    auto frame = std::get<std::optional<CloseFrame>>(std::move(cp));
                    close_received = true;
                    // The reply echoes the received code with no reason, and an empty Close gets
                    // an empty reply. The flush result is ignored so the peer's Close is still
                    // returned to the caller.
                    if (!close_sent) {
                        // Answer the closing handshake, echoing the code as servers expect.
                        close_sent = true;
                        pending_pong.reset();
                        queue(Opcode::Close, frame ? close_payload_bytes(CloseFrame{frame->code, {}}) : std::string());
                        (void)flush();
                    }
                    Message m = Message::close_frame(frame);
                    // The reason text is also exposed as the message data.
                    if (frame) m.data = frame->reason;
                    return m;
                }
                case Opcode::Text:
                    if (!is_valid_utf8(c.payload)) {
                        terminated = true;
                        return std::unexpected(err(WsError::Kind::Utf8));
                    }
                    return Message::text(std::move(c.payload));
                case Opcode::Binary: return Message::binary(std::move(c.payload));
                // A Continuation result is not returned; the loop keeps decoding.
                case Opcode::Continuation: break;
            }
        }
    }

    // Close messages are handed to close, and Frame messages are accepted and dropped. Size limits
    // are checked before anything is queued, so a refused message leaves the connection open.
    WsResult<void> send(const Message& m) {
        if (terminated || close_sent) return std::unexpected(err(WsError::Kind::AlreadyClosed));
        if (m.kind == Message::Kind::Close) return close(m.close);
        if (m.kind == Message::Kind::Frame) return {};
        if (m.data.size() > kMaxMessageSize)
            return std::unexpected(
                err(WsError::Kind::Capacity, fmt::format("Message too long: {} > {}", m.data.size(), kMaxMessageSize)));
        if ((m.kind == Message::Kind::Ping || m.kind == Message::Kind::Pong) && m.data.size() > 125)
            return std::unexpected(
                err(WsError::Kind::Protocol, "Control frame too big (payload must be 125 bytes or less)"));
        // A caller's own pong replaces the automatic one. Otherwise an owed pong is queued ahead
        // of this message so it is not delayed.
        if (m.kind == Message::Kind::Pong) pending_pong.reset();  // ours replaces the automatic one
        queue_pending_pong();
        Opcode op = m.kind == Message::Kind::Text     ? Opcode::Text
                    : m.kind == Message::Kind::Binary ? Opcode::Binary
                    : m.kind == Message::Kind::Ping   ? Opcode::Ping
                                                      : Opcode::Pong;
        queue(op, m.data);
        return flush();
    }

    // Queues our Close and flushes it, sends TLS close_notify unless the flush failed, then
    // half-closes the socket for writing. The peer's answering Close can still be read afterwards.
    // The result returned is the flush's.
    WsResult<void> close(const std::optional<CloseFrame>& frame) {
        if (terminated || close_sent) return std::unexpected(err(WsError::Kind::AlreadyClosed));
        close_sent = true;
        pending_pong.reset();
        queue(Opcode::Close, frame ? close_payload_bytes(*frame) : std::string());
        auto r = flush();
        if (ssl && !terminated) {
            tls::SigpipeGuard guard;
            ERR_clear_error();
            SSL_shutdown(ssl);  // our close_notify; the answer is not awaited
            ERR_clear_error();
        }
        // Nothing more will be written; the peer's own Close may still be read.
        if (fd >= 0) ::shutdown(fd, SHUT_WR);
        return r;
    }
};

WebSocket::WebSocket() = default;
WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

// Open means neither side has started closing and the transport is intact.
bool WebSocket::is_open() const { return impl_ && !impl_->terminated && !impl_->close_received && !impl_->close_sent; }

WsResult<Message> WebSocket::read() {
    if (!impl_) return std::unexpected(err(WsError::Kind::AlreadyClosed));
    return impl_->read();
}

WsResult<void> WebSocket::send(const Message& m) {
    if (!impl_) return std::unexpected(err(WsError::Kind::AlreadyClosed));
    return impl_->send(m);
}

WsResult<void> WebSocket::flush() {
    if (!impl_ || impl_->terminated) return std::unexpected(err(WsError::Kind::AlreadyClosed));
    return impl_->flush();
}

WsResult<void> WebSocket::close(std::optional<CloseFrame> frame) {
    if (!impl_) return std::unexpected(err(WsError::Kind::AlreadyClosed));
    return impl_->close(frame);
}

// nullopt removes the read time-out. connect sets its own during the handshake and clears it
// before returning.
void WebSocket::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
    if (impl_ && impl_->fd >= 0) set_timeout_opt(impl_->fd, SO_RCVTIMEO, timeout);
}

WsResult<std::pair<WebSocket, UpgradeResponse>> WebSocket::connect(const UpgradeRequest& request,
                                                                   const ConnectOptions& options) {
    auto url = parse_url(request.url);
    if (!url) return std::unexpected(url.error());

    // The request text first: nothing is connected for a request that cannot be sent.
    std::string key;
    std::string text = "GET " + url->target + " HTTP/1.1\r\n";
    // Header names must be non-empty, with no spaces, control characters, colons or DEL. Values
    // may not contain CR, LF or NUL, any of which would split or cut the request text.
    for (const auto& [name, value] : request.headers) {
        if (name.empty()) return std::unexpected(err(WsError::Kind::HttpFormat, "empty header name"));
        for (char c : name)
            if (static_cast<unsigned char>(c) <= 0x20 || c == ':' || c == 0x7F)
                return std::unexpected(err(WsError::Kind::HttpFormat, "invalid header name"));
        for (char c : value)
            if (c == '\r' || c == '\n' || c == '\0')
                return std::unexpected(
                    err(WsError::Kind::HttpFormat, fmt::format("invalid header value for {}", name)));
        // The key is taken from the caller's own Sec-WebSocket-Key header, matched in any case,
        // and is required because the answer is checked against it.
        if (iequals(name, "Sec-WebSocket-Key")) key = value;
        text += name + ": " + value + "\r\n";
    }
    text += "\r\n";
    if (key.empty()) return std::unexpected(err(WsError::Kind::Protocol, "Missing Sec-WebSocket-Key in the request"));

    // connect_timeout serves both as the overall deadline and as the per-address limit, so each
    // address gets the full time-out.
    auto fd =
        tcp::connect(url->host, url->port, {tcp::Clock::now() + options.connect_timeout, options.connect_timeout});
    if (!fd) return std::unexpected(connect_error(fd.error()));
    auto impl = std::make_unique<Impl>();
    impl->fd = *fd;

    // handshake_timeout bounds each receive during TLS and the upgrade answer, not the whole
    // exchange. send_timeout stays in force for the connection's life.
    set_timeout_opt(impl->fd, SO_RCVTIMEO, options.handshake_timeout);
    set_timeout_opt(impl->fd, SO_SNDTIMEO, options.send_timeout);

    if (url->tls) {
        if (auto t = tls::client_handshake(impl->fd, url->host, options.ca_file, impl->ctx, impl->ssl); !t)
            return std::unexpected(err(WsError::Kind::Tls, t.error()));
    }

    // Any return from here on drops impl, which closes the socket and frees the TLS objects.
    if (auto w = impl->send_all(text); !w) return std::unexpected(w.error());

    // The answer's head, up to the blank line; frames may follow in the same segment.
    std::string head;
    std::size_t end = std::string::npos;
    // Reads in 4 KiB pieces until the blank line. The head may grow a little past
    // kMaxHandshakeBytes, because the check follows each append.
    while (end == std::string::npos) {
        char chunk[4096];
        auto n = impl->recv_some(chunk, sizeof chunk);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::unexpected(err(WsError::Kind::Protocol, "Handshake not finished"));
        head.append(chunk, *n);
        end = head.find("\r\n\r\n");
        if (end == std::string::npos && head.size() > kMaxHandshakeBytes)
            return std::unexpected(err(WsError::Kind::HttpFormat, "Headers of the upgrade answer too large"));
    }
    // Bytes after the blank line are frame data. head keeps the last header's CRLF, so every
    // header line ends in CRLF for the parser below.
    impl->rbuf = head.substr(end + 4);
    head.resize(end + 2);

    UpgradeResponse resp;
    // The status line must be "HTTP/1.1 " plus three digits, optionally followed by a space and a
    // reason, so "HTTP/1.1 101 Switching Protocols" gives 101.
    std::size_t line_end = head.find("\r\n");
    std::string_view status_line(head.data(), line_end);
    // "HTTP/1.1 101 Switching Protocols"
    if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12)
        return std::unexpected(err(WsError::Kind::HttpFormat, "Invalid status line"));
    unsigned status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        char c = status_line[i];
        if (c < '0' || c > '9') return std::unexpected(err(WsError::Kind::HttpFormat, "Invalid status code"));
        status = status * 10 + static_cast<unsigned>(c - '0');
    }
    if (status_line.size() > 12 && status_line[12] != ' ')
        return std::unexpected(err(WsError::Kind::HttpFormat, "Invalid status code"));
    resp.status = static_cast<uint16_t>(status);
    // Each remaining line needs a non-empty name before a colon, and values are trimmed of spaces
    // and tabs. Headers are parsed for any status, but a non-101 answer returns only the status.
    for (std::size_t pos = line_end + 2; pos < head.size();) {
        std::size_t e = head.find("\r\n", pos);
        std::string_view line(head.data() + pos, e - pos);
        pos = e + 2;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return std::unexpected(err(WsError::Kind::HttpFormat, "Invalid header line"));
        resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    if (resp.status != 101) {
        WsError e = err(WsError::Kind::Http);
        e.http_status = resp.status;
        return std::unexpected(e);
    }
    // The first header whose name matches, ignoring case, wins.
    auto header = [&](std::string_view name) -> const std::string* {
        for (const auto& [n, v] : resp.headers)
            if (iequals(n, name)) return &v;
        return nullptr;
    };
    const std::string* upgrade = header("Upgrade");
    if (!upgrade || !iequals(*upgrade, "websocket"))
        return std::unexpected(err(WsError::Kind::Protocol, "No \"Upgrade: websocket\" in server reply"));
    const std::string* connection = header("Connection");
    if (!connection || !has_token(*connection, "upgrade"))
        return std::unexpected(err(WsError::Kind::Protocol, "No \"Connection: upgrade\" in server reply"));
    const std::string* accept = header("Sec-WebSocket-Accept");
    // The accept value must equal accept_key of the key that was sent.
    if (!accept || *accept != accept_key(key))
        return std::unexpected(err(WsError::Kind::Protocol, "Key mismatch in \"Sec-WebSocket-Accept\" header"));

    // The handshake read time-out is removed, so later reads block until set_read_timeout sets
    // one.
    set_timeout_opt(impl->fd, SO_RCVTIMEO, std::nullopt);
    return std::pair<WebSocket, UpgradeResponse>(WebSocket(std::move(impl)), std::move(resp));
}

}  // namespace kelvix::net::ws
