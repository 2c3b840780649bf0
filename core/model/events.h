// The changes a back end pushes to the UI thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/model/order_list.h"
#include "core/model/orders_change.h"
#include "core/model/types.h"

namespace kelvix {

namespace ev {
struct Accounts {
    std::vector<Account> accounts;
    std::optional<Account> current;
};
struct AccountSwitched {
    std::string account_id;
};
struct AccountMetrics {
    ::kelvix::AccountMetrics metrics;
    std::string account_id;
};
struct Orders {
    std::string account_id;
    OrderList orders;
    // How the list differs from the one the same stream sent before for the account; null when
    // the sender does not know (every order is to be looked at).
    std::shared_ptr<const OrdersChange> change = nullptr;
};
struct Positions {
    std::string account_id;
    std::vector<Position> positions;
};
struct Instruments {
    std::vector<Instrument> instruments;
};
struct Quote {
    PriceQuote quote;
};
struct ShortLocateDestinations {
    std::vector<std::string> destinations;
};
struct ShortLocateUpdate {
    ShortLocateRequest request;
};
struct OrderRejection {
    std::string order_code;
    std::string symbol;
    std::string reason;
};
struct DepthLevel {
    double price = 0;
    int64_t size = 0;
    std::vector<std::pair<std::string, int64_t>> exchanges;
};
struct MarketDepth {
    std::string symbol;
    std::vector<DepthLevel> bids;
    std::vector<DepthLevel> asks;
};
struct TimeAndSale {
    std::string symbol;
    std::string exchange;
    int64_t time = 0;
    double price = 0;
    double size = 0;
};
struct DefaultRoutes {
    std::map<std::string, std::map<std::string, std::string>> routes;
};
struct UserSettings {
    std::map<std::string, std::string> settings;
};
struct Tick {};
}  // namespace ev

// Fifteen variants, in this order.
using BrokerEvent =
    std::variant<ev::Accounts, ev::AccountSwitched, ev::AccountMetrics, ev::Orders, ev::Positions, ev::Instruments,
                 ev::Quote, ev::ShortLocateDestinations, ev::ShortLocateUpdate, ev::OrderRejection, ev::MarketDepth,
                 ev::TimeAndSale, ev::DefaultRoutes, ev::UserSettings, ev::Tick>;

}  // namespace kelvix
