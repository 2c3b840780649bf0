/*
 * Implements the broker operations over a shared TWS client. Each call copies the client out of
 * its guarded slot and sends one request; where an answer is needed, it reads that request's
 * answer stream until an end, a timeout or a deciding message. Separate mutexes guard the client
 * slot, the current account, and the placed-order records with their answered ids and pending
 * switch; PnlFeed has its own. Orders placed here are recorded before they are sent and marked
 * answered through note_order_answered, and unconfirmed_orders lists the rest. After disconnect
 * empties the slot, every call that needs the client fails.
 */
#include "core/ibkr/handle.h"

#include <charconv>

#include <fmt/format.h>

#include "core/log/debug.h"
#include "core/ibkr/fetch.h"
#include "core/ibkr/from_tws.h"
#include "core/ibkr/tws/wire.h"

namespace kelvix::ibkr {

using Clock = std::chrono::steady_clock;

namespace {

// Time left until the deadline, clamped at zero, so a deadline already passed gives a zero wait
// rather than a negative one.
std::chrono::milliseconds left(Clock::time_point deadline) {
    auto l = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return l.count() < 0 ? std::chrono::milliseconds(0) : l;
}

std::string notice_text(const tws::ErrorNotice& e) { return fmt::format("TWS error {}: {}", e.code, e.text); }

}  // namespace

std::optional<int32_t> parse_order_id(std::string_view text) {
    std::string_view digits = text;
    bool neg = false;
    // The sign is stripped first, so the digit check below rejects a second sign such as "--5"
    // that from_chars would otherwise read as -5.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        neg = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    // Spaces, dots and letters fail here, so "42 ", "4.2" and "x1" are refused.
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    int64_t v = 0;
    // Parsed into 64 bits so values just past the 32-bit range, like 2147483648, can be read and
    // then refused below; a longer run of digits fails here with an out-of-range error.
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    if (neg) v = -v;
    // The bounds are checked after negation, so "-2147483648" is accepted while "2147483648" and
    // "-2147483649" are not.
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(v);
}

// A null P&L feed is replaced by an empty one, so pnl_ is never null where switch_account and
// disconnect lock it.
IbkrHandle::IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<tws::Client> client,
                       std::string account_id, std::shared_ptr<PnlFeed> pnl)
    : shutdown_(std::move(shutdown)),
      client_slot_(std::move(client)),
      account_id_(std::move(account_id)),
      pnl_(pnl ? std::move(pnl) : std::make_shared<PnlFeed>()) {}

// Returns a copy of the shared pointer, so the caller keeps the client alive for its whole call
// even if disconnect empties the slot meanwhile.
Result<std::shared_ptr<tws::Client>> IbkrHandle::client() {
    std::lock_guard lk(client_mu_);
    if (!client_slot_) return fail(Error::config("IBKR client disconnected"));
    return client_slot_;
}

std::string IbkrHandle::current_account() const {
    std::shared_lock lk(account_mu_);
    return account_id_;
}

std::optional<tws::OpenOrder> IbkrHandle::placed_order(int32_t order_id) const {
    std::lock_guard lk(side_mu_);
    auto it = placed_.find(order_id);
    if (it == placed_.end()) return std::nullopt;
    return it->second;
}

void IbkrHandle::note_order_answered(int32_t order_id) {
    std::lock_guard lk(side_mu_);
    answered_.insert(order_id);
}

std::vector<std::string> IbkrHandle::unconfirmed_orders() const {
    std::lock_guard lk(side_mu_);
    std::vector<std::string> out;
    // Ids come from TWS's rising counter, so the map's order is the order sent.
    for (const auto& [id, order] : placed_)
        if (!answered_.contains(id)) out.push_back(fmt::format("{}", id));
    return out;
}

// Moving out and resetting under the lock reports each switch at most once. A second switch before
// the next call replaces the first, so only the latest account is reported.
std::optional<std::string> IbkrHandle::take_switched_account() {
    std::lock_guard lk(side_mu_);
    auto out = std::move(switched_);
    switched_.reset();
    return out;
}

// stop_price, position_effect and instrument_id are unnamed and unused; only stock contracts with
// market or limit orders are built.
Result<std::string> IbkrHandle::place_order(std::string_view symbol, std::string_view side, std::string_view order_type,
                                            double quantity, std::optional<double> limit_price, std::optional<double>,
                                            std::string_view tif, std::optional<std::string>,
                                            std::optional<std::string>) {
    tws::Contract contract = tws::stock_contract(symbol);
    tws::Order order;
    order.action = side == "BUY" ? "BUY" : "SELL";
    // These checks run before client() is reached, so an unsupported type or a missing limit price
    // is refused even after disconnect, and nothing is sent.
    if (order_type == "MARKET") {
        order.order_type = "MKT";
    } else if (order_type == "LIMIT") {
        if (!limit_price) return fail(Error::config("Limit price required for LIMIT orders"));
        order.order_type = "LMT";
        order.lmt_price = limit_price;
    } else {
        return fail(Error::config(fmt::format("Unsupported order type: {}", order_type)));
    }
    order.total_quantity = quantity;
    // Only GTC and IOC pass through; every other value, "gtc" and "GTD" included, becomes DAY.
    order.tif = tif == "GTC" ? "GTC" : tif == "IOC" ? "IOC" : "DAY";
    order.account = current_account();

    auto c = client();
    if (!c) return fail(c.error());
    // The id comes from the client; the tests show it lies above every order id TWS has listed.
    int32_t id = (*c)->next_order_id();
    {
        std::lock_guard lk(side_mu_);
        tws::OpenOrder& p = placed_[id];
        p.order_id = id;
        p.contract = contract;
        p.action = order.action;
        p.total_quantity = order.total_quantity;
        p.order_type = order.order_type;
        p.lmt_price = order.lmt_price;
        p.tif = order.tif;
        p.account = order.account;
    }
    if (auto sent = (*c)->place_order(id, contract, order); !sent) {
        // Never written to the gateway: nothing of it can be pending there.
        std::lock_guard lk(side_mu_);
        placed_.erase(id);
        return fail(Error::config(fmt::format("Failed to place order: {}", sent.error().display())));
    }
    return fmt::format("Order {} submitted", id);
}

// The account argument is unused; the order id must parse as a 32-bit id, or nothing is sent.
Result<std::string> IbkrHandle::cancel_order(std::string_view, std::string_view order_id) {
    auto id = parse_order_id(order_id);
    if (!id) return fail(Error::config(fmt::format("Invalid order ID: {}", order_id)));
    auto c = client();
    if (!c) return fail(c.error());
    auto answers = (*c)->cancel_order(*id);
    if (!answers) return fail(Error::config(fmt::format("Failed to cancel order: {}", answers.error().display())));
    // TWS answers a refused cancel (another client's order, a closed session) with an error
    // notice only, never a status: the notice ends the wait, and the wait is bounded.
    const auto deadline = Clock::now() + kCancelBound;
    // Every end of the wait other than a refusal counts as success: a Cancelled or ApiCancelled
    // status, notice 202, the stream ending or the deadline passing all lead to the success
    // message.
    for (;;) {
        tws::Incoming m;
        if (answers->recv_for(m, left(deadline)) != tws::RecvStatus::Value) break;
        if (auto* st = std::get_if<tws::OrderStatus>(&m)) {
            if (st->status == "Cancelled" || st->status == "ApiCancelled") break;
            // Other statuses, such as PendingCancel, keep the wait going.
            continue;
        }
        if (auto* e = std::get_if<tws::ErrorNotice>(&m)) {
            if (e->code == 202) break;  // "Order Canceled": the confirmation, not a refusal
            if (tws::is_informational_code(e->code)) continue;
            return fail(Error::config(fmt::format("Cancel rejected: {} {}", e->code, e->text)));
        }
    }
    return fmt::format("Order {} cancelled", *id);
}

Result<std::string> IbkrHandle::close_position(std::string_view, std::string_view symbol) {
    return fail(Error::config(fmt::format("Use close_symbol_position for {} instead", symbol)));
}

// Returns the suggestions of the first SymbolSamples answer. An end of stream before any answer
// gives an empty list; a timeout, a non-informational notice or any other message type is an
// error.
Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(std::string_view text) {
    auto c = client();
    if (!c) return fail(c.error());
    auto answers = (*c)->matching_symbols(text);
    if (!answers) return fail(Error::config(fmt::format("Symbol search failed: {}", answers.error().display())));
    const auto deadline = Clock::now() + kFetchBound;
    for (;;) {
        tws::Incoming m;
        auto st = answers->recv_for(m, left(deadline));
        if (st == tws::RecvStatus::Ended) return std::vector<SymbolSuggest>{};
        if (st == tws::RecvStatus::Timeout)
            return fail(Error::config("Symbol search failed: timed out waiting for matching symbols"));
        if (auto* e = std::get_if<tws::ErrorNotice>(&m)) {
            if (tws::is_informational_code(e->code)) continue;
            return fail(Error::config(fmt::format("Symbol search failed: {}", notice_text(*e))));
        }
        auto* samples = std::get_if<tws::SymbolSamples>(&m);
        if (!samples) return fail(Error::config("Symbol search failed: unexpected answer from TWS"));
        std::vector<SymbolSuggest> out;
        for (const auto& d : samples->descriptions) {
            SymbolSuggest s;
            s.id = fmt::format("{}", d.contract.con_id);
            s.symbol = d.contract.symbol;
            // An empty description is left absent rather than set to an empty string.
            if (!d.contract.description.empty()) s.description = d.contract.description;
            s.instrument_type = security_type_name(d.contract.sec_type);
            // The exchange text is always SMART here; no field of the description feeds it.
            s.exchange = exchange_text("SMART");
            out.push_back(std::move(s));
        }
        return out;
    }
}

Result<Instrument> IbkrHandle::get_instrument_info(std::string_view symbol) {
    auto c = client();
    if (!c) return fail(c.error());
    auto answers = (*c)->contract_details(tws::stock_contract(symbol));
    if (!answers) return fail(Error::config(fmt::format("Contract details failed: {}", answers.error().display())));
    const auto deadline = Clock::now() + kFetchBound;
    std::vector<tws::ContractDetails> details;
    // Details are gathered until the stream ends or a ContractDetailsEnd arrives; only the first
    // one is used below.
    for (;;) {
        tws::Incoming m;
        auto st = answers->recv_for(m, left(deadline));
        if (st == tws::RecvStatus::Ended) break;
        if (st == tws::RecvStatus::Timeout)
            return fail(Error::config("Contract details failed: timed out waiting for contract details"));
        if (std::holds_alternative<tws::ContractDetailsEnd>(m)) break;
        if (auto* e = std::get_if<tws::ErrorNotice>(&m)) {
            if (tws::is_informational_code(e->code)) continue;
            return fail(Error::config(fmt::format("Contract details failed: {}", notice_text(*e))));
        }
        if (auto* d = std::get_if<tws::ContractDetails>(&m)) details.push_back(std::move(*d));
    }
    if (details.empty()) return fail(Error::config(fmt::format("No contract found for {}", symbol)));
    const auto& d = details.front();
    Instrument ins;
    ins.id = fmt::format("{}", d.contract.con_id);
    ins.symbol = d.contract.symbol;
    // The contract's description wins, and the long name is used only when it is empty.
    ins.description = !d.contract.description.empty() ? d.contract.description : d.long_name;
    ins.instrument_type = security_type_name(d.contract.sec_type);
    ins.currency = d.contract.currency;
    // A minimum tick of zero or below leaves price_increment absent; an empty or unparsable
    // multiplier leaves multiplier absent.
    if (d.min_tick > 0) ins.price_increment = d.min_tick;
    if (!d.contract.multiplier.empty()) {
        if (auto m = tws::parse_double(d.contract.multiplier)) ins.multiplier = *m;
    }
    if (!d.trading_hours.empty()) {
        std::string joined;
        size_t at = 0;
        // Splits the hours at each ';' and rejoins them with "; ": "a;b" becomes "a; b", and
        // "x;y;" becomes "x; y; " because the empty tail after the last ';' is kept as a segment.
        for (bool first = true;; first = false) {
            size_t semi = d.trading_hours.find(';', at);
            if (!first) joined += "; ";
            joined += d.trading_hours.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
            if (semi == std::string::npos) break;
            at = semi + 1;
        }
        ins.trading_hours = joined;
    }
    return ins;
}

// The account is switched and recorded for take_switched_account whether or not a client is left,
// so the call succeeds even after disconnect. A failed P&L subscription is logged and also
// reported as success.
Status IbkrHandle::switch_account(std::string_view account_id) {
    {
        std::unique_lock lk(account_mu_);
        account_id_ = std::string(account_id);
    }
    {
        std::lock_guard lk(side_mu_);
        switched_ = std::string(account_id);
    }
    // The P&L subscription follows the account; without a connection there is nothing to move.
    auto c = client();
    if (!c) return {};
    auto sub = (*c)->pnl(account_id, "");
    if (!sub) {
        debug::write_stderr(
            fmt::format("[ibkr] failed to move P&L stream to {}: {}\n", account_id, sub.error().display()));
        return {};
    }
    auto moved = std::make_shared<tws::Subscription>(std::move(*sub));
    std::shared_ptr<tws::Subscription> old;
    {
        // Subscription and account id change under the same lock, so the P&L thread never reads
        // one without the other.
        std::lock_guard lk(pnl_->mu);
        old = std::exchange(pnl_->subscription, std::move(moved));
        pnl_->account_id = std::string(account_id);
    }
    return {};  // `old` goes here (or when the P&L thread lets go of it), cancelling it at TWS
}

// A refresh after TWS went away would otherwise show empty lists as "Refreshed", as if the
// account held nothing.
Result<std::vector<Position>> IbkrHandle::get_positions() {
    auto c = client();
    if (!c) return fail(c.error());
    auto fetched = fetch_positions_checked(**c, current_account());
    // Only an incomplete fetch on a lost connection fails; an incomplete fetch while still
    // connected returns whatever did arrive.
    if (!fetched.complete && !(*c)->connected())
        return fail(Error::config("Failed to fetch positions: the connection to TWS is gone"));
    return std::move(fetched.positions);
}

Result<std::vector<Order>> IbkrHandle::get_orders() {
    auto c = client();
    if (!c) return fail(c.error());
    auto orders = fetch_open_orders(**c);
    // Unlike positions, the connection is checked whatever came back, so any open-order refresh on
    // a dead connection fails.
    if (!(*c)->connected()) return fail(Error::config("Failed to fetch open orders: the connection to TWS is gone"));
    // Every order listed is known to TWS, also one placed here before a switch to another account.
    for (const Order& o : orders)
        if (auto id = o.order_id ? parse_order_id(*o.order_id) : std::nullopt) note_order_answered(*id);
    // Answered ids are noted before the list is cut down to the current account, so orders of
    // other accounts count as answered too.
    return orders_of_account(std::move(orders), current_account());
}

// The shutdown flag is set on every call, before the slot lock is taken; a second call finds the
// slot empty and only logs.
void IbkrHandle::disconnect() {
    debug::write_stderr("[ibkr] disconnect: setting shutdown flag\n");
    shutdown_->store(true);
    std::shared_ptr<tws::Client> taken;
    std::lock_guard lk(client_mu_);
    // Emptying the slot under client_mu_ makes every later client() call return the disconnected
    // error.
    if (client_slot_) {
        taken = std::move(client_slot_);
        client_slot_.reset();
        taken.reset();
        {
            // The P&L thread ends with its subscription, and the connection's last traces go.
            std::lock_guard pl(pnl_->mu);
            pnl_->subscription.reset();
        }
        debug::write_stderr("[ibkr] disconnect: client dropped, subscriptions will unblock\n");
    } else {
        debug::write_stderr("[ibkr] disconnect: client already gone\n");
    }
}

}  // namespace kelvix::ibkr
