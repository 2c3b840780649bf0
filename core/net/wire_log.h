// The wire log: one core-log line per HTTP request sent, per HTTP response received, per WebSocket
// message read or sent and per locally started WebSocket close. Secrets (cookie values, tokens,
// the password) never reach a line: they are replaced by `kMasked`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvix::net::wire {

// The one placeholder written in place of every masked value.
inline constexpr std::string_view kMasked = "<masked>";

// A line carries at most this many bytes of escaped text, or twice as many hex digits.
inline constexpr std::size_t kPayloadLimit = 16384;

using Header = std::pair<std::string, std::string>;
using HeaderList = std::vector<Header>;

// The quoted form: "…" with \" \\ \t \r \n \0 escapes, other control characters, unprintable
// characters and combining marks as \u{hex}; everything else as it is. A byte that is not part of
// valid UTF-8 is written as \x and two hex digits.
std::string quote_text(std::string_view text);

// "text=…", "text(truncated 16384/L)=…", "hex=…" or "hex(truncated 16384/N)=…".
std::string render_payload(std::string_view bytes);

// render_payload, or "<no-body>" for an absent body.
std::string render_body(const std::optional<std::string>& body);

// Whether a request header's value is masked in a request line (Cookie, X-CSRF-Token, any case).
bool is_secret_request_header(std::string_view name);
// Whether a response header's value is masked in a response line (set-cookie and x-csrf-token, any
// case: a platform may hand out a fresh token in a header).
bool is_secret_response_header(std::string_view name);

// The secret texts a response body hands out itself (a token in a page), given that body. They are
// masked in that body's own response line, which is written before any caller could register them.
using BodySecrets = std::function<std::vector<std::string>(std::string_view body)>;

// Process-wide registry of secret texts (a session's password and tokens) that are masked
// wherever they stand in a logged body, URL or header value. Empty texts are ignored. The guard
// removes its text again when it goes (one registration per guard; the same text may be held by
// several guards).
class SecretGuard {
public:
    explicit SecretGuard(std::string secret);
    SecretGuard(SecretGuard&& o) noexcept;
    SecretGuard& operator=(SecretGuard&&) = delete;
    SecretGuard(const SecretGuard&) = delete;
    SecretGuard& operator=(const SecretGuard&) = delete;
    ~SecretGuard();

private:
    std::string secret_;
    bool active_ = false;
};

// Replaces every registered secret (and its JSON-escaped form) in `text` by kMasked.
std::string mask_secrets(std::string_view text);

// A request body with a top-level JSON string member "password": that member's value masked; also
// every registered secret. Any other body: only the registered secrets.
std::string mask_request_body(std::string_view body);
// A response body: the texts `body_secrets` finds in it (wherever they recur, longest first, empty
// texts ignored), then every registered secret.
std::string mask_response_body(std::string_view body, const BodySecrets& body_secrets = {});

// "name=\"value\"" pieces joined by ", ", the values of secret headers masked.
std::string render_request_headers(const HeaderList& headers);
std::string render_response_headers(const HeaderList& headers);

// The lines themselves, each written with one log_always call.
std::string http_tx_line(std::string_view method, std::string_view url, const HeaderList& headers,
                         const std::optional<std::string>& body);
std::string http_rx_line(uint16_t status, const HeaderList& headers, std::string_view body,
                         const BodySecrets& body_secrets = {});
void log_http_tx(std::string_view method, std::string_view url, const HeaderList& headers,
                 const std::optional<std::string>& body);
void log_http_rx(uint16_t status, const HeaderList& headers, std::string_view body,
                 const BodySecrets& body_secrets = {});

// WebSocket lines. `opcode` is the opcode name ("Text", "Binary", "Ping", "Pong", "Close",
// "Frame"); the payload is rendered as above (registered secrets masked).
std::string ws_line(std::string_view direction /* "rx" or "tx" */, std::string_view opcode, std::string_view payload);
void log_ws_rx(std::string_view opcode, std::string_view payload);
void log_ws_tx(std::string_view opcode, std::string_view payload);
// "[wire/ws-tx] opcode=Close len=0 local_initiated reason={reason}"
void log_ws_close_local(std::string_view reason);

// 1000 "Normal" … 1015 "Tls"; "Reserved(1016)", "Iana(3000)", "Library(4000)", "Bad(999)".
std::string close_code_name(uint16_t code);
// The payload of a received Close frame: "code={name} reason={quoted reason}".
std::string close_payload(uint16_t code, std::string_view reason);

}  // namespace kelvix::net::wire
