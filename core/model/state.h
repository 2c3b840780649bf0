// The account state as the screen shows it, and its one reducer.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/events.h"
#include "core/model/order_list.h"
#include "core/model/types.h"

namespace kelvix {

class AppState {
public:
    std::optional<AccountMetrics> metrics;
    std::vector<Account> accounts;
    std::vector<Position> positions;
    OrderList orders;
    std::vector<Instrument> instruments;
    std::string status = "Disconnected";
    std::vector<std::string> short_locate_destinations;
    std::vector<ShortLocateRequest> short_locates;
    std::optional<Account> current_account;
    std::unordered_map<std::string, PriceQuote> quotes;
    std::unordered_map<std::string, AccountMetrics> metrics_cache;
    std::map<std::string, std::map<std::string, std::string>> default_routes;
    std::map<std::string, std::string> user_settings;
    std::unordered_map<std::string, std::vector<Position>> pending_positions;
    std::unordered_map<std::string, std::vector<Order>> pending_orders;

    // Folds one event into the state. Never fails.
    void apply(BrokerEvent event);
    // What applying an `Orders` event does, for a list that is already shared with another
    // reader (the order log): the state keeps it without a copy.
    // `change` goes with the list when it becomes the account's.
    void apply_orders(const std::string& account_id, OrderList orders,
                      std::shared_ptr<const OrdersChange> change = nullptr);

    std::optional<std::string> current_account_id() const;
    bool is_current_account(std::string_view account_id) const;
    bool has_user_route() const;
};

// Whether KELVIX_DEBUG is set (to any valid text, the empty value included); read once per process.
bool debug_enabled();

}  // namespace kelvix
