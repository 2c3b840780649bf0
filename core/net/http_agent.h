// An HTTP agent on libcurl: one easy handle (so connections are reused), HTTP/1.1, http and https
// only, a whole-request time-out, at most 5 redirects and those only within the request's own
// origin, gzip, a browser user agent and libcurl's own cookie engine (one store for an agent and its
// siblings). Status codes of 400 and above come back as ordinary responses. A request that must not
// be repeated leaves at most once and follows no redirect.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/wire_log.h"
#include "core/model/error.h"

namespace kelvix::net {

// The browser identity DXtrade's own web front end presents (Chrome 133 on Linux): the agent's
// default user agent, and the header values that go with it.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";
inline constexpr std::string_view kAcceptLanguage = "en-US,en;q=0.9";
inline constexpr std::string_view kAcceptEncoding = "gzip, deflate, br, zstd";
inline constexpr std::string_view kSecChUa =
    "\"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\"";
inline constexpr std::string_view kSecChUaMobile = "?0";
inline constexpr std::string_view kSecChUaPlatform = "\"Linux\"";
inline constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";

// How often a request may leave. libcurl sends a request again, whatever its method, when a reused
// connection ended without a byte of answer; and a redirect would send it (or a GET in its place)
// somewhere else. A request that changes something on the platform (an order, a cancel) must not:
// the first copy may have been carried out.
enum class Delivery {
    Repeatable,  // may be sent again on a fresh connection; same-origin redirects are followed
    AtMostOnce,  // sent once or not at all; a redirect comes back as the answer, not followed
};

struct HttpRequest {
    std::string method;  // GET, POST, PUT or DELETE
    std::string url;
    wire::HeaderList headers;         // sent in this order, after libcurl's own Host
    std::optional<std::string> body;  // sent by POST and PUT only; absent there means length 0
    Delivery delivery = Delivery::Repeatable;
};

// 301, 302, 303, 307 and 308: the statuses whose Location sends the client elsewhere.
bool is_redirect(uint16_t status);

// One answer, whatever its status: the final response after the followed redirects (the redirect
// itself for a request sent at most once).
struct HttpResponse {
    uint16_t status = 0;
    wire::HeaderList headers;      // names as received, in received order, of the final response only
    std::string body;              // decoded bytes
    bool body_unreadable = false;  // over the size limit
    std::string url;               // the final (effective) URL
};

// No answer: a transport failure, a time-out, a request refused before sending, a redirect to
// another origin (scheme, host or port) that was not followed, or (for a request sent at most
// once) a connection that ended after the request was handed to it and before the whole answer.
struct HttpFailure {
    enum class Kind { Transport, Timeout, InvalidRequest, RefusedRedirect, NoAnswer };
    Kind kind = Kind::Transport;
    std::string text;
    Error to_error() const { return Error::http(text); }
};

using HttpResult = std::expected<HttpResponse, HttpFailure>;

// Refuses header values that could split a header line: any byte below 0x20 other than TAB, or
// 0x7F. The failure text is "invalid header value for {name}".
std::optional<HttpFailure> check_headers(const wire::HeaderList& headers);

class HttpAgent {
public:
    struct Options {
        std::chrono::milliseconds timeout{30000};
        std::string user_agent{kUserAgent};
    };

    HttpAgent();
    explicit HttpAgent(Options options);
    ~HttpAgent();
    HttpAgent(const HttpAgent&) = delete;
    HttpAgent& operator=(const HttpAgent&) = delete;

    // A second agent of the same session: the same options and the same cookie store (a cookie
    // either one records is sent by both), but its own connection, so that its requests never
    // wait behind this one's. Abandoning one leaves the other working.
    std::shared_ptr<HttpAgent> sibling() const;

    // Sends one request and reads its whole answer. Thread-safe: requests of different threads
    // take turns on the one handle.
    HttpResult send(const HttpRequest& request);

    // The whole-request time-out, redirects included.
    std::chrono::milliseconds timeout() const { return options_.timeout; }

    // Whether the handle could be created at all (libcurl out of memory).
    bool ok() const { return handle_ != nullptr; }

    // Ends the owner's use of the agent: a request in flight stops within about a second (a
    // server that stopped answering would hold it for the whole time-out), later ones fail at
    // once with "HTTP client closed".
    void abandon() { abandoned_ = true; }

private:
    // libcurl's cookie engine, shared by an agent and its siblings.
    struct CookieStore;
    HttpAgent(Options options, std::shared_ptr<CookieStore> cookies);

    Options options_;
    std::shared_ptr<CookieStore> cookies_;  // outlives handle_, which is attached to it
    std::atomic<bool> abandoned_{false};
    std::mutex mutex_;
    void* handle_ = nullptr;  // CURL*
};

using SharedAgent = std::shared_ptr<HttpAgent>;

// The response as a caller sees it: header names lower-cased, one entry per header received,
// the body as text (empty when it is not valid UTF-8 or over the size limit); writes the
// "[wire/http-rx]" line, with the texts `body_secrets` finds in that body masked there. The body
// handed back keeps them. `before_line` sees the response first: a caller registers there the
// secrets the answer hands out (a session cookie its body also names), so that its own line
// masks them already.
struct ConsumedResponse {
    wire::HeaderList headers;
    uint16_t status = 0;
    std::string body;
};
using BeforeLine = std::function<void(const ConsumedResponse&)>;
ConsumedResponse http_consume_logged(const HttpResponse& response, const wire::BodySecrets& body_secrets = {},
                                     const BeforeLine& before_line = {});

// Percent-encodes a URL query value: every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper case).
std::string url_encode(std::string_view value);

}  // namespace kelvix::net
