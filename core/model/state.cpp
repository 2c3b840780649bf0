/*
 * Folds broker events into AppState through one visitor, Reducer, which has one overload per event
 * type that replaces a field, merges into a keyed list or buffers a list. Orders and positions for
 * an account that is not current are dropped. When no account is current yet and a list names an
 * account, the list waits in pending_orders or pending_positions until an Accounts event makes
 * that account current. Metrics are cached per account so that a switch can show the new account's
 * last figures at once. Each step may write a "[state]" line to standard error, decided once per
 * process by debug_enabled.
 */
#include "core/model/state.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/log/debug.h"
#include "core/log/debug_notation.h"
#include "core/text/json_util.h"

namespace kelvix {

namespace n = notation;

// Tracing is on when KELVIX_DEBUG exists and holds valid UTF-8, the empty value included. The
// variable is read only on the first call, so setting it later changes nothing.
bool debug_enabled() {
    // A function-local static is initialised once even when several threads arrive first at once.
    static const bool enabled = [] {
        const char* v = std::getenv("KELVIX_DEBUG");
        return v != nullptr && is_valid_utf8(v);
    }();
    return enabled;
}

namespace {

// Broker texts shown as plain text: a control character in a server's reason or symbol must not
// start a forged line of its own. Ordinary texts pass unchanged.
std::string plain(std::string_view s) { return debug::escape_control(s); }

// The newline is appended before the single write_stderr call, so a trace line and its end go out
// together.
void write_trace(std::string line) {
    line += '\n';
    debug::write_stderr(line);
}

// A macro so that the arguments (notation texts) are not even built when tracing is off: the
// quote path runs thousands of times a second.
#define STATE_TRACE(...)                                            \
    do {                                                            \
        if (debug_enabled()) write_trace(fmt::format(__VA_ARGS__)); \
    } while (0)

// An absent account gives an absent id; otherwise the result is a copy of the account's id.
std::optional<std::string> id_of(const std::optional<Account>& a) {
    if (!a) return std::nullopt;
    return a->id;
}

// Positions of some feeds carry only the instrument id; the symbol comes from the known instruments.
void complete_symbols(std::vector<Position>& positions, const std::vector<Instrument>& instruments) {
    // Fills only positions that have no symbol and whose key carries an instrument id. The first
    // instrument with an equal id supplies its symbol, which may itself be absent. A position with
    // no matching instrument keeps no symbol, e.g. id "5" when only "991" is known.
    for (auto& p : positions) {
        if (p.symbol || !p.position_key || !p.position_key->instrument_id) continue;
        const std::string& want = *p.position_key->instrument_id;
        for (const auto& i : instruments) {
            if (i.id && *i.id == want) {
                p.symbol = i.symbol;
                break;
            }
        }
    }
}

}  // namespace

std::optional<std::string> AppState::current_account_id() const { return id_of(current_account); }

// With no current account every id matches, the empty one included, so lists and metrics go
// straight to the screen. Once an account is current, an empty id never matches and any other id
// must equal it exactly ("A10" is not "A1").
bool AppState::is_current_account(std::string_view account_id) const {
    if (!current_account) return true;
    return !account_id.empty() && account_id == current_account->id;
}

// The setting key joins the account id and "STOCK" with one space, e.g. "DEFAULT_ORDER_ROUTE_A1
// STOCK" for account A1. Only the key's presence counts, not its value.
bool AppState::has_user_route() const {
    if (!current_account) return false;
    return user_settings.contains(fmt::format("DEFAULT_ORDER_ROUTE_{} {}", current_account->id, "STOCK"));
}

namespace {

// Holds the state by reference. std::visit calls the overload for the event's alternative, and
// each overload may move out of the event because apply took it by value.
struct Reducer {
    AppState& s;

    // Compares current ids rather than whole records, so a repeated Accounts event for the same
    // account refreshes the record but keeps positions, orders and metrics. On a change, metrics
    // come from the new account's cache entry or are cleared, and both lists are emptied because
    // they belonged to the old account.
    void operator()(ev::Accounts& e) {
        const auto old_id = id_of(s.current_account);
        const auto new_id = id_of(e.current);
        STATE_TRACE("[state] ACCOUNTS: old_current={} new_current={} available={}", n::opt(old_id), n::opt(new_id),
                    e.accounts.size());
        if (old_id != new_id) {
            if (!new_id) {
                s.metrics.reset();
            } else {
                auto it = s.metrics_cache.find(*new_id);
                s.metrics = it == s.metrics_cache.end() ? std::nullopt : std::optional(it->second);
            }
            s.positions.clear();
            s.orders.clear();
            STATE_TRACE("[state] Account changed \u2014 metrics_cached={}", s.metrics.has_value());
        }
        s.current_account = std::move(e.current);
        s.accounts = std::move(e.accounts);
        // With no current account nothing is installed, and pending lists stay buffered.
        if (!s.current_account) return;
        const std::string& id = s.current_account->id;
        // Pending lists are checked after every Accounts event that has a current account, even
        // when the id did not change. Each list is moved out and erased so it installs only once,
        // replacing whatever list was shown. Buffered positions get their symbols only now, from
        // the instruments known at install time.
        if (auto it = s.pending_positions.find(id); it != s.pending_positions.end()) {
            std::vector<Position> list = std::move(it->second);
            s.pending_positions.erase(it);
            complete_symbols(list, s.instruments);
            STATE_TRACE("[state] Applying {} buffered positions for account {}", list.size(), plain(id));
            s.positions = std::move(list);
        }
        if (auto it = s.pending_orders.find(id); it != s.pending_orders.end()) {
            std::vector<Order> list = std::move(it->second);
            s.pending_orders.erase(it);
            STATE_TRACE("[state] Applying {} buffered orders for account {}", list.size(), plain(id));
            s.orders = std::move(list);
        }
    }

    // Switches only to an account already in the accounts list; an unknown id leaves everything as
    // it was, metrics included. Metrics are reloaded from the cache even when switching to the
    // same account, so an account with no cached entry shows none. Lists are cleared only when the
    // id differs, and pending lists are not installed here.
    void operator()(ev::AccountSwitched& e) {
        const auto old_id = id_of(s.current_account);
        STATE_TRACE("[state] ACCOUNT_SWITCHED: old={} new={}", n::opt(old_id), plain(e.account_id));
        const Account* found = nullptr;
        for (const auto& a : s.accounts) {
            if (a.id == e.account_id) {
                found = &a;
                break;
            }
        }
        if (!found) {
            STATE_TRACE("[state] ACCOUNT_SWITCHED: account {} not found in accounts list", plain(e.account_id));
            return;
        }
        const bool same = old_id && *old_id == e.account_id;
        // found points into s.accounts, which nothing changes before this copy is made.
        s.current_account = *found;
        auto it = s.metrics_cache.find(e.account_id);
        s.metrics = it == s.metrics_cache.end() ? std::nullopt : std::optional(it->second);
        if (!same) {
            s.positions.clear();
            s.orders.clear();
        }
        STATE_TRACE("[state] Switched to account {}, same={}, metrics_cached={}", plain(e.account_id), same,
                    s.metrics.has_value());
    }

    // Any non-empty id is cached whether current or not, and a new entry replaces the old one
    // whole rather than merging figures. The shown metrics change only when the id matches the
    // current account, which any id does while no account is current.
    void operator()(ev::AccountMetrics& e) {
        const bool matches = s.is_current_account(e.account_id);
        STATE_TRACE("[state] ACCOUNT_METRICS accountId={} current={} matches={}", n::text(e.account_id),
                    n::opt(s.current_account_id()), matches);
        if (!e.account_id.empty()) s.metrics_cache[e.account_id] = e.metrics;
        if (matches) {
            STATE_TRACE("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}", n::opt(e.metrics.equity),
                        n::opt(e.metrics.stock_buying_power), n::opt(e.metrics.open_pl),
                        n::opt(e.metrics.day_closed_pl));
            s.metrics = std::move(e.metrics);
        }
    }

    void operator()(ev::Orders& e) {
        s.apply_orders(e.account_id, OrderList(std::move(e.orders)), std::move(e.change));
    }

    // Uses the same routing as apply_orders. With no current account, a named list is buffered and
    // replaces any earlier one for that id. A list for the current account, or an unnamed one
    // while none is current, is shown with its symbols filled in. Every other list is dropped.
    void operator()(ev::Positions& e) {
        if (!s.current_account && !e.account_id.empty()) {
            s.pending_positions[e.account_id] = std::move(e.positions);
        } else if (s.is_current_account(e.account_id)) {
            complete_symbols(e.positions, s.instruments);
            s.positions = std::move(e.positions);
        }
    }

    // Merges by symbol: an instrument replaces the first known one with an equal symbol, or else
    // is appended. Two absent symbols compare equal, so instruments without a symbol replace one
    // another and only the last stays. The search is linear for each incoming instrument.
    void operator()(ev::Instruments& e) {
        for (auto& inst : e.instruments) {
            STATE_TRACE("[state] INSTRUMENT sym={} additionalFields={}", n::opt(inst.symbol),
                        n::opt(inst.additional_fields));
            bool replaced = false;
            for (auto& known : s.instruments) {
                if (known.symbol == inst.symbol) {
                    known = std::move(inst);
                    replaced = true;
                    break;
                }
            }
            if (!replaced) s.instruments.push_back(std::move(inst));
        }
    }

    void operator()(ev::Quote& e) {
        const PriceQuote& q = e.quote;
        STATE_TRACE("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", plain(q.symbol), n::opt(q.bid),
                    n::opt(q.ask), n::opt(q.last));
        // A first quote for a symbol creates an empty entry and sets its symbol. After that, each
        // figure present in an update overwrites the stored one and each absent figure keeps its
        // previous value, so a bid-only update leaves the other figures as they were.
        auto [it, inserted] = s.quotes.try_emplace(q.symbol);
        PriceQuote& stored = it->second;
        if (inserted) stored.symbol = q.symbol;
        if (q.bid) stored.bid = q.bid;
        if (q.ask) stored.ask = q.ask;
        if (q.last) stored.last = q.last;
        if (q.timestamp) stored.timestamp = q.timestamp;
        if (q.volume) stored.volume = q.volume;
    }

    void operator()(ev::ShortLocateDestinations& e) {
        STATE_TRACE("[state] SHORT_LOCATE_DESTINATIONS: {}", n::list(e.destinations));
        s.short_locate_destinations = std::move(e.destinations);
    }

    // Replaces the first request with the same id in place, keeping its position in the list; an
    // unknown id is appended.
    void operator()(ev::ShortLocateUpdate& e) {
        ShortLocateRequest& r = e.request;
        STATE_TRACE("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", plain(r.id), plain(r.symbol),
                    n::status_name(r.status));
        for (auto& known : s.short_locates) {
            if (known.id == r.id) {
                known = std::move(r);
                return;
            }
        }
        s.short_locates.push_back(std::move(r));
    }

    void operator()(ev::OrderRejection& e) {
        STATE_TRACE("[state] ORDER_REJECTION: code={} symbol={} reason={}", plain(e.order_code), plain(e.symbol),
                    plain(e.reason));
        // The symbol is only a fallback: when the code names an order, other rejected orders of
        // the same symbol keep their own reasons.
        bool by_code = false;
        // An empty code matches nothing, so the search is skipped. A code may equal either an
        // order's code or its id; e.g. "C9" names the order whose id is C9.
        if (!e.order_code.empty()) {
            for (const auto& o : s.orders.vec()) {
                if (o.order_code == e.order_code || o.order_id == e.order_code) by_code = true;
            }
        }
        // Written only when some order takes the reason, so that a list shared with the order log
        // is not copied for nothing.
        if (by_code) {
            for (auto& o : s.orders.mut()) {
                if (o.order_code == e.order_code || o.order_id == e.order_code) {
                    o.reject_reason = e.reason;
                }
            }
        }
        // Falls back to the symbol only when no order matched the code and a symbol was given. The
        // fallback touches only orders of that instrument whose status is exactly "REJECTED", so
        // "Rejected" is left alone.
        if (by_code || e.symbol.empty()) return;
        auto rejected = [&](const Order& o) { return o.instrument == e.symbol && o.status == "REJECTED"; };
        if (std::none_of(s.orders.vec().begin(), s.orders.vec().end(), rejected)) return;
        for (auto& o : s.orders.mut()) {
            if (rejected(o)) o.reject_reason = e.reason;
        }
    }

    // Routes and settings are replaced whole, never merged with earlier values.
    void operator()(ev::DefaultRoutes& e) {
        STATE_TRACE("[state] DEFAULT_ROUTES: {}", n::map(e.routes));
        s.default_routes = std::move(e.routes);
    }

    void operator()(ev::UserSettings& e) {
        STATE_TRACE("[state] USER_SETTINGS: {} keys", e.settings.size());
        s.user_settings = std::move(e.settings);
    }

    // Market data events leave the state unchanged.
    void operator()(ev::MarketDepth&) {}
    void operator()(ev::TimeAndSale&) {}
    void operator()(ev::Tick&) {}
};

}  // namespace

// The event is taken by value and passed to the visitor as an lvalue, so the overloads can move
// its lists into the state.
void AppState::apply(BrokerEvent event) { std::visit(Reducer{*this}, event); }

// A list for an account while none is current is buffered as a plain vector taken out of the
// OrderList, and its change description is dropped. A list for the current account replaces the
// shown one and carries its change. Any other list is dropped together with its change.
void AppState::apply_orders(const std::string& account_id, OrderList orders,
                            std::shared_ptr<const OrdersChange> change) {
    if (!current_account && !account_id.empty()) {
        pending_orders[account_id] = std::move(orders).take();
    } else if (is_current_account(account_id)) {
        this->orders = std::move(orders);
        this->orders.set_change(std::move(change));
    }
}

}  // namespace kelvix
