/*
 * Default bodies for the optional BrokerHandle operations. Subscriptions and history requests
 * succeed doing nothing, and list fetches give empty lists. The three short-locate calls fail with
 * an HttpError, while follow_account and disconnect do nothing.
 */
#include "core/model/broker.h"

namespace kelvix {

Status BrokerHandle::subscribe_quotes(const std::vector<std::string>&) { return {}; }
Status BrokerHandle::subscribe_depth(const std::vector<std::string>&, const std::vector<std::string>&) { return {}; }
Status BrokerHandle::subscribe_timeandsale(const std::vector<std::string>&, const std::vector<std::string>&) {
    return {};
}
Result<std::vector<Position>> BrokerHandle::get_positions() { return std::vector<Position>{}; }
Result<std::vector<Order>> BrokerHandle::get_orders() { return std::vector<Order>{}; }
Status BrokerHandle::request_order_history(int64_t, int64_t) { return {}; }
Status BrokerHandle::request_short_locate(std::string_view, int64_t) {
    // The same text serves all three locate calls and displays as "HTTP error: Short locate not
    // supported".
    return fail(Error::http("Short locate not supported"));
}
Status BrokerHandle::accept_short_locate(std::string_view) { return fail(Error::http("Short locate not supported")); }
Status BrokerHandle::decline_short_locate(std::string_view) { return fail(Error::http("Short locate not supported")); }
void BrokerHandle::follow_account(std::string_view) {}
void BrokerHandle::disconnect() {}

}  // namespace kelvix
