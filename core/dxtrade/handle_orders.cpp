// The order operations of the DXtrade handle: place (pre-check, then the order), cancel, close.
// Each request that changes something goes at most once, and an answer that did not come (a
// time-out, a dropped connection, a gateway's 502, 503 or 504) reads as an unknown outcome.
#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/debug.h"
#include "core/dxtrade/handle.h"
#include "core/text/json_util.h"
#include "core/text/utf8.h"
#include "core/trading/order_rules.h"

namespace kelvix::dxtrade {

namespace {

// An optional sign, then digits only, within the signed 64-bit range.
std::optional<int64_t> read_instrument_id(std::string_view s) {
    // A '+' is stripped first and '-' is looked for only when no '+' came, so "+42" reads 42 and
    // "-7" reads -7, while "+-1" leaves "-1", whose '-' then fails the digit check.
    bool plus = !s.empty() && s[0] == '+';
    if (plus) s.remove_prefix(1);
    bool neg = !plus && !s.empty() && s[0] == '-';
    std::string_view digits = neg ? s.substr(1) : s;
    // A bare sign or an empty string has no digits and gives no id; order_payload then leaves
    // instrumentId out of the leg.
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    int64_t v = 0;
    // s still holds a '-' but never a '+', the only sign from_chars takes; "9223372036854775808",
    // one past the 64-bit maximum, gives a range error and so no id.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The caller's sign is dropped and the side alone chooses it: only the exact text "SELL" negates,
// so -100 with SELL gives -100, while "sell" stays positive.
std::string signed_quantity(double quantity, std::string_view side) {
    double q = std::fabs(quantity);
    if (side == "SELL") q = -q;
    // Only a non-zero whole value is written as an integer (100, not 100.0); zero gives 0.0 (or
    // -0.0 for SELL), 2.5 stays 2.5, and NaN ends as null.
    if (quantity != 0 && !std::isnan(q) && std::trunc(q) == q) {
        // Beyond the 64-bit range the number stays a float: the nearest end would be another order.
        if (auto i = trading::to_int64(q)) return json_number(*i);
    }
    return json_number(q);
}

// The pre-check only informs standard error and decides nothing: a failed request, an error status
// or an unreadable body each end in a log line.
void print_precheck(const std::expected<HttpAnswer, net::HttpFailure>& answer) {
    if (!answer) {
        debug::write_stderr(
            fmt::format("[order] pre-check failed (continuing): {}\n", debug::escape_control(answer.error().text)));
        return;
    }
    // Parsed with exceptions off, so a body that is no JSON yields a discarded value that fails
    // is_object and falls to the raw-body line.
    nlohmann::json j = nlohmann::json::parse(answer->body, nullptr, false);
    if (j.is_object()) {
        // A numeric resultingBP is all the summary needs; a missing estimatedBPEffect prints 0 and
        // a missing potentialDayTrader prints false. The status is printed but not checked.
        auto bp = j.find("resultingBP");
        if (bp != j.end() && bp->is_number()) {
            double effect = 0;
            if (auto e = j.find("estimatedBPEffect"); e != j.end() && e->is_number()) effect = e->get<double>();
            bool pdt = false;
            if (auto m = j.find("metrics"); m != j.end() && m->is_object()) {
                if (auto p = m->find("potentialDayTrader"); p != m->end() && p->is_boolean()) pdt = p->get<bool>();
            }
            debug::write_stderr(
                fmt::format("[order] pre-check ({}): resultingBP={:.2f}, estimatedBPEffect={:.4f}, PDT={}\n",
                            answer->status, bp->get<double>(), effect, pdt));
            return;
        }
    }
    // Masked before the cut, so no part of a secret at the cut can show.
    debug::write_stderr(fmt::format("[order] pre-check response ({}): {}\n", answer->status,
                                    debug::escape_control(utf8_prefix(net::wire::mask_secrets(answer->body), 500))));
}

}  // namespace

std::string DxTradeHandle::order_payload(std::string_view symbol, std::string_view side, std::string_view order_type,
                                         double quantity, std::optional<double> limit_price,
                                         std::optional<double> stop_price, std::string_view tif,
                                         const std::optional<std::string>& position_effect,
                                         const std::optional<std::string>& instrument_id, const std::string& account_id,
                                         const std::string& request_id) const {
    // Written by hand in sorted key order: the platform compares against its own front end's bytes.
    std::string leg = "{";
    // An id that read_instrument_id refuses is dropped without error, leaving a leg with no
    // instrumentId.
    if (instrument_id) {
        if (auto id = read_instrument_id(*instrument_id)) leg += "\"instrumentId\":" + json_number(*id) + ",";
    }
    leg += "\"positionEffect\":" + json_string(position_effect.value_or("OPENING"));
    leg += ",\"ratioQuantity\":1,\"symbol\":" + json_string(symbol) + "}";

    // Prices follow the order type, not what the caller passed: a MARKET order given a limit sends
    // none, a LIMIT order given a stop sends no stopPrice.
    bool with_limit = order_type == "LIMIT" || order_type == "STOP_LIMIT";
    bool with_stop = order_type == "STOP_MARKET" || order_type == "STOP_LIMIT";
    std::string out = "{\"accountId\":" + json_string(account_id);
    // Without a stock route the additionalParameters key is absent altogether.
    if (stock_route_) out += ",\"additionalParameters\":{\"DXBRO_ROUTING\":" + json_string(*stock_route_) + "}";
    out += ",\"legs\":[" + leg + "]";
    if (with_limit && limit_price) out += ",\"limitPrice\":" + json_number(*limit_price);
    out += ",\"orderSide\":" + json_string(side);
    out += ",\"orderType\":" + json_string(order_type);
    out += ",\"quantity\":" + signed_quantity(quantity, side);
    out += ",\"requestId\":" + json_string(request_id);
    if (with_stop && stop_price) out += ",\"stopPrice\":" + json_number(*stop_price);
    out += ",\"timeInForce\":" + json_string(tif) + "}";
    return out;
}

Result<std::string> DxTradeHandle::place_order(std::string_view symbol, std::string_view side,
                                               std::string_view order_type, double quantity,
                                               std::optional<double> limit_price, std::optional<double> stop_price,
                                               std::string_view tif, std::optional<std::string> position_effect,
                                               std::optional<std::string> instrument_id) {
    // Account and request id are fixed once, so the pre-check and the order carry identical bytes,
    // request id included.
    std::string account = current_account_text();
    std::string rid = request_id(tracking_id_);
    std::string payload = order_payload(symbol, side, order_type, quantity, limit_price, stop_price, tif,
                                        position_effect, instrument_id, account, rid);
    debug::write_stderr(fmt::format("[order] payload: {}\n", debug::escape_control(payload)));

    std::string precheck_url = base_url_ + "/api/prospectiveMetrics/orders/single";
    debug::write_stderr(fmt::format("[order] POST {} (pre-check)\n", debug::escape_control(precheck_url)));
    // Sent with the default delivery, unlike the order, which goes at most once.
    auto precheck = http_send_logged("POST", precheck_url, payload);
    if (!precheck && precheck.error().kind == net::HttpFailure::Kind::Timeout) {
        // The platform that did not answer the pre-check in time is stalled: an order sent after
        // it would reach the broker a whole time-out after the trader decided, at another price.
        debug::write_stderr(fmt::format("[order] pre-check failed (order not sent): {}\n",
                                        debug::escape_control(precheck.error().text)));
        // The bound is the agent's own time-out through {:g}: 400 ms prints "0.4 s", 1000 ms
        // prints "1 s".
        return fail(Error::http(fmt::format("Order not sent: no answer to the pre-check within {:g} s",
                                            std::chrono::duration<double>(agent_->timeout()).count())));
    }
    // Any other pre-check outcome, a dropped connection or error status included, lets the order
    // go.
    print_precheck(precheck);

    std::string order_url = base_url_ + "/api/orders/single";
    debug::write_stderr(fmt::format("[order] POST {} (order)\n", debug::escape_control(order_url)));
    // An order whose answer did not come may still have reached the broker: say so, or the trader
    // sends it twice.
    auto answer =
        answer_seen(http_send_logged("POST", order_url, payload, net::Delivery::AtMostOnce), "Order", "orders table");
    // answer_seen gives the "Order state unknown … check the orders table" error, built from the
    // subject and place passed to it, when no answer came or a gateway answered.
    if (!answer) return fail(std::move(answer.error()));
    // A refusal carries the platform's body unchanged, control characters included.
    if (answer->status >= 400)
        return fail(Error::http(fmt::format("Order rejected: HTTP {} {}", answer->status, answer->body)));
    return std::move(answer->body);
}

// Account and order id are URL-encoded, "A&1" becoming "A%261"; the DELETE has no body.
Result<std::string> DxTradeHandle::cancel_order(std::string_view account_id, std::string_view order_id) {
    std::string url = fmt::format("{}/api/orders/cancel?accountId={}&orderChainId={}", base_url_,
                                  net::url_encode(account_id), net::url_encode(order_id));
    auto answer = answer_seen(http_send_logged("DELETE", url, {}, net::Delivery::AtMostOnce), "Cancel", "orders table");
    if (!answer) return fail(std::move(answer.error()));
    if (answer->status >= 400)
        return fail(Error::http(fmt::format("Cancel rejected: HTTP {} {}", answer->status, answer->body)));
    return std::move(answer->body);
}

Result<std::string> DxTradeHandle::close_position(std::string_view position_code, std::string_view symbol) {
    // With no current account, positionKey gets no accountId key rather than an empty one.
    std::optional<std::string> account = account_id();
    std::string body = "{\"positionKey\":{";
    if (account) body += "\"accountId\":" + json_string(*account) + ",";
    body += "\"positionCode\":" + json_string(position_code) + ",\"symbol\":" + json_string(symbol) + "}";
    // The request id comes from a fresh random UUID's text, not the tracking id that orders use.
    body += ",\"requestId\":" + json_string(request_id(random_uuid4().text())) + "}";
    auto answer =
        answer_seen(http_send_logged("POST", base_url_ + "/api/positions/close", body, net::Delivery::AtMostOnce),
                    "Close", "positions table");
    if (!answer) return fail(std::move(answer.error()));
    if (answer->status >= 400)
        return fail(Error::http(fmt::format("Close rejected: HTTP {} {}", answer->status, answer->body)));
    return std::move(answer->body);
}

}  // namespace kelvix::dxtrade
