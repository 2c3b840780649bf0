// Account summary, positions and open orders read over an open TWS connection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "core/ibkr/tws/client.h"
#include "core/model/types.h"

namespace kelvix::ibkr {

// The summary tags asked for, in order; "$LEDGER:ALL" adds TWS's per-currency ledger rows.
extern const char* const kSummaryTags;

// Every fetch waits at most this long for TWS, then keeps what it has.
inline constexpr std::chrono::seconds kFetchBound{10};

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, std::string_view account_id);
std::vector<Position> fetch_positions(tws::Client& client, std::string_view account_id);
std::vector<Order> fetch_open_orders(tws::Client& client);

// The TWS records behind listed orders, by order id: each one's open-order record and latest
// status. The order stream builds later updates of those orders from them.
struct ListedOrders {
    std::map<int32_t, tws::OpenOrder> open;
    std::map<int32_t, tws::OrderStatus> statuses;
};

// The connect's open-order listing and the order-update stream that takes over at its end, so
// that a status TWS sends after the listing reaches the stream, also for a listed order.
struct OpenOrderSnapshot {
    std::vector<Order> orders;
    ListedOrders listed;
    tws::Result<tws::Subscription> updates;
};
OpenOrderSnapshot fetch_open_orders_and_updates(tws::Client& client);
// The orders of one account among those fetched (TWS lists every account of the login): the ones
// that name it, and the ones that name no account.
std::vector<Order> orders_of_account(std::vector<Order> orders, std::string_view account_id);

// fetch_positions, telling a list that TWS ended with its end message from one cut short by a
// failure, a refusal or the time bound.
struct PositionFetch {
    std::vector<Position> positions;
    bool complete = false;
};
PositionFetch fetch_positions_checked(tws::Client& client, std::string_view account_id);

}  // namespace kelvix::ibkr
