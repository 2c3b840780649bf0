// One decoded DXtrade push message, and the dispatch from an envelope's type text and body.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dxtrade/wire_records.h"
#include "core/model/json_value.h"
#include "core/model/order_list.h"
#include "core/model/orders_change.h"
#include "core/model/types.h"

namespace kelvix::dxtrade {

// One rejected order reported in a "MESSAGE" push.
struct OrderRejection {
    std::string order_code;
    std::string symbol;
    std::string reason;
    bool operator==(const OrderRejection&) const = default;
};

namespace msg {
struct Accounts {
    AccountsBody body;
};
struct AccountSwitched {
    std::string account_id;
};
struct AccountMetrics {
    std::string account_id;
    ::kelvix::AccountMetrics metrics;
};
struct Orders {
    std::string account_id;
    OrderList orders;
    // How the list differs from the account's list before it, when the reader remembers that one.
    std::shared_ptr<const OrdersChange> change = nullptr;
};
struct Positions {
    std::string account_id;
    std::vector<Position> positions;
};
struct Instruments {
    std::vector<Instrument> instruments;
};
struct Quotes {
    std::vector<PriceQuote> quotes;
};
struct Trades {
    std::vector<PriceQuote> quotes;
};
struct Summaries {
    std::vector<PriceQuote> quotes;  // always empty: summaries are decoded only to be judged
};
struct ShortLocateDestinations {
    std::vector<std::string> destinations;
};
struct ShortLocateUpdate {
    ShortLocateRequest request;
};
struct ShortLocateOrders {
    std::vector<ShortLocateRequest> requests;
};
struct DefaultRoutes {
    RouteMap routes;
};
struct UserSettings {
    SettingsMap settings;
};
struct Ladder {
    std::vector<LadderBookWire> books;
};
struct TimeAndSale {
    std::vector<TimeAndSaleSymbolWire> symbols;
};
struct OrderRejectReasons {
    std::vector<OrderRejection> rejections;
};
// Any type text that names nothing handled, and every body that failed: kept as it came.
struct Unknown {
    std::string msg_type;
    JsonValue raw;
};
}  // namespace msg

// Eighteen variants, in this order.
using DxTradeMessage =
    std::variant<msg::Accounts, msg::AccountSwitched, msg::AccountMetrics, msg::Orders, msg::Positions,
                 msg::Instruments, msg::Quotes, msg::Trades, msg::Summaries, msg::ShortLocateDestinations,
                 msg::ShortLocateUpdate, msg::ShortLocateOrders, msg::DefaultRoutes, msg::UserSettings, msg::Ladder,
                 msg::TimeAndSale, msg::OrderRejectReasons, msg::Unknown>;

// One push message as it arrives: {"type", "accountId", "body"} (or the array of those three).
struct WsEnvelope {
    std::string type;
    nlohmann::json account_id;  // null when absent
    nlohmann::json body;        // null when absent

    // Exactly one message; never fails. Writes one "[ws] ORDER REJECTED" line per rejection of a
    // "MESSAGE" push.
    DxTradeMessage into_message() &&;
};

// The variant's name ("Accounts", "Orders", ...), or the type text for Unknown: the key under
// which the stream statistics count the message.
std::string stats_key(const DxTradeMessage& m);

// Completes a decoded order of an "ORDERS" push: fields the platform leaves out are taken from
// the envelope's account id and from the order's other fields; a field present is never replaced.
void fill_in_order(Order& o, const std::string& envelope_account);

// The shared account of a DXtrade account record.
Account into_normalized(DxTradeAccount a);

// A JSON value as text: null empty, a string itself, a number its JSON number text, anything
// else its compact JSON text.
std::string value_to_string(const nlohmann::json& v);

}  // namespace kelvix::dxtrade
