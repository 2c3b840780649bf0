/*
 * Turns one decoded platform message into the list of broker events the application state
 * consumes, then apply_message feeds each into AppState in the list's order. A single message can
 * yield none, one or many events: quotes, trades and summaries all become Quote events, each
 * ladder book of the ORDER model becomes one depth event, each time-and-sale entry and each reject
 * reason becomes its own event, and Unknown yields nothing. Fields are moved out of the message,
 * so it is consumed by the call.
 */
#include "core/dxtrade/broker_events.h"

#include <map>
#include <type_traits>

namespace kelvix::dxtrade {

namespace {

// Each market-maker entry of a level becomes one exchange pair of its exchange code and that
// entry's own size, kept in wire order next to the level's total price and size.
ev::DepthLevel depth_level(LadderLevelWire&& l) {
    ev::DepthLevel d;
    d.price = l.price;
    d.size = l.size;
    d.exchanges.reserve(l.market_maker_t_os.size());
    for (auto& x : l.market_maker_t_os) d.exchanges.emplace_back(std::move(x.exchange_code), x.size);
    return d;
}

// One Quote event per PriceQuote, in the message's order.
void push_quotes(std::vector<BrokerEvent>& out, std::vector<PriceQuote>&& quotes) {
    out.reserve(quotes.size());
    for (auto& q : quotes) out.push_back(ev::Quote{std::move(q)});
}

}  // namespace

std::vector<BrokerEvent> into_broker_events(DxTradeMessage&& message) {
    std::vector<BrokerEvent> out;
    std::visit(
        [&](auto&& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, msg::Accounts>) {
                ev::Accounts e;
                e.accounts.reserve(m.body.available_accounts.size());
                for (auto& a : m.body.available_accounts) e.accounts.push_back(into_normalized(std::move(a)));
                // An absent current account leaves the event's current unset rather than filled
                // with a default.
                if (m.body.current_account) e.current = into_normalized(std::move(*m.body.current_account));
                out.push_back(std::move(e));
            } else if constexpr (std::is_same_v<T, msg::AccountSwitched>) {
                // Switches and metrics pass through one-to-one, keeping the account id the message
                // named.
                out.push_back(ev::AccountSwitched{std::move(m.account_id)});
            } else if constexpr (std::is_same_v<T, msg::AccountMetrics>) {
                out.push_back(ev::AccountMetrics{std::move(m.metrics), std::move(m.account_id)});
            } else if constexpr (std::is_same_v<T, msg::Orders>) {
                out.push_back(ev::Orders{std::move(m.account_id), std::move(m.orders), std::move(m.change)});
            } else if constexpr (std::is_same_v<T, msg::Positions>) {
                out.push_back(ev::Positions{std::move(m.account_id), std::move(m.positions)});
            } else if constexpr (std::is_same_v<T, msg::Instruments>) {
                out.push_back(ev::Instruments{std::move(m.instruments)});
            } else if constexpr (std::is_same_v<T, msg::Quotes> || std::is_same_v<T, msg::Trades> ||
                                 std::is_same_v<T, msg::Summaries>) {
                push_quotes(out, std::move(m.quotes));
            } else if constexpr (std::is_same_v<T, msg::ShortLocateDestinations>) {
                out.push_back(ev::ShortLocateDestinations{std::move(m.destinations)});
            } else if constexpr (std::is_same_v<T, msg::ShortLocateUpdate>) {
                out.push_back(ev::ShortLocateUpdate{std::move(m.request)});
            } else if constexpr (std::is_same_v<T, msg::ShortLocateOrders>) {
                // A list of short-locate orders is flattened into one ShortLocateUpdate each, the
                // same event a single update produces, so consumers handle both the same way.
                for (auto& r : m.requests) out.push_back(ev::ShortLocateUpdate{std::move(r)});
            } else if constexpr (std::is_same_v<T, msg::DefaultRoutes>) {
                ev::DefaultRoutes e;
                // Routes and settings are copied into std::map, so their entries reach the state
                // sorted by key whatever order the message held.
                for (auto& [k, inner] : m.routes)
                    e.routes.emplace(k, std::map<std::string, std::string>(inner.begin(), inner.end()));
                out.push_back(std::move(e));
            } else if constexpr (std::is_same_v<T, msg::UserSettings>) {
                ev::UserSettings e;
                e.settings = std::map<std::string, std::string>(std::make_move_iterator(m.settings.begin()),
                                                                std::make_move_iterator(m.settings.end()));
                out.push_back(std::move(e));
            } else if constexpr (std::is_same_v<T, msg::Ladder>) {
                for (auto& book : m.books) {
                    // Only the order-by-order book is shown; composite views repeat its levels.
                    if (book.order_book_symbol.model_filter != "ORDER") continue;
                    ev::MarketDepth d;
                    d.symbol = std::move(book.order_book_symbol.symbol);
                    d.bids.reserve(book.bids.size());
                    for (auto& l : book.bids) d.bids.push_back(depth_level(std::move(l)));
                    d.asks.reserve(book.asks.size());
                    for (auto& l : book.asks) d.asks.push_back(depth_level(std::move(l)));
                    out.push_back(std::move(d));
                }
            } else if constexpr (std::is_same_v<T, msg::TimeAndSale>) {
                for (auto& s : m.symbols) {
                    for (auto& e : s.list) {
                        ev::TimeAndSale t;
                        // The symbol is copied, not moved, because every entry of the list needs
                        // it; a missing exchange code becomes an empty string.
                        t.symbol = s.symbol;
                        t.exchange = e.exchange_code.value_or("");
                        t.time = e.time;
                        t.price = e.price;
                        t.size = e.size;
                        out.push_back(std::move(t));
                    }
                }
            } else if constexpr (std::is_same_v<T, msg::OrderRejectReasons>) {
                for (auto& r : m.rejections)
                    out.push_back(
                        ev::OrderRejection{std::move(r.order_code), std::move(r.symbol), std::move(r.reason)});
            } else {
                // Any message kind added to the variant without a branch here stops the build,
                // because only Unknown may fall through to produce no event.
                static_assert(std::is_same_v<T, msg::Unknown>);
            }
        },
        std::move(message));
    return out;
}

void apply_message(AppState& state, DxTradeMessage&& message) {
    // Events are applied in the order the conversion produced them, so for example the depth of
    // several ladder books arrives book by book.
    for (auto& e : into_broker_events(std::move(message))) state.apply(std::move(e));
}

}  // namespace kelvix::dxtrade
