/*
 * Reads three snapshots over an open TWS client, each bounded by kFetchBound from its own start:
 * the account summary reduced to AccountMetrics for one account, the positions of one account, and
 * the open-order listing of every account. Each fetch opens a subscription and reads it until its
 * end message, a receive that yields no value or the deadline, keeping what it has; the summary
 * also stops at an error notice that is not informational. Failures are logged or turned into
 * nullopt and shorter lists rather than passed up. fetch_open_orders_and_updates also returns the
 * order-update subscription and the raw records read_listing gathered.
 */
#include "core/ibkr/fetch.h"

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "core/log/debug.h"
#include "core/ibkr/from_tws.h"
#include "core/ibkr/tws/wire.h"

namespace kelvix::ibkr {

using Clock = std::chrono::steady_clock;

const char* const kSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
    "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,"
    "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
    "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
    "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

namespace {

// Remaining time before the deadline, clamped at zero so a passed deadline gives a zero wait; with
// a 10 s bound and 9.7 s gone it returns 300 ms.
std::chrono::milliseconds left(Clock::time_point deadline) {
    auto l = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return l.count() < 0 ? std::chrono::milliseconds(0) : l;
}

// A TWS notice that ends a request (as opposed to a warning that only informs).
bool ends_request(const tws::Incoming& m) {
    auto* e = std::get_if<tws::ErrorNotice>(&m);
    return e && !tws::is_informational_code(e->code);
}

}  // namespace

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, std::string_view account_id) {
    const auto deadline = Clock::now() + kFetchBound;
    // The request covers every account, so rows are filtered by account_id below.
    auto sub = client.account_summary("All", kSummaryTags);
    if (!sub) return std::nullopt;
    // The transparent comparator lets get look tags up by string_view without building a string.
    std::map<std::string, double, std::less<>> values;
    for (;;) {
        tws::Incoming m;
        // A timeout or a closed stream ends the read with the rows gathered so far.
        if (sub->recv_for(m, left(deadline)) != tws::RecvStatus::Value) break;
        if (std::holds_alternative<tws::AccountSummaryEnd>(m)) break;
        // TWS refuses a third summary with error 322 and never ends it otherwise.
        if (ends_request(m)) break;
        auto* row = std::get_if<tws::AccountSummaryRow>(&m);
        if (!row || row->account != account_id) continue;
        // TWS's unset sentinel is no figure.
        if (auto v = tws::parse_double(row->value); v && *v != tws::kUnsetDouble) values[row->tag] = *v;
    }
    // Dropping the subscription sends the cancel.
    if (values.empty()) return std::nullopt;
    auto get = [&](std::string_view tag) -> std::optional<double> {
        auto it = values.find(tag);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
    AccountMetrics a;
    a.available_funds = get("AvailableFunds");
    a.open_pl = get("UnrealizedPnL");
    a.equity = get("EquityWithLoanValue");
    a.initial_margin = get("InitMarginReq");
    a.maintenance_margin = get("MaintMarginReq");
    a.net_liquidation = get("NetLiquidation");
    a.cash_without_loan = get("TotalCashValue");
    a.stock_buying_power = get("BuyingPower");
    a.day_closed_pl = get("RealizedPnL");
    return a;
}

PositionFetch fetch_positions_checked(tws::Client& client, std::string_view account_id) {
    const auto deadline = Clock::now() + kFetchBound;
    PositionFetch out;
    // Opening the subscription gets the same time budget as the reads that follow.
    auto sub = client.positions(left(deadline));
    if (!sub) {
        debug::write_stderr(fmt::format("[ibkr] failed to fetch positions: {}\n", sub.error().display()));
        return out;
    }
    for (;;) {
        tws::Incoming m;
        if (sub->recv_for(m, left(deadline)) != tws::RecvStatus::Value) break;
        // Only the end message marks the list complete; a timeout or failure leaves complete false
        // with the rows read so far.
        if (std::holds_alternative<tws::PositionEnd>(m)) {
            out.complete = true;
            break;
        }
        auto* row = std::get_if<tws::PositionRow>(&m);
        // Rows of other accounts and zero-size rows are skipped.
        if (!row || row->account != account_id || row->position == 0) continue;
        Position p;
        std::string con_id = fmt::format("{}", row->contract.con_id);
        // The uid joins account and contract id, e.g. "DU111-265598".
        p.uid = fmt::format("{}-{}", row->account, con_id);
        p.account_id = row->account;
        p.position_key = PositionKey{con_id, row->contract.symbol};
        p.quantity = row->position;
        // Cost uses the absolute size, so -100 at an average of 10.5 gives 1050.
        p.cost = std::fabs(row->position) * row->avg_cost;
        p.cost_basis = row->avg_cost;
        p.symbol = row->contract.symbol;
        out.positions.push_back(std::move(p));
    }
    return out;
}

std::vector<Position> fetch_positions(tws::Client& client, std::string_view account_id) {
    return fetch_positions_checked(client, account_id).positions;
}

namespace {

// Reads one open-order listing up to its end (or the deadline, or the connection's end).
void read_listing(tws::Subscription& sub, Clock::time_point deadline, std::vector<Order>& orders,
                  ListedOrders& listed) {
    for (;;) {
        tws::Incoming m;
        if (sub.recv_for(m, left(deadline)) != tws::RecvStatus::Value) break;
        if (std::holds_alternative<tws::OpenOrderEnd>(m)) break;
        // A status is stored before any open order it belongs to may arrive, so that order is
        // built with it; a status arriving after its open order only updates listed.statuses, not
        // the Order already pushed. An open order reported twice is pushed twice.
        if (auto* st = std::get_if<tws::OrderStatus>(&m)) {
            listed.statuses[st->order_id] = *st;
        } else if (auto* oo = std::get_if<tws::OpenOrder>(&m)) {
            auto it = listed.statuses.find(oo->order_id);
            orders.push_back(order_from_ibkr(*oo, it == listed.statuses.end() ? nullptr : &it->second));
            listed.open[oo->order_id] = *oo;
        }
    }
}

}  // namespace

std::vector<Order> fetch_open_orders(tws::Client& client) {
    const auto deadline = Clock::now() + kFetchBound;
    std::vector<Order> out;
    auto sub = client.all_open_orders(left(deadline));
    if (!sub) {
        debug::write_stderr(fmt::format("[ibkr] failed to fetch open orders: {}\n", sub.error().display()));
        return out;
    }
    ListedOrders listed;
    read_listing(*sub, deadline, out, listed);
    return out;
}

// If the combined request fails, the update stream is still opened on its own, so connect can go
// on with an empty listing.
OpenOrderSnapshot fetch_open_orders_and_updates(tws::Client& client) {
    const auto deadline = Clock::now() + kFetchBound;
    OpenOrderSnapshot out;
    auto both = client.all_open_orders_and_updates(left(deadline));
    if (!both) {
        debug::write_stderr(fmt::format("[ibkr] failed to fetch open orders: {}\n", both.error().display()));
        out.updates = client.order_updates();
        return out;
    }
    out.updates = std::move(both->updates);
    read_listing(both->listing, deadline, out.orders, out.listed);
    return out;
}

std::vector<Order> orders_of_account(std::vector<Order> orders, std::string_view account_id) {
    // Only orders naming a different, non-empty account are removed; orders with no account or an
    // empty one are kept.
    std::erase_if(orders, [&](const Order& o) { return o.account && !o.account->empty() && *o.account != account_id; });
    return orders;
}

}  // namespace kelvix::ibkr
