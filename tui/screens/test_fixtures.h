#pragma once

// Records, a drawing helper and a queued order log shared by the screen and loop tests and the
// drawing benchmark.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/types.h"
#include "tests/fake_broker.h"
#include "tui/app.h"
#include "journal/order_logger.h"
#include "tui/screens/screen.h"
#include "tui/widgets/buffer.h"

namespace kelvix::tui::test_fixtures {

// The order log as the program hands it lists (the real hand-off), queuing onto a channel that
// the caller empties in place of the log's thread.
class QueuedOrderLog : public OrderLog {
public:
    explicit QueuedOrderLog(Sender<LogEvent> tx) : logger_(std::move(tx)) {}
    void log_orders(const std::string& account_id, const std::vector<Order>& orders) override {
        logger_.log_orders(account_id, orders);
    }
    void log_shared_orders(const std::string& account_id, std::shared_ptr<const std::vector<Order>> orders,
                           std::shared_ptr<const std::vector<Order>> outgoing) override {
        logger_.log_shared_orders(account_id, std::move(orders), std::move(outgoing));
    }
    void shutdown_and_wait(int64_t) override {}

private:
    OrderLogger logger_;
};

inline Account account(std::string id, std::optional<std::string> code = std::nullopt,
                       std::optional<bool> paper = std::nullopt) {
    Account a;
    a.id = std::move(id);
    a.account_code = std::move(code);
    a.paper_money = paper;
    return a;
}

inline PriceQuote quote(std::string sym, std::optional<double> bid, std::optional<double> ask,
                        std::optional<double> last) {
    PriceQuote q;
    q.symbol = std::move(sym);
    q.bid = bid;
    q.ask = ask;
    q.last = last;
    return q;
}

inline Order order(std::string key, std::string sym, std::string side, std::string status, std::string time) {
    Order o;
    o.order_id = std::move(key);
    o.instrument = std::move(sym);
    o.side = std::move(side);
    o.status = std::move(status);
    o.transaction_time = std::move(time);
    o.order_type = "LIMIT";
    return o;
}

inline Order with_leg(Order o, std::string effect, double qty, double filled, double avg) {
    OrderLeg leg;
    leg.position_effect = std::move(effect);
    o.legs = std::vector<OrderLeg>{leg};
    o.quantity = qty;
    o.filled_quantity = filled;
    o.average_price = avg;
    return o;
}

inline Position position(std::string sym, double qty, double cost, double basis) {
    Position p;
    p.symbol = std::move(sym);
    p.quantity = qty;
    p.cost = cost;
    p.cost_basis = basis;
    return p;
}

// A connected paper account with three accounts, positions, orders and a quote.
inline App connected_app() {
    App app;
    app.session.handle = std::make_shared<testing::FakeHandle>();
    app.session.broker_name = "dxtrade";
    Account a1 = account("1001", "PAPER-1", true);
    Account a2 = account("1002", "LIVE-2", false);
    Account a3 = account("1003");
    app.app_state.accounts = {a1, a2, a3};
    app.app_state.current_account = a1;
    AccountMetrics m;
    m.equity = -1500.5;
    m.stock_buying_power = 2000;
    m.open_pl = -12.345;
    m.day_closed_pl = 30;
    app.app_state.metrics = m;
    app.app_state.positions = {position("AAPL", 100, 1000, 10), position("MSFT", -5, -1500, 300),
                               position("TSLA", 0, 0, 0)};
    app.app_state.quotes["AAPL"] = quote("AAPL", 10.25, 10.5, 10.375);
    app.screen.active_symbol = "AAPL";
    app.session_orders.upsert(
        "o1", with_leg(order("o1", "AAPL", "BUY", "FILLED", "2026-12-15T14:30:01.000Z"), "OPENING", 100, 100, 10));
    app.session_orders.upsert(
        "o2", with_leg(order("o2", "AAPL", "SELL", "FILLED", "2026-12-15T14:31:02.000Z"), "CLOSING", -60, -60, 10.5));
    Order open = order("o3", "MSFT", "SELL", "WORKING", "2026-12-15T14:32:03.000Z");
    open.quantity = -5;
    open.limit_price = 301;
    app.session_orders.upsert("o3", open);
    app.screen.main_view.positions_state.selected = 0;
    return app;
}

// The whole screen drawn into a fresh buffer of w×h cells.
inline widgets::Buffer draw(const App& app, uint16_t w, uint16_t h) {
    widgets::Buffer buf(w, h);
    render(buf, buf.area(), app);
    return buf;
}
// The same as the loop draws a frame: the record takes the frame's size, which the keys then go by.
inline widgets::Buffer draw(App& app, uint16_t w, uint16_t h) {
    widgets::Buffer buf(w, h);
    FrameMemo memo;
    draw_frame(buf, app, memo);
    return buf;
}

}  // namespace kelvix::tui::test_fixtures
