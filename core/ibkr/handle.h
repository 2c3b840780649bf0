// The Interactive Brokers BrokerHandle: the session's shared client slot, current account and
// the operations the terminal calls on its UI thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/model/broker.h"
#include "core/ibkr/tws/client.h"

namespace kelvix::ibkr {

// The P&L subscription and the account it is for; switch_account moves it, the P&L thread
// reads it.
struct PnlFeed {
    std::mutex mu;
    std::shared_ptr<tws::Subscription> subscription;
    std::string account_id;
};

// A cancel waits at most this long for TWS's cancelled status.
inline constexpr std::chrono::seconds kCancelBound{5};

class IbkrHandle : public BrokerHandle {
public:
    IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<tws::Client> client, std::string account_id,
               std::shared_ptr<PnlFeed> pnl);

    // A new reference to the client, or "IBKR client disconnected" once disconnect took it.
    Result<std::shared_ptr<tws::Client>> client();
    std::string current_account() const;
    // An order this handle placed, as TWS would list it (for rejections that come before any
    // open order: TWS refuses an unknown contract or a bad price with an error notice alone).
    std::optional<tws::OpenOrder> placed_order(int32_t order_id) const;
    // TWS has said something of the order (a status, an open order, a refusal): it is no longer
    // among the unconfirmed ones.
    void note_order_answered(int32_t order_id);
    // The account switch_account moved to since the last call, for the order-update thread to
    // announce (the handle keeps no event sender, so the channel can close when the threads end).
    std::optional<std::string> take_switched_account();
    const std::shared_ptr<PnlFeed>& pnl_feed() const { return pnl_; }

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
    Result<std::vector<Position>> get_positions() override;
    Result<std::vector<Order>> get_orders() override;
    std::string broker_name() const override { return "ibkr"; }
    void disconnect() override;
    bool fetches_lists() const override { return true; }
    std::vector<std::string> unconfirmed_orders() const override;

    const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }

private:
    std::shared_ptr<std::atomic<bool>> shutdown_;
    std::mutex client_mu_;
    std::shared_ptr<tws::Client> client_slot_;
    mutable std::shared_mutex account_mu_;
    std::string account_id_;

    std::shared_ptr<PnlFeed> pnl_;
    mutable std::mutex side_mu_;
    std::map<int32_t, tws::OpenOrder> placed_;
    std::set<int32_t> answered_;
    std::optional<std::string> switched_;
};

// Reads an order id as TWS takes it: optional sign, decimal digits, 32-bit range.
std::optional<int32_t> parse_order_id(std::string_view text);

}  // namespace kelvix::ibkr
