#include "tui/session.h"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/dxtrade/connect.h"
#include "core/ibkr/connect.h"
#include "core/process/debug_log.h"

namespace kelvix::tui {

namespace {

// The order logger writes everything queued before its shutdown and gives up by itself only
// once its database has stayed unavailable for 5 s; this bounds only a writer stuck inside SQLite.
constexpr int64_t kLoggerDrainMs = 60000;

void run_connect(Config config, Sender<ConnectResult> tx, ConnectFn fn) {
    try {
        ConnectResult r =
            fn ? fn(config)
               : (config.broker.broker_type == BrokerType::Ibkr ? ibkr::connect(config) : dxtrade::connect(config));
        // A receiver that is gone (the user disconnected meanwhile) drops the session; its
        // connection is closed explicitly rather than left to whoever holds the last reference.
        SharedHandle h = r ? r->handle : nullptr;
        if (!tx.send(std::move(r)) && h) h->disconnect();
    } catch (...) {
        // Ending without a result closes the channel; the UI reports "Connection thread died".
    }
}

}  // namespace

void stop_order_log(App& app) {
    if (!app.journal.order_logger) return;
    std::shared_ptr<OrderLog> logger = std::move(app.journal.order_logger);
    app.journal.order_logger.reset();
    logger->shutdown_and_wait(kLoggerDrainMs);
    app.journal.order_log_loss += logger->loss_line();
}

void start_connect(App& app) {
    app.session.connecting = true;
    app.screen.status_line =
        fmt::format("Connecting to {}…", app.config.broker.broker_type == BrokerType::Ibkr ? "IBKR" : "dxTrade");
    Config copy = app.config;
    auto ch = make_channel<ConnectResult>();
    app.session.connect_rx.reset();
    app.session.connect_rx.emplace(std::move(ch.rx));
    std::thread(run_connect, std::move(copy), std::move(ch.tx), app.services.connect).detach();
}

bool require_session(const App& app, std::string& shown, std::string_view refusal) {
    if (app.session.handle) return true;
    shown = refusal;
    return false;
}

Result<std::string> send_order_request(App& app, const trading::OrderRequest& order) {
    follow_current_account(app);
    auto r =
        app.session.handle->place_order(order.symbol, order.side, order.order_type, order.quantity, order.limit_price,
                                        std::nullopt, order.tif, order.position_effect, std::nullopt);
    app.screen.discard_input = true;
    return r;
}

void do_disconnect(App& app) {
    write_debug_line("disconnecting\n");
    if (SharedHandle h = std::move(app.session.handle)) {
        app.session.handle.reset();
        h->disconnect();
    }
    stop_order_log(app);
    app.session.event_rx.reset();
    app.session.connect_rx.reset();
    app.session.connecting = false;
    app.session.broker_name.clear();
    app.session.stream_ended = false;
    app.app_state = AppState();
    app.session_orders.clear();
    app.orders_merge_due = true;
    app.screen.main_view.positions_state.select(std::nullopt);
    app.screen.main_view.orders_state.select(std::nullopt);
    app.screen.order_entry = OrderEntry{};
    app.screen.active_symbol.reset();
    app.session.handle_account.reset();
    app.session.shown_account.reset();
    app.screen.mode = Mode::Normal;
    app.screen.status_line = "Disconnected";
}

}  // namespace kelvix::tui
