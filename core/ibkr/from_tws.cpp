/*
 * Maps TWS's order, status, account and security-type codes onto the broker-neutral vocabulary;
 * order_from_ibkr is the main path and calls the two local code maps and normalize_order_status.
 * Every string comparison is exact and case-sensitive, so a code that differs only in case falls
 * through to the fallback branch.
 */
#include "core/ibkr/from_tws.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "core/log/debug_notation.h"
#include "core/text/unicode_case.h"
#include "core/ibkr/tws/wire.h"

namespace kelvix::ibkr {

namespace {

// Only the four listed codes are renamed; any other code, "lmt" in lower case included, comes back
// unchanged.
std::string order_type_of(std::string_view t) {
    if (t == "MKT") return "MARKET";
    if (t == "LMT") return "LIMIT";
    if (t == "STP") return "STOP";
    if (t == "STP LMT") return "STOP_LIMIT";
    return std::string(t);
}

// TWS's time-in-force codes other than these three all read as a day order here.
std::string tif_of(std::string_view t) {
    if (t == "GTC" || t == "IOC" || t == "GTD") return std::string(t);
    return "DAY";
}

}  // namespace

// Known TWS states map onto five names. Anything else is upper-cased, so "PendingCancel" gives
// "PENDINGCANCEL" and "filled" still gives "FILLED"; an empty status stays empty.
std::string normalize_order_status(std::string_view s) {
    if (s == "ApiPending" || s == "PendingSubmit" || s == "PreSubmitted") return "PENDING";
    if (s == "Submitted") return "WORKING";
    if (s == "Filled") return "FILLED";
    if (s == "Cancelled" || s == "ApiCancelled") return "CANCELLED";
    if (s == "Inactive") return "REJECTED";
    return to_upper_unicode(s);
}

Order order_from_ibkr(const tws::OpenOrder& open, const tws::OrderStatus* status) {
    Order o;
    o.account = open.account;
    o.order_id = fmt::format("{}", open.order_id);
    o.order_chain_id = o.order_id;
    o.instrument = open.contract.symbol;
    // Only the exact action "BUY" is a buy; "buy", "SSHORT" and every other action read as SELL.
    o.side = open.action == "BUY" ? "BUY" : "SELL";
    o.order_type = order_type_of(open.order_type);
    o.tif = tif_of(open.tif);
    o.time_in_force = o.tif;
    o.quantity = open.total_quantity;
    o.limit_price = open.lmt_price;
    // A status record, when given, replaces the open order's own state even if its status text is
    // empty. An average price of zero or NaN fails the > 0 test and stays absent.
    if (status) {
        o.status = normalize_order_status(status->status);
        o.filled_quantity = status->filled;
        o.remaining_quantity = status->remaining;
        if (status->avg_fill_price > 0) o.average_price = status->avg_fill_price;
    } else {
        o.status = normalize_order_status(open.status);
    }
    return o;
}

Account account_from_ibkr(std::string_view account_id) {
    Account a;
    a.id = std::string(account_id);
    a.account_code = a.id;
    a.currency = "USD";
    // The prefix test is case-sensitive: "DU1234567" is paper, while "du1234567", "U1234567" and
    // "D" are not.
    a.paper_money = account_id.starts_with("DU");
    return a;
}

std::string security_type_name(std::string_view t) {
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"STK", "Stock"},      {"OPT", "Option"},      {"FUT", "Future"},    {"IND", "Index"}, {"FOP", "FuturesOption"},
        {"CASH", "ForexPair"}, {"BAG", "Spread"},      {"WAR", "Warrant"},   {"BOND", "Bond"}, {"CMDTY", "Commodity"},
        {"NEWS", "News"},      {"FUND", "MutualFund"}, {"CRYPTO", "Crypto"}, {"CFD", "CFD"},
    };
    for (auto& [code, name] : names)
        if (code == t) return std::string(name);
    return fmt::format("Other({})", notation::text(t));
}

std::string exchange_text(std::string_view code) { return fmt::format("Exchange({})", notation::text(code)); }

}  // namespace kelvix::ibkr
