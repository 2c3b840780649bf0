/*
 * Sends every request of the DXtrade handle and provides the helpers its operations share.
 * send_logged reads the cookie header under cookies_mutex_, builds the request with ajax_headers,
 * checks the headers and logs the request before sending. While the response is consumed, it folds
 * Set-Cookie headers back into the jar under the same mutex. Any status comes back as an
 * HttpAnswer, and callers decide what it means. The free functions sort failures and gateway
 * statuses whose outcome was not seen, and build random v4 UUIDs and "gwt-uid" request ids.
 */
#include "core/dxtrade/handle.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/debug.h"
#include "core/log/debug_notation.h"

namespace kelvix::dxtrade {

// Members are initialised in declaration order, so token_guard_ gets the csrf_token_ member
// already moved in, and subscription_agent_ is made from agent_ after agent_ exists. An agent is
// created when the context carries none.
DxTradeHandle::DxTradeHandle(HandleContext c)
    : base_url_(std::move(c.base_url)),
      csrf_token_(std::move(c.csrf_token)),
      tracking_id_(std::move(c.tracking_id)),
      stock_route_(std::move(c.stock_route)),
      agent_(c.agent ? std::move(c.agent) : std::make_shared<net::HttpAgent>()),
      subscription_agent_(agent_->sibling()),
      token_guard_(csrf_token_),
      secret_guards_(std::move(c.secret_guards)),
      cookies_(std::move(c.cookies)),
      cookie_secrets_(std::move(c.cookie_secrets)),
      account_id_(std::move(c.account_id)) {
    // Runs after both cookies_ and cookie_secrets_ are built, so the jar's values are registered
    // with cookie_secrets_ before any request is logged.
    cookie_secrets_.guard(cookies_);
}

net::wire::HeaderList DxTradeHandle::request_headers(std::string cookie) const {
    return ajax_headers(base_url_, &csrf_token_, std::move(cookie), &tracking_id_);
}

std::expected<HttpAnswer, net::HttpFailure> DxTradeHandle::http_send_logged(std::string_view method,
                                                                            const std::string& url,
                                                                            const std::string& body,
                                                                            net::Delivery delivery) {
    return send_logged(*agent_, method, url, body, delivery);
}

std::expected<HttpAnswer, net::HttpFailure> DxTradeHandle::send_logged(net::HttpAgent& agent, std::string_view method,
                                                                       const std::string& url, const std::string& body,
                                                                       net::Delivery delivery) {
    // The header text is copied and the lock is released before sending, because the consume
    // callback below locks cookies_mutex_ again and std::mutex is not recursive.
    std::string cookie;
    {
        std::lock_guard lk(cookies_mutex_);
        cookie = cookies_.to_header_string();
    }
    net::HttpRequest req;
    req.method = std::string(method);
    req.url = url;
    req.headers = request_headers(std::move(cookie));
    req.delivery = delivery;
    // Only POST and PUT carry a body; a body passed with GET or DELETE is dropped.
    bool has_body = method == "POST" || method == "PUT";
    if (has_body) req.body = body;
    // A header that fails the check ends the call before anything is logged or sent.
    if (auto bad = net::check_headers(req.headers)) return std::unexpected(*bad);
    // An empty POST or PUT body is sent with length 0 but logged as no body.
    net::wire::log_http_tx(req.method, req.url, req.headers, has_body && !body.empty() ? req.body : std::nullopt);
    auto sent = agent.send(req);
    if (!sent) return std::unexpected(sent.error());
    // Cookies set by the answer are merged and their values handed to cookie_secrets_ while the
    // response is consumed, under the jar's lock.
    net::ConsumedResponse r = net::http_consume_logged(*sent, csrf_body_secrets, [&](const net::ConsumedResponse& c) {
        std::lock_guard lk(cookies_mutex_);
        merge_set_cookies(cookies_, c.headers);
        cookie_secrets_.take(c);
    });
    return HttpAnswer{r.status, std::move(r.body)};
}

// Splits the header text on "; " and keeps each piece up to its '=', so "a=1; b=2" gives the names
// a and b. An empty jar still yields one entry, for the empty name.
std::string DxTradeHandle::cookie_keys_list(const CookieJar& jar) {
    std::string text = jar.to_header_string();
    std::string out = "[";
    std::string_view rest = text;
    bool first = true;
    while (true) {
        size_t cut = rest.find("; ");
        std::string_view piece = rest.substr(0, cut);
        if (!first) out += ", ";
        first = false;
        out += notation::text(piece.substr(0, piece.find('=')));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 2);
    }
    out += ']';
    return out;
}

void DxTradeHandle::log_cookie_keys(const CookieJar& jar) {
    debug::log_always(
        fmt::format("[sls] Cookie keys: {} (len={})", cookie_keys_list(jar), jar.to_header_string().size()));
}

// Parses without throwing; text that is not JSON, or not an object, gives none.
std::optional<std::string> DxTradeHandle::parse_sls_error(std::string_view body, std::string_view label) {
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto text_of = [&](const char* key) -> std::optional<std::string> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
        return it->get<std::string>();
    };
    auto message = text_of("message");
    // "error" is used when "message" is missing, is not a string or is empty.
    if (!message) message = text_of("error");
    if (!message) return std::nullopt;
    return fmt::format("REJECTED: {} rejected by broker ({})", label, *message);
}

std::optional<std::string> DxTradeHandle::account_id() const {
    std::lock_guard lk(account_mutex_);
    return account_id_;
}

std::string DxTradeHandle::current_account_text() const { return account_id().value_or(std::string()); }

std::string DxTradeHandle::cookie_header() const {
    std::lock_guard lk(cookies_mutex_);
    return cookies_.to_header_string();
}

// Only a timeout or a closed connection leaves the request possibly delivered; every other kind
// gives none.
std::optional<std::string> unseen_failure(const net::HttpFailure& failure) {
    switch (failure.kind) {
        case net::HttpFailure::Kind::Timeout: return "request timed out";
        case net::HttpFailure::Kind::NoAnswer: return "connection closed before the answer";
        default: return std::nullopt;
    }
}

std::optional<std::string> unseen_status(uint16_t status) {
    switch (status) {
        case 502: return "HTTP 502 Bad Gateway";
        case 503: return "HTTP 503 Service Unavailable";
        case 504: return "HTTP 504 Gateway Timeout";
        default: return std::nullopt;
    }
}

Error unknown_outcome(std::string_view subject, std::string_view reason, std::string_view where) {
    return Error::http(
        fmt::format("{} state unknown ({}) \xE2\x80\x94 check the {} before sending again", subject, reason, where));
}

// Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout: 32 hex digits plus 4 dashes make
// 36 characters.
std::string Uuid4::text() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

// The 16 bytes fill exactly 128 bits, first byte highest; `m` must not be zero.
uint64_t Uuid4::mod(uint64_t m) const {
    unsigned __int128 v = 0;
    for (unsigned char b : bytes) v = (v << 8) | b;
    return static_cast<uint64_t>(v % m);
}

Uuid4 random_uuid4() {
    Uuid4 u{};
    size_t got = 0;
    // Loops because getrandom may return fewer bytes than asked; EINTR retries, and any other
    // error stops the loop.
    while (got < sizeof u.bytes) {
        ssize_t n = ::getrandom(u.bytes + got, sizeof u.bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<size_t>(n);
    }
    // The fallback overwrites all 16 bytes, including any that getrandom already filled.
    if (got < sizeof u.bytes) {
        // The kernel's source failed: random_device still gives distinct ids.
        std::random_device rd;
        for (auto& b : u.bytes) b = static_cast<unsigned char>(rd());
    }
    // Sets the version nibble to 4; the next line sets the two variant bits to 10.
    u.bytes[6] = static_cast<unsigned char>((u.bytes[6] & 0x0F) | 0x40);
    u.bytes[8] = static_cast<unsigned char>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

std::string request_id(std::string_view suffix) {
    // mod(9000) lies in 0..8999, so the number is 1000..9999: a remainder of 0 gives
    // "gwt-uid-1000-…".
    return fmt::format("gwt-uid-{}-{}", random_uuid4().mod(9000) + 1000, suffix);
}

}  // namespace kelvix::dxtrade
