// The DXtrade back end's broker handle: the session's request context and the platform's REST
// operations. Every request goes through http_send_logged, which dresses it as a call of the
// platform's own browser front end, logs both directions and folds new cookies into the jar.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/model/broker.h"
#include "core/dxtrade/auth.h"
#include "core/net/http_agent.h"
#include "core/net/wire_log.h"

namespace kelvix::dxtrade {

struct HandleContext {
    std::string base_url;  // without trailing "/"
    std::string csrf_token;
    std::string tracking_id;
    std::optional<std::string> stock_route;
    net::SharedAgent agent;
    CookieJar cookies;
    std::optional<std::string> account_id;
    // Secrets of the session (the login password) kept masked in the wire log for its whole life.
    std::vector<net::wire::SecretGuard> secret_guards;
    // The cookie values of `cookies` already masked; the handle masks those it takes later too.
    CookieSecrets cookie_secrets;
};

// (status, body) of one answer of any status.
struct HttpAnswer {
    uint16_t status = 0;
    std::string body;
};

class DxTradeHandle final : public BrokerHandle {
public:
    explicit DxTradeHandle(HandleContext context);
    // Joins the subscription worker; a request it is sending is abandoned and ends within about a second.
    ~DxTradeHandle() override;
    DxTradeHandle(const DxTradeHandle&) = delete;
    DxTradeHandle& operator=(const DxTradeHandle&) = delete;

    // The one door for every request of the handle. `method` is GET, POST, PUT or DELETE; GET and
    // DELETE send no body, POST and PUT send `body` (empty: length 0). An order, a cancel, a close
    // and a short-locate step go `AtMostOnce`.
    std::expected<HttpAnswer, net::HttpFailure> http_send_logged(std::string_view method, const std::string& url,
                                                                 const std::string& body,
                                                                 net::Delivery delivery = net::Delivery::Repeatable);
    // The sixteen request headers of http_send_logged, in sending order.
    net::wire::HeaderList request_headers(std::string cookie) const;

    // "[sls] Cookie keys: [\"a\", \"b\"] (len=N)"
    static void log_cookie_keys(const CookieJar& jar);
    // The cookie names of the jar's header text, in the debug-list form (["a", "b"]).
    static std::string cookie_keys_list(const CookieJar& jar);
    // "REJECTED: {label} rejected by broker ({message})", from "message" or else "error".
    static std::optional<std::string> parse_sls_error(std::string_view body, std::string_view label);

    Result<std::string> place_order(std::string_view symbol, std::string_view side, std::string_view order_type,
                                    double quantity, std::optional<double> limit_price,
                                    std::optional<double> stop_price, std::string_view tif,
                                    std::optional<std::string> position_effect,
                                    std::optional<std::string> instrument_id) override;
    Result<std::string> cancel_order(std::string_view account_id, std::string_view order_id) override;
    Result<std::string> close_position(std::string_view position_code, std::string_view symbol) override;
    Result<std::vector<SymbolSuggest>> search_symbol(std::string_view text) override;
    Result<Instrument> get_instrument_info(std::string_view symbol) override;
    Status switch_account(std::string_view account_id) override;
    void follow_account(std::string_view account_id) override;
    // The three subscriptions return at once: their requests go, in call order, from one worker
    // thread on an agent of their own (the session's cookies, the same headers and wire log), so a
    // platform that stopped answering holds no caller, and no order, cancel, close or switch waits
    // behind a subscription (the screen ignores the outcome).
    Status subscribe_quotes(const std::vector<std::string>& symbols) override;
    Status subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) override;
    Status subscribe_timeandsale(const std::vector<std::string>& add, const std::vector<std::string>& remove) override;
    std::string broker_name() const override { return "dxtrade"; }
    Status request_order_history(int64_t from_ms, int64_t to_ms) override;
    Status request_short_locate(std::string_view symbol, int64_t quantity) override;
    Status accept_short_locate(std::string_view id) override;
    Status decline_short_locate(std::string_view id) override;
    // Drops the subscriptions not yet sent and abandons both agents, so a request in flight ends
    // soon; returns without waiting for it. The cookie values are no longer masked afterwards.
    void disconnect() override;

    // Waits until every subscription handed in so far was sent and answered (or failed, or was
    // dropped by disconnect).
    void wait_subscriptions_sent();

    // Read access for the session and tests.
    const std::string& base_url() const { return base_url_; }
    const std::string& tracking_id() const { return tracking_id_; }
    const std::optional<std::string>& stock_route() const { return stock_route_; }
    std::optional<std::string> account_id() const;
    std::string cookie_header() const;

    // The body place_order sends, built from its arguments with the given request id (exposed so
    // the exact bytes can be checked without a server).
    std::string order_payload(std::string_view symbol, std::string_view side, std::string_view order_type,
                              double quantity, std::optional<double> limit_price, std::optional<double> stop_price,
                              std::string_view tif, const std::optional<std::string>& position_effect,
                              const std::optional<std::string>& instrument_id, const std::string& account_id,
                              const std::string& request_id) const;

private:
    // The three short-locate operations differ only in path, query and texts.
    struct LocateTexts;
    Status short_locate_call(const LocateTexts& t, const std::string& url);

    std::string current_account_text() const;
    std::expected<HttpAnswer, net::HttpFailure> send_logged(net::HttpAgent& agent, std::string_view method,
                                                            const std::string& url, const std::string& body,
                                                            net::Delivery delivery);

    // One PUT of a subscription, as the worker sends it.
    struct Subscription {
        std::string url;
        std::string body;
    };
    void enqueue_subscriptions(std::vector<Subscription> requests);
    void run_subscriptions();

    const std::string base_url_;
    const std::string csrf_token_;
    const std::string tracking_id_;
    const std::optional<std::string> stock_route_;
    const net::SharedAgent agent_;
    const net::SharedAgent subscription_agent_;  // agent_'s sibling: the worker's own connection
    net::wire::SecretGuard token_guard_;
    std::vector<net::wire::SecretGuard> secret_guards_;
    mutable std::mutex cookies_mutex_;
    CookieJar cookies_;
    CookieSecrets cookie_secrets_;  // under cookies_mutex_, released at disconnect
    mutable std::mutex account_mutex_;
    std::optional<std::string> account_id_;

    std::mutex work_mutex_;
    std::condition_variable work_cv_;  // new work, or the end
    std::condition_variable idle_cv_;  // the queue ran empty
    std::deque<Subscription> work_;
    bool work_busy_ = false;     // a request is being sent
    bool work_stopped_ = false;  // disconnect or destruction: nothing more is sent
    std::thread worker_;         // started with the first subscription
};

// Why the outcome of a request sent at most once was not seen: "request timed out" or "connection
// closed before the answer"; none for any other failure (the request never reached a connection).
std::optional<std::string> unseen_failure(const net::HttpFailure& failure);
// "HTTP 502 Bad Gateway", "HTTP 503 Service Unavailable", "HTTP 504 Gateway Timeout": a gateway's
// answer says nothing of what the platform behind it did. None for any other status.
std::optional<std::string> unseen_status(uint16_t status);
template <class Answer>
std::optional<std::string> unseen_outcome(const std::expected<Answer, net::HttpFailure>& answer) {
    return answer ? unseen_status(answer->status) : unseen_failure(answer.error());
}
// "{subject} state unknown ({reason}) — check the {where} before sending again"
Error unknown_outcome(std::string_view subject, std::string_view reason, std::string_view where);
// An order, cancel, close or switch answered with a redirect: the platform sends an ended session
// to its login page, and nothing was done.
inline constexpr std::string_view kSessionEnded = "Session ended \xE2\x80\x94 press d, then c to log in again";
// The answer to an order, cancel, close or switch, once it is known to say what the platform did:
// an outcome not seen reads as unknown (`subject`, `where` as unknown_outcome takes them), a
// redirect as the ended session, a failure before sending as itself.
template <class Answer>
Result<Answer> answer_seen(std::expected<Answer, net::HttpFailure> answer, std::string_view subject,
                           std::string_view where) {
    if (auto reason = unseen_outcome(answer)) return fail(unknown_outcome(subject, *reason, where));
    if (!answer) return fail(answer.error().to_error());
    if (net::is_redirect(answer->status)) return fail(Error::http(std::string(kSessionEnded)));
    return std::move(*answer);
}

// A random version-4 UUID: its 16 bytes (read as a big-endian 128-bit number by callers) and text.
struct Uuid4 {
    unsigned char bytes[16];
    std::string text() const;  // 36 characters, lower case
    // The number modulo `m`, the bytes read as one unsigned big-endian 128-bit value.
    uint64_t mod(uint64_t m) const;
};
Uuid4 random_uuid4();

// "gwt-uid-{1000..9999}-{suffix}", the number from a fresh v4 UUID.
std::string request_id(std::string_view suffix);

}  // namespace kelvix::dxtrade
