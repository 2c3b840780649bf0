#include "tui/session.h"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/dxtrade/connect.h"
#include "core/secrets/credentials.h"
#include "core/text/time_util.h"
#include "core/ibkr/connect.h"
#include "core/process/debug_log.h"

namespace kelvix::tui {

namespace {

// The order logger writes everything queued before its shutdown and gives up by itself only
// once its database has stayed unavailable for 5 s; this bounds only a writer stuck inside SQLite.
constexpr int64_t kLoggerDrainMs = 60000;

Status store_login(App& app, std::string_view username, std::string_view password) {
    return app.services.save_credentials ? app.services.save_credentials(username, password)
                                         : config::save_credentials(username, password);
}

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

Result<std::string> send_order_request(App& app, const trading::OrderRequest& order) {
    follow_current_account(app);
    auto r =
        app.session.handle->place_order(order.symbol, order.side, order.order_type, order.quantity, order.limit_price,
                                        std::nullopt, order.tif, order.position_effect, std::nullopt);
    app.screen.discard_input = true;
    return r;
}

Result<std::string> cancel_order(App& app, const std::string& account, const std::string& order_id) {
    auto r = app.session.handle->cancel_order(account, order_id);
    app.screen.discard_input = true;
    return r;
}

Result<std::string> close_position(App& app, const std::string& code, const std::string& symbol) {
    follow_current_account(app);
    auto r = app.session.handle->close_position(code, symbol);
    app.screen.discard_input = true;
    return r;
}

bool refresh(App& app) {
    // What was typed while the calls below blocked the screen was aimed at the lists before them.
    app.screen.discard_input = true;
    std::string acct = app.app_state.current_account_id().value_or("");
    bool changed = false;
    // A back end that keeps the interface's empty defaults would blank both lists here until the
    // next push; its history request alone makes the server resend the day's orders.
    if (app.session.handle->fetches_lists()) {
        auto positions = app.session.handle->get_positions();
        if (!positions) {
            app.screen.status_line = fmt::format("Refresh error: {}", positions.error().to_string());
            return false;
        }
        app.app_state.apply(ev::Positions{acct, std::move(*positions)});
        changed = true;
        auto orders = app.session.handle->get_orders();
        if (!orders) {
            app.screen.status_line = fmt::format("Refresh error: {}", orders.error().to_string());
            return true;
        }
        if (app.journal.order_logger) app.journal.order_logger->log_orders(acct, *orders);
        app.app_state.apply(ev::Orders{acct, std::move(*orders)});
        app.sync_session_orders();
    }
    auto [from, to] = today_order_range_ms();
    if (auto st = app.session.handle->request_order_history(from, to); !st) {
        write_debug_line(fmt::format("request_order_history failed: {}\n", st.error().to_string()));
    }
    app.screen.status_line = "Refreshed";
    return changed;
}

void switch_account(App& app, const Account& acct) {
    auto r = app.session.handle->switch_account(acct.id);
    // Keys typed while the switch blocked the screen were aimed at the account it still showed.
    app.screen.discard_input = true;
    if (!r) {
        app.screen.status_line = fmt::format("Switch error: {}", r.error().to_string());
        return;
    }
    // The old account's orders would otherwise be merged straight back on the next pass, and an
    // Interactive Brokers session sends no event of its own after a switch.
    app.app_state.apply(ev::AccountSwitched{acct.id});
    app.session.handle_account = app.session.shown_account = acct.id;
    app.session_orders.clear();
    app.screen.status_line = fmt::format("Switching to {}", acct.id);
    auto [from, to] = today_order_range_ms();
    if (auto st = app.session.handle->request_order_history(from, to); !st) {
        write_debug_line(fmt::format("request_order_history after switch failed: {}\n", st.error().to_string()));
    }
}

std::optional<std::string> save_config(App& app, Config next, std::optional<Login> login) {
    std::optional<Login> previous_login;
    if (login) {
        // The login as it is before this save, to put back when the file cannot be written.
        auto before = load_login(app.services);
        if (before && *before != *login) previous_login = std::move(*before);
        auto stored = store_login(app, login->first, login->second);
        if (!stored) return fmt::format("Keyring error: {}", stored.error().to_string());
    }
    // The file that was loaded, so that a profile named with --config is not saved over another.
    auto saved = next.save(app.config_path.empty() ? std::nullopt : std::optional<std::string>(app.config_path));
    if (!saved) {
        // A save happens as a whole or not at all: the store goes back to the login it held.
        // Nothing to put back when the store held no readable login before.
        if (previous_login) (void)store_login(app, previous_login->first, previous_login->second);
        return fmt::format("Save error: {}", saved.error().to_string());
    }
    app.config = std::move(next);
    // An empty path leaves a debug log that is open as it is.
    if (app.config.tui.debug_log) init_debug_log(*app.config.tui.debug_log);
    app.screen.status_line = app.session.handle ? "Config saved — reconnect to apply" : "Config saved";
    return std::nullopt;
}

void RecordSession::subscribe_quotes(const std::string& symbol) {
    if (app_.session.handle) (void)app_.session.handle->subscribe_quotes({symbol});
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
